/*
 * Turns a RAID mode and member count into sizes, with the data disk count as the common divisor.
 * Virtual drive lengths round up to whole stripes, while the sectors per member round down.
 * Unsupported input comes back as 0, so callers must treat 0 as a refusal as well as a size.
 */
#include "drives/dg_geometry.h"

#include <limits>

#include <spdlog/spdlog.h>

namespace kalvo {

using kvapi::DriveGroupMode;

namespace {

void log_unknown_mode(int dg_id, DriveGroupMode mode) {
  spdlog::error("Unknown DG{} mode: {}", dg_id, static_cast<int>(mode));
}

bool known_mode(DriveGroupMode mode) {
  // Relies on the supported modes having consecutive enum values.
  return mode >= kvapi::DGM_RAID0 && mode <= kvapi::DGM_RAID6;
}

}  // namespace

int dg_data_disks(int dg_id, DriveGroupMode mode, int members) {
  switch (mode) {
    case kvapi::DGM_RAID0:
    case kvapi::DGM_RAID10:
      return members;
    case kvapi::DGM_RAID1:
      return 1;
    case kvapi::DGM_RAID5:
      return members - 1;
    case kvapi::DGM_RAID6:
      return members - 2;
    default:
      log_unknown_mode(dg_id, mode);
      return 0;
  }
}

std::uint64_t dg_align_vd_blocks(int dg_id, DriveGroupMode mode, int members, std::uint64_t bytes) {
  const int data = dg_data_disks(dg_id, mode, members);
  // Also catches too few members, such as RAID5 with one or RAID6 with two, before the divisions
  // below.
  if (data <= 0) return 0;
  const std::uint64_t d = static_cast<std::uint64_t>(data);
  // Whole blocks first, then whole stripes: no intermediate exceeds bytes / 4096 + d.
  const std::uint64_t blocks = bytes / kBlockBytes + (bytes % kBlockBytes != 0 ? 1 : 0);
  // RAID5 on 4 members, 1073741824 bytes: 262144 blocks / 3 is 87381 remainder 1, so 87382 units
  // and 262146 blocks.
  const std::uint64_t units = blocks / d + (blocks % d != 0 ? 1 : 0);
  const std::uint64_t length = units * d;
  const std::uint64_t unit_bytes = d * kBlockBytes;
  if (bytes % unit_bytes != 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rounded = length > kMax / kBlockBytes ? kMax : length * kBlockBytes;
    spdlog::info("Align VD size from {} bytes to {} bytes", bytes, rounded);
  }
  return length;
}

std::uint64_t dg_required_pd_sects(int dg_id, DriveGroupMode mode, int members, std::uint64_t size) {
  if (!known_mode(mode)) {
    log_unknown_mode(dg_id, mode);
    return 0;
  }
  if (members <= 0) return 0;
  if (mode == kvapi::DGM_RAID1) return size * kSectorsPerBlock;
  // Doubled before dividing, so less is lost to truncation: 3 blocks on 4 members give 6 / 4 = 1,
  // not 0.
  if (mode == kvapi::DGM_RAID10) return (size * 2 / static_cast<std::uint64_t>(members)) * kSectorsPerBlock;
  const int data = dg_data_disks(dg_id, mode, members);
  if (data <= 0) return 0;
  return (size / static_cast<std::uint64_t>(data)) * kSectorsPerBlock;
}

std::uint64_t dg_pd_used_sects(int dg_id, DriveGroupMode mode, int members, std::uint64_t size) {
  // A RAID10 member holds one copy of its set's blocks: size * 2 / n blocks,
  // all of which the GPU walks, however the group was initialised.
  return dg_required_pd_sects(dg_id, mode, members, size);
}

}  // namespace kalvo
