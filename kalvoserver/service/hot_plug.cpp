// Drives and disks coming and going, as the device notifications report them:
// the PD concerned is marked hot-removed or hot-plugged, the change stored and
// the kernels relaunched when a drive group is affected; the disks of the
// service's own VDs get the settings a new VD still needs.
#include <algorithm>
#include <cctype>
#include <map>

#include <spdlog/spdlog.h>

#include "service/kalvo_service.h"
#include "common/enum_text.h"
#include "common/event_db.h"
#include "device/disk_interfaces.h"
#include "device/disk_table.h"
#include "device/kernel_interface.h"
#include "device/nvme_binding.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/virtual_drive.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/device_io.h"
#include "win/storage.h"

namespace kalvo {

namespace {

constexpr char kOwnVdDisk[] = "scsi#disk&ven_kalvo&prod_virtual_drive";
constexpr char kBlockGuidPrefix[] = "kalvo.blk:";

// "\\.\PHYSICALDRIVEn" of the disk at `path`; empty when it cannot be read.
std::string disk_path_of(const std::string& path) {
  using namespace win;
  HANDLE h = create_file_w(utf8_to_utf16(path.c_str()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::debug("Failed to open devpath[{}] LastError={}", path, get_last_error());
    return {};
  }
  std::uint32_t number[3] = {};
  DWORD returned = 0;
  const BOOL ok =
      device_io_control(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, number, sizeof number, &returned, nullptr);
  const DWORD error = get_last_error();
  close_handle(h);
  if (!ok || returned < sizeof number) {
    spdlog::debug("Failed to get drive number. LastError={}", error);
    return {};
  }
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(number[1]);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void add_pd_event(const std::shared_ptr<KalvoEventDB>& db, std::uint64_t code, const KalvoPhysicalDrive& pd) {
  if (db) db->add_event(code, {{"pd_id", std::to_string(pd.pd_id())}});
}

constexpr std::uint64_t kEventPdHotPlugged = 10009;
constexpr std::uint64_t kEventPdHotRemoved = 10010;

}  // namespace

std::string trim_copy(const std::string& text) {
  std::string out = text;
  rtrim(out, " \t\r\n");
  return out;
}

void rtrim(std::string& text, const std::string& chars) {
  const std::size_t keep = text.find_last_not_of(chars);
  text.erase(keep == std::string::npos ? 0 : keep + 1);
}

void KalvoService::handle_disk_added(const std::string& path) {
  spdlog::debug("{}: {}", "KalvoService::handle_disk_added", path);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_) return;
  const std::string disk_path = disk_path_of(path);
  if (!disk_path.empty() && lower(path).find(kOwnVdDisk) != std::string::npos) apply_vd_disk_marks(disk_path);

  std::string identity;
  std::uint32_t type = 0;
  if (get_disk_identity(path, identity, type) >= 0) {
    spdlog::debug("event thread: guid '{}' ({}) added", identity, path);
    if (type == kvapi::PDT_NVME_PCI) {
      spdlog::debug("event thread: got local nvme disk added");
      const std::string block_guid = kBlockGuidPrefix + path;
      if (pds_.count(block_guid)) {
        spdlog::debug("event thread: convert guid {} to {}", identity, block_guid);
        identity = block_guid;
      } else {
        spdlog::debug("ignore nvme disk");
        return;
      }
    } else if (type == kvapi::PDT_NVME_FABRIC) {
      spdlog::debug("Ignore disk added event from NVMe-of disk");
      return;
    }
    if (handle_pd_added(identity, false)) kick_gpu_thread(false);
  }
  spdlog::debug("{} exit", "KalvoService::handle_disk_added");
}

void KalvoService::apply_vd_disk_marks(const std::string& disk_path) {
  // One reading of our disks for all the drives, not one enumeration each.
  const OwnDiskTable disks = list_own_disks();
  for (auto& [dg_id, dg] : dgs_) {
    for (auto& [vd_id, vd] : dg->vds) {
      if (vd.get_disk_path(disks) != disk_path) continue;
      if (dg->state == kvapi::DGS_RESCUE) {
        vd.set_read_only();
        continue;
      }
      auto marks = vd_marks_.find({dg_id, vd_id});
      if (marks == vd_marks_.end()) continue;
      if (marks->second.clean_pending) {
        vd.clean_disk();
        marks->second.clean_pending = false;
      }
      if (marks->second.wcache_pending) {
        vd.enable_write_cache();
        marks->second.wcache_pending = false;
      }
    }
  }
}

void KalvoService::handle_disk_removed(const std::string& path) {
  spdlog::debug("{}: {}", "KalvoService::handle_disk_removed", path);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_) return;
  for (auto& [guid, pd] : pds_) {
    if (pd->devpath() != path) continue;
    if (pd->pd_type() == kvapi::PDT_NVME_FABRIC) {
      spdlog::debug("Ignore disk removed event from NVMe-of disk");
      return;
    }
    const std::string found = guid;  // handle_pd_removed leaves pds_ as it is
    if (handle_pd_removed(found)) kick_gpu_thread(false);
    spdlog::debug("event thread: guid '{}' ({}) got removed", found, path);
    return;
  }
  spdlog::debug("{} exit", "KalvoService::handle_disk_removed");
}

void KalvoService::handle_pd_error(std::uint32_t code, const std::string& nqn) {
  std::string name = nqn;
  rtrim(name, " ");
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_) return;
  switch (code) {
    case 0:
      if (handle_pd_added(name, true)) kick_gpu_thread(false);
      break;
    case 1:
      if (handle_pd_removed(name)) kick_gpu_thread(false);
      break;
    case 2:
      spdlog::debug("{}", "KalvoService::handle_pd_reset");
      break;
    case 3:
      spdlog::debug("{}", "KalvoService::handle_pd_error");
      break;
    default:
      break;
  }
}

