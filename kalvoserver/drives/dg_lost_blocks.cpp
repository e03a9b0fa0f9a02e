// A drive group's record of its lost blocks: taken from the engine's table,
// reported once when a block is first lost, stored with the group.
#include <algorithm>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/event_db.h"
#include "drives/drive_group.h"
#include "drives/physical_drive.h"
#include "gpu/kernels/raid_layout.h"

namespace kalvo {

namespace {

constexpr std::uint64_t kEvDgInconsistencyFound = 20020;

// The rows of `now` whose positions (or unmarked positions) `before` did not
// hold: each piece with only the positions new in it.
std::vector<LostRun> added_runs(const std::vector<LostRun>& now, const std::vector<LostRun>& before) {
  // Cutting at the start and end of every run in both lists leaves pieces that a run covers wholly
  // or not at all. Rows 10-19 with positions 0b11 against an earlier 10-14 with 0b01 give cuts 10,
  // 15, 20 and the pieces 10-14 with 0b10 and 15-19 with 0b11.
  std::vector<std::uint64_t> cuts;
  for (const auto* list : {&now, &before})
    for (const LostRun& r : *list) {
      cuts.push_back(r.first_row);
      cuts.push_back(r.first_row + r.rows);
    }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<LostRun> out;
  // Both indexes only move forward, which needs each list sorted by row and free of overlaps.
  std::size_t a = 0, b = 0;
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
    const std::uint64_t row = cuts[c];
    while (a < now.size() && now[a].first_row + now[a].rows <= row) ++a;
    while (b < before.size() && before[b].first_row + before[b].rows <= row) ++b;
    if (a == now.size() || now[a].first_row > row) continue;
    const bool had = b < before.size() && before[b].first_row <= row;
    const std::uint32_t old_positions = had ? before[b].positions : 0;
    const std::uint32_t old_unmarked = had ? before[b].unmarked : 0;
    LostRun piece = now[a];
    piece.first_row = row;
    // The piece lies inside one run of `now`, so its length is at most that run's row count.
    piece.rows = static_cast<std::uint32_t>(cuts[c + 1] - row);
    piece.positions = now[a].positions & ~old_positions;
    piece.unmarked = now[a].unmarked & ~old_unmarked;
    if (piece.positions != 0 || piece.unmarked != 0) out.push_back(piece);
  }
  return out;
}

std::string lba_range(std::uint64_t first, std::uint64_t last) {
  return first == last ? "block at LBA " + std::to_string(first)
                       : "blocks at LBA " + std::to_string(first) + "-" + std::to_string(last);
}

std::string block_range(const char* one, const char* many, std::uint64_t first, std::uint64_t last) {
  return first == last ? std::string(one) + " " + std::to_string(first)
                       : std::string(many) + " " + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

// Returns false when the table holds nothing different from the stored record; true means
// lost_runs was replaced, even if only by fewer runs, in which case nothing is reported.
bool KalvoDriveGroup::take_lost_runs(std::vector<LostRun> runs) {
  // Set before the comparison below, so that runs differ only in what was lost.
  for (LostRun& r : runs) r.dg = id;
  runs = normalize_lost_runs(std::move(runs));
  if (runs == lost_runs) return false;
  // Has to be worked out before lost_runs is overwritten.
  const std::vector<LostRun> added = added_runs(runs, lost_runs);
  lost_runs = std::move(runs);

  const kernels::layout::Geometry g =
      kernels::layout::geometry(static_cast<std::uint16_t>(mode), static_cast<std::uint32_t>(members.size()));
  std::vector<std::uint64_t> blocks;  // the group's blocks whose data is gone, new in this take
  for (const LostRun& r : added) {
    const std::uint64_t last_row = r.first_row + r.rows - 1;
    // The masks have 32 bits, and a shift by 32 or more would be undefined.
    for (std::uint32_t p = 0; p < members.size() && p < 32; ++p) {
      if (!((r.positions | r.unmarked) & (1u << p))) continue;
      // A row is 4096 bytes, so a drive with 512-byte sectors has 8 LBAs per row: row 100 is LBA
      // 800-807. Otherwise one row counts as one LBA.
      const int shift = members[p]->lba_shift() == 9 ? 3 : 0;
      const std::uint64_t first_lba = r.first_row << shift, last_lba = ((last_row + 1) << shift) - 1;
      const std::string lbas = lba_range(first_lba, last_lba);
      const bool one = first_lba == last_lba;
      if (r.positions & (1u << p))
        spdlog::error("DG{} member {} (PD{}): {} lost, {} reads fail until {} written again", id, p,
                      members[p]->pd_id(), lbas, one ? "its" : "their", one ? "it is" : "they are");
      if (r.unmarked & (1u << p))
        spdlog::error("DG{} member {} (PD{}): the lost {} could not be marked on the drive; the group's record keeps {}",
                      id, p, members[p]->pd_id(), lbas, one ? "it" : "them");
    }
    // Only unrecoverable runs cost the group data; the others end with the member lines above.
    if (!r.unrecoverable || r.positions == 0 || g.sets == 0) continue;
    for (std::uint64_t row = r.first_row; row <= last_row; ++row) {
      std::uint32_t sets = 0;
      for (std::uint32_t p = 0; p < g.members && p < 32; ++p) {
        if (!(r.positions & (1u << p))) continue;
        // With parity the column of a position depends on the row, so this is done row by row, and
        // a negative column adds no block. Without parity, positions of the same set share one
        // bit, so their loss counts as one block.
        if (g.parity != 0) {
          const int column = kernels::layout::column_of(g, row, p);
          if (column >= 0) sets |= 1u << column;
        } else {
          sets |= 1u << kernels::layout::set_of_position(g, p);
        }
      }
      for (std::uint32_t s = 0; s < g.sets; ++s)
        if (sets & (1u << s)) blocks.push_back(row * g.sets + s);
    }
  }
  // The joining below looks for a step of exactly one, so the list must be sorted, and a repeated
  // block would split a range.
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  auto events = get_event_db();
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
    std::uint64_t first = blocks[i];
    const std::uint64_t last = blocks[j];
    // One line per virtual drive the range lies in.
    while (first <= last) {
      const VirtualDrive* holder = nullptr;
      // Comparing the difference with the count avoids an overflowing sum; the first test keeps
      // the subtraction from wrapping.
      for (const auto& [vd_id, vd] : vds)
        if (first >= vd.block_offset && first - vd.block_offset < vd.block_count) holder = &vd;
      std::uint64_t to = last;
      if (holder != nullptr) {
        to = std::min(last, holder->block_offset + holder->block_count - 1);
        spdlog::error("DG{}: {} lost: VD{} {} reads fail until {} written again", id,
                      block_range("block", "blocks", first, to), holder->vd_id,
                      block_range("block", "blocks", first - holder->block_offset, to - holder->block_offset),
                      first == to ? "it is" : "they are");
      } else {
        // Outside any virtual drive the range stops just before the nearest one that starts within
        // it; `to` only shrinks, so the order of vds does not matter. Blocks 90-120 with a drive
        // starting at 100 and reaching past 120 are reported as 90-99, then as 100-120, its blocks
        // 0-20.
        for (const auto& [vd_id, vd] : vds)
          if (vd.block_offset > first && vd.block_offset <= to) to = vd.block_offset - 1;
        spdlog::error("DG{}: {} lost: {} reads fail until {} written again", id, block_range("block", "blocks", first, to),
                      first == to ? "its" : "their", first == to ? "it is" : "they are");
      }
      // The event carries group block numbers, not those of the virtual drive, and writes a single
      // block as a range too: 30~30.
      if (events)
        events->add_event(kEvDgInconsistencyFound,
                          {{"dg_id", std::to_string(id)}, {"dg_inters", std::to_string(first) + "~" + std::to_string(to)}});
      first = to + 1;
    }
    i = j + 1;
  }
  return true;
}

}  // namespace kalvo
