/*
 * Takes a local NVMe controller from binding to a drive whose doorbells the GPU can reach, and
 * releases it again. The constructor and hot_plugged share init_drive, which waits for the
 * driver's record, refuses unusable controllers and copies geometry and location into the drive;
 * unlock_sed comes after it. Doorbells are either a mapped page or forwarded by the driver, and
 * dblfwd_ picks the branch in set-up, address, stride and teardown alike. The SMART worker is held
 * during a reset and resumed once the drive is set up.
 */
#include "drives/nvme_pci_drive.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "common/server_config.h"
#include "device/nvme_binding.h"
#include "device/nvme_identity.h"
#include "device/nvme_passthru.h"
#include "device/os_util.h"
#include "gpu/dma_space.h"
#include "gpu/gpu_device.h"

namespace kalvo {

namespace {

constexpr std::uint64_t kDoorbellPage = 4096;
// The NQN field of the driver's record holds at most this many characters and a NUL.
constexpr std::size_t kRecordNqnChars = sizeof(NVMeDriveInfo::nqn) - 1;

}  // namespace

void show_drive_led(KalvoLedManager* led_manager, const LedTarget& target, bool locating) {
  // Drives may be built without an LED manager; the test here spares update_led its own.
  if (led_manager == nullptr) return;
  if (locating)
    led_manager->locate_pd(target);
  else
    led_manager->update_pd_led(target);
}

NVMePCIDrive::NVMePCIDrive(const KernelInterface& kernel, std::shared_ptr<DMASpace> dma_space,
                           std::shared_ptr<GPUDevice> gpu, std::shared_ptr<KalvoLedManager> led_manager,
                           IPCPage* ipc_page, const PhysicalDriveConfig& config)
    : KalvoPhysicalDrive(kernel, std::move(dma_space), std::move(gpu), std::move(led_manager), ipc_page, config),
      smart_(config.pd_id()) {
  KalvoServerConfig settings;
  // The drive's own flag also sets force_kmem_, while the two settings turn on forwarding alone.
  // The second setting counts only on a CPU whose brand text contains Xeon(R).
  if (has_flag(kvapi::PDF_DBLFWD)) {
    spdlog::info("PD{}: Manually enabled doorbell forwarding", pd_id_);
    dblfwd_ = true;
    force_kmem_ = true;
  } else if (settings.get_bool("all_auto_dblfwd")) {
    spdlog::info("PD{}: Enabled doorbell forwarding by config", pd_id_);
    dblfwd_ = true;
  } else if (get_cpu_brand().find("Xeon(R)") != std::string::npos && settings.get_bool("intel_auto_dblfwd")) {
    spdlog::info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id_);
    dblfwd_ = true;
  }

  spdlog::debug("bind {}", guid_);
  const int found = get_devpath_by_nqn(guid_, devpath_, false);
  if (bind_nvme_found(guid_, found, devpath_, &bound_path_) < 0) {
    update_state(kPdForceMissing);
    return;
  }
  if (force_kmem_) kernel_.kernel_forcekmem_set(guid_);
  nsid_ = -1;
  // A refused controller gives the positive kPdRefused and so passes this test; init_drive has
  // already logged the reason.
  if (init_drive(kPdDerive) < 0) spdlog::error("{}: init_drive failed", guid_);
  if (unlock_sed() < 0) {
    spdlog::error("{}: SED unlock failed", guid_);
    update_state(kPdForceMissing);
    return;
  }
  // init_drive hands the path to the worker only when it runs to its end, so it is given again
  // before the start.
  smart_.set_devpath(devpath_);
  smart_.start();
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id_, guid_, pd_state_text(state_),
               nr_queues_, queue_len_, lba_shift_, timeout_ms_);
}

NVMePCIDrive::~NVMePCIDrive() {
  if (!missing() && dblfwd_) kernel_.kernel_dblfw_clear(static_cast<std::uint32_t>(instance_));
  // A mapped doorbell page is released whatever the state: a drive that went
  // missing keeps its registration until here.
  if (dbl_map_.valid() && gpu_) gpu_->unmap_host_mem(dbl_map_.phys_addr);
  if (led_manager_) led_manager_->remove_pd(led_target());
  smart_.stop();
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

std::uint32_t nvme_query_tries(std::uint32_t timeout_ms) {
  // Rounds up to whole seconds: 30500 ms gives 31 tries, and 5000 ms gives the minimum of 20.
  // Testing the remainder, rather than adding 999 first, keeps a time-out near the 32-bit limit
  // from wrapping.
  return std::max<std::uint32_t>(20, timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0));
}

