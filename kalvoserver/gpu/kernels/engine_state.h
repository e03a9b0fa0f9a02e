// The data path's own state and the calls its files make of each other:
// nvme_engine.cu (drive-group and member queues), prp.cu (the DMA space and
// PRP lists), raid_map.cu (RAID 0, 1 and 10 on top of raid_layout.h),
// stripe_rows.cu (work on one stripe row under its lock: RAID 5 and 6
// commands and every background operation), raid_parity.cu (RAID 5 and 6
// commands), row_runs.cu (multi-row runs of the background operation and of
// RAID 5 and 6 commands) and background.cu (initialisation, resynchronisation, rebuild and
// consistency check).
// Device-only: nothing here is seen by the host.
#pragma once

#include <cstdint>
#include <type_traits>

#include "gpu/ipc_page.h"
#include "gpu/lost_blocks.h"
#include "gpu/kernels/device_qualifiers.h"
#include "gpu/kernels/queue_state.h"
#include "gpu/kernels/raid_layout.h"
#include "kdriver/nvme_io.h"
#include "kdriver/vd_table.h"

namespace kalvo::kernels {

constexpr std::uint32_t kDgQueues = 128;
constexpr std::uint32_t kDgQueueEntries = 1024;
constexpr std::uint32_t kPdQueues = 65;
constexpr std::uint32_t kPdQueueEntriesMax = 512;
constexpr std::uint32_t kPdQueueCount = 2080;
constexpr std::uint32_t kDgQpBase = 2080;  // descriptor of drive-group queue 1 of group 0
constexpr std::uint32_t kRaidSlots = 4096;
constexpr std::uint32_t kMemberSlots = 16384;
constexpr std::uint32_t kAuxPagesMax = 2048;
constexpr std::uint32_t kMaxPools = 8;
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr std::uint32_t kRowJobs = 1024;
constexpr std::uint32_t kRowLocks = 8192;  // stripe-row lock slots, by hash of group and row
constexpr std::uint32_t kBackgroundOwner = kRaidSlots;  // owner of the background operation's rows
constexpr std::uint32_t kCheckEventsHeld = 1024;   // check findings waiting for the host's list
// Media errors a member may report before it is failed (while the group can
// do without it); each one costs only the block it names, recovered from
// redundancy and written back, or marked lost when nothing else holds it.
constexpr std::uint16_t kMediaErrorLimit = 8;
// Multi-row jobs of the background operation: a run of rows with one member
// command per member (256 KiB), for runs whose rows are plainly healthy.
constexpr std::uint32_t kRunJobs = 16;
constexpr std::uint32_t kRunRows = 64;
constexpr std::uint32_t kRunUnits = 2 * kRunRows;   // write commands of one run at most
constexpr std::uint32_t kRunJobFlag = 0x80000000u;  // MemberCmd::job of a run's command: the run's index with this bit
constexpr std::uint32_t kRunAuxReserve = 512;       // aux pages runs leave to the drives' own I/O
constexpr std::uint64_t kBgWindow = 2048;           // rows between bg_cur_pos and the next row started
// Runs of a RAID 5/6 command's rows on a healthy group (after the
// background operation's runs in EngineState::runs).
constexpr std::uint32_t kCommandRuns = 32;

constexpr std::int32_t kPdOnline = 1;
constexpr std::int32_t kPdFailedState = 3;
constexpr std::int32_t kPdRebuildState = 5;
constexpr std::int32_t kPdMissingState = 6;

// The device's view of a queue-pair descriptor of nvme_qps (the host's
// NVMeQPDesc). The device keeps its queue positions in the state words:
// a drive-group pair: sq_state_a = SQ head, cq_state_a = CQ tail, phase = tag
// to post; a member pair: sq_state_a = SQ tail, sq_state_b = SQ head reported
// by the controller, cq_state_a = CQ head, phase = tag expected.
struct QpView {
  std::uint64_t sq_addr_p, sq_db_d, sq_db_h;
  std::uint32_t sq_state_a, sq_state_b;
  std::uint64_t cq_addr_p, cq_db_d, cq_db_h;
  std::uint32_t cq_state_a, cq_state_b;
  std::uint64_t sq_d, sq_h, cq_d, cq_h;
  std::uint16_t qid;
  std::uint8_t device_byte;
  std::uint8_t phase;
  std::uint8_t device_use[28];
};
static_assert(sizeof(QpView) == 128);

// A queue pair as the engine reaches it in this launch.
struct QueueLink {
  QpView* desc;  // null: the pair was never set up
  nvme::SubmissionEntry* sq;
  nvme::CompletionEntry* cq;
  std::uint32_t* sq_doorbell;
  std::uint32_t* cq_doorbell;
  std::uint32_t entries;
  std::uint32_t rung_tail;  // member pairs: the tail last written to the doorbell
  std::uint32_t in_flight;  // member pairs: commands submitted and not reaped
};

// One command taken from a drive-group queue.
struct RaidCmd {
  std::uint8_t in_use;
  std::uint8_t dg;
  std::uint8_t opcode;
  std::uint8_t retry_listed;
  std::uint16_t dgq;  // queue id 1-128
  std::uint16_t cid;
  std::uint16_t status;   // first error a member reported
  std::uint16_t pending;  // member commands in flight
  std::uint32_t blocks;
  std::uint64_t dg_block;
  std::uint64_t prp1, prp2;
  std::uint32_t sets_used;   // sets the command touches (bit per set)
  std::uint32_t sets_done;   // sets that a good copy has served
  std::uint32_t tried;       // member positions tried (reads)
  std::uint32_t retry_sets;  // sets whose read must go to another copy
  std::uint32_t repair;      // reads: positions whose copy met a media error, written back from a good one
  std::uint64_t vd_blocks;   // Dataset Management: the drive's length, for the ranges read again
  // Stripe-row commands (RAID 5 and 6): rows [next_row, last_row] still to start.
  std::uint64_t next_row, last_row;
  std::uint32_t rows_open;   // rows started and not finished
  std::uint8_t rows_listed;  // on the list of commands with rows to start
  std::uint8_t deferred;     // a mirror write waiting for the background operation's rows
  std::uint64_t record;      // the record version to see stored before the answer (0: none): a member
                             // this write left stale was failed (lost_table_touch)
};

struct MemberCmd {
  std::uint32_t raid;  // RaidCmd index (kBackgroundOwner: the background operation), kNoSlot when free
  std::uint32_t aux;   // aux page index, kNoSlot for none
  std::uint32_t job;   // RowJob index, kNoSlot when the command is the RAID map's
  std::uint64_t deadline_ns;
  std::uint16_t pd_queue;  // index into the member queue links
  std::uint8_t position;   // member position in the DG
  std::uint8_t set;
};

// A DMA pool of the driver: driver addresses [phys, phys + bytes) at `view`.
struct Pool {
  std::uint64_t phys;
  std::uint64_t bytes;
  std::uint8_t* view;
};

// A drive group as this launch serves it.
struct GroupLink {
  bool active;
  layout::Geometry geometry;
  std::uint32_t members;
  std::uint64_t size;  // blocks a virtual drive may use (whole rows of a parity group)
  const kdriver::VdTableEntry* vds;  // in the group's doorbell page
};

enum class RowKind : std::uint8_t { read, write, flush, sync, rebuild, check };
// mark: Write Uncorrectable of the blocks the job lost, on their members,
// after its reads and writes.
enum class RowPhase : std::uint8_t { lock, read, write, mark, done };
enum class RowPlan : std::uint8_t { direct, full, rmw, rcw, reconstruct, beside };

// Work on one stripe row of a group: a RAID 5/6 command's part in the row, or
// one row of the background operation. It reads what its plan needs into its
// own pages (or the command's), computes, writes, and holds the row's lock
// (reads of healthy blocks excepted) from its first read to its last write.
struct RowJob {
  std::uint32_t owner;  // RaidCmd index, or kBackgroundOwner
  std::uint8_t dg;
  RowKind kind;
  RowPhase phase;
  RowPlan plan;
  std::uint16_t dgq;
  std::uint16_t status;   // first error
  std::uint64_t row;
  std::uint32_t cols;     // commands: data columns the command covers in this row
  std::uint32_t wanted;   // positions the read phase needs
  std::uint32_t targets;  // positions the write phase writes
  std::uint32_t issued;   // positions submitted in this phase
  std::uint32_t lost;     // positions that failed a command in this job
  std::uint32_t media;    // of those, positions whose read failed with a media error: written back
  std::uint32_t marked;   // positions whose block of this row is known lost (not read, rewritten when known)
  std::uint32_t unwritten;  // positions whose write failed
  std::uint32_t uncorrectable;  // positions whose block the mark phase marks uncorrectable on the member
  std::uint64_t record;   // the lost-block table's version to see stored before the job ends (0: none):
                          // set when a drive could not mark a block this job lost
  std::uint16_t pending;  // member commands in flight
  std::uint16_t member_error;  // first error a member reported
  std::uint8_t locked;
  std::uint8_t stalled;   // on the stalled list
  std::uint8_t from[kIpcDgMembers];        // mirrors: the position whose page a target is written from
  std::uint32_t pages[kIpcDgMembers + 2];  // aux page per position, and two for computed parity
};

// The two pools of a diagnostic report hold these records byte for byte, in
// slot order (see EngineState::raid and EngineState::jobs).
static_assert(std::is_trivially_copyable_v<RaidCmd> && sizeof(RaidCmd) * kRaidSlots <= kRaidCmdPoolBytes);
static_assert(std::is_trivially_copyable_v<RowJob> && sizeof(RowJob) * kRowJobs <= kPjobPoolBytes);

enum class BgOp : std::uint8_t { none, init, resync, rebuild, check };

// The launch's one background operation; positions are rows.
struct Background {
  std::int32_t dg;  // -1: none
  BgOp op;
  std::uint8_t policy;     // check: CCPolicy
  std::uint8_t stopped;    // halted at `done`: an unrecoverable row, or a check stopping on its finding
  std::uint32_t speed;     // rows in flight at most
  std::uint32_t targets;   // rebuild: member positions rebuilt
  std::uint64_t rebuild_from[kIpcDgMembers];  // rebuild: each target's first row not rebuilt yet
  std::uint32_t in_flight;     // jobs in flight: row jobs and runs
  std::uint32_t runs_in_flight;
  std::uint32_t runs_peak;     // the most runs in flight at once in this launch
  std::uint64_t next;      // next row to start
  std::uint64_t done;      // every row below is complete (bg_cur_pos)
  std::uint64_t stop_row;  // stopped: the row that stopped the walk
  // Rows [done, done + kBgWindow), bit row % kBgWindow: complete, or handed
  // back by a run to be done again by a row job of its own.
  std::uint64_t done_bits[kBgWindow / 64];
  std::uint64_t redo_bits[kBgWindow / 64];
  std::uint32_t redo_count;
  std::uint64_t end;
  std::uint64_t events[kCheckEventsHeld];
  std::uint32_t event_count;
  std::uint64_t held_from; // the lowest row with findings not posted yet (~0: none); bg_cur_pos stays below it
};

// A multi-row job of the background operation: rows [first, first + count)
// under one lock each, every member it reads read with one command into its
// pages, each row computed there, each target written with one command (or,
// for a resynchronisation, each parity block that changed with its own).
// Anything out of the plain case (a member command failing, a member's state
// changing under it, a check row that does not compare equal) hands rows
// back to be done again one by one by row jobs, which handle every case.
// A command's run sends in `read` (a read) or `write` (a write), and in
// `hand_back` gives its rows to row jobs one by one as jobs become free.
enum class RunPhase : std::uint8_t { read, write, done, hand_back };
struct RunUnit {
  std::uint8_t position;  // written
  std::uint8_t from;      // whose pages it sends
  std::uint8_t offset;    // first row of the run
  std::uint8_t count;
};
struct RowRun {
  std::uint8_t in_use;
  std::uint8_t dg;
  std::uint8_t failed;   // every row goes back to row jobs
  std::uint8_t waiting;  // for queue room
  RowKind kind;
  RunPhase phase;
  std::uint64_t first;
  std::uint32_t count;
  std::uint32_t readers;   // positions read
  std::uint32_t readable;  // members readable and writable when it started
  std::uint32_t writable;
  std::uint32_t issued;    // reads: positions submitted; writes: units submitted (a count)
  std::uint32_t units;
  std::uint16_t pending;
  std::uint64_t redo;      // rows (bit i: first + i) handed back to row jobs
  std::uint64_t math;      // the rows' math left to other warps, not done yet (0: none)
  RunUnit unit[kRunUnits];
  std::uint32_t scratch[2];
  std::uint32_t pages[kIpcDgMembers][kRunRows];
  std::uint32_t owner;  // kBackgroundOwner, or the RaidCmd whose rows these are
  std::uint16_t dgq;    // the drive-group queue whose member pairs it uses
  // A command's run: each member's one command, built when the run starts
  // (rows [first + lo, first + lo + n), PRP pair and list page; n = 0: no
  // command), and the rows handed back to row jobs so far.
  std::uint8_t lo[kIpcDgMembers];
  std::uint8_t n[kIpcDgMembers];
  std::uint64_t prp1[kIpcDgMembers];
  std::uint64_t prp2[kIpcDgMembers];
  std::uint32_t list[kIpcDgMembers];
  std::uint32_t handed;
};

struct EngineState {
  IPCPage* page;
  GroupLink groups[kIpcDgCount];
  QueueLink dg_queues[kIpcDgCount][kDgQueues];
  std::uint16_t dg_outstanding[kIpcDgCount][kDgQueues];
  QueueLink pd_queues[kPdQueueCount];
  std::uint8_t pd_queue_count[kIpcPdCount];
  Pool kern_pools[kMaxPools];
  std::uint32_t kern_pool_count;
  Pool aux_pool;  // pages for member PRP lists and range lists
  // The commands taken and the row jobs live in the device variables that a
  // diagnostic report copies (raid_cmd_pool, pjob_pool), so that a report
  // taken after an assertion shows what the engine was doing; raid_pool_used
  // counts the RAID command slots in use. Set at each launch.
  RaidCmd* raid;  // kRaidSlots entries; in_use marks a live one
  std::uint32_t* raid_used;
  std::uint32_t raid_free[kRaidSlots];
  std::uint32_t raid_free_count;
  MemberCmd member[kMemberSlots];
  std::uint32_t member_free[kMemberSlots];
  std::uint32_t member_free_count;
  std::uint32_t aux_free[kAuxPagesMax];
  std::uint32_t aux_free_count;
  std::uint32_t retry_list[kRaidSlots];
  std::uint32_t retry_count;
  std::uint32_t in_flight;  // raid commands taken and not completed
  // PD instances failed at a deadline whose commands wait, pages and all,
  // until the host has stopped their controller (IPCPage::pd_stopped).
  std::uint32_t held_members;
  // Stripe rows.
  RowJob* jobs;  // kRowJobs entries; owner kNoSlot marks a free one
  std::uint32_t job_free[kRowJobs];
  std::uint32_t job_free_count;
  std::uint32_t stalled[kRowJobs];  // jobs waiting for a lock or for queue room
  std::uint32_t stalled_count;
  std::uint32_t stalls;  // times a row job had to wait in this launch (the host reads it)
  std::uint32_t stalled_work[kRowJobs];
  std::uint32_t row_cmds[kRaidSlots];  // commands with rows still to start, oldest first
  std::uint32_t row_cmd_count;
  std::uint32_t deferred[kRaidSlots];  // mirror writes waiting for the background operation
  std::uint32_t deferred_count;
  std::uint32_t lock_holder[kRowLocks];  // RowJob index holding the slot, kNoSlot when free
  std::uint32_t zero_page;  // aux page of zeroes (Write Zeroes on parity groups)
  Background bg;
  RowRun runs[kRunJobs + kCommandRuns];
  // Per PD instance: the aux page the parity blocks inside a command's read
  // run land in, unread. One a drive, so that no two drives move data into
  // one page at once (the race detector then still sees any that do).
  std::uint32_t sink_pages[kIpcPdCount];
  std::uint32_t command_runs;         // commands' runs started in this launch
  std::uint32_t command_runs_redone;  // of those, runs whose rows went back to row jobs
  // Kept from launch to launch (a relaunch does not heal a medium).
  std::uint16_t media_errors[kIpcPdCount];  // per PD instance, since it was last seen healthy
  // The lost blocks of every group (lost_blocks.h), in the device variable
  // the service loads before each launch and reads back while the kernels
  // run. Reads never take a listed block as data; a write that rewrites it
  // takes it off. Each such block is also marked on its member with Write
  // Uncorrectable where the drive offers it.
  LostBlockTable* lost;
};

KALVO_DEVICE EngineState& engine_state();

// ---- prp.cu -----------------------------------------------------------------

// Reads the DMA pools of the driver (Kern pools for the data of drive-group
// commands, the first GPU pool for the engine's own pages).
KALVO_DEVICE void load_pools(EngineState& e);
// The engine's view of `bytes` at a driver address inside a Kern pool, or null.
KALVO_DEVICE std::uint8_t* kern_view(const EngineState& e, std::uint64_t phys, std::uint64_t bytes);
// Checks the data pointer of a command of `pages` pages: every page inside a
// Kern pool and page aligned, every PRP list readable. Success or the status.
KALVO_DEVICE std::uint16_t check_prps(const EngineState& e, std::uint64_t prp1, std::uint64_t prp2, std::uint32_t pages);
// The driver address of page `index` of a checked data pointer; 0 when it is
// no longer a page of a Kern pool.
KALVO_DEVICE std::uint64_t prp_page(const EngineState& e, std::uint64_t prp1, std::uint64_t prp2, std::uint32_t pages,
                                    std::uint32_t index);
// Aux pages: taken and given back by index; the page's view and address.
KALVO_DEVICE std::uint32_t take_aux_page(EngineState& e);
KALVO_DEVICE void give_aux_page(EngineState& e, std::uint32_t index);
KALVO_DEVICE std::uint64_t aux_phys(const EngineState& e, std::uint32_t index);
KALVO_DEVICE std::uint64_t* aux_view(const EngineState& e, std::uint32_t index);

// ---- nvme_engine.cu -----------------------------------------------------------

// Submits one command to member `position` of drive group `dg` on the member
// pair that serves drive-group queue `dgq`; the entry's cid is filled in. The
// aux page (or kNoSlot) goes back when the command completes. False when
// there is no room (nothing was taken).
KALVO_DEVICE bool submit_member(EngineState& e, std::uint32_t raid, std::uint32_t position, std::uint32_t set,
                                nvme::SubmissionEntry& entry, std::uint32_t aux);
// Room for a command that touches every member of `dg` once per unit.
KALVO_DEVICE bool member_room(const EngineState& e, std::uint32_t dg, std::uint32_t dgq, std::uint32_t units);
KALVO_DEVICE const DGMember& member_of(const EngineState& e, std::uint32_t dg, std::uint32_t position);
// Marks a member's drive failed in the page (unless it is already failed or missing).
KALVO_DEVICE void fail_member(EngineState& e, std::uint32_t inst);
// True for the NVMe statuses of a medium that could not read or write a
// block (status code type 2); the drive itself still answers.
KALVO_DEVICE bool media_error(std::uint16_t status);
// Logs a media error of member `position` of `dg` at member LBA `lba` (on a
// read or a write).
KALVO_DEVICE void note_media_error(EngineState& e, std::uint32_t dg, std::uint32_t position, std::uint64_t lba,
                                   bool read);
// Counts a media error of the member against its limit: one its redundancy
// covered (the block was recovered and written back) or one on a write. A
// block nothing could recover is not counted: it costs that block, which is
// marked lost. At the limit the drive is failed, unless the group cannot do
// without it.
KALVO_DEVICE void count_media_error(EngineState& e, std::uint32_t dg, std::uint32_t position);
// True when every block of the member has another source in the group: a
// parity group with fewer other members out than its parity, a mirror set
// with another copy in sync.
KALVO_DEVICE bool member_expendable(const EngineState& e, std::uint32_t dg, std::uint32_t position);
// The member LBA of row `row` of a member.
KALVO_DEVICE std::uint64_t row_lba(const EngineState& e, std::uint32_t dg, std::uint32_t position, std::uint64_t row);
KALVO_DEVICE bool member_readable(const EngineState& e, std::uint32_t dg, std::uint32_t position);
KALVO_DEVICE bool member_in_sync(const EngineState& e, std::uint32_t dg, std::uint32_t position);
// Submits a one-block transfer (or a Flush) of row `row` for a row job; false
// when there is no room.
KALVO_DEVICE bool submit_row_command(EngineState& e, std::uint32_t job, std::uint32_t position, std::uint8_t opcode,
                                     std::uint64_t row, std::uint64_t phys);
KALVO_DEVICE bool member_writable(const EngineState& e, std::uint32_t dg, std::uint32_t position);
// Posts the completion of a raid command and frees it.
KALVO_DEVICE void complete_raid(EngineState& e, std::uint32_t raid, std::uint16_t status);

// ---- raid_map.cu ----------------------------------------------------------------

// Member units (commands per member) that a checked command may need.
KALVO_DEVICE std::uint32_t member_units(const nvme::SubmissionEntry& entry);
// Starts a checked command of a served mode: submits its member commands, or
// completes it at once. Returns false when there was no room after all; the
// command then stays in the queue.
KALVO_DEVICE bool start_raid(EngineState& e, std::uint32_t raid, const nvme::SubmissionEntry& entry);
// A member command of `raid` ended with `status` (nvme status, no phase).
KALVO_DEVICE void member_done(EngineState& e, std::uint32_t raid, std::uint32_t position, std::uint32_t set,
                              std::uint16_t status);
// Sends the reads waiting for another copy, when there is room.
KALVO_DEVICE void retry_reads(EngineState& e);
// Starts the mirror writes that waited for the background operation's rows.
KALVO_DEVICE void start_deferred(EngineState& e);

// ---- stripe_rows.cu -----------------------------------------------------------------

KALVO_DEVICE void rows_launch(EngineState& e);
// A free job for `row` of `dg` with its pages, or kNoSlot when there is no room.
KALVO_DEVICE std::uint32_t take_job(EngineState& e, std::uint32_t dg, std::uint32_t dgq, std::uint32_t owner,
                                    RowKind kind, std::uint64_t row);
// Moves a job on as far as it can go now (it may finish, and is then freed).
KALVO_DEVICE void advance_job(EngineState& e, std::uint32_t job);
// A member command of a job ended with `status`.
KALVO_DEVICE void row_member_done(EngineState& e, std::uint32_t job, std::uint32_t position, std::uint16_t status);
// Moves the stalled jobs on, the oldest first.
KALVO_DEVICE void retry_stalled(EngineState& e);
KALVO_DEVICE bool rows_busy(const EngineState& e);
// The positions of `row` of `dg` whose blocks are lost (0: none).
KALVO_DEVICE std::uint32_t lost_positions(const EngineState& e, std::uint32_t dg, std::uint64_t row);
// Adds positions to the row's lost blocks and reports those that were not
// lost yet; false when the table has no room for the row.
KALVO_DEVICE bool mark_lost(EngineState& e, std::uint32_t dg, std::uint64_t row, std::uint32_t positions);
// Takes positions off the row's lost blocks (they were written).
KALVO_DEVICE void unmark_lost(EngineState& e, std::uint32_t dg, std::uint64_t row, std::uint32_t positions);

// ---- lost_table.cu --------------------------------------------------------------------

// The lost positions of `row` of `dg` (0: none).
KALVO_DEVICE std::uint32_t lost_table_positions(const EngineState& e, std::uint32_t dg, std::uint64_t row);
// True when a row of [first, last] of `dg` has lost blocks.
KALVO_DEVICE bool lost_table_any(const EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint64_t last);
// The positions lost in any row of [first, last] of `dg`.
KALVO_DEVICE std::uint32_t lost_table_mask(const EngineState& e, std::uint32_t dg, std::uint64_t first,
                                           std::uint64_t last);
// Adds `positions` to the lost blocks of `row`, and `unmarked` (of those) to
// the ones its drive could not mark; `unrecoverable`: the row lost more than
// the group's redundancy covers. False when the table has no room.
KALVO_DEVICE bool lost_table_add(EngineState& e, std::uint32_t dg, std::uint64_t row, std::uint32_t positions,
                                 std::uint32_t unmarked, bool unrecoverable);
// A change the service must store before a completion that depends on it
// goes, which is not in the table itself (a member failed by a write): the
// table's version moves on. The new version (0 without a table).
KALVO_DEVICE std::uint64_t lost_table_touch(EngineState& e);
// Whether the service has stored the record up to `version` (lost_table's
// versions; 0: nothing to wait for). While it has not, the version is posted
// in the page for the service, which stores the record at once and says so.
KALVO_DEVICE bool record_stored(EngineState& e, std::uint64_t version);
// Takes `positions` off the lost blocks of rows [first, last] of `dg`.
KALVO_DEVICE void lost_table_clear(EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint64_t last,
                                   std::uint32_t positions);
// The host view of a page of the DMA space the engine may touch (aux or Kern pools).
KALVO_DEVICE std::uint8_t* page_view(const EngineState& e, std::uint64_t phys);

// ---- raid_parity.cu -------------------------------------------------------------------

KALVO_DEVICE bool start_parity(EngineState& e, std::uint32_t raid, const nvme::SubmissionEntry& entry);
// Starts the rows of listed commands, as room allows.
KALVO_DEVICE void start_command_rows(EngineState& e);
// The driver address of the command's page holding data column `column` of
// `row`, or 0 (not the command's, or no longer a Kern page).
KALVO_DEVICE std::uint64_t command_page(const EngineState& e, const RowJob& job, std::uint32_t column);
// A command row ended.
KALVO_DEVICE void command_row_done(EngineState& e, std::uint32_t raid, std::uint16_t status);
// The data columns of `row` that the command covers (bit per column).
KALVO_DEVICE std::uint32_t command_columns(const EngineState& e, std::uint32_t raid, std::uint64_t row);

// Row locks of a run of rows, every one or none; the holder is not a row job.
KALVO_DEVICE bool lock_rows(EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint32_t count,
                            std::uint32_t holder);
KALVO_DEVICE void unlock_rows(EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint32_t count);
// Gives the lock of `row` (held by a run) to row job `job`, which then holds it as its own.
KALVO_DEVICE void pass_row_lock(EngineState& e, std::uint32_t dg, std::uint64_t row, std::uint32_t job);
// True when a row of [first, last] of `dg` has lost blocks.
KALVO_DEVICE bool lost_rows_in(const EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint64_t last);
// Computes a rebuild row from the blocks read into the job's pages (every
// position in `issued`); false when the row cannot be made.
KALVO_DEVICE bool compute_row(EngineState& e, RowJob& j);

// ---- row_runs.cu --------------------------------------------------------------------

KALVO_DEVICE void runs_launch(EngineState& e);
enum class RunStart { started, unsuited, wait };
// Starts a run of the background operation at `row`, of `*count` rows at
// most (set to the rows taken): `unsuited` when the rows are no plain case
// (a row job is to do `row`), `wait` when the room it needs is taken.
KALVO_DEVICE RunStart start_run(EngineState& e, std::uint64_t row, std::uint32_t* count);
// A member command of run `run` ended with `status`.
KALVO_DEVICE void run_member_done(EngineState& e, std::uint32_t run, std::uint32_t position, std::uint16_t status);
// Moves on the runs that waited for queue room.
KALVO_DEVICE void retry_runs(EngineState& e);
// Starts a run of command `raid`'s rows from its next row when they are
// plainly healthy (every member online, no lost block, for a write whole
// rows whose locks are all free): one member command per member over the
// run. The rows taken (rows_open counts the run once), or 0: row jobs are to
// do the next row.
KALVO_DEVICE std::uint32_t start_command_run(EngineState& e, std::uint32_t raid);
// Hands the rows of failed command runs to row jobs, as jobs become free.
KALVO_DEVICE void hand_back_command_runs(EngineState& e);
// Submits a transfer of `rows` rows from `row` on for run `run`; false when there is no room.
KALVO_DEVICE bool submit_run_command(EngineState& e, std::uint32_t run, std::uint32_t position, std::uint8_t opcode,
                                     std::uint64_t row, std::uint32_t rows, std::uint64_t prp1, std::uint64_t prp2,
                                     std::uint32_t aux);

// ---- background.cu --------------------------------------------------------------------

// Chooses the launch's background operation from the ACTIVE table and publishes it.
KALVO_DEVICE void background_launch(EngineState& e);
// Starts rows and posts check events; true when it started any.
KALVO_DEVICE bool background_step(EngineState& e);
KALVO_DEVICE void background_row_done(EngineState& e, const RowJob& job, bool ok);
// A run ended: its rows are complete but those of `redo`, which row jobs do again.
KALVO_DEVICE void background_run_done(EngineState& e, std::uint64_t first, std::uint32_t count, std::uint64_t redo);
// True when a write of mirror group `dg` in flight (or waiting) covers a row of [first, last].
KALVO_DEVICE bool mirror_write_on(const EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint64_t last);
// A check finding of row `row` at `offset` (the row for parity groups, a
// group block for mirrors).
KALVO_DEVICE void background_event(EngineState& e, std::uint64_t row, std::uint8_t kind, std::uint64_t offset);
// True when row `row` of `dg` has not been made consistent yet by a running
// initialisation or resynchronisation (its parity cannot be trusted).
KALVO_DEVICE bool row_unsynced(const EngineState& e, std::uint32_t dg, std::uint64_t row);
// True when the background operation works on rows [first, last] of `dg` now.
// The member positions a rebuild writes in `row`: each target from its own
// rebuild position on.
KALVO_DEVICE std::uint32_t rebuild_targets(const EngineState& e, std::uint64_t row);
KALVO_DEVICE bool background_rows_busy(const EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint64_t last);

}  // namespace kalvo::kernels
