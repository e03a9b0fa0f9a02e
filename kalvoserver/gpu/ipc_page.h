// The IPCPage: the 4096-byte control page that the service and the persistent
// GPU kernels share, the first page of the DMA space. It is a fixed format:
// every offset and width below is pinned, little-endian, with no padding but
// what is listed. PD instances (0-31) index the per-PD arrays, DG ids (0-3)
// the DG tables.
//
// This header is the layout only, plain enough for the device code to include.
// The host reads and writes the page through ipc_page_access.h, never with
// plain accesses, because the GPU touches the same bytes concurrently.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalvo {

constexpr int kIpcDgCount = 4;         // DG ids 0-3
constexpr int kIpcPdCount = 32;        // PD instances 0-31
constexpr int kIpcDgMembers = 32;      // members of one DG
constexpr int kPrimaryBlocksMax = 18;  // blocks of the primary grid
constexpr int kPrimaryWarps = 6;       // warps per primary block (192 threads)
constexpr int kSecondaryBlocks = 4;    // blocks of the secondary grid
constexpr int kSecondaryWarps = 32;    // warps per secondary block (1024 threads)

// One member of a DG as the kernels see it.
struct DGMember {
  std::uint8_t pd_inst;   // the member's PD instance
  std::uint8_t pd_state;  // low byte of its PhysicalDriveState
  std::uint8_t pd_type;   // PhysicalDriveType in bits 0-5; 0x80: type flag; 0x40: queues in kernel memory
  std::uint8_t geometry;  // bits 0-3: queue length exponent; bits 4-7: LBA shift
  std::int32_t nsid;      // NVMe namespace id
};

// One DG as the kernels see it; member_count 0 means the kernels ignore it.
struct DGEntry {
  std::uint16_t mode;           // DriveGroupMode
  std::uint16_t state;          // DriveGroupState; written only while the DG is active
  std::uint8_t member_count;    // valid entries of members
  std::uint8_t cc_policy;       // CCPolicy of the check running on this DG; 0: none
  std::uint8_t zero_init;       // 1 when the DG carries DGF_ZERO_INIT
  std::uint8_t rebuild_speed;   // 16 when zero_init, else the DG's RebuildSpeed number
  std::uint64_t size;           // the DG's size as its object keeps it
  std::uint64_t progress;       // where the kernels continue (check position or DG progress)
  DGMember members[kIpcDgMembers];
};

// Writers are named per field: "host" fields are written by the service, "GPU"
// fields by the kernels (the host resets some of them, as noted).
struct IPCPage {
  DGEntry active_dgs[kIpcDgCount];  // gpu thread: whole copy of staged_dgs while no kernel runs
  DGEntry staged_dgs[kIpcDgCount];  // each DG's state evaluation, for the next launch
  std::uint64_t requested_version;  // the kick: raised by one to ask for a relaunch
  std::uint64_t applied_version;    // gpu thread: set to requested_version when it applies staged_dgs
  std::int32_t pd_state[kIpcPdCount];        // PD code; the GPU may write PDS_FAILED (3) or PDS_MISSING (6)
  std::uint64_t rebuild_pos[kIpcPdCount];    // PD code; all ones: not rebuilding
  std::uint8_t bg_rebuild_insts[kIpcPdCount];  // GPU: PD instances being rebuilt
  std::uint64_t bg_cur_pos;                  // GPU: position of the background operation
  std::uint64_t bg_end_pos;                  // GPU: complete when bg_cur_pos reaches it
  std::int16_t bg_dg_id;                     // GPU: DG of the background operation, -1 none (host: -1 at start
                                             // and when the kernels stop)
  std::uint16_t cc_events_pending;           // GPU: check events posted (host: 0 once handled)
  std::int32_t bg_rebuild_count;             // GPU: valid entries of bg_rebuild_insts
  std::int32_t primary_heartbeat[kPrimaryBlocksMax][kPrimaryWarps];      // launcher, watchdog, kernels
  std::int32_t secondary_heartbeat[kSecondaryBlocks][kSecondaryWarps];   // launcher, watchdog, kernels
  std::uint8_t primary_block_flags[kPrimaryBlocksMax];                   // launcher zeroes, kernels use
  std::uint8_t secondary_warp_flags[kSecondaryBlocks][kSecondaryWarps];  // launcher zeroes, kernels use
  std::uint8_t padding[2];
  std::int32_t primary_block_count;          // launcher: blocks of the primary grid of this launch
  std::int32_t pd_dma_errors[kIpcPdCount];   // launcher zeroes; GPU counts
  std::int32_t gpu_assert;                   // service start: 0; GPU: non-zero on an assertion
  std::uint8_t gpu_assert_handled;           // service start: 0; diagnostic report: 1
  std::uint8_t reserved_a[3];                // no host use; zero
  // Launcher zeroes; launcher: bit i once PD instance i, failed by the GPU in
  // this launch, moves no data any more (its controller stopped, or gone).
  std::uint32_t pd_stopped;
  std::uint8_t reserved_b[4];                // no host use; zero
  // A command or row that made a loss its drive could not mark ends only once
  // the loss is where a restart finds it. GPU: the lost-block table's version
  // such a completion waits to see stored (only raised). Host: the version
  // of the table whose every entry is in the groups' stored records.
  std::uint64_t lost_wanted;
  std::uint64_t lost_stored;
  std::uint8_t reserved[144];                // no host use; zero
};

