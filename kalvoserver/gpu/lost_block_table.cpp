/*
 * Moves the lost-block table between host and device memory and brings lists of runs into one
 * sorted, joined form. A read takes the version before and after the runs and starts over when the
 * two differ, so it needs no lock against the device. A write normalizes the runs first, then
 * packs them and sends header and runs in one transfer; it has no such check and relies on no
 * kernel running. Both go through CopyStream, which waits for each copy to finish.
 */
#include "gpu/lost_block_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include <spdlog/spdlog.h>

#include "gpu/gpu_api.h"

namespace kalvo {

namespace {

namespace pg = platform::gpu;

constexpr int kLostEio = -5;
constexpr int kLostEagain = -11;
constexpr int kLostEinval = -22;
constexpr int kLostCopyTries = 8;

// Comparing neighbours is enough: with runs sorted by first row, a run that overlaps a later one
// also overlaps the one right after it.
bool overlaps_any(const std::vector<LostRun>& sorted) {
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].dg == sorted[i - 1].dg && sorted[i].first_row < sorted[i - 1].first_row + sorted[i - 1].rows)
      return true;
  return false;
}

// Overlapping runs cut at every boundary, each piece with the union of the
// runs covering it.
std::vector<LostRun> split_overlaps(const std::vector<LostRun>& sorted) {
  std::vector<LostRun> out;
  for (std::size_t begin = 0; begin < sorted.size();) {
    std::size_t end = begin;
    while (end < sorted.size() && sorted[end].dg == sorted[begin].dg) ++end;
    // Between two neighbouring cuts the set of covering runs cannot change. Runs of rows 10-19 and
    // 12-13 give cuts 10, 12, 14, 20 and so the pieces 10-11, 12-13 and 14-19.
    std::vector<std::uint64_t> cuts;
    for (std::size_t i = begin; i < end; ++i) {
      cuts.push_back(sorted[i].first_row);
      cuts.push_back(sorted[i].first_row + sorted[i].rows);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      // The narrowing to 32 bits is exact for a covered piece, which is no longer than the run
      // covering it; a gap between runs may be cut short here but is dropped below.
      LostRun piece{sorted[begin].dg, cuts[c], static_cast<std::uint32_t>(cuts[c + 1] - cuts[c]), 0, 0, false};
      for (std::size_t i = begin; i < end && sorted[i].first_row <= cuts[c]; ++i) {
        // Skips rather than stops, since a run that starts later, or an earlier longer one, may
        // still cover the piece.
        if (sorted[i].first_row + sorted[i].rows <= cuts[c]) continue;
        piece.positions |= sorted[i].positions;
        piece.unmarked |= sorted[i].unmarked;
        piece.unrecoverable = piece.unrecoverable || sorted[i].unrecoverable;
      }
      // No positions means that no run covers the piece. This relies on runs without positions
      // having been removed beforehand.
      if (piece.positions != 0) out.push_back(piece);
    }
    begin = end;
  }
  return out;
}

}  // namespace

