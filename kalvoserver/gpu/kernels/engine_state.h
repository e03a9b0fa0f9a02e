// The data path's own state and the calls its files make of each other:
// nvme_engine.cu (drive-group and member queues), prp.cu (the DMA space and
// PRP lists) and raid_map.cu (RAID 0, 1 and 10 on top of raid_layout.h).
// Device-only: nothing here is seen by the host.
#pragma once

#include <cstdint>

#include "gpu/ipc_page.h"
#include "gpu/kernels/device_qualifiers.h"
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
  std::uint64_t vd_blocks;   // Dataset Management: the drive's length, for the ranges read again
};

struct MemberCmd {
  std::uint32_t raid;  // RaidCmd index, kNoSlot when free
  std::uint32_t aux;   // aux page index, kNoSlot for none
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
  std::uint64_t size;
  const kdriver::VdTableEntry* vds;  // in the group's doorbell page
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
  RaidCmd raid[kRaidSlots];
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
KALVO_DEVICE bool member_readable(const EngineState& e, std::uint32_t dg, std::uint32_t position);
KALVO_DEVICE bool member_in_sync(const EngineState& e, std::uint32_t dg, std::uint32_t position);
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

}  // namespace kalvo::kernels
