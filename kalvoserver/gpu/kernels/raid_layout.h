// Where the blocks of a drive group live on its members. This is the one
// definition of the on-drive layout: the device code maps every command with
// it, and the host side and the tests read it to find a block on a member.
//
// Every mode here is built from 4096-byte blocks, the drive group's unit. A
// group of n members is arranged as `sets` stripe columns of `copies` members
// each (member_position names the member of each copy). Block b of the group
// lies in set b % sets, at row b / sets, and row r of a member is its bytes
// [r * 4096, (r + 1) * 4096): the data area starts at byte 0 of every member
// (the metadata area follows the data area).
//
//   RAID 0  (mode 1): sets = n, copies = 1   plain striping: set k on member k
//   RAID 1  (mode 2): sets = 1, copies = n   every member holds every block at the same row
//   RAID 10 (mode 3): sets = n/2, copies = 2 the mirror pairs: member j mirrors member n-1-j,
//                                            set k lies on members k and n-1-k; n must be even
//
// The drive-group state counts a RAID 10's pairs with mirror_pair below, so
// the pairs the state judges are the pairs that hold the copies.
//
// So a range of blocks maps onto each set as one run of consecutive rows, and
// the run's pages are every `sets`-th page of the range: one member command
// per set and copy carries any range.
//
// RAID 5 (mode 4, n >= 3) and RAID 6 (mode 5, n >= 4) keep `parity` = 1 or 2
// parity blocks in every stripe row and d = n - parity data columns
// (`sets` = d, `copies` = 1). Block b of the group is data column b % d of
// row b / d; row r of every member is again its bytes [r * 4096, ...). The
// parity rotates left-symmetrically, one member per row:
//   P of row r on position n - 1 - (r % n), Q (RAID 6) on the position after
//   P (mod n), data column c on position (P + parity + c) % n.
// For n = 4, RAID 5:  row 0: D0 D1 D2 P   row 1: D1 D2 P D0   row 2: D2 P D0 D1
// P is the XOR of the row's data columns; Q is the sum over GF(2^8)
// (polynomial 0x11D) of 2^c * D_c.
//
// Background operations count positions in rows (member blocks): a group has
// `size / sets` of them (rounded down, so no row reaches past the members'
// data areas).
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
  std::uint32_t sets;    // stripe columns; data columns of a parity mode
  std::uint32_t copies;  // 0: the mode is not served
  std::uint32_t parity;  // parity blocks per row: 0 (RAID 0, 1, 10), 1 (RAID 5), 2 (RAID 6)
  std::uint32_t members;
};

KALVO_HOST_DEVICE inline Geometry geometry(std::uint16_t mode, std::uint32_t members) {
  Geometry g{0, 0, 0, members};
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
  } else if ((mode == kModeRaid5 && members >= 3) || (mode == kModeRaid6 && members >= 4)) {
    g.parity = mode == kModeRaid5 ? 1 : 2;
    g.sets = members - g.parity;
    g.copies = 1;
  }
  return g;
}

KALVO_HOST_DEVICE inline bool served(const Geometry& g) { return g.copies != 0; }

// The member that holds the other copy of what member `position` holds in a
// group of `members` mirrored in pairs (RAID 10, and RAID 1 of 2).
KALVO_HOST_DEVICE inline std::uint32_t mirror_pair(std::uint32_t members, std::uint32_t position) {
  return members - 1 - position;
}

// The member position of copy `copy` of set `set`.
KALVO_HOST_DEVICE inline std::uint32_t member_position(const Geometry& g, std::uint32_t set, std::uint32_t copy) {
  if (g.copies == 2) return copy == 0 ? set : mirror_pair(g.members, set);
  return set * g.copies + copy;
}
// The set whose copy member `position` holds (the other copies of it are
// member_position(g, set, c) for every other c); found through
// member_position, so it follows whatever that places where.
KALVO_HOST_DEVICE inline std::uint32_t set_of_position(const Geometry& g, std::uint32_t position) {
  for (std::uint32_t set = 0; set < g.sets; ++set)
    for (std::uint32_t copy = 0; copy < g.copies; ++copy)
      if (member_position(g, set, copy) == position) return set;
  return 0;
}
KALVO_HOST_DEVICE inline std::uint32_t set_of_block(const Geometry& g, std::uint64_t block) {
  return static_cast<std::uint32_t>(block % g.sets);
}
KALVO_HOST_DEVICE inline std::uint64_t row_of_block(const Geometry& g, std::uint64_t block) { return block / g.sets; }
// Byte offset on a member of block `block` of the group (for the set's members).
KALVO_HOST_DEVICE inline std::uint64_t member_byte(const Geometry& g, std::uint64_t block) {
  return row_of_block(g, block) * kBlockBytes;
}

// Rows a background operation covers in a group of `size` blocks.
KALVO_HOST_DEVICE inline std::uint64_t rows_of(const Geometry& g, std::uint64_t size) {
  return g.sets == 0 ? 0 : size / g.sets;
}

// ---- parity modes ------------------------------------------------------------------

KALVO_HOST_DEVICE inline std::uint32_t p_position(const Geometry& g, std::uint64_t row) {
  return g.members - 1 - static_cast<std::uint32_t>(row % g.members);
}
KALVO_HOST_DEVICE inline std::uint32_t q_position(const Geometry& g, std::uint64_t row) {
  return (p_position(g, row) + 1) % g.members;
}
KALVO_HOST_DEVICE inline std::uint32_t data_position(const Geometry& g, std::uint64_t row, std::uint32_t column) {
  return (p_position(g, row) + g.parity + column) % g.members;
}
// The data column member `position` holds in `row`, or -1 for a parity block.
KALVO_HOST_DEVICE inline int column_of(const Geometry& g, std::uint64_t row, std::uint32_t position) {
  const std::uint32_t from_p = (position + g.members - p_position(g, row)) % g.members;
  return from_p < g.parity ? -1 : static_cast<int>(from_p - g.parity);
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