std::string nvme_capability_refusal(const NVMeDriveInfo& r, const std::string& guid) {
  // The first failing check decides the text, so a controller with several shortcomings reports
  // one of them.
  if (r.mdts < 32) return fmt::format("nvme {} has too small MDTS: {} pages", guid, r.mdts);
  if (r.mpsmin != 0) return fmt::format("nvme {} MPSMIN is not zero({})", guid, r.mpsmin);
  // The field is an exponent, so 8 stands for 256 queue entries.
  if (r.queue_len_exp < 8) return fmt::format("nvme {} has too small queue len: {}", guid, r.queue_len_exp);
  if (r.nr_io_queues < 4) return fmt::format("nvme {} supports too few I/O queues: {}", guid, r.nr_io_queues);
  if (r.lba_shift != 9 && r.lba_shift != 12) return fmt::format("nvme {} LBA shift not supported: {}", guid, r.lba_shift);
  return {};
}

std::string nvme_doorbell_refusal(const NVMeDriveInfo& r, const std::string& guid, bool forwarded) {
  if (forwarded) return {};
  // The count is widened to 64 bits before the addition, so that even the largest value cannot
  // wrap to queue 0.
  const std::uint64_t last_qid = std::min<std::uint64_t>(std::uint64_t{r.nr_io_queues} + 1, kPdMaxQueueIds);
  const std::uint64_t stride = r.doorbell_stride;
  // The completion doorbell of the last queue is the highest one written.
  if ((2 * last_qid + 1) * stride + 4 <= kDoorbellPage) return {};
  return fmt::format("nvme {} doorbell stride of {} bytes puts the doorbells of queue {} outside the {}-byte doorbell page",
                     guid, stride, last_qid, kDoorbellPage);
}

std::uint64_t nvme_data_sectors(std::uint64_t size, std::uint64_t restricted) {
  // With 1003 sectors, a restriction of 500 gives 496, and one of 2000 is ignored and gives 1000.
  const std::uint64_t sectors = restricted != 0 && restricted <= size ? restricted : size;
  return sectors / 8 * 8;
}

void NVMePCIDrive::refuse_drive() {
  // The cleared record has a register_space of 0, which keeps setup_dblfwd from mapping doorbells
  // of a controller that was given back.
  drive_info_ = NVMeDriveInfo{};
  unbind_nvme_by_path(guid_, devpath_);
  update_state(kPdForceMissing);
}

