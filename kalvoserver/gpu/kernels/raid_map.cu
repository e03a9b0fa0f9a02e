// raid_map: RAID 0, 1 and 10 on the layout of raid_layout.h. A command is
// cut into one run of rows per set; a read goes to one readable copy of each
// set and, when that copy fails, to another; a write (and Write Zeroes,
// Dataset Management, Flush) goes to every writable copy and succeeds when
// each set it touches has been served by at least one in-sync copy. A media
// error on a read costs its blocks, not the member: another copy serves the
// read, and its data is written back over the bad copy.
#include "gpu/kernels/engine_state.h"
#include "gpu/kernels/queue_state.h"

namespace kalvo::kernels {

namespace {

KALVO_DEVICE void list_retry(EngineState& e, std::uint32_t r);

enum class Sent { sent, no_copy, no_room };

// Member commands count in member logical blocks (512 or 4096 bytes).
constexpr std::uint32_t kMaxMemberLbas = 65536;

KALVO_DEVICE const layout::Geometry& geometry_of(const EngineState& e, const RaidCmd& rc) {
  return e.groups[rc.dg].geometry;
}

// Shift from 4096-byte blocks to the member's logical blocks, or -1.
// Whether every member of group `dg` deallocates: the kernel driver's block
// devices over SCSI disks and other block devices take no Dataset
// Management.
KALVO_DEVICE bool deallocates(const EngineState& e, std::uint32_t dg) {
  constexpr std::uint8_t kTypeBits = 0x3F, kScsi = 3, kGenericBlock = 5;  // PhysicalDriveType numbers
  for (std::uint32_t p = 0; p < e.groups[dg].members; ++p) {
    const std::uint8_t type = member_of(e, dg, p).pd_type & kTypeBits;
    if (type == kScsi || type == kGenericBlock) return false;
  }
  return true;
}

KALVO_DEVICE int lba_shift(const DGMember& m) {
  const int shift = m.geometry >> 4;
  return shift == 9 || shift == 12 ? static_cast<int>(layout::kBlockShift) - shift : -1;
}

KALVO_DEVICE nvme::SubmissionEntry member_entry(std::uint8_t opcode, std::uint64_t slba, std::uint32_t lbas) {
  nvme::SubmissionEntry c{};
  c.opcode = opcode;
  c.cdw10 = static_cast<std::uint32_t>(slba);
  c.cdw11 = static_cast<std::uint32_t>(slba >> 32);
  c.cdw12 = lbas - 1;
  return c;
}

// A read or write (`opcode`) of one set's run to the member at `position`.
KALVO_DEVICE Sent send_transfer(EngineState& e, std::uint32_t r, std::uint32_t position, std::uint32_t set,
                                std::uint8_t opcode) {
  RaidCmd& rc = e.raid[r];
  const layout::Geometry& g = geometry_of(e, rc);
  const int shift = lba_shift(member_of(e, rc.dg, position));
  if (shift < 0) return Sent::no_copy;
  const layout::SetRun run = layout::set_run(g, rc.dg_block, rc.blocks, set);
  nvme::SubmissionEntry c = member_entry(opcode, run.row << shift, run.count << shift);
  std::uint32_t aux = kNoSlot;
  if (g.sets == 1) {  // the member's pages are the command's own
    c.prp1 = rc.prp1;
    c.prp2 = rc.prp2;
  } else {
    bool pages_good = true;
    auto page = [&](std::uint32_t j) {
      const std::uint64_t p = prp_page(e, rc.prp1, rc.prp2, rc.blocks, run.first + j * g.sets);
      pages_good = pages_good && p != 0;
      return p;
    };
    c.prp1 = page(0);
    if (run.count == 2) {
      c.prp2 = page(1);
    } else if (run.count > 2) {
      aux = take_aux_page(e);
      if (aux == kNoSlot) return Sent::no_room;
      std::uint64_t* list = aux_view(e, aux);
      for (std::uint32_t j = 1; j < run.count; ++j) list[j - 1] = page(j);
      c.prp2 = aux_phys(e, aux);
    }
    if (!pages_good) {
      give_aux_page(e, aux);
      if (rc.status == nvme::kSuccess) rc.status = nvme::kDataTransferError;
      return Sent::no_copy;
    }
  }
  if (!submit_member(e, r, position, set, c, aux)) {
    give_aux_page(e, aux);
    return Sent::no_room;
  }
  return Sent::sent;
}

// Write Zeroes of one set's run, in as many member commands as it takes.
KALVO_DEVICE Sent send_zeroes(EngineState& e, std::uint32_t r, std::uint32_t position, std::uint32_t set) {
  RaidCmd& rc = e.raid[r];
  const int shift = lba_shift(member_of(e, rc.dg, position));
  if (shift < 0) return Sent::no_copy;
  const layout::SetRun run = layout::set_run(geometry_of(e, rc), rc.dg_block, rc.blocks, set);
  const std::uint64_t chunk = kMaxMemberLbas >> shift;
  for (std::uint64_t done = 0; done < run.count;) {
    const std::uint64_t n = run.count - done < chunk ? run.count - done : chunk;
    nvme::SubmissionEntry c = member_entry(nvme::kWriteZeroes, (run.row + done) << shift,
                                           static_cast<std::uint32_t>(n << shift));
    if (!submit_member(e, r, position, set, c, kNoSlot)) return Sent::no_room;
    done += n;
  }
  return Sent::sent;
}

KALVO_DEVICE Sent send_flush(EngineState& e, std::uint32_t r, std::uint32_t position, std::uint32_t set) {
  nvme::SubmissionEntry c{};
  c.opcode = nvme::kFlush;
  return submit_member(e, r, position, set, c, kNoSlot) ? Sent::sent : Sent::no_room;
}

// A range of the command's list, read again from the driver's memory: only
// a non-empty range inside the drive counts.
KALVO_DEVICE bool range_inside(const RaidCmd& rc, const nvme::DsmRange& r) {
  return r.length != 0 && r.slba < rc.vd_blocks && r.length <= rc.vd_blocks - r.slba;
}

// Deallocation of every range's part in `set`, as one Dataset Management
// command with its own range list.
KALVO_DEVICE Sent send_deallocate(EngineState& e, std::uint32_t r, std::uint32_t position, std::uint32_t set) {
  RaidCmd& rc = e.raid[r];
  const int shift = lba_shift(member_of(e, rc.dg, position));
  if (shift < 0) return Sent::no_copy;
  const auto* ranges = reinterpret_cast<const nvme::DsmRange*>(kern_view(e, rc.prp1, nvme::kPageBytes));
  const std::uint32_t aux = take_aux_page(e);
  if (aux == kNoSlot) return Sent::no_room;
  auto* out = reinterpret_cast<nvme::DsmRange*>(aux_view(e, aux));
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < rc.blocks; ++i) {
    if (!range_inside(rc, ranges[i])) continue;
    const layout::SetRun run = layout::set_run(geometry_of(e, rc), rc.dg_block + ranges[i].slba, ranges[i].length, set);
    if (run.count == 0) continue;
    out[n].attributes = 0;
    out[n].length = run.count << shift;
    out[n].slba = run.row << shift;
    ++n;
  }
  if (n == 0) {
    give_aux_page(e, aux);
    return Sent::sent;  // nothing of this set to deallocate
  }
  nvme::SubmissionEntry c{};
  c.opcode = nvme::kDatasetManagement;
  c.prp1 = aux_phys(e, aux);
  c.cdw10 = n - 1;
  c.cdw11 = nvme::kDsmDeallocate;
  if (!submit_member(e, r, position, set, c, aux)) {
    give_aux_page(e, aux);
    return Sent::no_room;
  }
  return Sent::sent;
}

KALVO_DEVICE Sent send_to(EngineState& e, std::uint32_t r, std::uint32_t position, std::uint32_t set) {
  switch (e.raid[r].opcode) {
    case nvme::kWriteZeroes: return send_zeroes(e, r, position, set);
    case nvme::kFlush: return send_flush(e, r, position, set);
    case nvme::kDatasetManagement: return send_deallocate(e, r, position, set);
    default: return send_transfer(e, r, position, set, e.raid[r].opcode);
  }
}

// The read of one set to a readable copy not tried yet, starting from a copy
// that spreads the reads of a mirror over its members.
// A copy whose block of a row the command reads is lost (lost_blocks.h) is
// not read; when no copy is left the read fails as a medium's would.
KALVO_DEVICE Sent send_read(EngineState& e, std::uint32_t r, std::uint32_t set) {
  RaidCmd& rc = e.raid[r];
  const layout::Geometry& g = geometry_of(e, rc);
  const std::uint32_t start = static_cast<std::uint32_t>((rc.dg_block / g.sets / 8 + set) % g.copies);
  const layout::SetRun run = layout::set_run(g, rc.dg_block, rc.blocks, set);
  const std::uint32_t lost = run.count == 0 ? 0 : lost_table_mask(e, rc.dg, run.row, run.row + run.count - 1);
  bool skipped = false;
  for (std::uint32_t k = 0; k < g.copies; ++k) {
    const std::uint32_t position = layout::member_position(g, set, (start + k) % g.copies);
    if ((rc.tried & (1u << position)) || !member_readable(e, rc.dg, position)) continue;
    if (lost & (1u << position)) {
      skipped = true;
      continue;
    }
    const Sent s = send_transfer(e, r, position, set, nvme::kRead);
    if (s == Sent::sent) rc.tried |= 1u << position;
    if (s != Sent::no_copy) return s;
  }
  if (skipped && rc.status == nvme::kSuccess) rc.status = nvme::kUnrecoveredReadError;
  return Sent::no_copy;
}

// A copy written whole over rows its block was lost in holds good data again.
KALVO_DEVICE void copy_written(EngineState& e, const RaidCmd& rc, std::uint32_t position, std::uint32_t set) {
  if (rc.opcode != nvme::kWrite && rc.opcode != nvme::kWriteZeroes) return;
  const layout::SetRun run = layout::set_run(geometry_of(e, rc), rc.dg_block, rc.blocks, set);
  if (run.count != 0) lost_table_clear(e, rc.dg, run.row, run.row + run.count - 1, 1u << position);
}

KALVO_DEVICE bool touches(const EngineState& e, const RaidCmd& rc, std::uint32_t set) {
  const layout::Geometry& g = geometry_of(e, rc);
  if (rc.opcode == nvme::kFlush) return true;
  if (rc.opcode != nvme::kDatasetManagement) return layout::set_run(g, rc.dg_block, rc.blocks, set).count != 0;
  const auto* ranges = reinterpret_cast<const nvme::DsmRange*>(kern_view(e, rc.prp1, nvme::kPageBytes));
  for (std::uint32_t i = 0; i < rc.blocks; ++i)
    if (range_inside(rc, ranges[i]) && layout::set_run(g, rc.dg_block + ranges[i].slba, ranges[i].length, set).count != 0)
      return true;
  return false;
}

KALVO_DEVICE void finish(EngineState& e, std::uint32_t r) {
  RaidCmd& rc = e.raid[r];
  if (rc.pending != 0 || rc.retry_sets != 0) return;
  // A copy this write left stale was failed: the answer waits until the
  // service has stored the failure (retry_reads looks again at each pass).
  if (!record_stored(e, rc.record)) {
    list_retry(e, r);
    return;
  }
  std::uint16_t status = nvme::kSuccess;
  if ((rc.sets_done & rc.sets_used) != rc.sets_used) status = rc.status != nvme::kSuccess ? rc.status : nvme::kInternalError;
  complete_raid(e, r, status);
}

// A mirror write must not run on rows the background operation is copying
// right now (the copy could land over the new data); it waits for them.
KALVO_DEVICE bool waits_for_background(const EngineState& e, const RaidCmd& rc) {
  if (rc.opcode == nvme::kDatasetManagement) return background_rows_busy(e, rc.dg, 0, ~std::uint64_t{0});
  if (rc.opcode != nvme::kWrite && rc.opcode != nvme::kWriteZeroes) return false;
  const std::uint32_t sets = geometry_of(e, rc).sets;
  return background_rows_busy(e, rc.dg, rc.dg_block / sets, (rc.dg_block + rc.blocks - 1) / sets);
}

// The first member LBA of the set's run on the member at `position`.
KALVO_DEVICE std::uint64_t run_lba(const EngineState& e, const RaidCmd& rc, std::uint32_t position, std::uint32_t set) {
  const int shift = lba_shift(member_of(e, rc.dg, position));
  return layout::set_run(geometry_of(e, rc), rc.dg_block, rc.blocks, set).row << (shift < 0 ? 0 : shift);
}

// A copy of the set served the read: the copies whose read met a media
// error get its data back (from the command's pages, which now hold it).
KALVO_DEVICE void write_back(EngineState& e, std::uint32_t r, std::uint32_t set) {
  RaidCmd& rc = e.raid[r];
  const layout::Geometry& g = geometry_of(e, rc);
  for (std::uint32_t copy = 0; copy < g.copies; ++copy) {
    const std::uint32_t position = layout::member_position(g, set, copy);
    if ((rc.repair & (1u << position)) && member_writable(e, rc.dg, position))
      send_transfer(e, r, position, set, nvme::kWrite);
  }
}

KALVO_DEVICE void list_retry(EngineState& e, std::uint32_t r) {
  RaidCmd& rc = e.raid[r];
  if (rc.retry_listed) return;
  rc.retry_listed = 1;
  e.retry_list[e.retry_count++] = r;
}

}  // namespace