std::vector<LostRun> normalize_lost_runs(std::vector<LostRun> runs) {
  std::erase_if(runs, [](const LostRun& r) { return r.rows == 0 || r.positions == 0 || r.dg < 0 || r.dg > 0xFF; });
  for (LostRun& r : runs) r.unmarked &= r.positions;
  std::sort(runs.begin(), runs.end(), [](const LostRun& a, const LostRun& b) {
    return a.dg != b.dg ? a.dg < b.dg : a.first_row < b.first_row;
  });
  // Runs before the joining, because the pieces it makes may themselves continue each other with
  // equal marks.
  if (overlaps_any(runs)) runs = split_overlaps(runs);
  std::vector<LostRun> out;
  for (const LostRun& r : runs) {
    if (!out.empty()) {
      LostRun& last = out.back();
      // The sum is taken in 64 bits so that a joined run's row count still fits its 32-bit field;
      // a longer stretch stays as several runs.
      if (last.dg == r.dg && last.first_row + last.rows == r.first_row && last.positions == r.positions &&
          last.unmarked == r.unmarked && last.unrecoverable == r.unrecoverable && std::uint64_t{last.rows} + r.rows <= 0xFFFFFFFFull) {
        last.rows += r.rows;
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

namespace {

// Copies on a stream of their own: the default stream would wait for the
// persistent grids, which run until the next relaunch.
class CopyStream {
 public:
  CopyStream() { ok_ = pg::gpu_api().stream_create(&stream_) == pg::CudaError::success; }
  ~CopyStream() {
    if (ok_) pg::gpu_api().stream_destroy(stream_);
  }
  CopyStream(const CopyStream&) = delete;
  CopyStream& operator=(const CopyStream&) = delete;

  // The copy is asynchronous, so the stream is synchronized before returning: only then may the
  // caller read `to`. Without a stream it returns false and copies nothing.
  bool from_device(void* to, std::size_t bytes, std::size_t offset) {
    pg::GpuApi& gpu = pg::gpu_api();
    return ok_ && gpu.memcpy_from_symbol_async(to, pg::DeviceVar::lost_blocks, bytes, offset, stream_) ==
                      pg::CudaError::success &&
           gpu.stream_synchronize(stream_) == pg::CudaError::success;
  }
  bool to_device(const void* from, std::size_t bytes) {
    pg::GpuApi& gpu = pg::gpu_api();
    return ok_ &&
           gpu.memcpy_to_symbol_async(pg::DeviceVar::lost_blocks, from, bytes, 0, stream_) == pg::CudaError::success &&
           gpu.stream_synchronize(stream_) == pg::CudaError::success;
  }

 private:
  pg::Stream stream_ = nullptr;
  bool ok_ = false;
};

}  // namespace

// The outputs are written only on success. Retries follow each other without a pause, up to
// kLostCopyTries.
int read_lost_blocks(std::uint64_t* version, std::vector<LostRun>* runs) {
  CopyStream copy;
  auto table = std::make_unique<LostBlockTable>();
  for (int attempt = 0; attempt < kLostCopyTries; ++attempt) {
    std::uint64_t before = 0, after = 0;
    if (!copy.from_device(&before, 8, 0)) return kLostEio;
    // An odd version means a change is under way.
    if (before % 2 != 0) continue;
    std::uint64_t count = 0;
    if (!copy.from_device(&count, 8, 8)) return kLostEio;
    // The count may have been read in the middle of a change, so it is capped before it sizes the
    // copy.
    count = std::min<std::uint64_t>(count, kLostRunsMax);
    if (count != 0 && !copy.from_device(table->runs, count * sizeof(LostRunWords), offsetof(LostBlockTable, runs)))
      return kLostEio;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!copy.from_device(&after, 8, 0)) return kLostEio;
    // The table changed during the copy, so count and runs may belong to different versions.
    if (after != before) continue;
    runs->clear();
    for (std::uint64_t i = 0; i < count; ++i) {
      const LostRunWords& w = table->runs[i];
      runs->push_back(LostRun{static_cast<int>(lost_run_dg(w)), w.first_row, lost_run_rows(w), lost_run_positions(w),
                              lost_run_unmarked(w), lost_run_unrecoverable(w)});
    }
    *version = before;
    return 0;
  }
  return kLostEagain;
}

int write_lost_blocks(std::vector<LostRun> runs, std::uint64_t after, std::uint64_t* version) {
  runs = normalize_lost_runs(std::move(runs));
  // Checked after joining, so a longer list that joins down to the limit is accepted.
  if (runs.size() > kLostRunsMax) {
    spdlog::error("Lost-block table: {} runs of lost blocks, more than the {} the engine can hold", runs.size(),
                  kLostRunsMax);
    return kLostEinval;
  }
  auto table = std::make_unique<LostBlockTable>();
  // The next even number above `after`: both 4 and 5 give 6.
  table->version = (after | 1) + 1;
  table->count = runs.size();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const LostRun& r = runs[i];
    table->runs[i] = LostRunWords{r.first_row, lost_run_rows_dg(r.rows, static_cast<std::uint32_t>(r.dg), r.unrecoverable),
                                  lost_run_marks(r.positions, r.unmarked)};
  }
  // Only the runs in use are sent; what the device holds beyond them stays as it was, outside the
  // new count.
  const std::size_t bytes = offsetof(LostBlockTable, runs) + runs.size() * sizeof(LostRunWords);
  CopyStream copy;
  if (!copy.to_device(table.get(), bytes)) {
    spdlog::error("Unable to copy the lost-block table to device memory");
    return kLostEio;
  }
  *version = table->version;
  return 0;
}

}  // namespace kalvo
