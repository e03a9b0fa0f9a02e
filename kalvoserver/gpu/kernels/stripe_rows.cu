// stripe_rows: the work on one stripe row of a group, shared by the RAID 5/6
// commands and by every background operation. A job plans which members'
// blocks of the row it must read (the plan is made again whenever a member
// fails under it), reads them into its own pages (reads of a command's data
// go straight into the command's pages), computes, and writes the blocks that
// change. It holds the row's lock from its first read to its last write, so
// two writers of one row never interleave their parity updates; only a read
// whose blocks are all healthy runs without the lock.
//
// The plans of a parity row (d data columns, p parity blocks, k columns
// written):
//   full        all d columns written: no reads, parity from the new data
//   rmw         read the k old columns and the parity (k + p reads)
//   rcw         read the d - k columns not written (reconstruct-write)
//   reconstruct a block that is needed cannot be read: read every readable
//               block and recover the lost columns from the parity first
//   beside      the row has lost more than its parity covers: the columns
//               written go straight to their members, and the row's parity,
//               which nothing can make now, is listed lost with the blocks
//               still lost; once every data column is known again a write
//               makes the parity from them (rcw) and the row is whole
// rmw or rcw, whichever reads less; rmw only on a healthy row whose parity
// is known to be right (not on a row an initialisation or resynchronisation
// has not reached). On such a row parity recovers nothing: a block that
// cannot be read there is unknown, and is listed lost with the row's parity.
//
// A media error costs the block it names, not the member: the block is
// recovered from the rest of the row and written back. A row that has lost
// more than its parity covers (a rebuild meeting a media error on a member it
// reads) is kept in a list of lost rows with the positions whose blocks are
// lost: reads of those blocks fail with a media error, the rest of the row
// and every other row stay readable, and a write that rewrites the lost
// blocks makes the row whole again. A block its member could not write is
// listed the same way, so it is never read as data.
#include "gpu/kernels/engine_state.h"
#include "gpu/kernels/parity_math.h"
#include "gpu/kernels/queue_state.h"

