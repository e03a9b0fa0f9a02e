// row_runs: multi-row jobs of the background operation and (further down) of
// RAID 5/6 commands. A row job sends one
// 4 KiB command per member and row; over a run of rows that is plainly
// healthy a run sends one command per member for up to 64 rows instead, so a
// rebuild, resynchronisation or check moves in 256 KiB member commands with
// several runs in flight, the next run's reads going on while the last one
// writes.
//
// A run takes the plain case only: every member it reads readable, the
// members it writes writable, no row of it with lost blocks, no row locked
// (it locks them all, or none, and holds them to its end), on a mirror no
// write in flight over its rows. Anything else is left to the row jobs, and
// a run hands its rows back to them whenever something leaves the plain case
// under it: a member command failing (a media error is the drive's word on
// some block of the range, which the rows' own one-block reads then meet and
// handle block by block), a member whose state changed, a check row that
// does not compare equal (a row job compares it again, reports the finding at
// its row and mends it or stops the walk there). Rows handed back are not
// complete, so bg_cur_pos stays below them until their row jobs end.
#include <cstring>

#include "gpu/kernels/engine_state.h"
#include "gpu/kernels/parity_math.h"
#include "gpu/kernels/queue_state.h"

namespace kalvo::kernels {

namespace {

constexpr std::uint32_t kBytes = layout::kBlockBytes;

KALVO_DEVICE std::uint32_t bit(std::uint32_t p) { return 1u << p; }
KALVO_DEVICE std::uint32_t low_bits(std::uint32_t n) { return n >= 32 ? ~0u : (1u << n) - 1; }
KALVO_DEVICE std::uint64_t low_bits64(std::uint32_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }
KALVO_DEVICE std::uint32_t popcount(std::uint32_t v) {
  std::uint32_t n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}
KALVO_DEVICE int first_of(std::uint32_t m) {
  for (int p = 0; p < 32; ++p)
    if (m & bit(static_cast<std::uint32_t>(p))) return p;
  return -1;
}

KALVO_DEVICE std::uint32_t readable_members(const EngineState& e, std::uint32_t dg) {
  std::uint32_t m = 0;
  for (std::uint32_t p = 0; p < e.groups[dg].members; ++p)
    if (member_readable(e, dg, p)) m |= bit(p);
  return m;
}
KALVO_DEVICE std::uint32_t writable_members(const EngineState& e, std::uint32_t dg) {
  std::uint32_t m = 0;
  for (std::uint32_t p = 0; p < e.groups[dg].members; ++p)
    if (member_writable(e, dg, p)) m |= bit(p);
  return m;
}

KALVO_DEVICE std::uint32_t set_positions(const layout::Geometry& g, std::uint32_t set) {
  std::uint32_t m = 0;
  for (std::uint32_t copy = 0; copy < g.copies; ++copy) m |= bit(layout::member_position(g, set, copy));
  return m;
}

KALVO_DEVICE RowKind kind_of(BgOp op) {
  if (op == BgOp::check) return RowKind::check;
  if (op == BgOp::rebuild) return RowKind::rebuild;
  return RowKind::sync;
}

KALVO_DEVICE std::uint8_t* page_bytes(const EngineState& e, std::uint32_t page) {
  return reinterpret_cast<std::uint8_t*>(aux_view(e, page));
}

KALVO_DEVICE void add_unit(RowRun& r, std::uint32_t position, std::uint32_t from, std::uint32_t offset,
                           std::uint32_t count) {
  RunUnit& u = r.unit[r.units++];
  u.position = static_cast<std::uint8_t>(position);
  u.from = static_cast<std::uint8_t>(from);
  u.offset = static_cast<std::uint8_t>(offset);
  u.count = static_cast<std::uint8_t>(count);
}

// What the run reads and, where it is known before the reads, writes; false
// when its rows are no plain case. `pages` gets the positions that need pages.
KALVO_DEVICE bool plan_run(const EngineState& e, RowRun& r, std::uint32_t* pages) {
  const Background& b = e.bg;
  const layout::Geometry& g = e.groups[r.dg].geometry;
  const std::uint32_t all = low_bits(g.members), ok = r.readable;
  r.readers = 0;
  r.units = 0;
  *pages = 0;
  if (r.kind == RowKind::rebuild) {
    // The targets stay the same over the run: it ends before a member's own
    // rebuild position.
    for (std::uint32_t m = 0; m < g.members; ++m) {
      const std::uint64_t from = b.rebuild_from[m];
      if ((b.targets >> m & 1u) != 0 && from > r.first && from < r.first + r.count)
        r.count = static_cast<std::uint32_t>(from - r.first);
    }
    const std::uint32_t targets = rebuild_targets(e, r.first);
    if (targets == 0 || (targets & ~r.writable) != 0 || (targets & ok) != 0) return false;
    if (g.parity != 0) {
      if (popcount(all & ~ok) > g.parity) return false;
      r.readers = ok;
      *pages = all;  // blocks not read are recovered into their pages
      for (std::uint32_t p = 0; p < g.members; ++p)
        if (targets & bit(p)) add_unit(r, p, p, 0, r.count);
      return true;
    }
    for (std::uint32_t s = 0; s < g.sets; ++s) {
      const std::uint32_t copies = set_positions(g, s), to = copies & targets;
      if (to == 0) continue;
      const int source = first_of(copies & ok);
      if (source < 0) return false;  // the set has nothing to copy: row jobs lose its blocks
      r.readers |= bit(static_cast<std::uint32_t>(source));
      for (std::uint32_t p = 0; p < g.members; ++p)
        if (to & bit(p)) add_unit(r, p, static_cast<std::uint32_t>(source), 0, r.count);
    }
    *pages = r.readers;
    return r.readers != 0;
  }
  if (g.parity != 0 || r.kind == RowKind::check) {
    // A parity resynchronisation and every check read the whole row.
    if (ok != all) return false;
    r.readers = all;
    *pages = all;
    return true;
  }
  // A mirror resynchronisation: the first readable copy of each set over the others.
  for (std::uint32_t s = 0; s < g.sets; ++s) {
    const std::uint32_t copies = set_positions(g, s);
    if (popcount(copies) < 2) continue;
    const int source = first_of(copies & ok);
    if (source < 0) return false;
    const std::uint32_t src = static_cast<std::uint32_t>(source);
    r.readers |= bit(src);
    const std::uint32_t to = copies & ~bit(src) & r.writable;
    for (std::uint32_t p = 0; p < g.members; ++p)
      if (to & bit(p)) add_unit(r, p, src, 0, r.count);
  }
  *pages = r.readers;
  return r.readers != 0;
}

// The PRP pair of `count` pages of position `from` from row `offset` on; a
// list page is taken when it needs one (kNoSlot in *list otherwise). False
// when no list page is left.
KALVO_DEVICE bool run_prps(EngineState& e, const RowRun& r, std::uint32_t from, std::uint32_t offset,
                           std::uint32_t count, std::uint64_t* prp1, std::uint64_t* prp2, std::uint32_t* list) {
  *list = kNoSlot;
  *prp1 = aux_phys(e, r.pages[from][offset]);
  *prp2 = 0;
  if (count == 2) *prp2 = aux_phys(e, r.pages[from][offset + 1]);
  if (count <= 2) return true;
  *list = take_aux_page(e);
  if (*list == kNoSlot) return false;
  std::uint64_t* entries = aux_view(e, *list);
  for (std::uint32_t i = 1; i < count; ++i) entries[i - 1] = aux_phys(e, r.pages[from][offset + i]);
  *prp2 = aux_phys(e, *list);
  return true;
}

KALVO_DEVICE bool submit_reads(EngineState& e, std::uint32_t run) {
  RowRun& r = e.runs[run];
  for (std::uint32_t p = 0; p < e.groups[r.dg].members; ++p) {
    if (!(r.readers & bit(p)) || (r.issued & bit(p))) continue;
    std::uint64_t prp1, prp2;
    std::uint32_t list;
    if (!run_prps(e, r, p, 0, r.count, &prp1, &prp2, &list)) return false;
    if (!submit_run_command(e, run, p, nvme::kRead, r.first, r.count, prp1, prp2, list)) {
      give_aux_page(e, list);
      return false;
    }
    r.issued |= bit(p);
    ++r.pending;
  }
  return true;
}

KALVO_DEVICE bool submit_writes(EngineState& e, std::uint32_t run) {
  RowRun& r = e.runs[run];
  while (r.issued < r.units) {
    const RunUnit& u = r.unit[r.issued];
    std::uint64_t prp1, prp2;
    std::uint32_t list;
    if (!run_prps(e, r, u.from, u.offset, u.count, &prp1, &prp2, &list)) return false;
    if (!submit_run_command(e, run, u.position, nvme::kWrite, r.first + u.offset, u.count, prp1, prp2, list)) {
      give_aux_page(e, list);
      return false;
    }
    ++r.issued;
    ++r.pending;
  }
  return true;
}

KALVO_DEVICE void free_pages(EngineState& e, RowRun& r) {
  for (std::uint32_t p = 0; p < kIpcDgMembers; ++p)
    for (std::uint32_t i = 0; i < kRunRows; ++i) {
      give_aux_page(e, r.pages[p][i]);
      r.pages[p][i] = kNoSlot;
    }
  for (std::uint32_t& s : r.scratch) {
    give_aux_page(e, s);
    s = kNoSlot;
  }
}

// Once computed, a run keeps only the pages its writes send: the next run
// can take the rest while it writes.
KALVO_DEVICE void free_unsent_pages(EngineState& e, RowRun& r) {
  std::uint32_t sent = 0;
  for (std::uint32_t u = 0; u < r.units; ++u) sent |= bit(r.unit[u].from);
  for (std::uint32_t p = 0; p < kIpcDgMembers; ++p) {
    if (sent & bit(p)) continue;
    for (std::uint32_t i = 0; i < kRunRows; ++i) {
      give_aux_page(e, r.pages[p][i]);
      r.pages[p][i] = kNoSlot;
    }
  }
  for (std::uint32_t& s : r.scratch) {
    give_aux_page(e, s);
    s = kNoSlot;
  }
}

KALVO_DEVICE void end_run(EngineState& e, std::uint32_t run, std::uint64_t redo) {
  RowRun& r = e.runs[run];
  r.phase = RunPhase::done;
  unlock_rows(e, r.dg, r.first, r.count);
  free_pages(e, r);
  r.in_use = 0;
  background_run_done(e, r.first, r.count, redo & low_bits64(r.count));
}

// A check row that does not compare equal goes back to a row job: the
// finding is its to report. A check that stops at its first finding has every
// row from there on done by row jobs, so that it stops where they would.
KALVO_DEVICE void hand_back_finding(const EngineState& e, RowRun& r, std::uint32_t i) {
  if (e.bg.policy == CCP_AUTO_FIX) {
    r.redo |= std::uint64_t{1} << i;
  } else {
    r.redo |= low_bits64(r.count) & ~low_bits64(i);
  }
}

// The row's parity from its data columns into the two scratch pages (P, Q).
KALVO_DEVICE void scratch_parity(EngineState& e, const RowRun& r, const layout::Geometry& g, std::uint64_t row,
                                 std::uint32_t i) {
  std::uint8_t* cols[parity::kMaxColumns];
  for (std::uint32_t c = 0; c < g.sets; ++c) cols[c] = page_bytes(e, r.pages[layout::data_position(g, row, c)][i]);
  parity::warp::gen_pq(cols, g.sets, page_bytes(e, r.scratch[0]), g.parity == 2 ? page_bytes(e, r.scratch[1]) : nullptr,
                       kBytes);
}

// Rebuilds every row of a parity run from what was read: false when the run
// must go back. What each row needs is settled here; its math (every
// block's recovery or parity) is one batch left to other warps: the run
// sends its writes, and gives the pages read back, only once that is done.
KALVO_DEVICE bool rebuild_run(EngineState& e, RowRun& r) {
  const layout::Geometry& g = e.groups[r.dg].geometry;
  std::uint32_t written = 0;
  for (std::uint32_t u = 0; u < r.units; ++u) written |= bit(r.unit[u].position);
  parity::warp::begin_batch();
  for (std::uint32_t i = 0; i < r.count; ++i) {
    RowJob j{};
    j.owner = kBackgroundOwner;
    j.dg = r.dg;
    j.kind = RowKind::rebuild;
    j.row = r.first + i;
    for (std::uint32_t p = 0; p < kIpcDgMembers + 2; ++p) j.pages[p] = kNoSlot;
    for (std::uint32_t p = 0; p < g.members; ++p) j.pages[p] = r.pages[p][i];
    j.issued = r.readers;
    if (!compute_row(e, j) || j.targets != written) {
      parity::warp::end_batch();  // done before the run gives its pages back
      return false;
    }
  }
  r.math = parity::warp::end_batch_apart();
  return true;
}

// Computes every row from what was read: false when the run must go back.
KALVO_DEVICE bool compute_run(EngineState& e, RowRun& r) {
  const layout::Geometry& g = e.groups[r.dg].geometry;
  if (g.parity != 0 && r.kind == RowKind::rebuild) return rebuild_run(e, r);
  for (std::uint32_t i = 0; i < r.count; ++i) {
    const std::uint64_t row = r.first + i;
    if (g.parity == 0) {
      if (r.kind != RowKind::check) continue;  // the copies' writes send the source's pages
      for (std::uint32_t s = 0; s < g.sets; ++s) {
        const std::uint32_t copies = set_positions(g, s);
        const std::uint32_t src = static_cast<std::uint32_t>(first_of(copies));
        for (std::uint32_t p = 0; p < g.members; ++p)
          if ((copies & bit(p)) && p != src &&
              !parity::same_block(page_bytes(e, r.pages[p][i]), page_bytes(e, r.pages[src][i]), kBytes))
            hand_back_finding(e, r, i);
      }
      continue;
    }
    scratch_parity(e, r, g, row, i);
    const std::uint32_t at[2] = {layout::p_position(g, row), layout::q_position(g, row)};
    for (std::uint32_t k = 0; k < g.parity; ++k) {
      std::uint8_t* stored = page_bytes(e, r.pages[at[k]][i]);
      const std::uint8_t* computed = page_bytes(e, r.scratch[k]);
      if (parity::same_block(stored, computed, kBytes)) continue;
      if (r.kind == RowKind::check) {
        hand_back_finding(e, r, i);
        break;
      }
      std::memcpy(stored, computed, kBytes);
      if ((r.writable & bit(at[k])) == 0) return false;
      add_unit(r, at[k], at[k], i, 1);
    }
  }
  return true;
}

KALVO_DEVICE bool states_unchanged(const EngineState& e, const RowRun& r) {
  return readable_members(e, r.dg) == r.readable && writable_members(e, r.dg) == r.writable;
}

KALVO_DEVICE void advance_run(EngineState& e, std::uint32_t run) {
  RowRun& r = e.runs[run];
  r.waiting = 0;
  if (r.phase == RunPhase::read) {
    if (!submit_reads(e, run)) {
      r.waiting = 1;
      return;
    }
    if (r.pending != 0) return;
    if (r.failed || !states_unchanged(e, r) || !compute_run(e, r)) {
      end_run(e, run, ~std::uint64_t{0});
      return;
    }
    r.phase = RunPhase::write;
    r.issued = 0;
    if (r.math == 0) free_unsent_pages(e, r);
  }
  if (r.phase != RunPhase::write) return;
  if (r.math != 0) {
    // The serve pass looks again (and a doorbell wakes it) until the math is done.
    if (!parity::warp::batch_done(r.math)) {
      r.waiting = 1;
      return;
    }
    r.math = 0;
    free_unsent_pages(e, r);
  }
  if (!submit_writes(e, run)) {
    r.waiting = 1;
    return;
  }
  if (r.pending != 0) return;
  if (r.failed || !states_unchanged(e, r)) {
    end_run(e, run, ~std::uint64_t{0});
    return;
  }
  end_run(e, run, r.redo);
}

// A run's member command failed. A media error names some block of the
// range: the rows' own reads and writes find which and deal with it, so it is
// only logged (`then` says what follows). Any other error is the drive's.
KALVO_DEVICE void member_command_failed(EngineState& e, std::uint32_t dg, std::uint32_t position, std::uint16_t status,
                                        std::uint32_t rows, std::uint64_t first_row, const char* then) {
  if (media_error(status)) {
    const char* texts[5] = {"DG", " member ", ": media error in the ", "-block run from LBA ", then};
    const std::uint64_t values[5] = {dg, position, rows, row_lba(e, dg, position, first_row), ~std::uint64_t{0}};
    device_print_fields(texts, values, 5);
    return;
  }
  const std::uint32_t inst = member_of(e, dg, position).pd_inst;
  if (status == nvme::kDataTransferError && inst < kIpcPdCount)
    store_shared(&e.page->pd_dma_errors[inst], load_shared(&e.page->pd_dma_errors[inst]) + 1);
  fail_member(e, inst);
}

// ---- a command's runs ------------------------------------------------------------------
//
// A RAID 5/6 read or write of many rows on a group whose members are all
// online sends one command per member over a run of up to 64 rows instead of
// one per member and row. A write takes whole rows only, locks them all at
// once and computes each row's parity into the run's pages before it sends
// anything; a member's command carries the command's own pages for its data
// blocks and the run's for its parity blocks. A read takes any rows: each
// member reads the stretch of rows where the command has blocks on it, its
// parity blocks inside the stretch landing in a page nobody reads. Every
// member command is built when the run starts, so the parity is computed
// from the very pages that are sent.
//
// Anything that leaves the plain case (a member command failing, a member's
// state changing under a write) hands every row of the run to a row job,
// which does the row again and handles each block as it always does: a
// media error costs the block it names, lost blocks are listed and marked. A
// write's rows stay locked from the run's start until their row jobs hold
// the locks themselves, so nobody reads a row half written by the run.

// The page of position `p` in row `i` of the run (0 when the command's page
// list no longer holds it).
KALVO_DEVICE std::uint64_t command_run_page(const EngineState& e, const RowRun& r, std::uint32_t p, std::uint32_t i) {
  const RaidCmd& rc = e.raid[r.owner];
  const layout::Geometry& g = e.groups[r.dg].geometry;
  const std::uint64_t row = r.first + i;
  const int c = layout::column_of(g, row, p);
  if (c >= 0) {
    const std::uint64_t block = row * g.sets + static_cast<std::uint32_t>(c);
    if (block >= rc.dg_block && block - rc.dg_block < rc.blocks)
      return prp_page(e, rc.prp1, rc.prp2, rc.blocks, static_cast<std::uint32_t>(block - rc.dg_block));
  }
  if (r.kind == RowKind::read) return aux_phys(e, e.sink_pages[member_of(e, r.dg, p).pd_inst]);
  const std::uint32_t k = p == layout::p_position(g, row) ? 0 : 1;
  return aux_phys(e, r.pages[k][i]);
}

// Entry k of member p's command.
KALVO_DEVICE std::uint64_t command_run_entry(const EngineState& e, const RowRun& r, std::uint32_t p, std::uint32_t k) {
  if (k == 0) return r.prp1[p];
  if (r.n[p] == 2) return r.prp2[p];
  return aux_view(e, r.list[p])[k - 1];
}

// The rows of the run where the command has a block on position p: [lo, lo + n).
KALVO_DEVICE void command_run_stretch(const EngineState& e, RowRun& r, std::uint32_t p) {
  const RaidCmd& rc = e.raid[r.owner];
  const layout::Geometry& g = e.groups[r.dg].geometry;
  int lo = -1, hi = -1;
  for (std::uint32_t i = 0; i < r.count; ++i) {
    const std::uint64_t row = r.first + i;
    const int c = layout::column_of(g, row, p);
    if (c < 0) continue;
    const std::uint64_t block = row * g.sets + static_cast<std::uint32_t>(c);
    if (block < rc.dg_block || block - rc.dg_block >= rc.blocks) continue;
    if (lo < 0) lo = static_cast<int>(i);
    hi = static_cast<int>(i);
  }
  r.lo[p] = static_cast<std::uint8_t>(lo < 0 ? 0 : lo);
  r.n[p] = static_cast<std::uint8_t>(lo < 0 ? 0 : hi - lo + 1);
}

KALVO_DEVICE void free_command_run_pages(EngineState& e, RowRun& r) {
  for (std::uint32_t p = 0; p < kIpcDgMembers; ++p) {
    give_aux_page(e, r.list[p]);
    r.list[p] = kNoSlot;
  }
  for (std::uint32_t k = 0; k < 2; ++k)
    for (std::uint32_t i = 0; i < kRunRows; ++i) {
      give_aux_page(e, r.pages[k][i]);
      r.pages[k][i] = kNoSlot;
    }
}

// Builds every member's command and, for a write, each row's parity; false
// when a page of the command is no longer one the engine may use.
KALVO_DEVICE bool build_command_run(EngineState& e, RowRun& r) {
  const layout::Geometry& g = e.groups[r.dg].geometry;
  for (std::uint32_t p = 0; p < g.members; ++p) {
    if (r.kind == RowKind::write) {
      r.lo[p] = 0;
      r.n[p] = static_cast<std::uint8_t>(r.count);
    } else {
      command_run_stretch(e, r, p);
    }
    const std::uint32_t n = r.n[p];
    r.prp1[p] = r.prp2[p] = 0;
    if (n > 2) r.list[p] = take_aux_page(e);  // room was counted
    std::uint64_t* list = n > 2 ? aux_view(e, r.list[p]) : nullptr;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint64_t phys = command_run_page(e, r, p, r.lo[p] + k);
      if (phys == 0) return false;
      if (k == 0) {
        r.prp1[p] = phys;
      } else if (n == 2) {
        r.prp2[p] = phys;
      } else {
        list[k - 1] = phys;
      }
    }
    if (n > 2) r.prp2[p] = aux_phys(e, r.list[p]);
  }
  if (r.kind != RowKind::write) return true;
  for (std::uint32_t i = 0; i < r.count; ++i) {
    const std::uint64_t row = r.first + i;
    std::uint8_t* cols[parity::kMaxColumns];
    for (std::uint32_t c = 0; c < g.sets; ++c) {
      cols[c] = page_view(e, command_run_entry(e, r, layout::data_position(g, row, c), i));
      if (cols[c] == nullptr) return false;
    }
    parity::warp::gen_pq(cols, g.sets, page_bytes(e, r.pages[0][i]), g.parity == 2 ? page_bytes(e, r.pages[1][i]) : nullptr,
                         kBytes);
  }
  return true;
}

// Gives the run's rows not handed back yet to row jobs, as many as there is
// room for; the run ends when the last is given.
KALVO_DEVICE void hand_back_rows(EngineState& e, std::uint32_t run) {
  RowRun& r = e.runs[run];
  RaidCmd& rc = e.raid[r.owner];
  while (r.handed < r.count) {
    const std::uint64_t row = r.first + r.handed;
    const std::uint32_t job = take_job(e, r.dg, r.dgq, r.owner, r.kind, row);
    if (job == kNoSlot) return;
    if (r.kind == RowKind::write) pass_row_lock(e, r.dg, row, job);
    e.jobs[job].cols = command_columns(e, r.owner, row);
    ++rc.rows_open;
    ++r.handed;
    advance_job(e, job);
  }
  r.phase = RunPhase::done;
  r.in_use = 0;
  command_row_done(e, r.owner, nvme::kSuccess);  // the rows report their own status
}

KALVO_DEVICE void end_command_run(EngineState& e, std::uint32_t run, bool ok) {
  RowRun& r = e.runs[run];
  free_command_run_pages(e, r);
  if (!ok) {
    store_shared(&e.command_runs_redone, e.command_runs_redone + 1);
    r.phase = RunPhase::hand_back;
    r.handed = 0;
    hand_back_rows(e, run);
    return;
  }
  if (r.kind == RowKind::write) unlock_rows(e, r.dg, r.first, r.count);
  r.phase = RunPhase::done;
  r.in_use = 0;
  command_row_done(e, r.owner, nvme::kSuccess);
}

KALVO_DEVICE void advance_command_run(EngineState& e, std::uint32_t run) {
  RowRun& r = e.runs[run];
  r.waiting = 0;
  if (r.phase != RunPhase::read && r.phase != RunPhase::write) return;
  const std::uint8_t opcode = r.kind == RowKind::write ? nvme::kWrite : nvme::kRead;
  const std::uint32_t members = e.groups[r.dg].members;
  for (std::uint32_t p = 0; p < members && !r.failed; ++p) {
    if (r.n[p] == 0 || (r.issued & bit(p))) continue;
    if (!submit_run_command(e, run, p, opcode, r.first + r.lo[p], r.n[p], r.prp1[p], r.prp2[p], r.list[p])) {
      r.waiting = 1;
      return;
    }
    r.list[p] = kNoSlot;  // the member command gives it back
    r.issued |= bit(p);
    ++r.pending;
  }
  if (r.pending != 0) return;
  // A write is good only if every member that took its blocks is still as it
  // was: a member failed under it may have missed some.
  end_command_run(e, run, !r.failed && (r.kind != RowKind::write || states_unchanged(e, r)));
}

KALVO_DEVICE void command_run_member_done(EngineState& e, std::uint32_t run, std::uint32_t position,
                                          std::uint16_t status) {
  RowRun& r = e.runs[run];
  if (r.pending > 0) --r.pending;
  if (status != nvme::kSuccess) {
    r.failed = 1;
    member_command_failed(e, r.dg, position, status, r.n[position], r.first + r.lo[position],
                          ", its rows done again one by one");
  }
  if (!r.waiting) advance_command_run(e, run);
}

}  // namespace