int NVMePCIDrive::init_drive(int mode) {
  drive_info_ = NVMeDriveInfo{};
  // The NQN in the record tells the driver which controller is meant, so one that does not fit is
  // refused rather than cut short.
  if (guid_.size() > kRecordNqnChars) {
    spdlog::error("nvme {} failed to query info", guid_);
    refuse_drive();
    return -22;
  }
  fill_text_field(drive_info_.nqn, sizeof drive_info_.nqn, guid_);

  const std::uint32_t tries = nvme_query_tries(timeout_ms_);
  // At least 20 tries are made, so this start value is replaced before it is tested.
  int rc = -5;
  for (std::uint32_t i = 0; i < tries; ++i) {
    rc = kernel_.kernel_nvme_query_info(drive_info_);
    if (rc == 0) break;
    // The wait follows each failed try, the last one included, so a controller that does not
    // become ready holds the caller for 20 seconds or more.
    sleep_seconds(1);
  }
  if (rc != 0) {
    spdlog::error("nvme {} failed to query info", guid_);
    refuse_drive();
    return rc;
  }
  if (const std::string refusal = nvme_capability_refusal(drive_info_, guid_); !refusal.empty()) {
    spdlog::error(refusal);
    refuse_drive();
    return kPdRefused;
  }
  // The driver's wish for forwarding is read from the record here, because dblfwd_ takes it over
  // only further down. Without it, a wide stride would be refused although no page is going to be
  // mapped.
  if (const std::string refusal = nvme_doorbell_refusal(drive_info_, guid_, dblfwd_ || drive_info_.force_dblfwd != 0);
      !refusal.empty()) {
    spdlog::error(refusal);
    refuse_drive();
    return kPdRefused;
  }

  // The slot, the device path and the PCI location all come from the one
  // controller with this NQN on our driver: it is looked up once, since each
  // lookup opens and identifies every controller in turn.
  // A drive that was on our driver already when it was bound has that path
  // from the bind's own lookup, made a moment ago.
  std::string bound_path = std::exchange(bound_path_, std::string());
  // The exchange has emptied bound_path_, so an init_drive after a hot plug looks the path up anew
  // instead of reusing one from before the removal.
  const int found = bound_path.empty() ? get_devpath_by_nqn(guid_, bound_path, true) : 0;
  if (found < 0) spdlog::error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", guid_);
  // A missing slot or path does not end the set-up. Without a slot the LED queries are skipped,
  // and without a path devpath_ keeps the value it had.
  if (int slot_rc = found < 0 ? found : get_slot_bdf_of_path(bound_path, slot_bdf_); slot_rc != 0) {
    spdlog::warn("Failed to get slot bdf: nqn {} rc {}", guid_, slot_rc);
  } else if (led_manager_) {
    led_manager_->query_led_reg(slot_bdf_, -1);
    led_manager_->get_slot_by_bdf(slot_bdf_, &slot_id_);
  }
  if (found < 0) {
    spdlog::error("Failed to get devpath of nqn {}", guid_);
  } else {
    devpath_ = bound_path;
    get_pci_location_of_path(bound_path, pci_location_);
  }

  const NVMeDriveInfo& r = drive_info_;
  instance_ = static_cast<std::int32_t>(r.instance);
  model_ = std::string(field_text(r.model, sizeof r.model));
  // The restriction applies to data_sectors_ only; whole_data_sectors_ passes 0 and so shows what
  // the drive could hold without it.
  data_sectors_ = nvme_data_sectors(r.size_sectors, restricted_nr_sects_);
  whole_data_sectors_ = nvme_data_sectors(r.size_sectors, 0);
  nr_queues_ = static_cast<std::int32_t>(r.nr_io_queues);
  // The exponent is capped at 15, so a record that says 16 is used with 32768 entries.
  queue_len_ = std::min<std::int32_t>(r.queue_len_exp, 15);
  lba_shift_ = r.lba_shift;
  // The controller's own time-out replaces the configured one, so the next init_drive also derives
  // its number of tries from it.
  timeout_ms_ = r.timeout_ms;
  nsid_ = static_cast<std::int32_t>(r.nsid);
  // Nothing in this class switches forwarding off again, so a drive forced once stays forwarded
  // through later hot plugs.
  if (r.force_dblfwd != 0) {
    dblfwd_ = true;
    force_kmem_ = true;
    spdlog::info("PD{} forced doorbell forward by driver", pd_id_);
  }
  update_state(mode);

  // Fills caps_, which set_vwc tests below; with the bits still unset it would return
  // kPdNotSupported and leave the cache on.
  nvme_identify_by_path(devpath_, caps_);
  take_smart_snapshot();
  if (has_flag(kvapi::PDF_VWC_OFF)) set_vwc(false);
  smart_.set_devpath(devpath_);
  // On the first set-up the worker is not running yet; the constructor starts it after the unlock.
  // Later this releases a worker that was held.
  smart_.resume();
  return 0;
}

void NVMePCIDrive::take_smart_snapshot() {
  // Filled as a local and copied only after a successful read, so a failure leaves the previous
  // snapshot in place.
  SmartLog log;
  if (nvme_get_smart_by_path(devpath_, log.page.data()) != 0) {
    spdlog::error("PD{}: Failed to get S.M.A.R.T information", pd_id_);
    return;
  }
  log.valid = true;
  log.temperature = smart_temperature(log.page.data());
  smart_log_ = log;
  spdlog::trace("PD{} get smart log temperature={}, critical warning={}, avail_spare={}, spare_thresh={}, wearout={}",
                pd_id_, log.temperature, log.page[0], log.page[3], log.page[4], log.page[5]);
}

void NVMePCIDrive::update_led() { show_drive_led(led_manager_.get(), led_target(), has_flag(kvapi::PDF_LOCATING)); }

int nvme_drive_get_vwc(std::uint64_t caps, const std::string& devpath, std::int32_t pd_id, bool& enabled) {
  if (!(caps & kNvmeCapVolatileWriteCache)) {
    enabled = false;
    return 0;
  }
  const int rc = nvme_get_feature_by_path(devpath, enabled);
  if (rc != 0) spdlog::error("Failed to get VWC of PD{}: {}", pd_id, rc);
  return rc;
}