namespace kalvo::kernels {

namespace {

constexpr std::uint32_t kBytes = layout::kBlockBytes;

KALVO_DEVICE std::uint32_t bit(std::uint32_t p) { return 1u << p; }
KALVO_DEVICE std::uint32_t low_bits(std::uint32_t n) { return n >= 32 ? ~0u : (1u << n) - 1; }
KALVO_DEVICE std::uint32_t popcount(std::uint32_t v) {
  std::uint32_t n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

KALVO_DEVICE const layout::Geometry& geometry_of(const EngineState& e, const RowJob& j) {
  return e.groups[j.dg].geometry;
}

// ---- the row's lock -----------------------------------------------------------------

KALVO_DEVICE std::uint32_t lock_slot(std::uint32_t dg, std::uint64_t row) {
  return static_cast<std::uint32_t>((row * kIpcDgCount + dg) % kRowLocks);
}
KALVO_DEVICE std::uint32_t lock_slot(const RowJob& j) { return lock_slot(j.dg, j.row); }

KALVO_DEVICE bool acquire(EngineState& e, std::uint32_t job) {
  RowJob& j = e.jobs[job];
  std::uint32_t& holder = e.lock_holder[lock_slot(j)];
  if (holder != kNoSlot && holder != job) return false;
  holder = job;
  j.locked = 1;
  return true;
}

KALVO_DEVICE void release(EngineState& e, std::uint32_t job) {
  RowJob& j = e.jobs[job];
  if (!j.locked) return;
  e.lock_holder[lock_slot(j)] = kNoSlot;
  j.locked = 0;
}

KALVO_DEVICE void stall(EngineState& e, std::uint32_t job) {
  RowJob& j = e.jobs[job];
  if (j.stalled) return;
  j.stalled = 1;
  e.stalled[e.stalled_count++] = job;
  store_shared(&e.stalls, e.stalls + 1);
}

// ---- which blocks --------------------------------------------------------------------

// Readable now: the member is online, has not failed a command of this job
// and its block of the row is not lost.
KALVO_DEVICE std::uint32_t usable(const EngineState& e, const RowJob& j) {
  std::uint32_t m = 0;
  for (std::uint32_t p = 0; p < e.groups[j.dg].members; ++p)
    if (!((j.lost | j.marked) & bit(p)) && member_readable(e, j.dg, p)) m |= bit(p);
  return m;
}

// A member whose read met a media error still takes writes: that is how
// the block is mended.
KALVO_DEVICE std::uint32_t writable(const EngineState& e, const RowJob& j) {
  std::uint32_t m = 0;
  for (std::uint32_t p = 0; p < e.groups[j.dg].members; ++p)
    if (!((j.lost & ~j.media) & bit(p)) && member_writable(e, j.dg, p)) m |= bit(p);
  return m;
}

KALVO_DEVICE std::uint32_t in_sync(const EngineState& e, const RowJob& j) {
  std::uint32_t m = 0;
  for (std::uint32_t p = 0; p < e.groups[j.dg].members; ++p)
    if (!((j.lost & ~j.media) & bit(p)) && member_in_sync(e, j.dg, p)) m |= bit(p);
  return m;
}

KALVO_DEVICE std::uint32_t parity_positions(const layout::Geometry& g, std::uint64_t row) {
  return bit(layout::p_position(g, row)) | (g.parity == 2 ? bit(layout::q_position(g, row)) : 0);
}

KALVO_DEVICE std::uint32_t column_positions(const layout::Geometry& g, std::uint64_t row, std::uint32_t cols) {
  std::uint32_t m = 0;
  for (std::uint32_t c = 0; c < g.sets; ++c)
    if (cols & bit(c)) m |= bit(layout::data_position(g, row, c));
  return m;
}

// The copies of mirror set `set`.
KALVO_DEVICE std::uint32_t set_positions(const layout::Geometry& g, std::uint32_t set) {
  std::uint32_t m = 0;
  for (std::uint32_t copy = 0; copy < g.copies; ++copy) m |= bit(layout::member_position(g, set, copy));
  return m;
}

KALVO_DEVICE int first_of(std::uint32_t m) {
  for (int p = 0; p < 32; ++p)
    if (m & bit(static_cast<std::uint32_t>(p))) return p;
  return -1;
}

// Mirrors: one source copy per set that has something to copy, or every
// readable copy for a check; a copy whose read met a media error gives way
// to another. A set with no copy left to read loses its block of the row:
// the copies that could not be read and those it should have been copied to
// are listed in `marked` (and marked on their members), and the other sets
// go on.
KALVO_DEVICE bool plan_mirror(const EngineState& e, RowJob& j, std::uint32_t ok) {
  const layout::Geometry& g = geometry_of(e, j);
  j.wanted = 0;
  for (std::uint32_t s = 0; s < g.sets; ++s) {
    const std::uint32_t copies = set_positions(g, s);
    if (j.kind == RowKind::check) {
      if ((copies & ok) == 0) j.marked |= copies & j.media;
      j.wanted |= copies & ok;
      continue;
    }
    const std::uint32_t to = j.kind == RowKind::rebuild ? copies & rebuild_targets(e, j.row) : copies & ~ok;
    if (j.kind == RowKind::sync ? popcount(copies) < 2 : to == 0) continue;
    const int source = first_of(copies & ok);
    if (source < 0) {
      j.marked |= to | (copies & j.media);
      continue;
    }
    j.wanted |= bit(static_cast<std::uint32_t>(source));
  }
  return true;
}

// Chooses the plan and the blocks to read; false when the row cannot be served.
KALVO_DEVICE bool plan(const EngineState& e, RowJob& j) {
  const layout::Geometry& g = geometry_of(e, j);
  j.marked = lost_positions(e, j.dg, j.row);
  const std::uint32_t ok = usable(e, j);
  if (g.parity == 0) return plan_mirror(e, j, ok);
  const std::uint32_t all = low_bits(g.members);
  // A command's row whose parity is not made yet recovers nothing from it.
  const bool trusted = j.owner == kBackgroundOwner || !row_unsynced(e, j.dg, j.row);
  const bool recoverable = popcount(all & ~ok) <= g.parity && trusted;
  const std::uint32_t data_cols = low_bits(g.sets);
  const std::uint32_t covered = column_positions(g, j.row, j.cols);
  const std::uint32_t others = column_positions(g, j.row, data_cols & ~j.cols);
  switch (j.kind) {
    case RowKind::read:
      if (j.plan != RowPlan::reconstruct && (covered & ok) == covered) {
        j.plan = RowPlan::direct;
        j.wanted = covered;
        return true;
      }
      j.plan = RowPlan::reconstruct;
      j.wanted = ok;
      return recoverable;
    case RowKind::write: {
      if (j.cols == data_cols) {
        j.plan = RowPlan::full;
        j.wanted = 0;
        return true;
      }
      if ((others & ok) != others) {
        if (recoverable) {
          j.plan = RowPlan::reconstruct;
          j.wanted = ok;
          return true;
        }
        // Only blocks a medium lost (not members gone) leave a row that a
        // write may land beside; the columns it writes must all land.
        j.plan = RowPlan::beside;
        j.wanted = 0;
        return (j.marked | j.media) != 0 && (covered & writable(e, j)) == covered;
      }
      const std::uint32_t rmw = covered | parity_positions(g, j.row);
      if (ok == all && popcount(rmw) < popcount(others) && !row_unsynced(e, j.dg, j.row)) {
        j.plan = RowPlan::rmw;
        j.wanted = rmw;
      } else {
        j.plan = RowPlan::rcw;
        j.wanted = others;
      }
      return true;
    }
    case RowKind::flush:
      j.wanted = 0;
      return true;
    case RowKind::sync:
      j.wanted = column_positions(g, j.row, data_cols);
      return (j.wanted & ok) == j.wanted;
    case RowKind::rebuild:
    case RowKind::check:
      j.wanted = ok;
      return recoverable;
  }
  return false;
}

// ---- pages ---------------------------------------------------------------------------------

KALVO_DEVICE std::uint8_t* aux_bytes(const EngineState& e, std::uint32_t page) {
  return reinterpret_cast<std::uint8_t*>(aux_view(e, page));
}

// Where the read of position p lands: a command's data goes into its pages.
KALVO_DEVICE std::uint64_t read_phys(const EngineState& e, const RowJob& j, std::uint32_t p) {
  const layout::Geometry& g = geometry_of(e, j);
  if (j.kind == RowKind::read && g.parity != 0) {
    const int c = layout::column_of(g, j.row, p);
    if (c >= 0 && (j.cols & bit(static_cast<std::uint32_t>(c)))) return command_page(e, j, static_cast<std::uint32_t>(c));
  }
  return aux_phys(e, j.pages[p]);
}

// What the write of position p sends: a command's columns from its pages
// (new data, or for a read the block recovered there), the rest from the
// job's own.
KALVO_DEVICE std::uint64_t write_phys(const EngineState& e, const RowJob& j, std::uint32_t p) {
  const layout::Geometry& g = geometry_of(e, j);
  if (g.parity == 0) return aux_phys(e, j.pages[j.from[p]]);
  if (j.kind == RowKind::write || j.kind == RowKind::read) {
    const int c = layout::column_of(g, j.row, p);
    if (c >= 0 && (j.cols & bit(static_cast<std::uint32_t>(c)))) return command_page(e, j, static_cast<std::uint32_t>(c));
  }
  return aux_phys(e, j.pages[p]);
}

// The data columns as they are on the members now (`have` = blocks read).
struct RowBuffers {
  std::uint8_t* col[parity::kMaxColumns];
  int lost[2];
  std::uint32_t lost_count;
};

// Fills the columns of the row from what was read and recovers at most two
// lost ones; false when they cannot be recovered (or a page is gone).
KALVO_DEVICE bool current_columns(const EngineState& e, const RowJob& j, std::uint32_t have, RowBuffers& b) {
  const layout::Geometry& g = geometry_of(e, j);
  b.lost_count = 0;
  b.lost[0] = b.lost[1] = -1;
  for (std::uint32_t c = 0; c < g.sets; ++c) {
    const std::uint32_t p = layout::data_position(g, j.row, c);
    b.col[c] = page_view(e, read_phys(e, j, p));
    if (b.col[c] == nullptr) return false;
    if (have & bit(p)) continue;
    if (b.lost_count == 2) return false;
    b.lost[b.lost_count++] = static_cast<int>(c);
  }
  if (b.lost_count == 0) return true;
  const std::uint32_t pp = layout::p_position(g, j.row), qp = layout::q_position(g, j.row);
  const std::uint8_t* pb = (have & bit(pp)) ? aux_bytes(e, j.pages[pp]) : nullptr;
  const std::uint8_t* qb = g.parity == 2 && (have & bit(qp)) ? aux_bytes(e, j.pages[qp]) : nullptr;
  return parity::warp::recover_data(b.col, g.sets, pb, qb, b.lost[0], b.lost[1], kBytes);
}

// The row's parity from its columns into the pages of the positions in `into`.
KALVO_DEVICE void parity_into(EngineState& e, const RowJob& j, std::uint8_t* const* cols, std::uint32_t into) {
  const layout::Geometry& g = geometry_of(e, j);
  const std::uint32_t pp = layout::p_position(g, j.row), qp = layout::q_position(g, j.row);
  std::uint8_t* p = (into & bit(pp)) ? aux_bytes(e, j.pages[pp]) : nullptr;
  std::uint8_t* q = g.parity == 2 && (into & bit(qp)) ? aux_bytes(e, j.pages[qp]) : nullptr;
  if (p != nullptr || q != nullptr) parity::warp::gen_pq(cols, g.sets, p, q, kBytes);
}

enum class Outcome { write, failed, stop };

KALVO_DEVICE bool lose(EngineState& e, RowJob& j, std::uint32_t positions);

// A write beside the lost blocks of its row: its columns land as they are;
// the parity (it cannot be made without the lost columns) and any block
// whose read failed on the way are lost with the rest, and marked on their
// members. The columns written are taken off the list when they land.
KALVO_DEVICE Outcome write_beside(EngineState& e, RowJob& j) {
  const layout::Geometry& g = geometry_of(e, j);
  const std::uint32_t covered = column_positions(g, j.row, j.cols);
  j.targets = covered & writable(e, j);
  const std::uint32_t newly = (parity_positions(g, j.row) | j.media) & ~covered & ~j.marked;
  if (newly != 0 && !lose(e, j, newly)) return Outcome::failed;
  return Outcome::write;
}

KALVO_DEVICE Outcome compute_write(EngineState& e, RowJob& j, std::uint32_t have) {
  const layout::Geometry& g = geometry_of(e, j);
  if (j.plan == RowPlan::beside) return write_beside(e, j);
  const std::uint32_t parity_at = parity_positions(g, j.row);
  std::uint8_t* fresh[parity::kMaxColumns];
  RowBuffers now{};
  if (j.plan == RowPlan::reconstruct && !current_columns(e, j, have, now)) return Outcome::failed;
  for (std::uint32_t c = 0; c < g.sets; ++c) {
    const std::uint32_t p = layout::data_position(g, j.row, c);
    fresh[c] = (j.cols & bit(c)) ? page_view(e, command_page(e, j, c))
               : j.plan == RowPlan::reconstruct ? now.col[c]
                                                : aux_bytes(e, j.pages[p]);
    if (fresh[c] == nullptr) {
      j.status = nvme::kDataTransferError;
      return Outcome::failed;
    }
  }
  if (j.plan == RowPlan::rmw) {
    const std::uint32_t pp = layout::p_position(g, j.row), qp = layout::q_position(g, j.row);
    for (std::uint32_t c = 0; c < g.sets; ++c) {
      if (!(j.cols & bit(c))) continue;
      const std::uint8_t* old = aux_bytes(e, j.pages[layout::data_position(g, j.row, c)]);
      parity::warp::update_pq(aux_bytes(e, j.pages[pp]), g.parity == 2 ? aux_bytes(e, j.pages[qp]) : nullptr, old, fresh[c],
                        parity::gf_exp2(c), kBytes);
    }
  } else {
    parity_into(e, j, fresh, parity_at);
  }
  j.targets = (column_positions(g, j.row, j.cols) | parity_at) & writable(e, j);
  // Blocks recovered on the way are written back.
  if (j.plan == RowPlan::reconstruct) j.targets |= (j.media | j.marked) & writable(e, j);
  return Outcome::write;
}

// The blocks of the row that a media error or an earlier loss left unread,
// now that every column is known: recomputed parity into its pages, and
// every one of them written back.
KALVO_DEVICE void repair(EngineState& e, RowJob& j, std::uint8_t* const* cols) {
  const layout::Geometry& g = geometry_of(e, j);
  const std::uint32_t mend = (j.media | j.marked) & writable(e, j);
  parity_into(e, j, cols, mend & parity_positions(g, j.row));
  j.targets |= mend;
}

KALVO_DEVICE Outcome compute_read(EngineState& e, RowJob& j, std::uint32_t have) {
  if (j.plan == RowPlan::direct) return Outcome::write;  // nothing to write: targets stay empty
  RowBuffers now{};
  if (!current_columns(e, j, have, now)) return Outcome::failed;
  repair(e, j, now.col);
  return Outcome::write;
}

// A RAID 6 row whose P and Q both disagree with its data: when one data
// block explains both mismatches it is the corrupt one, and is mended in its
// page. The pages of the stored P and Q are left holding syndromes (neither
// is written then, or both are rewritten from the data). -1 when no single
// block explains them.
KALVO_DEVICE int mend_data_block(EngineState& e, RowJob& j, std::uint8_t* const* cols) {
  const layout::Geometry& g = geometry_of(e, j);
  const std::uint32_t n = g.members;
  std::uint8_t* sp = aux_bytes(e, j.pages[layout::p_position(g, j.row)]);
  std::uint8_t* sq = aux_bytes(e, j.pages[layout::q_position(g, j.row)]);
  parity::warp::mul_add(sp, aux_bytes(e, j.pages[n]), 1, kBytes);
  parity::warp::mul_add(sq, aux_bytes(e, j.pages[n + 1]), 1, kBytes);
  const int z = parity::locate_column(sp, sq, g.sets, kBytes);
  if (z >= 0) parity::warp::mul_add(cols[z], sp, 1, kBytes);
  return z;
}

// A check finding on a parity row: with CCP_AUTO_FIX a data block located
// from the P and Q syndromes (RAID 6) is mended, else the computed parity
// replaces the stored one (the computed pages swap places with the read ones).
KALVO_DEVICE Outcome check_parity(EngineState& e, RowJob& j, std::uint32_t have, std::uint8_t* const* cols) {
  const layout::Geometry& g = geometry_of(e, j);
  const std::uint32_t n = g.members;
  const std::uint32_t pp = layout::p_position(g, j.row), qp = layout::q_position(g, j.row);
  parity::warp::gen_pq(cols, g.sets, aux_bytes(e, j.pages[n]), g.parity == 2 ? aux_bytes(e, j.pages[n + 1]) : nullptr, kBytes);
  std::uint32_t bad = 0;
  if ((have & bit(pp)) && !parity::same_block(aux_bytes(e, j.pages[pp]), aux_bytes(e, j.pages[n]), kBytes)) bad |= bit(pp);
  if (g.parity == 2 && (have & bit(qp)) &&
      !parity::same_block(aux_bytes(e, j.pages[qp]), aux_bytes(e, j.pages[n + 1]), kBytes))
    bad |= bit(qp);
  if (bad == 0) return Outcome::write;
  if (e.bg.policy != CCP_AUTO_FIX) {
    background_event(e, j.row, CCE_FOUND_INCONSISTENT, j.row);
    return Outcome::stop;
  }
  if (bad == (bit(pp) | bit(qp)) && g.parity == 2) {
    const int z = mend_data_block(e, j, cols);
    if (z >= 0) {
      j.targets = bit(layout::data_position(g, j.row, static_cast<std::uint32_t>(z))) & writable(e, j);
      background_event(e, j.row, CCE_REPAIRED, j.row);
      return Outcome::write;
    }
  }
  auto swap = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t t = j.pages[a];
    j.pages[a] = j.pages[b];
    j.pages[b] = t;
  };
  if (bad & bit(pp)) swap(pp, n);
  if (bad & bit(qp)) swap(qp, n + 1);
  j.targets = bad & writable(e, j);
  background_event(e, j.row, CCE_REPAIRED, j.row);
  return Outcome::write;
}

KALVO_DEVICE Outcome compute_parity_background(EngineState& e, RowJob& j, std::uint32_t have) {
  const layout::Geometry& g = geometry_of(e, j);
  RowBuffers now{};
  if (j.kind == RowKind::check) {
    // A row is checked only with a witness to spare: the parity of a row
    // missing as many blocks as it has parity blocks agrees with anything, and
    // passing it would let a check whose member failed under it reach its end
    // as if every row had been compared. The walk stops there instead. (A
    // RAID 6 row missing one data block compares its Q with the block
    // recovered from P.)
    if (popcount(low_bits(g.members) & ~have) >= g.parity) {
      // Blocks a medium lost are recovered and mended instead; nothing is
      // compared on their row.
      if ((j.media | j.marked) == 0 || !current_columns(e, j, have, now)) return Outcome::failed;
      repair(e, j, now.col);
      return Outcome::write;
    }
    if (!current_columns(e, j, have, now)) return Outcome::failed;
    const Outcome out = check_parity(e, j, have, now.col);
    // A block its medium could not read was recovered for the comparison:
    // it is written back, as a read would.
    if (out == Outcome::write && j.media != 0) repair(e, j, now.col);
    return out;
  }
  if (!current_columns(e, j, have, now)) return Outcome::failed;
  const std::uint32_t parity_at = parity_positions(g, j.row);
  if (j.kind == RowKind::sync) {
    parity_into(e, j, now.col, parity_at);
    j.targets = parity_at & writable(e, j);
    return Outcome::write;
  }
  // Rebuild: lost data columns were recovered into their pages; lost parity
  // is computed again.
  const std::uint32_t rebuilt = (rebuild_targets(e, j.row) | j.media | j.marked) & writable(e, j);
  parity_into(e, j, now.col, parity_at & rebuilt);
  j.targets = rebuilt;
  return Outcome::write;
}

KALVO_DEVICE Outcome compute_mirror(EngineState& e, RowJob& j, std::uint32_t have) {
  const layout::Geometry& g = geometry_of(e, j);
  const std::uint32_t can_write = writable(e, j);
  j.targets = 0;
  Outcome out = Outcome::write;
  for (std::uint32_t s = 0; s < g.sets; ++s) {
    const std::uint32_t copies = set_positions(g, s);
    const int source = first_of(copies & have);
    if (source < 0) continue;
    const std::uint32_t src = static_cast<std::uint32_t>(source);
    // A copy whose medium could not read its block gets it back.
    std::uint32_t to = copies & j.media;
    if (j.kind == RowKind::sync) to = copies & ~bit(src);
    if (j.kind == RowKind::rebuild) to |= copies & rebuild_targets(e, j.row);
    if (j.kind == RowKind::check) {
      std::uint32_t differ = 0;
      for (std::uint32_t p = 0; p < g.members; ++p)
        if ((copies & have & bit(p)) && p != src &&
            !parity::same_block(aux_bytes(e, j.pages[p]), aux_bytes(e, j.pages[src]), kBytes))
          differ |= bit(p);
      const std::uint64_t block = j.row * g.sets + s;
      if (differ != 0 && e.bg.policy != CCP_AUTO_FIX) {
        background_event(e, j.row, CCE_FOUND_INCONSISTENT, block);
        out = Outcome::stop;
        differ = 0;
      } else if (differ != 0) {
        // Which copy is right is unknown: the first one is copied over the others.
        background_event(e, j.row, CCE_FORCE_RESYNCED, block);
      }
      to |= differ;
    }
    if (to == 0) continue;
    for (std::uint32_t p = 0; p < g.members; ++p)
      if (to & bit(p)) j.from[p] = static_cast<std::uint8_t>(src);
    j.targets |= to & can_write;
  }
  return out;
}

KALVO_DEVICE Outcome compute(EngineState& e, RowJob& j) {
  const std::uint32_t have = j.issued & ~j.lost;
  if (geometry_of(e, j).parity == 0) return compute_mirror(e, j, have);
  switch (j.kind) {
    case RowKind::write: return compute_write(e, j, have);
    case RowKind::read: return compute_read(e, j, have);
    case RowKind::flush: j.targets = writable(e, j); return Outcome::write;
    default: return compute_parity_background(e, j, have);
  }
}

// ---- the job's end -------------------------------------------------------------------------

// A written row is intact when no more of its blocks are out of sync than
// its parity covers.
KALVO_DEVICE bool row_intact(const EngineState& e, const RowJob& j) {
  const layout::Geometry& g = geometry_of(e, j);
  if (g.parity == 0 || j.kind == RowKind::read || j.kind == RowKind::check) return true;
  if (j.kind == RowKind::flush) return j.lost == 0;
  const std::uint32_t all = low_bits(g.members);
  const std::uint32_t out = (all & ~in_sync(e, j)) | (j.targets & j.unwritten);
  return popcount(out) <= g.parity;
}

// Reports group block `block` of `dg` lost, with the virtual drive and its
// block that hold it (the host stores the loss as an event).
KALVO_DEVICE void report_lost_block(const EngineState& e, std::uint32_t dg, std::uint64_t block) {
  const GroupLink& g = e.groups[dg];
  for (std::uint32_t v = 0; g.vds != nullptr && v < kdriver::kVdTableEntries; ++v) {
    const kdriver::VdTableEntry& vd = g.vds[v];
    if (load_shared(&vd.valid) != 1 || block < vd.block_offset || block - vd.block_offset >= vd.block_count) continue;
    const char* texts[4] = {"DG", ": group block ", " lost, VD", " block "};
    const std::uint64_t values[4] = {dg, block, v, block - vd.block_offset};
    device_print_fields(texts, values, 4);
    return;
  }
  const char* texts[3] = {"DG", ": group block ", " lost"};
  const std::uint64_t values[3] = {dg, block, ~std::uint64_t{0}};
  device_print_fields(texts, values, 3);
}

// Logs the blocks of `added` in the row as lost: each member's block, and
// each block of the group that no member can give any more, now that the
// row's lost blocks are `lost` (a parity row beyond its parity: its lost data
// columns; a mirror set with no copy in sync left: its block, once).
KALVO_DEVICE void report_lost(EngineState& e, std::uint32_t dg, std::uint64_t row, std::uint32_t added,
                              std::uint32_t lost) {
  const layout::Geometry& g = e.groups[dg].geometry;
  std::uint32_t gone = lost;
  for (std::uint32_t p = 0; p < g.members; ++p)
    if (!member_in_sync(e, dg, p)) gone |= bit(p);
  std::uint32_t sets_reported = 0;
  for (std::uint32_t p = 0; p < g.members; ++p) {
    if (!(added & bit(p))) continue;
    const char* texts[4] = {"DG", " member ", ": block at LBA ", " lost, reads of it fail with a media error"};
    const std::uint64_t values[4] = {dg, p, row_lba(e, dg, p, row), ~std::uint64_t{0}};
    device_print_fields(texts, values, 4);
    if (g.parity != 0) {
      const int column = layout::column_of(g, row, p);
      if (column >= 0 && popcount(gone) > g.parity) report_lost_block(e, dg, row * g.sets + static_cast<std::uint32_t>(column));
      continue;
    }
    const std::uint32_t set = layout::set_of_position(g, p);
    if ((sets_reported & bit(set)) || (set_positions(g, set) & ~gone) != 0) continue;
    sets_reported |= bit(set);
    report_lost_block(e, dg, row * g.sets + set);
  }
}

// The blocks of `positions` in the job's row hold nothing anyone can know:
// the lost-block table lists them (reads consult it, and the service keeps
// it where a restart finds it), and the job's mark phase marks those not
// listed before on their members, so that a drive that can mark them reads
// them as a media error. False when the table has no room.
KALVO_DEVICE bool lose(EngineState& e, RowJob& j, std::uint32_t positions) {
  const std::uint32_t before = lost_positions(e, j.dg, j.row);
  if (!mark_lost(e, j.dg, j.row, positions)) return false;
  for (std::uint32_t p = 0; p < e.groups[j.dg].members; ++p)
    if ((positions & ~before & bit(p)) && member_writable(e, j.dg, p)) j.uncorrectable |= bit(p);
  if ((positions & ~before) == 0 && (positions & before) != 0) {
    // A later pass over a loss already known: nothing new to report or store.
    const char* texts[3] = {"DG", ": row ", " was lost before; its lost blocks stay as they are"};
    const std::uint64_t values[3] = {j.dg, j.row, ~std::uint64_t{0}};
    device_print_fields(texts, values, 3);
  }
  return true;
}

// A row that cannot be served because a medium lost blocks of it (not because
// members are gone): a background operation lists the blocks it could not
// make (a rebuild's targets, a resynchronisation's parity) with the
// unreadable ones as lost and goes on with the next row; a check compares
// nothing there and mends nothing over them. A command's read that met a
// media error on a row whose parity is not made yet lists the block with
// that parity, as the resynchronisation would when it met it, and fails.
// True when listed.
KALVO_DEVICE bool give_up_row(EngineState& e, RowJob& j) {
  const layout::Geometry& g = geometry_of(e, j);
  const std::uint32_t unreadable = j.media | j.marked;
  if (g.parity == 0 || unreadable == 0) return false;
  std::uint32_t lost = unreadable;
  if (j.owner != kBackgroundOwner) {
    if (j.kind != RowKind::read || j.media == 0 || !j.locked || !row_unsynced(e, j.dg, j.row)) return false;
    lost = (j.media | parity_positions(g, j.row)) & ~j.marked;
    j.status = nvme::kUnrecoveredReadError;
  }
  if (j.kind == RowKind::rebuild) lost |= rebuild_targets(e, j.row);
  if (j.kind == RowKind::sync) lost |= parity_positions(g, j.row);
  j.targets = 0;
  return lose(e, j, lost);
}

KALVO_DEVICE void finish(EngineState& e, std::uint32_t job, bool ok) {
  RowJob& j = e.jobs[job];
  release(e, job);
  if (!ok && j.status == nvme::kSuccess)
    j.status = j.member_error != nvme::kSuccess ? j.member_error
               : j.marked != 0                 ? nvme::kUnrecoveredReadError
                                               : nvme::kInternalError;
  if (ok) unmark_lost(e, j.dg, j.row, j.targets & ~j.unwritten);
  // A media error counts once the block was recovered and written back.
  const std::uint32_t mended = ok ? j.media & j.targets & ~j.unwritten : 0;
  for (std::uint32_t p = 0; p < geometry_of(e, j).members; ++p)
    if (mended & bit(p)) count_media_error(e, j.dg, p);
  if (j.kind != RowKind::check && !row_intact(e, j) && j.status == nvme::kSuccess)
    j.status = j.member_error != nvme::kSuccess ? j.member_error : nvme::kInternalError;
  const std::uint32_t extra = geometry_of(e, j).members + 2;
  for (std::uint32_t i = 0; i < extra; ++i) give_aux_page(e, j.pages[i]);
  const std::uint32_t owner = j.owner;
  const std::uint16_t status = j.status;
  j.owner = kNoSlot;
  e.job_free[e.job_free_count++] = job;
  if (owner == kBackgroundOwner) {
    background_row_done(e, j, ok && status == nvme::kSuccess);
  } else {
    command_row_done(e, owner, status);
  }
}

// Submits the commands of the phase not sent yet; false when some wait for room.
KALVO_DEVICE bool submit_phase(EngineState& e, std::uint32_t job, std::uint32_t positions, bool reading) {
  RowJob& j = e.jobs[job];
  for (std::uint32_t p = 0; p < e.groups[j.dg].members; ++p) {
    if (!(positions & bit(p)) || (j.issued & bit(p))) continue;
    std::uint8_t opcode = reading ? nvme::kRead : nvme::kWrite;
    std::uint64_t phys = 0;
    if (j.phase == RowPhase::mark) {
      opcode = nvme::kWriteUncorrectable;
    } else if (j.kind == RowKind::flush) {
      opcode = nvme::kFlush;
    } else {
      phys = reading ? read_phys(e, j, p) : write_phys(e, j, p);
      if (phys == 0) {  // the command's page list changed under it
        j.status = nvme::kDataTransferError;
        j.lost |= bit(p);
        j.issued |= bit(p);
        continue;
      }
    }
    if (!submit_row_command(e, job, p, opcode, j.row, phys)) return false;
    j.issued |= bit(p);
    ++j.pending;
  }
  return true;
}

}  // namespace

KALVO_DEVICE bool lock_rows(EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint32_t count,
                            std::uint32_t holder) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (e.lock_holder[lock_slot(dg, first + i)] != kNoSlot) return false;
  for (std::uint32_t i = 0; i < count; ++i) e.lock_holder[lock_slot(dg, first + i)] = holder;
  return true;
}

