// Where the blocks of a drive group live on its members. This is the one
// definition of the on-drive layout: the device code maps every command with
// it, and the host side and the tests read it to find a block on a member.
//
// Every mode here is built from 4096-byte blocks, the drive group's unit. A
// group of n members is arranged as `sets` stripe columns of `copies` members
// each; the member at position p (DG member order) holds copy p % copies of
// set p / copies. Block b of the group lies in set b % sets, at row b / sets,
// and row r of a member is its bytes [r * 4096, (r + 1) * 4096): the data area
// starts at byte 0 of every member (the metadata area follows the data area).
//
//   RAID 0  (mode 1): sets = n, copies = 1   plain striping, one block per member and stripe
//   RAID 1  (mode 2): sets = 1, copies = n   every member holds every block at the same row
//   RAID 10 (mode 3): sets = n/2, copies = 2 members 2k and 2k+1 mirror set k; n must be even
//   RAID 5, 6 (modes 4, 5): parity layouts, not served by this engine
//
// So a range of blocks maps onto each set as one run of consecutive rows, and
// the run's pages are every `sets`-th page of the range: one member command
// per set and copy carries any range.
#pragma once

#include <cstdint>

#include "gpu/kernels/device_qualifiers.h"

namespace kalvo::kernels::layout {

constexpr std::uint32_t kBlockBytes = 4096;
constexpr std::uint32_t kBlockShift = 12;

constexpr std::uint16_t kModeRaid0 = 1;
constexpr std::uint16_t kModeRaid1 = 2;
constexpr std::uint16_t kModeRaid10 = 3;
constexpr std::uint16_t kModeRaid5 = 4;
constexpr std::uint16_t kModeRaid6 = 5;

struct Geometry {
  std::uint32_t sets;
  std::uint32_t copies;  // 0: the mode is not served
};

KALVO_HOST_DEVICE inline Geometry geometry(std::uint16_t mode, std::uint32_t members) {
  Geometry g{0, 0};
  if (members == 0) return g;
  if (mode == kModeRaid0) {
    g.sets = members;
    g.copies = 1;
  } else if (mode == kModeRaid1) {
    g.sets = 1;
    g.copies = members;
  } else if (mode == kModeRaid10 && members % 2 == 0) {
    g.sets = members / 2;
    g.copies = 2;
  }
  return g;
}

KALVO_HOST_DEVICE inline bool served(const Geometry& g) { return g.copies != 0; }

// The member position of copy `copy` of set `set`.
KALVO_HOST_DEVICE inline std::uint32_t member_position(const Geometry& g, std::uint32_t set, std::uint32_t copy) {
  return set * g.copies + copy;
}
KALVO_HOST_DEVICE inline std::uint32_t set_of_block(const Geometry& g, std::uint64_t block) {
  return static_cast<std::uint32_t>(block % g.sets);
}
KALVO_HOST_DEVICE inline std::uint64_t row_of_block(const Geometry& g, std::uint64_t block) { return block / g.sets; }
// Byte offset on a member of block `block` of the group (for the set's members).
KALVO_HOST_DEVICE inline std::uint64_t member_byte(const Geometry& g, std::uint64_t block) {
  return row_of_block(g, block) * kBlockBytes;
}

// The part of blocks [start, start + count) that lies in one set: `count`
// blocks at rows row, row + 1, ...; they are the range's blocks first,
// first + sets, first + 2 sets, ... (indices from `start`).
struct SetRun {
  std::uint64_t row = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

KALVO_HOST_DEVICE inline SetRun set_run(const Geometry& g, std::uint64_t start, std::uint32_t count, std::uint32_t set) {
  SetRun run;
  const std::uint32_t at = set_of_block(g, start);
  run.first = (set + g.sets - at) % g.sets;
  if (run.first >= count) return run;
  run.count = (count - run.first + g.sets - 1) / g.sets;
  run.row = (start + run.first) / g.sets;
  return run;
}

}  // namespace kalvo::kernels::layout