int nvme_drive_set_vwc(std::uint64_t caps, const std::string& devpath, std::int32_t pd_id, bool enabled,
                       std::uint32_t& flags) {
  if (!(caps & kNvmeCapVolatileWriteCache)) return kPdNotSupported;
  // The device is switched first, so a failed command leaves flags untouched. The bit has a later
  // use: each set-up that finds it calls set_vwc(false) again, which carries the choice over a hot
  // plug.
  const int rc = nvme_set_feature_by_path(devpath, enabled);
  if (rc != 0) {
    spdlog::error("Failed to disable VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  // The flag records a cache switched off; switching it on clears it.
  if (enabled)
    flags &= ~static_cast<std::uint32_t>(kvapi::PDF_VWC_OFF);
  else
    flags |= kvapi::PDF_VWC_OFF;
  return 0;
}

int NVMePCIDrive::get_vwc(bool& enabled) { return nvme_drive_get_vwc(caps_, devpath_, pd_id_, enabled); }

int NVMePCIDrive::set_vwc(bool enabled) { return nvme_drive_set_vwc(caps_, devpath_, pd_id_, enabled, flags_); }

int NVMePCIDrive::hot_plugged() {
  if (!missing()) {
    spdlog::debug("PD{} hotplugged in state {}", pd_id_, pd_state_text(state_));
    return kPdAlreadyInState;
  }
  // The drive stays missing while it is set up again: a self-encrypting drive
  // that lost power comes back locked, and its unlock needs the instance the
  // driver gives it here. Only then is its state derived from its flags.
  int rc = init_drive(kPdDerive);
  // kPdRefused is positive and would pass the test below as success, so it becomes a negative
  // status here.
  if (rc == kPdRefused) rc = -19;
  if (rc < 0) {
    spdlog::error("{}: init_drive failed: {}", guid_, rc);
    return rc;
  }
  if (rc = unlock_sed(); rc < 0) {
    // A drive that stays locked serves no read or write: it is failed, with
    // its state event, and never rejoins as a good one. Back in its group it
    // has to be rebuilt.
    spdlog::error("PD{}: {} came back locked and could not be unlocked ({}); the drive is failed", pd_id_, guid_, rc);
    // The flags are changed before update_state, because kPdRederive works the state out from
    // them. Only a drive in use is marked degraded as well, and the zeroed position drops any
    // earlier rebuild progress.
    if (has_flag(kvapi::PDF_USED)) flags_ |= kvapi::PDF_DEGRADED;
    flags_ |= kvapi::PDF_ERROR;
    rebuild_pos_ = 0;
    update_state(kPdRederive);
    return rc;
  }
  update_state(kPdRederive);
  spdlog::info("PD{} hotplugged, state {}", pd_id_, pd_state_text(state_));
  return 0;
}

int NVMePCIDrive::hot_removed() {
  if (missing()) {
    spdlog::warn("PD{} hotremoved in missing state {}", pd_id_, pd_state_text(state_));
    return kPdAlreadyInState;
  }
  update_state(kPdForceMissing);
  // Only the instance is dropped. dbl_map_ and dblfwd_instance_ stay, so that clear_dblfwd can
  // still release the mapping or the forwarding afterwards.
  instance_ = -1;
  return 0;
}

bool NVMePCIDrive::check_smart() {
  spdlog::trace("PD{}: Check SMART", pd_id_);
  if (!pd_state_is_healthy(state_)) return false;
  // True goes back only when a hung read has just made the drive missing. Other results of the
  // check return false, as does a drive that was not healthy to begin with.
  if (smart_.check(smart_log_) != SmartWorker::Check::kReadHung) return false;
  spdlog::error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id_);
  hot_removed();
  return true;
}

// ---- queues and doorbells ---------------------------------------------------------

PageDesc NVMePCIDrive::get_dbl_addr() {
  if (!dblfwd_) return dbl_map_;
  return dma_space_ ? dma_space_->get_pd_dbl_page(instance_) : PageDesc{};
}

// Address and stride follow the same flag and must be used together: forwarded doorbells lie 4
// bytes apart, mapped ones at the controller's own stride.
std::uint32_t NVMePCIDrive::get_dbl_stride() { return dblfwd_ ? 4 : drive_info_.doorbell_stride; }

void NVMePCIDrive::setup_dblfwd() {
  if (dblfwd_) {
    // Forwarding is set up per drive group, and only ids 0 to 3 are accepted; a drive in no group
    // fails here and goes missing.
    if (dg_id_ < 0 || dg_id_ > 3) {
      spdlog::error("PD{} incorrect DG id: {}", pd_id_, dg_id_);
    } else if (int rc = kernel_.kernel_dblfw_setup(static_cast<std::uint32_t>(instance_),
                                                   static_cast<std::uint32_t>(nr_queues_),
                                                   static_cast<std::uint32_t>(dg_id_));
               rc != 0) {
      spdlog::error("Failed to setup door bell forward for PD{}: {}", pd_id_, rc);
    } else {
      // Remembered separately, since clear_dblfwd may run after hot_removed has set instance_ to
      // -1.
      dblfwd_instance_ = instance_;
      return;
    }
  } else {
    // A second call keeps the existing mapping, and a record without a register address has
    // nothing to map; both leave the state alone.
    if (dbl_map_.valid() || drive_info_.register_space == 0) return;
    spdlog::debug("PD{}: mapping doorbell address", pd_id_);
    // NVMe puts the doorbells 4096 bytes into the register space, so one page is added to the base
    // to skip the controller registers.
    if (gpu_) dbl_map_ = gpu_->map_host_mem(drive_info_.register_space + kDoorbellPage, kDoorbellPage, false);
    if (dbl_map_.valid()) {
      spdlog::debug("PD{}: mapped doorbell address", pd_id_);
      return;
    }
  }
  // Each failed branch ends here, because the GPU cannot start I/O on a drive whose doorbells it
  // cannot reach.
  update_state(kPdForceMissing);
}

void NVMePCIDrive::clear_dblfwd() {
  if (dblfwd_) {
    // The instance forwarding was set up for; it stays known after a hot
    // removal has taken the drive's instance away.
    if (dblfwd_instance_ >= 0) kernel_.kernel_dblfw_clear(static_cast<std::uint32_t>(dblfwd_instance_));
    dblfwd_instance_ = -1;
    return;
  }
  unmap_doorbells();
}

void NVMePCIDrive::unmap_doorbells() {
  if (!dbl_map_.valid()) return;
  spdlog::debug("PD{}: unmapping doorbell address", pd_id_);
  if (gpu_) gpu_->unmap_host_mem_now(dbl_map_.phys_addr, kDoorbellPage);
  // Emptying the descriptor makes a repeated call return early, lets setup_dblfwd map again, and
  // keeps the destructor from releasing the page twice.
  dbl_map_ = PageDesc{};
  spdlog::debug("PD{}: unmapped doorbell address", pd_id_);
}

int NVMePCIDrive::reset_device() {
  // Polling is held so that no new SMART read meets the controller in the middle of its reset.
  // After a failed reset it stays held until resume_smart or a new init_drive.
  smart_.hold();
  // Forwarding is cleared before the reset and set up again only after it succeeds.
  if (dblfwd_) kernel_.kernel_dblfw_clear(static_cast<std::uint32_t>(instance_));
  const int rc = kernel_.kernel_pci_nvme_reset(static_cast<std::uint32_t>(dg_id_), static_cast<std::uint32_t>(instance_));
  if (rc != 0) {
    spdlog::error("Failed to reset PD{}", pd_id_);
    return rc;
  }
  if (!dbl_map_.valid() && dblfwd_ &&
      kernel_.kernel_dblfw_setup(static_cast<std::uint32_t>(instance_), static_cast<std::uint32_t>(nr_queues_),
                                 static_cast<std::uint32_t>(dg_id_)) == 0)
    dblfwd_instance_ = instance_;
  smart_.resume();
  return 0;
}

int NVMePCIDrive::disable_ctrl() {
  // Forwarding ends before the controller is disabled, and unlike reset_device nothing here
  // restores it.
  if (dblfwd_) kernel_.kernel_dblfw_clear(static_cast<std::uint32_t>(instance_));
  const int rc = kernel_.kernel_pci_nvme_ctrler_disable(static_cast<std::uint32_t>(instance_));
  if (rc != 0) {
    spdlog::error("Failed to disable PD{}", pd_id_);
    return rc;
  }
  return 0;
}

int NVMePCIDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id_);
  if (missing()) {
    spdlog::warn("Cannot dealloc missing PD");
    return -19;
  }
  if (!(caps_ & kNvmeCapDeallocReadsZero)) {
    spdlog::debug("PD{} does not support dealloc", pd_id_);
    return kPdNotSupported;
  }
  // The driver is addressed by instance, which is why a missing drive, whose instance may be -1,
  // was turned away above.
  const int rc = kernel_.kernel_pci_nvme_dealloc(static_cast<std::uint32_t>(instance_));
  if (rc != 0) {
    spdlog::error("Failed to dealloc PD{}", pd_id_);
    return rc;
  }
  spdlog::debug("Dealloc PD{} done", pd_id_);
  return 0;
}

int NVMePCIDrive::internal_io(InternalIoRequest& request) {
  // The caller need not fill in these two fields; whatever they held is overwritten with this
  // drive's own numbers.
  request.pd_id = static_cast<std::uint32_t>(pd_id_);
  request.instance = static_cast<std::uint32_t>(instance_);
  const int rc = kernel_.kernel_pci_internal_io(request);
  if (rc != 0) spdlog::error("Failed to do internal IO to PD{}: {}", pd_id_, rc);
  return rc;
}

}  // namespace kalvo
