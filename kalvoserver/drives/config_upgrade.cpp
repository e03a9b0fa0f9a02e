/*
 * Rewrites a loaded configuration record in place, in two passes that decide by different version
 * numbers. The layout pass runs its steps oldest first, because later steps work on what earlier
 * ones produce: drive ids go to the entries key_pds_by_id has just filled. The running-version
 * pass touches only group flags and sync positions. Both give up with false at a reference that
 * leads nowhere, and changes made up to then stay in the record.
 */
#include "drives/config_upgrade.h"

#include <spdlog/spdlog.h>

#include "device/nvme_identity.h"
#include "drives/kalvo_version.h"
#include "drives/object_id.h"

namespace kalvo {
namespace {

// Version 0 kept no VD offsets: the VDs lie one after the other in id order.
bool place_vds_in_order(kvapi::KalvoConfig& config) {
  for (auto& [dg_id, dg] : *config.mutable_dg_map()) {
    auto& vds = *dg.mutable_virtual_drives_map();
    std::uint64_t offset = 0;
    // Counts ids up instead of iterating, since a protobuf map has no defined order. VDs of 100,
    // 50 and 200 blocks get offsets 0, 100 and 150; ids 0 and 2 alone fail at id 1.
    for (int vd_id = 0; vd_id < static_cast<int>(vds.size()); ++vd_id) {
      auto it = vds.find(vd_id);
      if (it == vds.end()) {
        spdlog::error("DG{}: VD{} missing from the stored VD list", dg_id, vd_id);
        return false;
      }
      it->second.set_block_offset(offset);
      offset += it->second.block_num();
    }
  }
  return true;
}

void add_stripe_cache_ids_and_uuid(kvapi::KalvoConfig& config) {
  for (auto& [dg_id, dg] : *config.mutable_dg_map())
    for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_cache_dg_vd_id(-1);
  config.set_uuid_low(random_u64());
  config.set_uuid_high(random_u64());
}

// Up to version 2 PDs were keyed by guid and all of them were NVMe drives
// without a metadata area.
bool key_pds_by_id(kvapi::KalvoConfig& config) {
  auto& v3 = *config.mutable_pd_map_v3();
  for (const auto& [pd_id, guid] : config.pd_id_map()) {
    auto it = config.pd_map().find(guid);
    if (it == config.pd_map().end()) {
      spdlog::error("PD{}: guid {} missing from the stored PD list", pd_id, guid);
      return false;
    }
    // A copy, so pd_map keeps its record.
    kvapi::PhysicalDriveConfig pd = it->second;
    pd.set_flags(pd.flags() | kvapi::PDF_NO_METADATA);
    pd.set_timeout_ms(120000);
    pd.set_pd_type(kvapi::PDT_NVME_PCI);
    // The guid was the key until now; under an id key the record itself must carry it, as
    // find_member compares it.
    pd.set_guid(guid);
    v3[pd_id] = std::move(pd);
  }
  for (auto& [dg_id, dg] : *config.mutable_dg_map()) {
    // An initialisation that has not advanced (sync_pos 0) gets the default type.
    const bool background = (dg.flags() & kvapi::DGF_INIT) && dg.sync_pos() != 0;
    dg.set_init_type(background ? kvapi::DGIT_BACKGROUND : kvapi::DGIT_DEFAULT);
  }
  return true;
}

void give_objects_ids(kvapi::KalvoConfig& config) {
  for (auto& [pd_id, pd] : *config.mutable_pd_map_v3()) pd.set_uuid(generate_id(kObjectPd));
  for (auto& [dg_id, dg] : *config.mutable_dg_map()) {
    dg.set_uuid(generate_id(kObjectDg));
    for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_uuid(generate_id(kObjectVd));
  }
}

const kvapi::PhysicalDriveConfig* find_member(const kvapi::KalvoConfig& config, const std::string& guid) {
  // A scan, because this map is keyed by id. The returned pointer leads into `config` and lasts
  // only while its drive maps stay unchanged.
  for (const auto& [pd_id, pd] : config.pd_map_v3())
    if (pd.guid() == guid) return &pd;
  auto it = config.pd_map().find(guid);
  return it == config.pd_map().end() ? nullptr : &it->second;
}

// False when a member has no record; `dirty` tells whether every member was
// found present and sound.
bool members_sound(const kvapi::KalvoConfig& config, const kvapi::DriveGroupConfig& dg,
                   const DeviceFinder& device_found, bool& sound) {
  constexpr std::uint32_t kUnsound = kvapi::PDF_ERROR | kvapi::PDF_DISABLED | kvapi::PDF_DEGRADED;
  sound = true;
  for (const auto& [position, guid] : dg.physical_drives_map()) {
    const kvapi::PhysicalDriveConfig* pd = find_member(config, guid);
    if (!pd) {
      spdlog::error("DG{}: member guid {} has no stored PD", dg.dg_id(), guid);
      return false;
    }
    if (pd->flags() & kUnsound) {
      // One unsound member settles the answer, so the rest are not looked up; true here means only
      // that no record was found missing.
      sound = false;
      return true;
    }
    if (!device_found(guid)) {
      spdlog::warn("Not found guid: {}", guid);
      sound = false;
      return true;
    }
  }
  return true;
}

}  // namespace

bool upgrade_config_layout(kvapi::KalvoConfig& config) {
  const std::uint32_t v = config.config_ver();
  // The conditions overlap on purpose: version 1 runs the last three steps, version 3 only the
  // last.
  if (v == 0 && !place_vds_in_order(config)) return false;
  if (v < 2) add_stripe_cache_ids_and_uuid(config);
  if (v <= 2 && !key_pds_by_id(config)) return false;
  if (v <= 3) give_objects_ids(config);
  return true;
}

bool find_drive_device(const std::string& guid) {
  std::string path;
  return get_devpath_by_nqn(guid, path, true) == 0 || get_devpath_by_nqn(guid, path, false) == 0;
}

bool upgrade_running_version(kvapi::KalvoConfig& config, std::uint64_t stored_version,
                             const DeviceFinder& device_found) {
  if (stored_version >= kalvo_version(1, 2, 3, 0)) return true;
  constexpr std::uint32_t kSkip = kvapi::DGF_INCONSISTENT | kvapi::DGF_RESCUE | kvapi::DGF_ZERO_INIT;
  for (auto& [dg_id, dg] : *config.mutable_dg_map()) {
    if (dg.mode() == kvapi::DGM_RAID0 || (dg.flags() & kSkip)) continue;
    if (dg.flags() & (kvapi::DGF_INIT | kvapi::DGF_RESYNC)) {
      // `continue` keeps a restarted group from being marked dirty as well, and its members are
      // not checked.
      dg.set_sync_pos(0);
      continue;
    }
    bool sound = false;
    if (!members_sound(config, dg, device_found, sound)) return false;
    if (sound) dg.set_flags(dg.flags() | kvapi::DGF_DIRTY);
  }
  return true;
}

}  // namespace kalvo
