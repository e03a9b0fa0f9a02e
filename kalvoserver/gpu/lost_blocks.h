// The lost-block table: the blocks of the drive groups that hold nothing
// anyone can trust (a block a rebuild, resynchronisation or check could not
// recover, or one its member could not write). The device code keeps it while
// the kernels run: reads of a listed block fail with a media error, a write
// that rewrites it takes it off. The service owns it: it keeps every entry in
// its group's stored record, reads the table back while the kernels run (each
// change the device makes is a loss to report and store, or a block mended),
// and writes the whole table, from the stored records of the groups that
// exist now, before each launch. A restart therefore finds every loss,
// whether or not the member's drive could mark the block, and a group that
// is deleted takes its losses with it.
//
// This header is the layout only, plain enough for the device code to
// include. The table is one device variable ("lost_blocks"); every word is
// written whole by its writer, so the host's word-by-word copy never sees a
// torn word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/kernels/device_qualifiers.h"

namespace kalvo {

// Runs of rows the table holds at most, over every group. A run is a range
// of consecutive rows of one group with the same lost positions, so one bad
// area of any size is one run.
constexpr std::uint32_t kLostRunsMax = 8192;

// One run of rows [first_row, first_row + rows) of group `dg` whose blocks at
// the member positions of `positions` are lost. Runs are sorted by group and
// first row, never overlap, and two adjacent runs of one group with the same
// words are one.
struct LostRunWords {
  std::uint64_t first_row;
  std::uint64_t rows_dg;  // bits 0-31: rows (at least 1); bits 32-39: the group id; bit 40:
                          // unrecoverable (when listed, the row had lost more than the
                          // group's redundancy covers: the data of these blocks is gone)
  std::uint64_t marks;    // bits 0-31: positions lost; bits 32-63: of those, the ones
                          // whose drive could not mark them (only the table knows them)
};

struct LostBlockTable {
  // Even while the table is stable; the device makes it odd before it
  // changes an entry and even again (one more) after it, so a reader that
  // sees the same even value before and after its copy has a whole table.
  std::uint64_t version;
  std::uint64_t count;  // runs in use, from runs[0] on
  LostRunWords runs[kLostRunsMax];
};

constexpr std::size_t kLostBlockTableBytes = sizeof(LostBlockTable);
static_assert(kLostBlockTableBytes == 16 + 24 * kLostRunsMax);

KALVO_HOST_DEVICE constexpr std::uint64_t lost_run_rows_dg(std::uint32_t rows, std::uint32_t dg, bool unrecoverable) {
  return std::uint64_t{rows} | (std::uint64_t{dg & 0xFF} << 32) | (unrecoverable ? std::uint64_t{1} << 40 : 0);
}
KALVO_HOST_DEVICE constexpr bool lost_run_unrecoverable(const LostRunWords& r) { return ((r.rows_dg >> 40) & 1) != 0; }
KALVO_HOST_DEVICE constexpr std::uint32_t lost_run_rows(const LostRunWords& r) { return static_cast<std::uint32_t>(r.rows_dg); }
KALVO_HOST_DEVICE constexpr std::uint32_t lost_run_dg(const LostRunWords& r) { return static_cast<std::uint32_t>(r.rows_dg >> 32) & 0xFF; }
KALVO_HOST_DEVICE constexpr std::uint64_t lost_run_marks(std::uint32_t positions, std::uint32_t unmarked) {
  return std::uint64_t{positions} | (std::uint64_t{unmarked & positions} << 32);
}
KALVO_HOST_DEVICE constexpr std::uint32_t lost_run_positions(const LostRunWords& r) { return static_cast<std::uint32_t>(r.marks); }
KALVO_HOST_DEVICE constexpr std::uint32_t lost_run_unmarked(const LostRunWords& r) { return static_cast<std::uint32_t>(r.marks >> 32); }

}  // namespace kalvo