KALVO_DEVICE void runs_launch(EngineState& e) {
  for (RowRun& r : e.runs) {
    r.in_use = 0;
    r.math = 0;
    r.owner = kBackgroundOwner;
    for (std::uint32_t p = 0; p < kIpcDgMembers; ++p) {
      for (std::uint32_t i = 0; i < kRunRows; ++i) r.pages[p][i] = kNoSlot;
      r.list[p] = kNoSlot;
      r.n[p] = 0;
    }
    r.scratch[0] = r.scratch[1] = kNoSlot;
  }
  for (std::uint32_t& sink : e.sink_pages) sink = take_aux_page(e);
  store_shared(&e.command_runs, 0u);
  store_shared(&e.command_runs_redone, 0u);
}

KALVO_DEVICE RunStart start_run(EngineState& e, std::uint64_t row, std::uint32_t* count) {
  const Background& b = e.bg;
  const std::uint32_t dg = static_cast<std::uint32_t>(b.dg);
  const layout::Geometry& g = e.groups[dg].geometry;
  // The low speed keeps to one row job at a time: the least the walk can
  // take from the drives' own I/O (no run's 64 row locks, no 256 KiB commands).
  if (*count < 2 || b.speed < 2) return RunStart::unsuited;
  std::uint32_t run = kNoSlot;
  for (std::uint32_t i = 0; i < kRunJobs && run == kNoSlot; ++i)
    if (!e.runs[i].in_use) run = i;
  if (run == kNoSlot) return RunStart::wait;
  RowRun& r = e.runs[run];
  r.owner = kBackgroundOwner;
  r.dgq = static_cast<std::uint16_t>(kDgQueues);
  r.dg = static_cast<std::uint8_t>(dg);
  r.kind = kind_of(b.op);
  r.first = row;
  r.count = *count;
  r.readable = readable_members(e, dg);
  r.writable = writable_members(e, dg);
  std::uint32_t with_pages = 0;
  if (!plan_run(e, r, &with_pages) || r.count < 2) return RunStart::unsuited;
  const std::uint64_t last = row + r.count - 1;
  if (lost_rows_in(e, dg, row, last) || (g.parity == 0 && mirror_write_on(e, dg, row, last))) return RunStart::unsuited;
  // Room: its pages, a list page per command, and what the drives' own I/O
  // keeps; while another run is in flight it waits for room, else row jobs go on.
  const std::uint32_t commands = popcount(r.readers) + (r.kind == RowKind::sync && g.parity != 0 ? 0 : r.units);
  const std::uint32_t scratch = g.parity != 0 && r.kind != RowKind::rebuild ? 2 : 0;
  const std::uint32_t needed = popcount(with_pages) * r.count + commands + scratch;
  if (e.aux_free_count < needed + kRunAuxReserve || e.member_free_count < popcount(r.readers) + kRunUnits + kIpcDgMembers)
    return b.runs_in_flight != 0 ? RunStart::wait : RunStart::unsuited;
  if (!lock_rows(e, dg, row, r.count, kRowJobs + run)) return RunStart::unsuited;
  r.in_use = 1;
  r.failed = 0;
  r.waiting = 0;
  r.phase = RunPhase::read;
  r.issued = 0;
  r.pending = 0;
  r.redo = 0;
  r.math = 0;
  for (std::uint32_t p = 0; p < g.members; ++p)
    if (with_pages & bit(p))
      for (std::uint32_t i = 0; i < r.count; ++i) r.pages[p][i] = take_aux_page(e);
  for (std::uint32_t k = 0; k < scratch; ++k) r.scratch[k] = take_aux_page(e);
  *count = r.count;
  advance_run(e, run);
  return RunStart::started;
}