KALVO_DEVICE void unlock_rows(EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) e.lock_holder[lock_slot(dg, first + i)] = kNoSlot;
}

KALVO_DEVICE void pass_row_lock(EngineState& e, std::uint32_t dg, std::uint64_t row, std::uint32_t job) {
  e.lock_holder[lock_slot(dg, row)] = job;
}

KALVO_DEVICE bool lost_rows_in(const EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint64_t last) {
  return lost_table_any(e, dg, first, last);
}

KALVO_DEVICE bool compute_row(EngineState& e, RowJob& j) { return compute(e, j) == Outcome::write; }

KALVO_DEVICE std::uint8_t* page_view(const EngineState& e, std::uint64_t phys) {
  if (phys == 0) return nullptr;
  const Pool& a = e.aux_pool;
  if (phys >= a.phys && phys - a.phys < a.bytes) return a.view + (phys - a.phys);
  return kern_view(e, phys, kBytes);
}

KALVO_DEVICE void rows_launch(EngineState& e) {
  e.job_free_count = kRowJobs;
  for (std::uint32_t i = 0; i < kRowJobs; ++i) {
    e.jobs[i].owner = kNoSlot;
    e.job_free[i] = kRowJobs - 1 - i;
  }
  for (std::uint32_t i = 0; i < kRowLocks; ++i) e.lock_holder[i] = kNoSlot;
  e.stalled_count = 0;
  store_shared(&e.stalls, 0u);
  e.row_cmd_count = 0;
  e.deferred_count = 0;
  e.zero_page = take_aux_page(e);
  if (e.zero_page != kNoSlot) {
    std::uint8_t* z = aux_bytes(e, e.zero_page);
    for (std::uint32_t i = 0; i < kBytes; ++i) z[i] = 0;
  }
}