void KalvoService::handle_nvme_subsys_added(const std::string& identity) {
  const std::string name = trim_copy(identity);
  std::lock_guard<std::mutex> lock(mutex_);
  spdlog::debug("{}: {}", "KalvoService::handle_nvme_subsys_added", name);
  if (!ready_) return;
  auto found = pds_.find(name);
  if (found == pds_.end() || found->second->pd_type() != kvapi::PDT_NVME_PCI) return;
  KalvoPhysicalDrive& pd = *found->second;
  // The drive is unlocked once bound, by its hot-plug: the security requests
  // reach it only through its instance in the driver, which it has not yet.
  if (pd.force_kmem()) kernel_->kernel_forcekmem_set(name);
  bind_nvme(name);
}

bool KalvoService::handle_pd_added(const std::string& identity, bool from_driver) {
  spdlog::debug("{}", "KalvoService::handle_pd_added");
  auto found = pds_.find(identity);
  if (found == pds_.end()) {
    spdlog::debug("Got PD added event of unknown NVMe: {}", identity);
    unbind_nvme(identity);
    return false;
  }
  const std::shared_ptr<KalvoPhysicalDrive> pd = found->second;
  if (pd->state() != kvapi::PDS_MISSING) {
    if (from_driver) {
      spdlog::debug("PD{}: ignore hotplug event in state {}", pd->pd_id(), pd_state_text(pd->state()));
      return false;
    }
    spdlog::warn("PD{}: hotplugged while not removed previously; remove it first", pd->pd_id());
    const int r = pd->hot_removed();
    if (r < 0) {
      spdlog::warn("PD {}: hot-remove failed: {}", pd->pd_id(), r);
      return false;
    }
    spdlog::info("PD{} hot-removed", pd->pd_id());
    config_->update_pd(*pd);
    store_config("HotPlug: ");
    if (pd->dg_id() >= 0) {
      // The member the kernels knew ends before the drive comes back: the
      // relaunch stops its controller for a failure the GPU saw (its stop
      // lands in the drain, never after the bring-up below), and the
      // kernels run on without it until the drive is set up again.
      removed_pds_.push_back(pd);
      kick_gpu_thread(false);
    }
  }
  // A drive set up again unlocks with the key stored now: one stored since
  // the drive was made is the one the administrator set for it. A key that
  // cannot be unprotected now leaves the drive's own.
  if (config_->has_sed_key(pd->guid(), 0))
    if (std::string key = config_->get_sed_key(pd->guid(), 0); !key.empty()) pd->set_sed_key(std::move(key));
  if (const int e = pd->hot_plugged(); e < 0) {
    spdlog::warn("PD{}: hotplug failed: {}", pd->pd_id(), e);
    // A drive found again but not usable (one that stays locked) is failed:
    // that is stored, so that no later start takes it for a good one.
    if (pd->state() != kvapi::PDS_MISSING) {
      config_->update_pd(*pd);
      store_config("HotPlug: ");
    }
    return false;
  }
  add_pd_event(event_db_, kEventPdHotPlugged, *pd);
  // A PD whose group id names no group counts as in none.
  auto dg = dgs_.find(pd->dg_id());
  if (pd->dg_id() < 0 || dg == dgs_.end()) {
    config_->update_pd(*pd);
    store_config("HotPlug: ");
    return false;
  }
  KalvoDriveGroup& group = *dg->second;
  if (group.state == kvapi::DGS_RESYNC) {
    // The resync starts again from the beginning.
    group.progress = 0;
    group.restart_mark = true;
  }
  new_members_.push_back(pd);
  config_->update_dg(group);
  store_config("HotPlug: ");
  return true;
}

bool KalvoService::handle_pd_removed(const std::string& guid) {
  spdlog::debug("{}: guid '{}'", "KalvoService::handle_pd_removed", guid);
  auto found = pds_.find(guid);
  if (found == pds_.end()) return false;
  const std::shared_ptr<KalvoPhysicalDrive> pd = found->second;
  if (pd->state() == kvapi::PDS_MISSING) {
    spdlog::warn("PD{}: already missing", pd->pd_id());
    return false;
  }
  if (const int r = pd->hot_removed(); r < 0) {
    spdlog::warn("PD{}: hot-remove failed: {}", pd->pd_id(), r);
    return false;
  }
  add_pd_event(event_db_, kEventPdHotRemoved, *pd);
  config_->update_pd(*pd);
  store_config("HotPlug: ");
  if (pd->dg_id() < 0) return false;
  removed_pds_.push_back(pd);
  return true;
}

}  // namespace kalvo
