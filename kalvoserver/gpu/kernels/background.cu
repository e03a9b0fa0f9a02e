// background: the one background operation of a launch, chosen from the
// ACTIVE table: a consistency check (the entry's cc_policy), an
// initialisation (DGS_INIT), a resynchronisation (DGS_RESYNC) or a rebuild of
// the rebuilding members (DGS_RECOVERY). It walks the group's rows from the
// entry's progress (a rebuild: from the lowest rebuild_pos of its members)
// to the end, keeping `rebuild_speed` jobs in flight: runs of up to 64 rows
// (row_runs.cu) where the rows are plainly healthy, row jobs (stripe_rows.cu)
// for every other row and for the rows a run handed back:
//   initialisation, resynchronisation: parity computed from the data and
//     written (mirrors: the first readable copy written over the others);
//     a DGF_ZERO_INIT group starts complete, its members read as zeroes;
//   rebuild: the rebuilt members' blocks recovered from the others;
//   check: parity (mirrors: the copies) compared with the data; a finding is
//     reported as CCE_FOUND_INCONSISTENT and ends the walk there, or with
//     CCP_AUTO_FIX the parity is rewritten (CCE_REPAIRED; mirrors: the first
//     copy over the others, CCE_FORCE_RESYNCED).
// bg_cur_pos is the first row not complete yet; it reaches bg_end_pos
// exactly when every row is. Check findings wait here until the host has
// taken the last batch (cc_events_pending 0, the list cleared), and the
// position published never passes a row whose findings still wait: a host
// that reads the position first and then cc_events_pending has every finding
// of the rows below it, so it never ends a check short of its last findings.
#include "gpu/kernels/engine_state.h"
#include "gpu/kernels/queue_state.h"