KALVO_DEVICE std::uint32_t take_job(EngineState& e, std::uint32_t dg, std::uint32_t dgq, std::uint32_t owner,
                                    RowKind kind, std::uint64_t row) {
  const std::uint32_t members = e.groups[dg].members;
  if (e.job_free_count == 0 || e.aux_free_count < members + 2 + kIpcDgMembers ||
      e.member_free_count < members + 2 * kIpcDgMembers)
    return kNoSlot;
  const std::uint32_t job = e.job_free[--e.job_free_count];
  RowJob& j = e.jobs[job];
  j = RowJob{};
  j.owner = owner;
  j.dg = static_cast<std::uint8_t>(dg);
  j.dgq = static_cast<std::uint16_t>(dgq);
  j.kind = kind;
  j.row = row;
  j.plan = RowPlan::direct;
  j.phase = kind == RowKind::read ? RowPhase::read : kind == RowKind::flush ? RowPhase::write : RowPhase::lock;
  for (std::uint32_t i = 0; i < kIpcDgMembers + 2; ++i) j.pages[i] = kNoSlot;
  for (std::uint32_t i = 0; i < members + 2; ++i) j.pages[i] = take_aux_page(e);
  if (kind == RowKind::flush) j.targets = writable(e, j);
  return job;
}