KALVO_DEVICE std::uint32_t member_units(const nvme::SubmissionEntry& entry) {
  return entry.opcode == nvme::kWriteZeroes ? 8 : 1;
}

KALVO_DEVICE bool start_raid(EngineState& e, std::uint32_t r, const nvme::SubmissionEntry& entry) {
  RaidCmd& rc = e.raid[r];
  const layout::Geometry& g = geometry_of(e, rc);
  if (g.parity != 0) return start_parity(e, r, entry);
  if (rc.opcode == nvme::kDatasetManagement && (!(entry.cdw11 & nvme::kDsmDeallocate) || !deallocates(e, rc.dg))) {
    // Attributes only, or a member that cannot deallocate: nothing to do (a
    // deallocation is advisory, and the copies must stay alike).
    complete_raid(e, r, nvme::kSuccess);
    return true;
  }
  if (!rc.deferred && waits_for_background(e, rc)) {
    rc.deferred = 1;
    e.deferred[e.deferred_count++] = r;
    return true;
  }
  rc.deferred = 0;
  for (std::uint32_t set = 0; set < g.sets; ++set) {
    if (!touches(e, rc, set)) continue;
    rc.sets_used |= 1u << set;
    if (rc.opcode == nvme::kRead) {
      if (send_read(e, r, set) == Sent::no_room) {
        rc.retry_sets |= 1u << set;
        list_retry(e, r);
      }
      continue;
    }
    for (std::uint32_t copy = 0; copy < g.copies; ++copy) {
      const std::uint32_t position = layout::member_position(g, set, copy);
      if (member_writable(e, rc.dg, position)) send_to(e, r, position, set);
    }
  }
  finish(e, r);
  return true;
}