namespace kalvo::kernels {

namespace {

constexpr std::uint32_t kBackgroundQueue = kDgQueues;  // the member pairs of drive-group queue 128
constexpr std::uint64_t kNoRow = ~std::uint64_t{0};

KALVO_DEVICE BgOp operation_of(const DGEntry& dg) {
  if (dg.cc_policy != CCP_NONE) return BgOp::check;
  if (dg.state == kDgInit) return BgOp::init;
  if (dg.state == kDgResync) return BgOp::resync;
  if (dg.state == kDgRecovery) return BgOp::rebuild;
  return BgOp::none;
}

KALVO_DEVICE RowKind row_kind(BgOp op) {
  if (op == BgOp::check) return RowKind::check;
  if (op == BgOp::rebuild) return RowKind::rebuild;
  return RowKind::sync;
}

KALVO_DEVICE std::uint32_t speed_of(std::uint8_t speed) {
  return speed == 1 || speed == 4 || speed == 16 ? speed : 1;
}

KALVO_DEVICE void publish_position(EngineState& e) {
  const Background& b = e.bg;
  store_shared(&e.page->bg_cur_pos, b.done < b.held_from ? b.done : b.held_from);
  flush_dma();
}

KALVO_DEVICE std::uint64_t& ring_word(std::uint64_t* bits, std::uint64_t row) {
  return bits[(row % kBgWindow) / 64];
}
KALVO_DEVICE std::uint64_t ring_bit(std::uint64_t row) { return std::uint64_t{1} << (row % 64); }

// Moves `done` over the rows complete in a row.
KALVO_DEVICE void advance_done(EngineState& e) {
  Background& b = e.bg;
  const std::uint64_t before = b.done;
  while (b.done < b.next && (ring_word(b.done_bits, b.done) & ring_bit(b.done)) != 0) {
    ring_word(b.done_bits, b.done) &= ~ring_bit(b.done);
    ++b.done;
  }
  if (b.done != before) publish_position(e);
}

// The lowest row a run handed back, or kNoRow.
KALVO_DEVICE std::uint64_t first_redo(const Background& b) {
  for (std::uint64_t r = b.done; r < b.next;) {
    const std::uint64_t w = b.redo_bits[(r % kBgWindow) / 64] >> (r % 64);
    if (w == 0) {
      r += 64 - r % 64;
      continue;
    }
    std::uint64_t row = r;
    for (std::uint64_t v = w; (v & 1) == 0; v >>= 1) ++row;
    return row < b.next ? row : kNoRow;
  }
  return kNoRow;
}

// Check findings go to the host's list once it has taken the last batch.
KALVO_DEVICE void post_events(EngineState& e) {
  Background& b = e.bg;
  if (b.event_count == 0 || load_shared(&e.page->cc_events_pending) != 0) return;
  QueueVars v = queue_vars();
  if (load_shared(v.cc_event_nr) != 0) return;  // the host has not cleared the list yet
  for (std::uint32_t i = 0; i < b.event_count; ++i) v.cc_event_list[i] = b.events[i];
  flush_dma();
  store_shared(v.cc_event_nr, b.event_count);
  b.event_count = 0;
  flush_dma();
  store_shared(&e.page->cc_events_pending, static_cast<std::uint16_t>(1));
  flush_dma();
  // The rows held back for these findings may be shown now.
  b.held_from = kNoRow;
  publish_position(e);
}

// Findings one more row may add.
KALVO_DEVICE std::uint32_t events_per_row(const EngineState& e) {
  const layout::Geometry& g = e.groups[e.bg.dg].geometry;
  return g.parity != 0 ? 1 : g.sets;
}

}  // namespace

KALVO_DEVICE void background_launch(EngineState& e) {
  Background& b = e.bg;
  b = Background{};
  b.dg = -1;
  b.held_from = kNoRow;
  IPCPage* page = e.page;
  for (std::uint32_t d = 0; d < kIpcDgCount; ++d) {
    const DGEntry& dg = page->active_dgs[d];
    const GroupLink& group = e.groups[d];
    const BgOp op = operation_of(dg);
    if (!group.active || op == BgOp::none) continue;
    const layout::Geometry& g = group.geometry;
    if (g.parity == 0 && g.copies < 2) continue;  // nothing to keep in step without redundancy
    const std::uint64_t end = layout::rows_of(g, dg.size);
    std::uint64_t pos = dg.progress;
    std::int32_t rebuilt = 0;
    if (op == BgOp::rebuild) {
      pos = ~std::uint64_t{0};
      for (std::uint32_t m = 0; m < group.members; ++m) {
        const DGMember& member = dg.members[m];
        if (member.pd_state != kPdRebuild || member.pd_inst >= kIpcPdCount) continue;
        store_shared(&page->bg_rebuild_insts[rebuilt++], member.pd_inst);
        const std::uint64_t at = load_shared(&page->rebuild_pos[member.pd_inst]);
        const std::uint64_t from = at == ~std::uint64_t{0} ? 0 : at;
        b.rebuild_from[m] = from;
        b.targets |= 1u << m;
        if (from < pos) pos = from;
      }
      if (rebuilt == 0) continue;  // nothing to rebuild on this group
    }
    b.dg = static_cast<std::int32_t>(d);
    b.op = op;
    b.policy = dg.cc_policy;
    b.speed = speed_of(dg.rebuild_speed);
    b.end = end;
    b.done = b.next = pos < end ? pos : end;
    store_shared(&page->bg_end_pos, b.end);
    store_shared(&page->bg_cur_pos, b.done);
    store_shared(&page->bg_rebuild_count, rebuilt);
    flush_dma();
    store_shared(&page->bg_dg_id, static_cast<std::int16_t>(d));  // last: a host that sees the id sees the rest
    flush_dma();
    return;
  }
}

KALVO_DEVICE bool background_step(EngineState& e) {
  Background& b = e.bg;
  if (b.dg < 0) return false;
  post_events(e);
  bool started = false;
  const std::uint32_t dg = static_cast<std::uint32_t>(b.dg);
  const bool mirror = e.groups[dg].geometry.parity == 0;
  while (b.in_flight < b.speed && b.event_count + (b.in_flight + 1) * events_per_row(e) <= kCheckEventsHeld) {
    // Rows a run handed back go first; after a stop only those below the
    // row that stopped the walk (they were started before it).
    std::uint64_t row = b.redo_count != 0 ? first_redo(b) : kNoRow;
    if (row != kNoRow && b.stopped && row >= b.stop_row) break;
    const bool redo = row != kNoRow;
    if (!redo) {
      if (b.stopped || b.next >= b.end || b.next - b.done >= kBgWindow) break;
      row = b.next;
      std::uint64_t room = b.end - b.next;
      if (kBgWindow - (b.next - b.done) < room) room = kBgWindow - (b.next - b.done);
      std::uint32_t count = room < kRunRows ? static_cast<std::uint32_t>(room) : kRunRows;
      const RunStart run = start_run(e, row, &count);
      if (run == RunStart::wait) break;
      if (run == RunStart::started) {
        b.next += count;
        ++b.in_flight;
        if (++b.runs_in_flight > b.runs_peak) b.runs_peak = b.runs_in_flight;
        started = true;
        continue;
      }
    }
    if (mirror && mirror_write_on(e, dg, row, row)) break;  // the row waits for the write
    const std::uint32_t job = take_job(e, dg, kBackgroundQueue, kBackgroundOwner, row_kind(b.op), row);
    if (job == kNoSlot) break;
    if (redo) {
      ring_word(b.redo_bits, row) &= ~ring_bit(row);
      --b.redo_count;
    } else {
      ++b.next;
    }
    ++b.in_flight;
    started = true;
    advance_job(e, job);
  }
  return started;
}

KALVO_DEVICE void background_row_done(EngineState& e, const RowJob& job, bool ok) {
  Background& b = e.bg;
  if (b.in_flight > 0) --b.in_flight;
  if (!ok) {
    // The walk ends before this row; bg_cur_pos stays below it. A shared
    // store: a host test watches for the stop while the grid runs.
    if (!b.stopped || job.row < b.stop_row) b.stop_row = job.row;
    store_shared(&b.stopped, std::uint8_t{1});
    return;
  }
  if (job.row < b.done || job.row - b.done >= kBgWindow) return;
  ring_word(b.done_bits, job.row) |= ring_bit(job.row);
  advance_done(e);
}

KALVO_DEVICE void background_run_done(EngineState& e, std::uint64_t first, std::uint32_t count, std::uint64_t redo) {
  Background& b = e.bg;
  if (b.in_flight > 0) --b.in_flight;
  if (b.runs_in_flight > 0) --b.runs_in_flight;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t row = first + i;
    if (row < b.done || row - b.done >= kBgWindow) continue;
    if ((redo >> i) & 1) {
      ring_word(b.redo_bits, row) |= ring_bit(row);
      ++b.redo_count;
    } else {
      ring_word(b.done_bits, row) |= ring_bit(row);
    }
  }
  advance_done(e);
}

