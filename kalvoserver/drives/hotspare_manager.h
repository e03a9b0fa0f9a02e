// The hot-spare lists: which physical drives stand by as spares and which
// drive groups each may stand in for. A spare serves a set of named groups
// (dedicated) or, with the single group id -1, every group that has no
// dedicated list of its own (global). The lists are mirrored into the stored
// configuration's `hotspares` map by save; writing the file is the caller's.
//
// The service holds one manager by value. It owns no thread, no lock and no
// I/O: every call runs with the service mutex held. The drives are shared with
// the service's PD map; the manager only sets or clears their PDF_HOTSPARE
// flag and lets them re-derive their state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "drives/physical_drive.h"

namespace kalvo {

// The group id of the global spare list.
constexpr std::int32_t kGlobalSpareList = -1;

class HotspareManager {
 public:
  using DgIdSet = std::set<std::int32_t>;
  using GuidSet = std::set<std::string>;  // plain byte order

  HotspareManager() = default;
  HotspareManager(const HotspareManager&) = delete;
  HotspareManager& operator=(const HotspareManager&) = delete;

  // Fills the lists from the stored configuration, once at service start,
  // taking each spare's drive from `pds` (guids without a drive are left
  // out), and marks every spare as one.
  void load(const PdMap& pds);
  // Replaces the stored `hotspares` map by the lists (an emptied list stays as
  // an entry without guids). Nothing is written to disk.
  void save();

  // Makes `pd` a spare of the groups `dg_ids` ({-1}: global), adding to the
  // groups it already serves. An empty set makes no spare (logged).
  void set_pd_dgs(std::shared_ptr<KalvoPhysicalDrive> pd, const DgIdSet& dg_ids);
  // The drive stops being a spare; nothing happens for a guid that is none.
  void remove_pd(const std::string& guid);
  // Drops the group's dedicated list; spares that served only this group stop
  // being spares.
  void remove_dg(std::int32_t dg_id);

  // 0 with the groups the spare serves; -2 (output untouched) when it is none.
  int get_pd_dgs(const std::string& guid, DgIdSet& dg_ids) const;
  // The spares that may replace a member of `dg_id` now: those of the group's
  // dedicated list when it is non-empty, else of the global list, that are in
  // PDS_HOTSPARE with at least `required_sectors` data sectors, ascending by
  // guid. 0 when at least one was found, else -2 (the output is left as it
  // was when the chosen list does not exist at all).
  int find_candidates(std::int32_t dg_id, std::uint64_t required_sectors, GuidSet& candidates) const;

  const PdMap& spare_pds() const { return spare_pds_; }
  const std::map<std::string, DgIdSet>& spare_dgs() const { return spare_dgs_; }
  const std::map<std::int32_t, GuidSet>& dg_spares() const { return dg_spares_; }

 private:
  // Sets or clears the drive's PDF_HOTSPARE and re-derives its state.
  static void mark_spare(KalvoPhysicalDrive& pd, bool spare);

  PdMap spare_pds_;
  std::map<std::string, DgIdSet> spare_dgs_;
  std::map<std::int32_t, GuidSet> dg_spares_;
};

}  // namespace kalvo