KALVO_DEVICE void member_done(EngineState& e, std::uint32_t r, std::uint32_t position, std::uint32_t set,
                              std::uint16_t status) {
  RaidCmd& rc = e.raid[r];
  const std::uint32_t inst = member_of(e, rc.dg, position).pd_inst;
  const bool read = rc.opcode == nvme::kRead;
  if (read && (rc.repair & (1u << position))) {
    // The write-back of a copy that met a media error: a copy left stale
    // must not be read again.
    if (status != nvme::kSuccess) {
      if (media_error(status)) note_media_error(e, rc.dg, position, run_lba(e, rc, position, set), false);
      fail_member(e, inst);
    } else {
      count_media_error(e, rc.dg, position);  // the copy was mended: its error counts
    }
    finish(e, r);
    return;
  }
  if (status != nvme::kSuccess) {
    // A copy left stale by a failed write is failed; so is a member whose
    // error is not its medium's.
    if (media_error(status) && (read || geometry_of(e, rc).copies == 1)) {
      // A read's error counts once another copy has mended the block; one
      // that no copy can mend costs that block alone.
      note_media_error(e, rc.dg, position, run_lba(e, rc, position, set), read);
      if (read) {
        rc.repair |= 1u << position;
      } else {
        count_media_error(e, rc.dg, position);
      }
    } else {
      if (status == nvme::kDataTransferError && inst < kIpcPdCount) {
        store_shared(&e.page->pd_dma_errors[inst], load_shared(&e.page->pd_dma_errors[inst]) + 1);
      }
      fail_member(e, inst);
      if (!read) rc.record = lost_table_touch(e);
    }
    if (rc.status == nvme::kSuccess) rc.status = status;
    if (read) {
      rc.retry_sets |= 1u << set;
      list_retry(e, r);
    }
  } else if (read || member_in_sync(e, rc.dg, position)) {
    rc.sets_done |= 1u << set;
    if (read && rc.repair != 0) write_back(e, r, set);
    if (!read) copy_written(e, rc, position, set);
  } else {
    copy_written(e, rc, position, set);  // a copy being rebuilt
  }
  finish(e, r);
}