KALVO_DEVICE bool mirror_write_on(const EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint64_t last) {
  const std::uint32_t sets = e.groups[dg].geometry.sets;
  for (std::uint32_t r = 0; r < kRaidSlots; ++r) {
    const RaidCmd& rc = e.raid[r];
    if (!rc.in_use || rc.dg != dg) continue;
    if (rc.opcode == nvme::kDatasetManagement) return true;
    if (rc.opcode != nvme::kWrite && rc.opcode != nvme::kWriteZeroes) continue;
    if (last >= rc.dg_block / sets && first <= (rc.dg_block + rc.blocks - 1) / sets) return true;
  }
  return false;
}

KALVO_DEVICE void background_event(EngineState& e, std::uint64_t row, std::uint8_t kind, std::uint64_t offset) {
  Background& b = e.bg;
  if (b.event_count >= kCheckEventsHeld) return;  // cannot happen: rows start only with room
  if (row < b.held_from) b.held_from = row;
  b.events[b.event_count++] = (std::uint64_t{kind} << 56) | (offset & ((std::uint64_t{1} << 56) - 1));
}

KALVO_DEVICE bool row_unsynced(const EngineState& e, std::uint32_t dg, std::uint64_t row) {
  const Background& b = e.bg;
  if (b.dg != static_cast<std::int32_t>(dg) || (b.op != BgOp::init && b.op != BgOp::resync) || row < b.done) return false;
  // A row done ahead of the position is consistent already.
  return !(row < b.next && row - b.done < kBgWindow && (b.done_bits[(row % kBgWindow) / 64] & ring_bit(row)) != 0);
}

// A member that joins the rebuild of another starts the walk at its own
// position; the rows the other has rebuilt already are not written to it again.
KALVO_DEVICE std::uint32_t rebuild_targets(const EngineState& e, std::uint64_t row) {
  const Background& b = e.bg;
  std::uint32_t out = 0;
  for (std::uint32_t m = 0; m < static_cast<std::uint32_t>(kIpcDgMembers); ++m)
    if ((b.targets >> m & 1u) != 0 && b.rebuild_from[m] <= row) out |= 1u << m;
  return out;
}

KALVO_DEVICE bool background_rows_busy(const EngineState& e, std::uint32_t dg, std::uint64_t first, std::uint64_t last) {
  const Background& b = e.bg;
  // Rows handed back and not started yet need no waiting: a row job starts
  // only once no mirror write covers its row.
  if (b.dg != static_cast<std::int32_t>(dg) || b.in_flight == 0) return false;
  return first < b.next && last >= b.done;
}

}  // namespace kalvo::kernels
