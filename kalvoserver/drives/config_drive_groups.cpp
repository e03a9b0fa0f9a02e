// The drive-group and virtual-drive records of the configuration store, as
// the drive-group objects change them.
#include <spdlog/spdlog.h>

#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/object_id.h"
#include "drives/physical_drive.h"
#include "drives/virtual_drive.h"

namespace kalvo {

namespace {

// The model is also part of the NQN built in add_vd. That name is stored with the record, so a
// change here reaches only virtual drives added afterwards.
constexpr char kVdModel[] = "SER0001";
constexpr char kVdFwRev[] = "0.01";

// Looks up the member's record by drive id and overwrites only the state that changes while it
// runs. A drive without a record is logged and left out, so update_dg still copies the other
// members.
void copy_member_record(kvapi::KalvoConfig& record, const KalvoPhysicalDrive& pd) {
  auto it = record.mutable_pd_map_v3()->find(pd.pd_id());
  if (it == record.mutable_pd_map_v3()->end()) {
    spdlog::error("PD{}: no stored record to update", pd.pd_id());
    return;
  }
  kvapi::PhysicalDriveConfig& pd_record = it->second;
  pd_record.set_dg_id(pd.dg_id());
  pd_record.set_flags(pd.flags());
  pd_record.set_rebuild_pos(pd.rebuild_pos());
  pd_record.set_timeout_ms(pd.timeout_ms());
}

}  // namespace

// Returns the new record inside the stored map, or null when the group has no record. The
// configuration keeps ownership, and the pointer must not be used once the entry is erased.
kvapi::VirtualDriveConfig* KalvoConfig::add_vd(const std::shared_ptr<KalvoDriveGroup>& dg,
                                               std::uint64_t block_offset, std::uint64_t length) {
  auto dg_it = record_.mutable_dg_map()->find(dg->id);
  if (dg_it == record_.mutable_dg_map()->end()) {
    spdlog::error("DG{}: no stored record to add a VD to", dg->id);
    return nullptr;
  }
  auto& vds = *dg_it->second.mutable_virtual_drives_map();
  // Takes the lowest free id, so gaps are filled: with 0 and 2 stored the search stops at 1.
  int vd_id = 0;
  while (vds.count(vd_id) != 0) ++vd_id;
  // The serial is made from the id and the length, so the id must be settled first.
  const std::string serial = dg->make_vd_serial(vd_id, length);
  kvapi::VirtualDriveConfig& vd = vds[vd_id];
  vd.set_uuid(generate_id(kObjectVd));
  vd.set_dg_id(dg->id);
  vd.set_vd_id(vd_id);
  vd.set_block_offset(block_offset);
  vd.set_block_num(length);
  vd.set_model(kVdModel);
  vd.set_serial(serial);
  vd.set_fw_rev(kVdFwRev);
  vd.set_nqn(std::string(kVdNqnPrefix) + kVdModel + serial);
  // No cache has to be stored as -1, because 0 would name VD0 of DG0.
  vd.set_cache_dg_vd_id(-1);
  return &vd;
}

void KalvoConfig::update_dg(const KalvoDriveGroup& dg) {
  auto dg_it = record_.mutable_dg_map()->find(dg.id);
  if (dg_it == record_.mutable_dg_map()->end()) {
    spdlog::error("DG{}: no stored record to update", dg.id);
    return;
  }
  kvapi::DriveGroupConfig& dg_record = dg_it->second;
  dg_record.set_rebuild_speed(dg.rebuild_speed);
  dg_record.set_sync_pos(dg.progress);
  dg_record.set_flags(dg.flags);
  // add_lost_blocks appends, so without clearing first each update would store the runs again.
  dg_record.clear_lost_blocks();
  for (const LostRun& run : dg.lost_runs) {
    kvapi::LostBlockRun* stored = dg_record.add_lost_blocks();
    stored->set_first_row(run.first_row);
    stored->set_rows(run.rows);
    stored->set_positions(run.positions);
    stored->set_unmarked(run.unmarked);
    stored->set_unrecoverable(run.unrecoverable);
  }
  auto& positions = *dg_record.mutable_physical_drives_map();
  // Rebuilt from the current members, so that a position no longer in use does not keep its old
  // drive.
  positions.clear();
  for (std::size_t i = 0; i < dg.members.size(); ++i) {
    positions[static_cast<int>(i)] = dg.members[i]->guid();
    copy_member_record(record_, *dg.members[i]);
  }
}

void KalvoConfig::update_vd(const VirtualDrive& vd) {
  auto dg_it = record_.mutable_dg_map()->find(vd.dg_id);
  kvapi::VirtualDriveConfig* vd_record = nullptr;
  if (dg_it != record_.mutable_dg_map()->end()) {
    auto& vds = *dg_it->second.mutable_virtual_drives_map();
    auto vd_it = vds.find(vd.vd_id);
    if (vd_it != vds.end()) vd_record = &vd_it->second;
  }
  if (vd_record == nullptr) {
    // A record made here would lack its offset, length and names and fail the next start.
    spdlog::error("DG{}: VD{} has no stored record to update", vd.dg_id, vd.vd_id);
    return;
  }
  const VirtualDrive* cache = vd.cache_vd;
  // The group id goes above the low 16 bits and the drive id into them: VD1 of DG1 gives 65537.
  // This needs drive ids below 65536.
  vd_record->set_cache_dg_vd_id(cache == nullptr ? -1 : (cache->dg_id << 16 | cache->vd_id));
  vd_record->set_exported(vd.exported != 0);
}

}  // namespace kalvo
