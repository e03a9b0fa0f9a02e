// lost_table: the engine's side of the lost-block table (gpu/lost_blocks.h).
// The runs are kept sorted by group and first row, so a lookup is a binary
// search, and a run of rows with the same lost positions is one entry
// however many rows it spans. Every change is made between two steps of the
// table's version (odd while it changes), each word written whole, so the
// service may copy the table at any time and knows when its copy is whole.
#include "gpu/kernels/engine_state.h"

namespace kalvo::kernels {

namespace {

struct Run {
  std::uint64_t first;
  std::uint64_t rows;
  std::uint32_t dg;
  std::uint32_t positions;
  std::uint32_t unmarked;
  bool unrecoverable;
  KALVO_DEVICE std::uint64_t end() const { return first + rows; }  // one past the last row
};

KALVO_DEVICE Run run_at(const LostBlockTable& t, std::uint64_t i) {
  const LostRunWords& w = t.runs[i];
  return Run{w.first_row, lost_run_rows(w), lost_run_dg(w), lost_run_positions(w), lost_run_unmarked(w),
             lost_run_unrecoverable(w)};
}

KALVO_DEVICE void put(LostBlockTable& t, std::uint64_t i, const Run& r) {
  LostRunWords& w = t.runs[i];
  store_shared(&w.first_row, r.first);
  store_shared(&w.rows_dg, lost_run_rows_dg(static_cast<std::uint32_t>(r.rows), r.dg, r.unrecoverable));
  store_shared(&w.marks, lost_run_marks(r.positions, r.unmarked));
}

KALVO_DEVICE void move_run(LostBlockTable& t, std::uint64_t to, std::uint64_t from) {
  store_shared(&t.runs[to].first_row, t.runs[from].first_row);
  store_shared(&t.runs[to].rows_dg, t.runs[from].rows_dg);
  store_shared(&t.runs[to].marks, t.runs[from].marks);
}

KALVO_DEVICE std::uint64_t count_of(const LostBlockTable& t) {
  return t.count <= kLostRunsMax ? t.count : kLostRunsMax;
}

// The first run of `dg` that ends after `row` (or the place a run holding
// `row` would take).
KALVO_DEVICE std::uint64_t lower_bound(const LostBlockTable& t, std::uint32_t dg, std::uint64_t row) {
  std::uint64_t lo = 0, hi = count_of(t);
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const Run r = run_at(t, mid);
    if (r.dg < dg || (r.dg == dg && r.end() <= row)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

KALVO_DEVICE bool mergeable(const Run& a, const Run& b) {
  return a.dg == b.dg && a.end() == b.first && a.positions == b.positions && a.unmarked == b.unmarked &&
         a.unrecoverable == b.unrecoverable &&
         a.rows + b.rows <= 0xFFFFFFFFull;
}

// Removes run i, moving the ones behind it up.
KALVO_DEVICE void erase(LostBlockTable& t, std::uint64_t i) {
  const std::uint64_t n = count_of(t);
  for (std::uint64_t k = i; k + 1 < n; ++k) move_run(t, k, k + 1);
  store_shared(&t.count, n - 1);
}

// Joins run i with the one behind it when they continue each other.
KALVO_DEVICE bool merge_next(LostBlockTable& t, std::uint64_t i) {
  if (i + 1 >= count_of(t)) return false;
  Run a = run_at(t, i);
  const Run b = run_at(t, i + 1);
  if (!mergeable(a, b)) return false;
  a.rows += b.rows;
  put(t, i, a);
  erase(t, i + 1);
  return true;
}

// Every change is made between these two: the version odd while it lasts.
KALVO_DEVICE std::uint64_t begin_change(LostBlockTable& t) {
  const std::uint64_t version = t.version;
  store_shared(&t.version, version | 1);
  system_fence();
  return version;
}
KALVO_DEVICE void end_change(LostBlockTable& t, std::uint64_t version) {
  system_fence();
  store_shared(&t.version, (version | 1) + 1);
}

// Replaces runs [lo, hi) by the `n` runs of `pieces` (in order, none empty)
// and joins them with their neighbours where they continue each other. The
// index behind the last piece (after the joins), or ~0 when the table has no
// room (nothing changed then).
KALVO_DEVICE std::uint64_t replace(LostBlockTable& t, std::uint64_t lo, std::uint64_t hi, const Run* pieces,
                                   std::uint64_t n) {
  const std::uint64_t count = count_of(t);
  const std::uint64_t after = count - (hi - lo) + n;
  if (after > kLostRunsMax) return ~std::uint64_t{0};
  const std::uint64_t version = begin_change(t);
  if (n > hi - lo) {
    const std::uint64_t shift = n - (hi - lo);
    for (std::uint64_t k = count; k > hi; --k) move_run(t, k - 1 + shift, k - 1);
  } else if (n < hi - lo) {
    const std::uint64_t shift = (hi - lo) - n;
    for (std::uint64_t k = hi; k < count; ++k) move_run(t, k - shift, k);
  }
  for (std::uint64_t k = 0; k < n; ++k) put(t, lo + k, pieces[k]);
  store_shared(&t.count, after);
  std::uint64_t end = lo + n;
  // Joins at the end first, so that `end` stays right for the one in front.
  if (end > 0 && end < count_of(t)) merge_next(t, end - 1);
  if (lo > 0 && lo < count_of(t) && merge_next(t, lo - 1)) --end;
  end_change(t, version);
  return end;
}

}  // namespace

KALVO_DEVICE std::uint32_t lost_table_positions(const EngineState& e, std::uint32_t dg, std::uint64_t row) {
  if (e.lost == nullptr || e.lost->count == 0) return 0;
  const std::uint64_t i = lower_bound(*e.lost, dg, row);
  if (i >= count_of(*e.lost)) return 0;
  const Run r = run_at(*e.lost, i);
  return r.dg == dg && r.first <= row ? r.positions : 0;
}

KALVO_DEVICE bool lost_table_any(const EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint64_t last) {
  if (e.lost == nullptr || e.lost->count == 0) return false;
  const std::uint64_t i = lower_bound(*e.lost, dg, first);
  if (i >= count_of(*e.lost)) return false;
  const Run r = run_at(*e.lost, i);
  return r.dg == dg && r.first <= last;
}

KALVO_DEVICE std::uint32_t lost_table_mask(const EngineState& e, std::uint32_t dg, std::uint64_t first,
                                           std::uint64_t last) {
  if (e.lost == nullptr || e.lost->count == 0) return 0;
  std::uint32_t m = 0;
  for (std::uint64_t i = lower_bound(*e.lost, dg, first); i < count_of(*e.lost); ++i) {
    const Run r = run_at(*e.lost, i);
    if (r.dg != dg || r.first > last) break;
    m |= r.positions;
  }
  return m;
}

KALVO_DEVICE bool lost_table_add(EngineState& e, std::uint32_t dg, std::uint64_t row, std::uint32_t positions,
                                 std::uint32_t unmarked, bool unrecoverable) {
  if (positions == 0) return true;
  if (e.lost == nullptr) return false;
  LostBlockTable& t = *e.lost;
  const std::uint64_t i = lower_bound(t, dg, row);
  Run pieces[3];
  if (i < count_of(t)) {
    const Run r = run_at(t, i);
    if (r.dg == dg && r.first <= row) {
      Run mid{row, 1, dg, r.positions | positions, (r.unmarked | unmarked) & (r.positions | positions),
              r.unrecoverable || unrecoverable};
      if (mid.positions == r.positions && mid.unmarked == r.unmarked && mid.unrecoverable == r.unrecoverable)
        return true;
      std::uint64_t n = 0;
      if (r.first < row) pieces[n++] = Run{r.first, row - r.first, dg, r.positions, r.unmarked, r.unrecoverable};
      pieces[n++] = mid;
      if (row + 1 < r.end())
        pieces[n++] = Run{row + 1, r.end() - row - 1, dg, r.positions, r.unmarked, r.unrecoverable};
      return replace(t, i, i + 1, pieces, n) != ~std::uint64_t{0};
    }
  }
  // A row that continues a run of the same blocks lengthens it (this takes
  // no room, even in a full table).
  const Run fresh{row, 1, dg, positions, unmarked & positions, unrecoverable};
  if (i > 0) {
    Run before = run_at(t, i - 1);
    if (mergeable(before, fresh)) {
      const std::uint64_t version = begin_change(t);
      before.rows += 1;
      put(t, i - 1, before);
      merge_next(t, i - 1);
      end_change(t, version);
      return true;
    }
  }
  if (i < count_of(t)) {
    Run after = run_at(t, i);
    if (mergeable(fresh, after)) {
      const std::uint64_t version = begin_change(t);
      after.first -= 1;
      after.rows += 1;
      put(t, i, after);
      end_change(t, version);
      return true;
    }
  }
  pieces[0] = fresh;
  return replace(t, i, i, pieces, 1) != ~std::uint64_t{0};
}

KALVO_DEVICE std::uint64_t lost_table_touch(EngineState& e) {
  if (e.lost == nullptr) return 0;
  end_change(*e.lost, begin_change(*e.lost));
  return load_shared(&e.lost->version);
}

KALVO_DEVICE bool record_stored(EngineState& e, std::uint64_t version) {
  if (version == 0 || load_shared(&e.page->lost_stored) >= version) return true;
  if (load_shared(&e.page->lost_wanted) < version) store_shared(&e.page->lost_wanted, version);
  return false;
}

KALVO_DEVICE void lost_table_clear(EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint64_t last,
                                   std::uint32_t positions) {
  if (e.lost == nullptr || e.lost->count == 0 || positions == 0) return;
  LostBlockTable& t = *e.lost;
  std::uint64_t i = lower_bound(t, dg, first);
  while (i < count_of(t)) {
    const Run r = run_at(t, i);
    if (r.dg != dg || r.first > last) return;
    const std::uint32_t kept = r.positions & ~positions;
    if (kept == r.positions) {
      ++i;
      continue;
    }
    Run pieces[3];
    std::uint64_t n = 0;
    const std::uint64_t from = r.first > first ? r.first : first;
    const std::uint64_t to = r.end() - 1 < last ? r.end() - 1 : last;
    if (r.first < from) pieces[n++] = Run{r.first, from - r.first, dg, r.positions, r.unmarked, r.unrecoverable};
    if (kept != 0) pieces[n++] = Run{from, to - from + 1, dg, kept, r.unmarked & kept, r.unrecoverable};
    if (to + 1 < r.end()) pieces[n++] = Run{to + 1, r.end() - to - 1, dg, r.positions, r.unmarked, r.unrecoverable};
    const std::uint64_t next = replace(t, i, i + 1, pieces, n);
    // A split with no room left keeps the blocks listed: lost, never read as data.
    if (next == ~std::uint64_t{0}) return;
    i = next;
  }
}

}  // namespace kalvo::kernels