KALVO_DEVICE void advance_job(EngineState& e, std::uint32_t job) {
  for (;;) {
    RowJob& j = e.jobs[job];
    switch (j.phase) {
      case RowPhase::lock:
        if (j.pending != 0) return;  // reads made without the lock land first
        if (!acquire(e, job)) {
          stall(e, job);
          return;
        }
        j.phase = RowPhase::read;
        j.issued = 0;
        continue;
      case RowPhase::read:
        if (!plan(e, j)) {
          if (j.pending != 0) return;
          if (!j.locked && j.media != 0 && j.owner != kBackgroundOwner && row_unsynced(e, j.dg, j.row)) {
            j.phase = RowPhase::lock;  // a loss is listed only while the row stands still
            continue;
          }
          if (give_up_row(e, j)) {
            j.phase = RowPhase::mark;
            j.issued = 0;
            continue;
          }
          j.phase = RowPhase::done;
          finish(e, job, false);
          return;
        }
        if (j.plan == RowPlan::reconstruct && !j.locked) {
          j.phase = RowPhase::lock;  // recovering from parity needs the row to stand still
          continue;
        }
        if (!submit_phase(e, job, j.wanted, true)) stall(e, job);
        if (j.pending != 0 || (j.wanted & ~j.issued) != 0) return;
        {
          const Outcome out = compute(e, j);
          if (out == Outcome::failed) {
            if (give_up_row(e, j)) {
              j.phase = RowPhase::mark;
              j.issued = 0;
              continue;
            }
            j.phase = RowPhase::done;
            finish(e, job, false);
            return;
          }
          if (geometry_of(e, j).parity == 0 && j.marked != 0) lose(e, j, j.marked);
          if (out == Outcome::stop) j.status = nvme::kInternalError;
        }
        j.phase = RowPhase::write;
        j.issued = 0;
        continue;
      case RowPhase::write:
        if (!submit_phase(e, job, j.targets, false)) {
          stall(e, job);
          return;
        }
        if (j.pending != 0) return;
        j.phase = RowPhase::mark;
        j.issued = 0;
        continue;
      case RowPhase::mark:
        if (!submit_phase(e, job, j.uncorrectable, false)) {
          stall(e, job);
          return;
        }
        if (j.pending != 0) return;
        if (!record_stored(e, j.record)) {
          stall(e, job);  // looked at again at every pass of the engine
          return;
        }
        j.phase = RowPhase::done;
        finish(e, job, j.status == nvme::kSuccess);
        return;
      case RowPhase::done:
        return;
    }
  }
}

