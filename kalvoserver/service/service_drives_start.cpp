// The service's drives at start and stop: the physical drives made from their
// stored records, the drive groups and virtual drives restored and linked to
// their stripe caches, and at the end taken out of the kernel driver, stored
// and released.
#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "common/task_group.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "drives/virtual_drive.h"
#include "led/led_manager.h"
#include "service/kalvo_service.h"
#include "service/pd_create.h"
#include "win/handles.h"
#include "win/types.h"

namespace kalvo {
namespace {

// The stored maps' ids in ascending order, so every start restores alike.
template <typename Map>
std::vector<int> sorted_keys(const Map& map) {
  std::vector<int> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

int KalvoService::start_pds() {
  std::mutex init_mutex;
  TaskGroup tasks;
  std::set<std::string> guids;
  for (const int pd_id : sorted_keys(config_->record().pd_map_v3())) {
    const PhysicalDriveConfig& stored = config_->record().pd_map_v3().at(pd_id);
    // Two records naming one drive would set its device up twice: the
    // record of the lowest id is the drive.
    if (!guids.insert(stored.guid()).second) {
      spdlog::error("PD{}: guid {} is stored for another PD already; record ignored", pd_id, stored.guid());
      continue;
    }
    // The task's own copy carries the key; the stored record never does.
    PhysicalDriveConfig record = stored;
    record.set_sed_key(config_->get_sed_key(stored.guid(), 0));
    tasks.add([this, record = std::move(record), &init_mutex] { return pd_init_task(record, init_mutex); });
  }
  const int result = tasks.wait_all();
  if (result < 0) spdlog::error("Initialize failed: some PD got error: {}", result);
  return result < 0 ? result : 0;
}

int KalvoService::pd_init_task(const PhysicalDriveConfig& record, std::mutex& init_mutex) {
  auto pd = create_physical_drive(*kernel_, dma_space_, gpu_, led_manager_, ipc_, record);
  if (!pd) {
    spdlog::error("Failed to initialize PD{}", record.pd_id());
    return -5;
  }
  // The drive's own check, beside the other drives' and bounded: one that
  // does not answer holds neither them nor the start, and is left out of
  // this run only.
  const auto& stored = config_->record();
  KalvoPhysicalDrive::check_metadata_within(pd, config_->metadata_write_bound_ms(), stored.config_epoch(),
                                            stored.uuid_high(), stored.uuid_low());
  std::lock_guard<std::mutex> lock(init_mutex);
  const bool missing = pd->state() == kvapi::PDS_MISSING;
  if (!missing && static_cast<unsigned>(pd->nr_queues()) < static_cast<unsigned>(pd_qp_nr_)) {
    pd_qp_nr_ = pd->nr_queues();
  }
  if (missing && pd->pd_type() == kvapi::PDT_NVME_PCI && (pd->flags() & kvapi::PDF_USED) != 0) {
    spdlog::info("PD{} is missing during init, light missing LED", pd->pd_id());
    led_manager_->set_pd_pattern(pd->led_target(), kvapi::LP_FAILURE);
  }
  pds_.emplace(record.guid(), std::move(pd));
  return 0;
}

int KalvoService::restore_drive_groups(std::vector<std::shared_ptr<KalvoDriveGroup>>& started) {
  for (const int dg_id : sorted_keys(config_->record().dg_map())) {
    const int result = restore_drive_group(config_->record().dg_map().at(dg_id), started);
    if (result != 0) return result;
  }
  return 0;
}

int KalvoService::restore_drive_group(const kvapi::DriveGroupConfig& record,
                                      std::vector<std::shared_ptr<KalvoDriveGroup>>& started) {
  const int dg_id = record.dg_id();
  // Positions must run densely from 0: a slot outside the list, or one filled
  // twice, is a record this service cannot trust.
  kalvo::PhysicalDriveList members(record.physical_drives_map_size());
  for (const auto& [position, guid] : record.physical_drives_map()) {
    if (position < 0 || position >= static_cast<int>(members.size()) || members[position]) {
      const std::string cause =
          fmt::format("DG{}: member position {} is outside 0-{} or repeated", dg_id, position, members.size() - 1);
      spdlog::error("{}", cause);
      return start_failed(-5, cause);
    }
    auto found = pds_.find(guid);
    if (found == pds_.end()) {
      spdlog::error("Device not found: guid = {}", guid);
      // A member the configuration keeps no drive record of (a change that
      // stopped half-way stored it so) is a member the group lacks, not a
      // reason to serve no group at all.
      std::shared_ptr<KalvoPhysicalDrive> lost = restore_lost_member(record, position, guid);
      if (!lost)
        return start_failed(-5, fmt::format("DG{}: member {} at position {} is no physical drive and none could be "
                                            "made of it",
                                            dg_id, guid, position));
      found = pds_.emplace(guid, std::move(lost)).first;
    }
    spdlog::debug("Found disk[{}] with SubNQN: {}", position, guid);
    members[position] = found->second;
  }

  auto dg = create_drive_group(dg_id, record.mode(), record.block_num(), members, ipc_, *kernel_, record.flags(),
                               record.uuid(), record.sync_pos(), record.init_type(), record.rebuild_speed(), false);
  if (dg->rebuild_speed != record.rebuild_speed()) dg->rebuild_speed = record.rebuild_speed();
  for (const kvapi::LostBlockRun& run : record.lost_blocks())
    dg->lost_runs.push_back(LostRun{dg_id, run.first_row(), run.rows(), run.positions(), run.unmarked(),
                                    run.unrecoverable()});
  dg->lost_runs = normalize_lost_runs(std::move(dg->lost_runs));
  if (const int result = start_group_in_driver(*dg); result < 0) {
    spdlog::error("Failed to create DG{}: {}", dg_id, result);
    return start_failed(result, fmt::format("Failed to create DG{}: {}", dg_id, result));
  }
  started.push_back(dg);
  for (const auto& pd : dg->members) {
    if (pd->state() == kvapi::PDS_ONLINE || pd->state() == kvapi::PDS_REBUILD) new_members_.push_back(pd);
  }

  // VD ids run densely from 0 as well; the links to stripe caches are made
  // once every group is back.
  std::map<int, VirtualDrive*> cache_users;
  const auto& vds = record.virtual_drives_map();
  for (int vd_id = 0; vd_id < static_cast<int>(vds.size()); ++vd_id) {
    auto stored = vds.find(vd_id);
    VirtualDrive* vd = stored == vds.end() ? nullptr : dg->create_vd(stored->second);
    if (!vd) {
      spdlog::error("DG{}: failed to restore VD{}", dg_id, vd_id);
      return start_failed(-5, fmt::format("DG{}: failed to restore VD{}", dg_id, vd_id));
    }
    if (stored->second.cache_dg_vd_id() >= 0) cache_users[stored->second.cache_dg_vd_id()] = vd;
  }

  config_->update_dg(*dg);
  if (!dgs_.emplace(dg->id, dg).second) {
    spdlog::error("DG{}: stored twice; the first record is kept", dg->id);
    return 0;
  }
  cache_users_.merge(cache_users);
  return 0;
}

std::shared_ptr<KalvoPhysicalDrive> KalvoService::restore_lost_member(const kvapi::DriveGroupConfig& record,
                                                                      int position, const std::string& guid) {
  // Its kind: what the machine shows of that name, or an NVMe drive for a
  // subsystem name (a controller the product driver holds, or one that is
  // gone, is no disk of the machine), else that of a member the group still
  // has (a replacement has the kind of the drive it replaces).
  std::string path;
  PhysicalDriveType type = kvapi::PDT_UNKNOWN;
  if (find_device_by_wwid(guid, path, type) != 0) type = guid.rfind("nqn.", 0) == 0 ? kvapi::PDT_NVME_PCI : kvapi::PDT_UNKNOWN;
  for (const auto& [other_position, other] : record.physical_drives_map()) {
    if (type != kvapi::PDT_UNKNOWN) break;
    if (const auto pd = pds_.find(other); pd != pds_.end()) type = pd->second->pd_type();
  }
  if (type == kvapi::PDT_UNKNOWN) return nullptr;
  // Nothing on it is trusted: it stays out of service (offline when it is
  // there, missing when not) until it is replaced.
  const int pd_id = config_->add_pd(guid, type, kvapi::PDF_USED | kvapi::PDF_DISABLED, -1, kDefaultPdTimeoutMs, 0, 0);
  if (pd_id < 0) return nullptr;
  PhysicalDriveConfig& stored = config_->record().mutable_pd_map_v3()->at(pd_id);
  stored.set_dg_id(record.dg_id());
  stored.set_rebuild_pos(0);
  auto pd = create_physical_drive(*kernel_, dma_space_, gpu_, led_manager_, ipc_, stored);
  if (!pd) {
    config_->erase_pd(pd_id);
    return nullptr;
  }
  if (pd->state() != kvapi::PDS_MISSING && static_cast<unsigned>(pd->nr_queues()) < static_cast<unsigned>(pd_qp_nr_))
    pd_qp_nr_ = pd->nr_queues();
  spdlog::error("DG{}: its member {} at position {} had no physical drive record; it is PD{} again, {} until it is "
                "replaced",
                record.dg_id(), guid, position, pd_id, pd_state_text(pd->state()));
  return pd;
}

int KalvoService::start_group_in_driver(KalvoDriveGroup& dg) {
  const int result = dg.start();
  // The driver's reason, as it stands right after its refusal: only a group
  // it already holds under this id is taken over.
  if (result == 0 || win::get_last_error() != win::ERROR_ALREADY_EXISTS) return result;
  // A group of this service under the id is its own (a deleted one waits
  // for the kernels to stop before it is destroyed): never taken down here.
  const bool ours = dgs_.count(dg.id) != 0 || std::find(dg_destroy_queue_.begin(), dg_destroy_queue_.end(),
                                                         dg.id) != dg_destroy_queue_.end();
  if (ours) return result;
  // No GPU kernel of this service serves what is taken down; the members'
  // data is not touched, only the driver's tables.
  spdlog::warn("DG{}: the kernel driver still holds DG{} from a run that did not stop; "
               "taking it down there and starting it again",
               dg.id, dg.id);
  take_down_driver_group(dg.id);
  return dg.start();
}

void KalvoService::take_down_driver_group(int dg_id) {
  // Which of its virtual drives the driver still holds is not known here: a
  // change that was never stored may have started one beyond the stored ones.
  // Each id is tried, and one the driver does not hold is no error.
  int taken_down = 0;
  for (int vd_id = 0; vd_id < kMaxVdsPerDg; ++vd_id) {
    if (kernel_->kernel_vd_destroy_if_held(static_cast<std::uint32_t>(vd_key(dg_id, vd_id))) == 0) ++taken_down;
  }
  spdlog::info("DG{}: {} virtual drives taken down in the kernel driver", dg_id, taken_down);
  kernel_->kernel_dg_destroy(static_cast<std::uint32_t>(dg_id));
}

void KalvoService::link_stripe_caches() {
  for (auto it = cache_users_.begin(); it != cache_users_.end();) {
    const auto [key, user] = *it;
    auto dg = dgs_.find(key >> 16);
    VirtualDrive* cache = dg == dgs_.end() ? nullptr : dg->second->find_vd(key & 0xFFFF);
    if (!cache) {
      // Kept out of the list too, so the stop never removes a cache that
      // was never there.
      spdlog::warn("DG{}/VD{}: its stripe cache DG{}/VD{} does not exist", user->dg_id, user->vd_id, key >> 16,
                   key & 0xFFFF);
      it = cache_users_.erase(it);
      continue;
    }
    user->cache_vd = cache;
    cache->cached_vd = user;
    vd_caches_[static_cast<int>(user->vd_key)] = cache;
    ++it;
  }
}

int KalvoService::check_vds_idle() {
  for (const auto& [dg_id, dg] : dgs_) {
    for (const auto& [vd_id, vd] : dg->vds) {
      if (const int result = dg->check_vd(vd_id); result < 0) {
        spdlog::warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
        return result;
      }
    }
  }
  return 0;
}

void KalvoService::remove_stripe_caches() {
  for (const auto& [key, user] : cache_users_) {
    double progress = 0;
    if (user->remove_stripe_cache(false, progress) < 0) {
      spdlog::warn("Failed to remove cache of DG{}/VD{}", user->dg_id, user->vd_id);
    }
  }
}

void KalvoService::stop_drive_groups() {
  std::set<int> unclean;
  for (const auto& [dg_id, dg] : dgs_) {
    for (const auto& [vd_id, vd] : dg->vds) {
      if (dg->stop_vd(vd_id) != 0) unclean.insert(dg_id);
    }
    if (dg->stop() != 0) unclean.insert(dg_id);
  }
  // A group that may still have been written in the driver keeps its dirty
  // mark, so the next start resynchronises it.
  for (const auto& [dg_id, dg] : dgs_) {
    if ((dg->flags & kvapi::DGF_INCONSISTENT) == 0 && unclean.count(dg_id) == 0) dg->flags &= ~kvapi::DGF_DIRTY;
    config_->update_dg(*dg);
  }
}

void KalvoService::release_pds() {
  TaskGroup tasks;
  while (!pds_.empty()) {
    auto pd = std::move(pds_.begin()->second);
    pds_.erase(pds_.begin());
    tasks.add([pd = std::move(pd)]() mutable { return release_pd(std::move(pd)); });
  }
  tasks.wait_all();
}

std::int32_t KalvoService::release_pd(std::shared_ptr<KalvoPhysicalDrive> pd) {
  pd.reset();
  return 0;
}

}  // namespace kalvo
