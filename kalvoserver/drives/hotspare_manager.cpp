/*
 * Keeps the hot spares in three maps that must agree: spare_dgs_ from drive to groups, dg_spares_
 * from group to drives, and spare_pds_ from guid to the drive object. load fills them from the
 * configuration record and save writes dg_spares_ back; in between, set_pd_dgs, remove_pd and
 * remove_dg change the maps together and flag or unflag the drive. find_candidates only reads
 * them, starting from a group's list and checking each drive's current state and size.
 */
#include "drives/hotspare_manager.h"

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "drives/kalvo_config.h"

namespace kalvo {

// Touches only the PDF_HOTSPARE bit and keeps the drive's other flags. The flag is changed first
// because the derived state depends on it.
void HotspareManager::mark_spare(KalvoPhysicalDrive& pd, bool spare) {
  const std::uint32_t flag = kvapi::PDF_HOTSPARE;
  pd.set_flags(spare ? (pd.flags() | flag) : (pd.flags() & ~flag));
  pd.update_state(kPdDerive);
}

void HotspareManager::load(const PdMap& pds) {
  auto config = get_config();
  if (!config) {
    spdlog::error("No configuration to load the hotspare lists from");
    return;
  }
  for (const auto& [dg_id, list] : config->record().hotspares()) {
    // Creates the entry even when no guid follows, so an emptied list outlives a restart.
    GuidSet& spares = dg_spares_[dg_id];
    for (const std::string& guid : list.pd_guids()) {
      spdlog::debug("hotpare for dg {}: {}", dg_id, guid);
      auto pd = pds.find(guid);
      if (pd == pds.end() || !pd->second) {
        spdlog::debug("hotspare {} of dg {} names no drive; skipped", guid, dg_id);
        continue;
      }
      spares.insert(guid);
      spare_dgs_[guid].insert(dg_id);
      // A drive on several lists comes by here once per list; emplace keeps the first entry.
      spare_pds_.emplace(guid, pd->second);
    }
  }
  for (const auto& [guid, pd] : spare_pds_) mark_spare(*pd, true);
}

void HotspareManager::save() {
  auto config = get_config();
  if (!config) {
    spdlog::error("No configuration to save the hotspare lists to");
    return;
  }
  auto& stored = *config->record().mutable_hotspares();
  // Without this, groups that remove_dg dropped would stay in the record.
  stored.clear();
  for (const auto& [dg_id, spares] : dg_spares_) {
    auto& list = stored[dg_id];
    for (const std::string& guid : spares) list.add_pd_guids(guid);
  }
}

void HotspareManager::set_pd_dgs(std::shared_ptr<KalvoPhysicalDrive> pd, const DgIdSet& dg_ids) {
  if (!pd) return;
  const std::string& guid = pd->guid();
  // A spare on no list would show as one, never be offered, and be gone
  // after the next start.
  if (dg_ids.empty()) {
    spdlog::warn("PD{}: no drive group given; not made a hotspare", pd->pd_id());
    return;
  }
  spare_dgs_[guid].insert(dg_ids.begin(), dg_ids.end());
  for (std::int32_t dg_id : dg_ids) dg_spares_[dg_id].insert(guid);
  spare_pds_.emplace(guid, pd);
  mark_spare(*pd, true);
}

void HotspareManager::remove_pd(const std::string& guid) {
  auto pd = spare_pds_.find(guid);
  if (pd == spare_pds_.end()) return;
  auto served = spare_dgs_.find(guid);
  if (served != spare_dgs_.end()) {
    for (std::int32_t dg_id : served->second) {
      auto list = dg_spares_.find(dg_id);
      // The list stays even when this empties it; find_candidates then turns to the global list.
      if (list != dg_spares_.end()) list->second.erase(guid);
    }
    spare_dgs_.erase(served);
  }
  mark_spare(*pd->second, false);
  spare_pds_.erase(pd);
}

void HotspareManager::remove_dg(std::int32_t dg_id) {
  auto list = dg_spares_.find(dg_id);
  if (list == dg_spares_.end()) return;
  for (const std::string& guid : list->second) {
    auto served = spare_dgs_.find(guid);
    if (served == spare_dgs_.end()) continue;
    served->second.erase(dg_id);
    // A spare of groups 1 and 2 that loses 1 goes on serving 2; one that served only 1 is unmarked
    // and forgotten.
    if (!served->second.empty()) continue;
    spare_dgs_.erase(served);
    auto pd = spare_pds_.find(guid);
    if (pd == spare_pds_.end()) continue;
    mark_spare(*pd->second, false);
    spare_pds_.erase(pd);
  }
  // Comes last, since the loop above walks this set and its guids are references into it.
  dg_spares_.erase(list);
}

int HotspareManager::get_pd_dgs(const std::string& guid, DgIdSet& dg_ids) const {
  auto served = spare_dgs_.find(guid);
  if (served == spare_dgs_.end()) return -2;
  dg_ids = served->second;
  return 0;
}

int HotspareManager::find_candidates(std::int32_t dg_id, std::uint64_t required_sectors,
                                     GuidSet& candidates) const {
  auto list = dg_spares_.find(dg_id);
  // Only an empty or absent list falls back: a dedicated spare that is missing or too small still
  // hides the global ones.
  if (list == dg_spares_.end() || list->second.empty()) list = dg_spares_.find(kGlobalSpareList);
  if (list == dg_spares_.end()) return -2;
  candidates.clear();
  for (const std::string& guid : list->second) {
    auto pd = spare_pds_.find(guid);
    if (pd == spare_pds_.end()) continue;
    const KalvoPhysicalDrive& drive = *pd->second;
    spdlog::debug("hotspare {}: state {} sects {} required {}", guid, pd_state_text(drive.state()),
                  drive.data_sectors(), required_sectors);
    if (drive.state() == kvapi::PDS_HOTSPARE && drive.data_sectors() >= required_sectors) candidates.insert(guid);
  }
  return candidates.empty() ? -2 : 0;
}

}  // namespace kalvo