KALVO_DEVICE void row_member_done(EngineState& e, std::uint32_t job, std::uint32_t position, std::uint16_t status) {
  RowJob& j = e.jobs[job];
  if (j.pending > 0) --j.pending;
  if (j.phase == RowPhase::mark) {
    if (status != nvme::kSuccess) {
      // The table keeps the block lost (the service stores it with the
      // group and reports the drive that could not mark it): no copy or
      // column of it is read as data, and no member is failed for it.
      lost_table_add(e, j.dg, j.row, bit(position), bit(position), false);
      // Only the table knows this loss until the service has stored it: the
      // job ends (its command is answered, the background walk passes the
      // row) once the record holds it.
      if (e.lost != nullptr) j.record = load_shared(&e.lost->version);
      const char* texts[4] = {"DG", " member ", ": the lost block at LBA ", " could not be marked on the drive"};
      const std::uint64_t values[4] = {j.dg, position, row_lba(e, j.dg, position, j.row), ~std::uint64_t{0}};
      device_print_fields(texts, values, 4);
    }
    if (!j.stalled) advance_job(e, job);
    return;
  }
  if (status != nvme::kSuccess) {
    const std::uint32_t inst = member_of(e, j.dg, position).pd_inst;
    const bool writing = j.phase == RowPhase::write;
    if (writing) j.unwritten |= bit(position);
    if (media_error(status) && j.kind != RowKind::flush) {
      note_media_error(e, j.dg, position, row_lba(e, j.dg, position, j.row), !writing);
      if (!writing) {
        j.media |= bit(position);
      } else {
        count_media_error(e, j.dg, position);
        if (!lose(e, j, bit(position))) {
          fail_member(e, inst);  // a stale block that cannot be listed must not be read
          j.record = lost_table_touch(e);
        }
      }
    } else {
      if (status == nvme::kDataTransferError && inst < kIpcPdCount)
        store_shared(&e.page->pd_dma_errors[inst], load_shared(&e.page->pd_dma_errors[inst]) + 1);
      fail_member(e, inst);
      // A member a write left stale is failed where a restart finds it
      // before the write is answered.
      if (writing) j.record = lost_table_touch(e);
    }
    j.lost |= bit(position);
    if (j.member_error == nvme::kSuccess) j.member_error = status;
    if (j.phase == RowPhase::read && j.kind == RowKind::read) j.plan = RowPlan::reconstruct;
  }
  if (!j.stalled) advance_job(e, job);
}

