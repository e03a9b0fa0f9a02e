// The size arithmetic of a drive group's RAID mode: data disks, the length a
// virtual drive of a given byte size takes, and the sectors each member must
// offer. Sizes are in 4096-byte blocks unless named sectors (512 bytes).
#pragma once

#include <cstdint>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

constexpr std::uint64_t kBlockBytes = 4096;
constexpr std::uint64_t kSectorsPerBlock = 8;

// Members that carry data in one stripe: RAID0 and RAID10 n, RAID1 1, RAID5
// n - 1, RAID6 n - 2. 0 for any other mode (logged "Unknown DG{} mode: {}").
int dg_data_disks(int dg_id, kvapi::DriveGroupMode mode, int members);

// The length in blocks of a virtual drive of `bytes` bytes, rounded up to whole
// stripes (one block per data disk). The rounding is done in blocks, so a size
// near 2^64 bytes cannot wrap into a small drive; when it is not a multiple of
// a stripe logs "Align VD size from {} bytes to {} bytes" (the rounded bytes
// saturate at 2^64 - 1 in the line). 0 for an unknown mode.
std::uint64_t dg_align_vd_blocks(int dg_id, kvapi::DriveGroupMode mode, int members, std::uint64_t bytes);

// Sectors a member (or its replacement) must offer for a group of `size`
// blocks: RAID1 size x 8; RAID10 (size x 2 / n) x 8; RAID0, RAID5, RAID6
// (size / data disks) x 8. 0 for an unknown mode or no members.
std::uint64_t dg_required_pd_sects(int dg_id, kvapi::DriveGroupMode mode, int members, std::uint64_t size);

// Sectors of each member that the group uses: as dg_required_pd_sects. This
// is also the span every background operation walks on each member, so it is
// the end of the progress the management API reports.
std::uint64_t dg_pd_used_sects(int dg_id, kvapi::DriveGroupMode mode, int members, std::uint64_t size);

// Positions of background operations (initialisation, resynchronisation,
// rebuild, consistency check). The GPU counts them in rows, one 4096-byte
// block on each member, and the service keeps them so, because they go back
// to the GPU as the place to continue from (a group's progress, a drive's
// rebuild position). The management API answers them in 512-byte sectors of
// a member, the unit of the ends it reports (dg_pd_used_sects). These two are
// the one conversion between the units. All ones ("none") stays all ones.
constexpr std::uint64_t progress_rows_to_sects(std::uint64_t rows) {
  return rows == ~std::uint64_t{0} ? rows : rows * kSectorsPerBlock;
}
// Rounded down: work resumed from it repeats the part of a row not ended.
constexpr std::uint64_t progress_sects_to_rows(std::uint64_t sects) {
  return sects == ~std::uint64_t{0} ? sects : sects / kSectorsPerBlock;
}

}  // namespace kalvo