KALVO_DEVICE void run_member_done(EngineState& e, std::uint32_t run, std::uint32_t position, std::uint16_t status) {
  RowRun& r = e.runs[run];
  if (r.owner != kBackgroundOwner) {
    command_run_member_done(e, run, position, status);
    return;
  }
  if (r.pending > 0) --r.pending;
  if (status != nvme::kSuccess) {
    r.failed = 1;
    member_command_failed(e, r.dg, position, status, r.count, r.first, ", its rows read again one by one");
  }
  if (!r.waiting) advance_run(e, run);
}

KALVO_DEVICE void retry_runs(EngineState& e) {
  for (std::uint32_t i = 0; i < kRunJobs; ++i)
    if (e.runs[i].in_use && e.runs[i].waiting) advance_run(e, i);
  for (std::uint32_t i = kRunJobs; i < kRunJobs + kCommandRuns; ++i)
    if (e.runs[i].in_use && e.runs[i].waiting) advance_command_run(e, i);
}

KALVO_DEVICE std::uint32_t start_command_run(EngineState& e, std::uint32_t raid) {
  RaidCmd& rc = e.raid[raid];
  if (rc.opcode != nvme::kRead && rc.opcode != nvme::kWrite) return 0;
  const std::uint32_t dg = rc.dg;
  const layout::Geometry& g = e.groups[dg].geometry;
  const std::uint32_t all = low_bits(g.members);
  const bool write = rc.opcode == nvme::kWrite;
  const std::uint64_t row = rc.next_row, end = rc.dg_block + rc.blocks;
  std::uint64_t last = rc.last_row;
  if (write) {
    // Whole rows only: a row the command covers in part keeps its row job.
    if (row * g.sets < rc.dg_block || end < (row + 1) * g.sets) return 0;
    last = end / g.sets - 1;
  }
  if (last < row + 1) return 0;
  const std::uint32_t count = last - row + 1 > kRunRows ? kRunRows : static_cast<std::uint32_t>(last - row + 1);
  if (readable_members(e, dg) != all || writable_members(e, dg) != all) return 0;
  for (std::uint32_t p = 0; p < g.members; ++p) {
    const DGMember& member = member_of(e, dg, p);
    const int shift = member.geometry >> 4;
    if (shift != 9 && shift != 12) return 0;
    if (!write && (member.pd_inst >= kIpcPdCount || e.sink_pages[member.pd_inst] == kNoSlot)) return 0;
  }
  if (lost_rows_in(e, dg, row, row + count - 1)) return 0;
  std::uint32_t run = kNoSlot;
  for (std::uint32_t i = kRunJobs; i < kRunJobs + kCommandRuns && run == kNoSlot; ++i)
    if (!e.runs[i].in_use) run = i;
  if (run == kNoSlot) return 0;
  const std::uint32_t pages = (write ? g.parity * count : 0) + g.members;
  if (e.aux_free_count < pages + kRunAuxReserve || e.member_free_count < g.members + 2 * kIpcDgMembers) return 0;
  if (write && !lock_rows(e, dg, row, count, kRowJobs + run)) return 0;
  RowRun& r = e.runs[run];
  r.owner = raid;
  r.dgq = rc.dgq;
  r.dg = static_cast<std::uint8_t>(dg);
  r.kind = write ? RowKind::write : RowKind::read;
  r.first = row;
  r.count = count;
  r.readable = all;
  r.writable = all;
  r.failed = 0;
  r.waiting = 0;
  r.issued = 0;
  r.pending = 0;
  r.handed = 0;
  r.phase = write ? RunPhase::write : RunPhase::read;
  if (write)
    for (std::uint32_t k = 0; k < g.parity; ++k)
      for (std::uint32_t i = 0; i < count; ++i) r.pages[k][i] = take_aux_page(e);
  if (!build_command_run(e, r)) {
    // Row jobs meet the page that changed and fail its rows as they always have.
    free_command_run_pages(e, r);
    if (write) unlock_rows(e, dg, row, count);
    return 0;
  }
  r.in_use = 1;
  store_shared(&e.command_runs, e.command_runs + 1);
  rc.next_row += count;
  ++rc.rows_open;
  advance_command_run(e, run);
  return count;
}

KALVO_DEVICE void hand_back_command_runs(EngineState& e) {
  for (std::uint32_t i = kRunJobs; i < kRunJobs + kCommandRuns; ++i)
    if (e.runs[i].in_use && e.runs[i].phase == RunPhase::hand_back) hand_back_rows(e, i);
}

}  // namespace kalvo::kernels
