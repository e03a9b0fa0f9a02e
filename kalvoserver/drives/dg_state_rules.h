// The rules that turn a drive group's mode, flags and members into its state.
// Pure: no drive objects, no events, no IPCPage; KalvoDriveGroup applies the
// result (dg_staging.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

// What the rules look at of one member.
struct MemberCondition {
  kvapi::PhysicalDriveState state = kvapi::PDS_UNKNOWN;
  bool stale = false;  // PDF_DEGRADED: its data must be rebuilt before it counts
};

struct DerivedDgState {
  kvapi::DriveGroupState state = kvapi::DGS_UNKNOWN;
  std::uint32_t flags = 0;  // the group's flags after the derivation
};

// Derives the state of group `dg_id` (for the log line only) from its members
// in group order. A group that becomes failed gets DGF_INCONSISTENT and loses
// DGF_INIT, DGF_RESYNC and DGF_ZERO_INIT; a redundant group that cannot
// resynchronise loses DGF_RESYNC. `parity_count` is 1 for RAID5, 2 for RAID6.
DerivedDgState derive_dg_state(int dg_id, kvapi::DriveGroupMode mode, std::uint32_t flags, int parity_count,
                               std::span<const MemberCondition> members);

}  // namespace kalvo