KALVO_DEVICE void retry_stalled(EngineState& e) {
  const std::uint32_t n = e.stalled_count;
  for (std::uint32_t i = 0; i < n; ++i) e.stalled_work[i] = e.stalled[i];
  e.stalled_count = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t job = e.stalled_work[i];
    e.jobs[job].stalled = 0;
    advance_job(e, job);
  }
}

KALVO_DEVICE bool rows_busy(const EngineState& e) { return e.bg.in_flight != 0; }

// ---- lost rows ---------------------------------------------------------------------------------

KALVO_DEVICE std::uint32_t lost_positions(const EngineState& e, std::uint32_t dg, std::uint64_t row) {
  return lost_table_positions(e, dg, row);
}

KALVO_DEVICE bool mark_lost(EngineState& e, std::uint32_t dg, std::uint64_t row, std::uint32_t positions) {
  const std::uint32_t before = lost_table_positions(e, dg, row);
  const layout::Geometry& g = e.groups[dg].geometry;
  std::uint32_t gone = before | positions;
  for (std::uint32_t p = 0; p < g.members; ++p)
    if (!member_in_sync(e, dg, p)) gone |= bit(p);
  // A mirror lists a copy only when its set has no copy left to read.
  const bool unrecoverable = g.parity == 0 || popcount(gone) > g.parity;
  if (!lost_table_add(e, dg, row, positions, 0, unrecoverable)) {
    const char* texts[3] = {"DG", ": the lost-block table is full; row ", " cannot be listed"};
    const std::uint64_t values[3] = {dg, row, ~std::uint64_t{0}};
    device_print_fields(texts, values, 3);
    return false;
  }
  report_lost(e, dg, row, positions & ~before, before | positions);
  return true;
}

KALVO_DEVICE void unmark_lost(EngineState& e, std::uint32_t dg, std::uint64_t row, std::uint32_t positions) {
  lost_table_clear(e, dg, row, row, positions);
}

}  // namespace kalvo::kernels
