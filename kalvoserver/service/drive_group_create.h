// The two steps of drive-group creation that stand on their own: the member
// check and the wipe of a member's partition-table areas.
#pragma once

#include <memory>
#include <ostream>

#include "drives/drive_group.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

class KalvoPhysicalDrive;

// True when `members` satisfy the member count of `mode` and every member is
// unconfigured good; otherwise the reason goes to `reason` and the result is
// false. Reads only the member list.
bool validate_dg_members(kvapi::DriveGroupMode mode, const PhysicalDriveList& members, std::ostream& reason);

// Zeroes the 4 KiB at byte 0 of the drive and the 4 KiB at sector
// data_sectors + 0x1FFF8 (where a partition table's backup header would sit):
// 0, or -5 when a write fails (the second is made only after the first).
int clean_pd_gpt(const std::shared_ptr<KalvoPhysicalDrive>& pd);

}  // namespace kalvo
