// raid_parity: RAID 5 and 6 commands on the layout of raid_layout.h. A read,
// write or Write Zeroes is cut into its stripe rows, each served by a row job
// (stripe_rows.cu), or, for a read or a write of whole rows over many rows of
// a healthy group, by runs of up to 64 rows with one member command each
// (row_runs.cu); the rows start in order as jobs and pages allow, and the
// command completes when its last row has. Flush goes to every writable
// member. Dataset Management completes without deallocating: the members'
// blocks stay as they are, so every row's parity stays right (deallocation
// is only a hint to the drive).
#include "gpu/kernels/engine_state.h"

namespace kalvo::kernels {

namespace {

KALVO_DEVICE RowKind kind_of(std::uint8_t opcode) {
  if (opcode == nvme::kRead) return RowKind::read;
  if (opcode == nvme::kFlush) return RowKind::flush;
  return RowKind::write;
}

// The data columns of `row` that the command covers.
KALVO_DEVICE std::uint32_t covered_columns(const RaidCmd& rc, std::uint32_t d, std::uint64_t row) {
  const std::uint64_t first = row * d, end = rc.dg_block + rc.blocks;
  const std::uint64_t lo = rc.dg_block > first ? rc.dg_block - first : 0;
  const std::uint64_t hi = end < first + d ? end - first : d;
  std::uint32_t cols = 0;
  for (std::uint64_t c = lo; c < hi; ++c) cols |= 1u << c;
  return cols;
}

KALVO_DEVICE void complete_if_done(EngineState& e, std::uint32_t r) {
  RaidCmd& rc = e.raid[r];
  if (rc.rows_listed || rc.rows_open != 0) return;
  complete_raid(e, r, rc.status);
}

}  // namespace

KALVO_DEVICE bool start_parity(EngineState& e, std::uint32_t r, const nvme::SubmissionEntry&) {
  RaidCmd& rc = e.raid[r];
  const layout::Geometry& g = e.groups[rc.dg].geometry;
  if (rc.opcode == nvme::kDatasetManagement) {
    complete_raid(e, r, nvme::kSuccess);
    return true;
  }
  if (rc.opcode == nvme::kFlush) {
    rc.next_row = rc.last_row = 0;
  } else {
    rc.next_row = rc.dg_block / g.sets;
    rc.last_row = (rc.dg_block + rc.blocks - 1) / g.sets;
  }
  rc.rows_open = 0;
  rc.rows_listed = 1;
  e.row_cmds[e.row_cmd_count++] = r;
  return true;
}

KALVO_DEVICE void start_command_rows(EngineState& e) {
  hand_back_command_runs(e);  // rows of failed runs go before new ones
  std::uint32_t kept = 0;
  bool room = true;
  for (std::uint32_t i = 0; i < e.row_cmd_count; ++i) {
    const std::uint32_t r = e.row_cmds[i];
    RaidCmd& rc = e.raid[r];
    const std::uint32_t d = e.groups[rc.dg].geometry.sets;
    while (room && rc.next_row <= rc.last_row) {
      if (start_command_run(e, r) != 0) continue;  // it moved next_row past its rows
      const std::uint32_t job = take_job(e, rc.dg, rc.dgq, r, kind_of(rc.opcode), rc.next_row);
      if (job == kNoSlot) {
        room = false;  // later commands wait behind this one
        break;
      }
      e.jobs[job].cols = rc.opcode == nvme::kFlush ? 0 : covered_columns(rc, d, rc.next_row);
      ++rc.next_row;
      ++rc.rows_open;
      advance_job(e, job);
    }
    if (rc.next_row <= rc.last_row) {
      e.row_cmds[kept++] = r;
      continue;
    }
    rc.rows_listed = 0;
    complete_if_done(e, r);
  }
  e.row_cmd_count = kept;
}

KALVO_DEVICE std::uint64_t command_page(const EngineState& e, const RowJob& job, std::uint32_t column) {
  const RaidCmd& rc = e.raid[job.owner];
  const std::uint64_t block = job.row * e.groups[job.dg].geometry.sets + column;
  if (block < rc.dg_block || block - rc.dg_block >= rc.blocks) return 0;
  if (rc.opcode == nvme::kWriteZeroes) return e.zero_page == kNoSlot ? 0 : aux_phys(e, e.zero_page);
  return prp_page(e, rc.prp1, rc.prp2, rc.blocks, static_cast<std::uint32_t>(block - rc.dg_block));
}

KALVO_DEVICE std::uint32_t command_columns(const EngineState& e, std::uint32_t raid, std::uint64_t row) {
  return covered_columns(e.raid[raid], e.groups[e.raid[raid].dg].geometry.sets, row);
}

KALVO_DEVICE void command_row_done(EngineState& e, std::uint32_t r, std::uint16_t status) {
  RaidCmd& rc = e.raid[r];
  if (rc.rows_open > 0) --rc.rows_open;
  if (status != nvme::kSuccess && rc.status == nvme::kSuccess) rc.status = status;
  complete_if_done(e, r);
}

}  // namespace kalvo::kernels