static_assert(sizeof(DGMember) == 8);
static_assert(offsetof(DGMember, pd_inst) == 0);
static_assert(offsetof(DGMember, pd_state) == 1);
static_assert(offsetof(DGMember, pd_type) == 2);
static_assert(offsetof(DGMember, geometry) == 3);
static_assert(offsetof(DGMember, nsid) == 4);

static_assert(sizeof(DGEntry) == 280);
static_assert(offsetof(DGEntry, mode) == 0);
static_assert(offsetof(DGEntry, state) == 2);
static_assert(offsetof(DGEntry, member_count) == 4);
static_assert(offsetof(DGEntry, cc_policy) == 5);
static_assert(offsetof(DGEntry, zero_init) == 6);
static_assert(offsetof(DGEntry, rebuild_speed) == 7);
static_assert(offsetof(DGEntry, size) == 8);
static_assert(offsetof(DGEntry, progress) == 16);
static_assert(offsetof(DGEntry, members) == 24);

static_assert(sizeof(IPCPage) == 4096);
static_assert(offsetof(IPCPage, active_dgs) == 0);
static_assert(offsetof(IPCPage, staged_dgs) == 1120);
static_assert(offsetof(IPCPage, requested_version) == 2240);
static_assert(offsetof(IPCPage, applied_version) == 2248);
static_assert(offsetof(IPCPage, pd_state) == 2256);
static_assert(offsetof(IPCPage, rebuild_pos) == 2384);
static_assert(offsetof(IPCPage, bg_rebuild_insts) == 2640);
static_assert(offsetof(IPCPage, bg_cur_pos) == 2672);
static_assert(offsetof(IPCPage, bg_end_pos) == 2680);
static_assert(offsetof(IPCPage, bg_dg_id) == 2688);
static_assert(offsetof(IPCPage, cc_events_pending) == 2690);
static_assert(offsetof(IPCPage, bg_rebuild_count) == 2692);
static_assert(offsetof(IPCPage, primary_heartbeat) == 2696);
static_assert(offsetof(IPCPage, secondary_heartbeat) == 3128);
static_assert(offsetof(IPCPage, primary_block_flags) == 3640);
static_assert(offsetof(IPCPage, secondary_warp_flags) == 3658);
static_assert(offsetof(IPCPage, padding) == 3786);
static_assert(offsetof(IPCPage, primary_block_count) == 3788);
static_assert(offsetof(IPCPage, pd_dma_errors) == 3792);
static_assert(offsetof(IPCPage, gpu_assert) == 3920);
static_assert(offsetof(IPCPage, gpu_assert_handled) == 3924);
static_assert(offsetof(IPCPage, reserved_a) == 3925);
static_assert(offsetof(IPCPage, pd_stopped) == 3928);
static_assert(offsetof(IPCPage, reserved_b) == 3932);
static_assert(offsetof(IPCPage, lost_wanted) == 3936);
static_assert(offsetof(IPCPage, lost_stored) == 3944);
static_assert(offsetof(IPCPage, reserved) == 3952);

}  // namespace kalvo
