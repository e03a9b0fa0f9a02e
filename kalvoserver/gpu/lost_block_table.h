// The host's access to the lost-block table of the device code
// (lost_blocks.h): a whole copy of it at any time, and the load of a new one
// while no kernel runs.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/lost_blocks.h"

namespace kalvo {

// Stripe rows [first_row, first_row + rows) of group `dg` whose blocks at
// the member positions of `positions` are lost; `unmarked`: of those, the
// ones their drive could not mark unreadable.
struct LostRun {
  int dg = 0;
  std::uint64_t first_row = 0;
  std::uint32_t rows = 0;
  std::uint32_t positions = 0;
  std::uint32_t unmarked = 0;
  bool unrecoverable = false;  // the row had lost more than the group's redundancy covers
  bool operator==(const LostRun&) const = default;
};

// Copies the device's table: 0 with its version and runs (sorted by group
// and row); -11 when the device kept changing it while it was copied (ask
// again later); -5 when it could not be copied.
int read_lost_blocks(std::uint64_t* version, std::vector<LostRun>* runs);

// Replaces the device's table by `runs` (any order; overlapping or
// continuing runs of a group are joined), with a new even version above
// `after`: 0 and *version, -22 when they take more than kLostRunsMax runs
// (nothing written then), -5 when the copy failed. Only while no kernel runs.
int write_lost_blocks(std::vector<LostRun> runs, std::uint64_t after, std::uint64_t* version);

// `runs` sorted and joined as the device keeps them: no two overlap, and
// runs that continue each other with the same positions are one. Where runs
// overlap, a row's positions are the union.
std::vector<LostRun> normalize_lost_runs(std::vector<LostRun> runs);

}  // namespace kalvo