KALVO_DEVICE void start_deferred(EngineState& e) {
  std::uint32_t kept = 0;
  const std::uint32_t n = e.deferred_count;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t r = e.deferred[i];
    if (waits_for_background(e, e.raid[r])) {
      e.deferred[kept++] = r;
      continue;
    }
    nvme::SubmissionEntry entry{};
    entry.cdw11 = nvme::kDsmDeallocate;  // only Dataset Management reads it: a deferred one deallocates
    start_raid(e, r, entry);
  }
  e.deferred_count = kept;
}

KALVO_DEVICE void retry_reads(EngineState& e) {
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < e.retry_count; ++i) {
    const std::uint32_t r = e.retry_list[i];
    RaidCmd& rc = e.raid[r];
    for (std::uint32_t set = 0; set < 32; ++set) {
      if (!(rc.retry_sets & (1u << set))) continue;
      if (send_read(e, r, set) == Sent::no_room) continue;  // stays listed
      rc.retry_sets &= ~(1u << set);
    }
    if (rc.retry_sets != 0 || !record_stored(e, rc.record)) {
      e.retry_list[kept++] = r;
      continue;
    }
    rc.retry_listed = 0;
    finish(e, r);
  }
  e.retry_count = kept;
}

}  // namespace kalvo::kernels
