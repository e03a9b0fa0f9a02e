// Host access to the IPCPage, one function per field group and writer. The
// GPU reads and writes the page concurrently through mapped memory, so every
// access of a field the GPU may touch goes through std::atomic_ref: plain
// loads and stores of naturally aligned fields, with release on the stores
// that publish something and acquire on the loads that consume it. No host
// store uses a locked instruction (no read-modify-write, no sequentially
// consistent store).
//
// Indices are checked: a PD instance outside 0-31, a DG id outside 0-3 or a
// heartbeat slot outside its grid throws std::out_of_range (a bug of the
// caller). Values the GPU wrote are bounded before use.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "gpu/ipc_page.h"

namespace kalvo::ipc {

// ---- service start, before any PD, DG or GPU thread exists ------------------

// Zeroes bytes 0-2687 and 2690-4095 and sets bg_dg_id to -1.
void reset_at_start(IPCPage& page);
// gpu_assert = 0 and gpu_assert_handled = 0; just before the gpu thread starts.
void clear_assert_flags(IPCPage& page);

// ---- the STAGED table, written by each DG's state evaluation -----------------

// What an active DG stages for the next launch.
struct StagedDG {
  std::uint16_t mode = 0;           // DriveGroupMode
  std::uint16_t state = 0;          // DriveGroupState (an active one)
  std::uint64_t size = 0;
  std::uint64_t progress = 0;       // the check position when cc_policy is non-zero, else the DG's progress
  std::uint8_t cc_policy = 0;       // CCPolicy of a check running on this DG, 0 none
  bool zero_init = false;           // the DG carries DGF_ZERO_INIT
  std::uint8_t rebuild_speed = 0;   // the DG's RebuildSpeed number (1, 4 or 16)
  std::span<const DGMember> members;  // in DG order
};

// Writes every field of STAGED entry `dg`; rebuild_speed is written as 16
// when zero_init is set. False, and nothing written, with more than 32
// members.
bool stage_active_dg(IPCPage& page, int dg, const StagedDG& staged);
// An inactive DG: mode, size and member_count = 0; its state, progress and
// member records keep their old values.
void stage_inactive_dg(IPCPage& page, int dg, std::uint16_t mode, std::uint64_t size);

// The member record's type byte: the PhysicalDriveType in bits 0-5, 0x80 when
// the drive's type flag is set, 0x40 when its queues live in kernel memory.
std::uint8_t member_type(std::uint8_t drive_type, bool type_flag, bool force_kmem);
// The member record's geometry byte: queue length exponent (0-15) in bits
// 0-3, LBA shift (9 or 12) in bits 4-7.
std::uint8_t member_geometry(unsigned queue_len, unsigned lba_shift);

// Copies of one entry (for the gpu thread and readers of the tables).
DGEntry staged_entry(const IPCPage& page, int dg);
DGEntry active_entry(const IPCPage& page, int dg);

// ---- the relaunch handshake, under the gpu lock -----------------------------

std::uint64_t requested_version(const IPCPage& page);
std::uint64_t applied_version(const IPCPage& page);
// The kick: requested_version + 1; returns the new value.
std::uint64_t raise_requested_version(IPCPage& page);
// The gpu thread, after copying the STAGED table.
void set_applied_version(IPCPage& page, std::uint64_t version);
// Bit d set for each DG whose ACTIVE entry has no members and whose STAGED
// entry has some: the DGs a relaunch makes active.
unsigned newly_active_dgs(const IPCPage& page);
// Copies the whole STAGED table over the ACTIVE table; only while no kernel runs.
void copy_staged_to_active(IPCPage& page);
int active_member_count(const IPCPage& page, int dg);

// ---- per-PD slots ------------------------------------------------------------

// The PD code: the instance's state and rebuild position (all ones: not
// rebuilding), the position first.
void write_pd_slot(IPCPage& page, int inst, std::int32_t state, std::uint64_t rebuild_pos);
// The rebuild position alone, leaving the state entry as the GPU may have
// written it.
void write_pd_rebuild_pos(IPCPage& page, int inst, std::uint64_t rebuild_pos);
// The state as the GPU sees it; the GPU may have written PDS_FAILED (3) or
// PDS_MISSING (6).
std::int32_t pd_state(const IPCPage& page, int inst);
std::uint64_t rebuild_pos(const IPCPage& page, int inst);

// ---- the background operation, reported by the GPU ----------------------------

struct BackgroundOperation {
  int dg_id = -1;  // -1: none
  std::uint64_t cur_pos = 0;
  std::uint64_t end_pos = 0;
  int rebuild_count = 0;  // bounded to 0-32
  std::array<std::uint8_t, kIpcPdCount> rebuild_insts{};

  bool running() const { return dg_id >= 0; }
  bool complete() const { return running() && cur_pos == end_pos; }
};

// bg_dg_id first (the GPU writes it last), then the positions and the rebuilt
// instances. A position may be stale; readers tolerate that.
BackgroundOperation read_background(const IPCPage& page);
// bg_dg_id = -1: at start and when the kernels stop.
void clear_background(IPCPage& page);
bool cc_events_pending(const IPCPage& page);
// After the posted check events are handled and cleared on the device.
void clear_cc_events_pending(IPCPage& page);

// ---- launch bookkeeping and the watchdog -----------------------------------------

enum class Grid { primary, secondary };

std::int32_t heartbeat(const IPCPage& page, Grid grid, int block, int warp);
void set_heartbeat(IPCPage& page, Grid grid, int block, int warp, std::int32_t value);
void clear_primary_block_flag(IPCPage& page, int block);
void clear_secondary_warp_flags(IPCPage& page);
void set_primary_block_count(IPCPage& page, std::int32_t blocks);
void clear_pd_dma_errors(IPCPage& page);
std::int32_t pd_dma_errors(const IPCPage& page, int inst);
// The PD instances whose controller the launcher stopped in this launch.
void clear_pd_stopped(IPCPage& page);
void set_pd_stopped(IPCPage& page, int inst);
bool pd_stopped(const IPCPage& page, int inst);
// The lost-block table's version a held completion waits to see stored, and
// the one the groups' stored records hold (lost_stored only grows).
std::uint64_t lost_wanted(const IPCPage& page);
std::uint64_t lost_stored(const IPCPage& page);
void set_lost_stored(IPCPage& page, std::uint64_t version);
// Whether a completion waits for a table version not stored yet.
bool lost_record_wanted(const IPCPage& page);

// ---- GPU assertion ------------------------------------------------------------------

std::int32_t gpu_assert(const IPCPage& page);
bool gpu_assert_handled(const IPCPage& page);
// The diagnostic-report step: the assertion has been handled.
void set_gpu_assert_handled(IPCPage& page);

}  // namespace kalvo::ipc
