/*
 * Holds what the drive types share: flags, the state derived from them, group membership, rebuild
 * progress, unlocking and the queue descriptors. Methods change flags or the position and then
 * call update_state, which derives the state, writes it to the IPC page, and updates the LED and
 * stores an event when it changed. A missing drive stays missing until a caller asks for the state
 * to be derived afresh. The instance number selects the drive's slot in the IPC page and its
 * entries in the descriptor table, and -1 means that it has none.
 */
#include "drives/physical_drive.h"

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "common/event_catalogue.h"
#include "common/event_db.h"
#include "device/disk_table.h"
#include "device/opal_device.h"
#include "gpu/device_tables.h"
#include "gpu/dma_space.h"
#include "gpu/ipc_page_access.h"

namespace kalvo {

namespace {

bool online_or_rebuild(PhysicalDriveState s) { return s == kvapi::PDS_ONLINE || s == kvapi::PDS_REBUILD; }

// The state the flags give, first rule that matches.
PhysicalDriveState state_from_flags(std::uint32_t flags) {
  // True when the flags contain all bits of f. The order below matters for that reason: a used
  // drive with both the error and the degraded flag is failed, not rebuilding.
  auto has = [flags](std::uint32_t f) { return (flags & f) == f; };
  if (has(kvapi::PDF_DISABLED)) return kvapi::PDS_OFFLINE;
  if (has(kvapi::PDF_USED | kvapi::PDF_ERROR)) return kvapi::PDS_FAILED;
  if (has(kvapi::PDF_USED | kvapi::PDF_DEGRADED)) return kvapi::PDS_REBUILD;
  if (has(kvapi::PDF_USED)) return kvapi::PDS_ONLINE;
  if (has(kvapi::PDF_ERROR)) return kvapi::PDS_UNCONFIGURED_BAD;
  if (has(kvapi::PDF_HOTSPARE)) return kvapi::PDS_HOTSPARE;
  return kvapi::PDS_UNCONFIGURED_GOOD;
}

// Going from online to rebuild, or back, is a plain change, because both count as taking part in
// the group. Hot spare to rebuild is an entry, rebuild to failed is an exit.
int change_result(PhysicalDriveState old_state, PhysicalDriveState new_state) {
  if (!online_or_rebuild(old_state) && online_or_rebuild(new_state)) return kPdStateEnteredOnline;
  if (online_or_rebuild(old_state) && !online_or_rebuild(new_state)) return kPdStateLeftOnline;
  return kPdStateChanged;
}

void add_state_event(std::int32_t pd_id, PhysicalDriveState old_state, PhysicalDriveState new_state) {
  auto db = get_event_db();
  if (!db) return;
  // States without an event code pass -1 on: the store logs it as unknown.
  const std::int64_t code = pd_state_event_code(new_state);
  db->add_event(static_cast<std::uint64_t>(code),
                {{"pd_id", std::to_string(pd_id)}, {"st_old", pd_state_text(old_state)}});
}

}  // namespace

// Bytes 1 and 2 hold the temperature in kelvin, low byte first: 0x36 and 0x01 make 310, which is
// 37 degrees Celsius.
std::int16_t smart_temperature(const std::uint8_t* page) {
  const int kelvin = page[1] | (page[2] << 8);
  return static_cast<std::int16_t>(kelvin - 273);
}

KalvoPhysicalDrive::KalvoPhysicalDrive(const KernelInterface& kernel, std::shared_ptr<DMASpace> dma_space,
                                       std::shared_ptr<GPUDevice> gpu,
                                       std::shared_ptr<KalvoLedManager> led_manager, IPCPage* ipc_page,
                                       const PhysicalDriveConfig& config)
    : kernel_(kernel),
      dma_space_(std::move(dma_space)),
      gpu_(std::move(gpu)),
      led_manager_(std::move(led_manager)),
      ipc_page_(ipc_page),
      pd_type_(config.pd_type()),
      guid_(config.guid()),
      dg_id_(config.dg_id()),
      pd_id_(config.pd_id()),
      flags_(config.flags()),
      rebuild_pos_(config.rebuild_pos()),
      sed_key_(config.sed_key()),
      timeout_ms_(config.timeout_ms()),
      uuid_(config.uuid()),
      restricted_nr_sects_(config.restricted_nr_sects()) {
  // Only the kernel driver's NVMe controllers forward doorbells.
  if (pd_type_ != kvapi::PDT_NVME_PCI) flags_ &= ~static_cast<std::uint32_t>(kvapi::PDF_DBLFWD);
}

KalvoPhysicalDrive::~KalvoPhysicalDrive() = default;

LedTarget KalvoPhysicalDrive::led_target() const {
  LedTarget target;
  target.slot_bdf = slot_bdf_;
  target.pci_location = pci_location_;
  target.device_path = devpath_;
  target.state = state_;
  return target;
}

// Returns whether the state changed and whether it crossed the online boundary. Calling it again
// without a change of flags stores no second event.
int KalvoPhysicalDrive::update_state(int mode) {
  const PhysicalDriveState old_state = state_;
  if (mode == kPdForceMissing) state_ = kvapi::PDS_MISSING;
  // The unknown state is a stepping stone: it lets a missing drive past the check on the next
  // line, so its flags count again.
  if (mode == kPdRederive) state_ = kvapi::PDS_UNKNOWN;
  // A held-out drive is offline whatever its flags say, and the flags themselves stay as they are.
  if (state_ != kvapi::PDS_MISSING) state_ = held_out_ ? kvapi::PDS_OFFLINE : state_from_flags(flags_);

  if (instance_ != -1 && ipc_page_ != nullptr) {
    // A failed or missing report the GPU wrote for a member that is still
    // online or rebuilding here stays until the worker step takes it over
    // (set_marker or hot_removed); only the position is refreshed.
    const std::int32_t slot = ipc::pd_state(*ipc_page_, instance_);
    // The slot counts as the GPU's report when its value is not the one this object last wrote for
    // the same instance. A failed state that we wrote ourselves is therefore not mistaken for a
    // report.
    const bool gpu_report = (slot == kvapi::PDS_FAILED || slot == kvapi::PDS_MISSING) &&
                            !(slot == written_pd_state_ && instance_ == written_instance_);
    if (mode == kPdDerive && gpu_report && instance_ == written_instance_ && online_or_rebuild(old_state) &&
        online_or_rebuild(state_)) {
      spdlog::debug("PD{}: keeping the GPU's state report {}", pd_id_, slot);
      ipc::write_pd_rebuild_pos(*ipc_page_, instance_, rebuild_pos_);
    } else {
      // Remembering what was written, and for which instance, is what makes the comparison above
      // possible at the next call.
      ipc::write_pd_slot(*ipc_page_, instance_, state_, rebuild_pos_);
      written_pd_state_ = state_;
      written_instance_ = instance_;
    }
  }

  int result = kPdStateUnchanged;
  if (state_ != old_state) {
    result = change_result(old_state, state_);
    // Comes after state_ has its new value, because the LED target is built from it.
    update_led();
    add_state_event(pd_id_, old_state, state_);
  }
  if (state_ == kvapi::PDS_REBUILD) spdlog::debug("PD{}: rebuild pos {}", pd_id_, rebuild_pos_);
  return result;
}

// Returns -1 when the marker is already in effect and -2 for an unknown marker, both without
// touching the drive. Otherwise the result is that of update_state.
int KalvoPhysicalDrive::set_marker(PhysicalDriveMarker marker) {
  switch (marker) {
    case kvapi::PDM_OFFLINE:
      if (has_flag(kvapi::PDF_DISABLED)) return -1;
      rebuild_pos_ = 0;
      flags_ |= kvapi::PDF_DISABLED;
      break;
    case kvapi::PDM_ONLINE:
      // Either reason for being offline can be lifted, and both are cleared together.
      if (!has_flag(kvapi::PDF_DISABLED) && !held_out_) return -1;
      held_out_ = false;
      flags_ &= ~static_cast<std::uint32_t>(kvapi::PDF_DISABLED);
      break;
    case kvapi::PDM_BAD:
      if (has_flag(kvapi::PDF_ERROR)) return -1;
      // An online member that fails has missed writes from then on. The degraded flag makes a
      // later good marker lead to a rebuild from position 0 and not straight back to online.
      if (state_ == kvapi::PDS_ONLINE) flags_ |= kvapi::PDF_DEGRADED;
      rebuild_pos_ = 0;
      flags_ |= kvapi::PDF_ERROR;
      break;
    case kvapi::PDM_GOOD:
      if (!has_flag(kvapi::PDF_ERROR)) return -1;
      flags_ &= ~static_cast<std::uint32_t>(kvapi::PDF_ERROR);
      break;
    default:
      return -2;
  }
  return update_state(kPdDerive);
}

// With rebuild set, a healthy drive enters the rebuild state from position 0. Without it the
// position is kept and the drive goes online.
int KalvoPhysicalDrive::join_dg(std::int32_t dg_id, bool rebuild) {
  dg_id_ = dg_id;
  flags_ |= kvapi::PDF_USED;
  if (rebuild) {
    flags_ |= kvapi::PDF_DEGRADED;
    rebuild_pos_ = 0;
  }
  return update_state(kPdDerive);
}

// The error and disabled flags survive, so a failed member leaves as an unconfigured bad drive and
// not as a good one.
int KalvoPhysicalDrive::leave_dg() {
  flags_ &= ~static_cast<std::uint32_t>(kvapi::PDF_USED | kvapi::PDF_DEGRADED);
  dg_id_ = -1;
  rebuild_pos_ = 0;
  return update_state(kPdDerive);
}

// Just marks an unusable member for a full rebuild. The state is not derived again here, so the
// flag shows at the next update_state.
bool KalvoPhysicalDrive::check_member_usable() {
  if (online_or_rebuild(state_)) return true;
  flags_ |= kvapi::PDF_DEGRADED;
  rebuild_pos_ = 0;
  return false;
}

void KalvoPhysicalDrive::publish_rebuild_pos() {
  if (instance_ != -1 && ipc_page_ != nullptr) ipc::write_pd_rebuild_pos(*ipc_page_, instance_, rebuild_pos_);
}

// The final position reaches the page before the degraded flag is cleared, so the page does not
// show the drive online with an old position.
int KalvoPhysicalDrive::finish_rebuild() {
  rebuild_pos_ = kNoRebuild;
  publish_rebuild_pos();
  flags_ &= ~static_cast<std::uint32_t>(kvapi::PDF_DEGRADED);
  return update_state(kPdDerive);
}

void KalvoPhysicalDrive::update_rebuild_progress(std::uint64_t position) {
  if (state_ != kvapi::PDS_REBUILD) {
    spdlog::error("Update rebuild progress on PD state: {}", pd_state_text(state_));
    return;
  }
  // The rows below rebuild_pos are rebuilt already: a walk that restarts
  // lower for another member joining the rebuild does not undo them.
  if (rebuild_pos_ != ~std::uint64_t{0} && position < rebuild_pos_) return;
  rebuild_pos_ = position;
  publish_rebuild_pos();
}

std::int32_t KalvoPhysicalDrive::get_numa_node() {
  if (pd_type_ != kvapi::PDT_NVME_PCI || !pd_state_is_healthy(state_)) return -1;
  std::int32_t node = -1;
  if (kalvo::get_numa_node(devpath_, node) != 0) return -1;
  return node;
}

// reset and disable share their retry and give-up rule; these are their texts.
struct KalvoPhysicalDrive::ControllerStep {
  const char* starting;
  const char* missing;
  const char* failed;
  const char* done;
};


// Takes the device call as a member pointer so that reset and disable share one path. A missing
// drive counts as done and returns 0.
int KalvoPhysicalDrive::run_controller_step(int (KalvoPhysicalDrive::*step)(), const ControllerStep& texts) {
  spdlog::debug(fmt::runtime(texts.starting), pd_id_);
  if (missing()) {
    spdlog::debug(texts.missing);
    return 0;
  }
  int rc = (this->*step)();
  // A busy controller is asked twice more at once.
  for (int retry = 0; rc == -16 && retry < 2; ++retry) rc = (this->*step)();
  if (rc < 0) {
    spdlog::error(fmt::runtime(texts.failed), pd_id_, rc);
    // A controller that cannot be reset or disabled is taken out of use, and the caller still gets
    // the original error.
    hot_removed();
    return rc;
  }
  // A controller may come back with its own write cache setting, so the configured one is applied
  // again.
  if (has_flag(kvapi::PDF_VWC_OFF)) set_vwc(false);
  spdlog::debug(fmt::runtime(texts.done), pd_id_);
  return 0;
}

int KalvoPhysicalDrive::reset() {
  static constexpr ControllerStep kTexts{"Resetting PD{}", "Cannot reset missing PD", "Failed to reset PD{}: {}",
                                         "Reset PD{} done"};
  return run_controller_step(&KalvoPhysicalDrive::reset_device, kTexts);
}

int KalvoPhysicalDrive::disable() {
  static constexpr ControllerStep kTexts{"Disabling PD{}", "Cannot disable missing PD", "Failed to disable PD{}: {}",
                                         "Disable PD{} done"};
  return run_controller_step(&KalvoPhysicalDrive::disable_ctrl, kTexts);
}

// Clears the result of an earlier attempt first, so that old refusal details do not outlive it. A
// negative result marks the drive as locked.
int KalvoPhysicalDrive::unlock_sed() {
  sed_refusal_ = SedRefusal::none;
  sed_tries_left_ = -1;
  const int rc = try_unlock_sed();
  sed_locked_ = rc < 0;
  return rc;
}

// Every start, hot-plug and creation with a wrong stored key spends one of the
// drive's tries: the administrator is told how many are left while some are.
void KalvoPhysicalDrive::warn_sed_refusal() {
  sed_tries_left_ = -1;
  if (sed_refusal_ == SedRefusal::locked_out) {
    spdlog::error("PD{}: {} refused to unlock: its SED try limit is reached; it takes no key, the right one "
                  "neither, until it is power-cycled",
                  pd_id_, guid_);
    return;
  }
  if (sed_refusal_ != SedRefusal::key_refused) return;
  int tries = 0;
  int limit = 0;
  // The number left stays -1, meaning unknown, when the drive cannot be asked or reports no limit.
  if (sed_read_tries(kernel_, instance_, tries, limit) == 0 && limit > 0) sed_tries_left_ = std::max(0, limit - tries);
  spdlog::warn("PD{}: {}: its stored SED key did not unlock it and the drive counted a failed try{}; every start "
               "and hot-plug with this key spends another until the key is corrected",
               pd_id_, guid_, sed_tries_text(sed_tries_left_));
}

// A negative number means unknown and gives no text, so the message around it still reads well.
std::string sed_tries_text(int tries_left) {
  if (tries_left < 0) return "";
  if (tries_left == 0) return " (no try is left: it takes no key until it is power-cycled)";
  if (tries_left == 1)
    return " (1 try is left: one more wrong key locks it out until it is power-cycled)";
  return " (" + std::to_string(tries_left) + " tries are left before it locks out until it is power-cycled)";
}

int KalvoPhysicalDrive::try_unlock_sed() {
  // A drive the driver gave no instance (refused, or never found) has nothing
  // to ask; it is missing already. A drive being set up again by hot-plug is
  // missing too until it is unlocked, and has its instance: it is asked.
  if (sed_key_.empty() && instance_ < 0) return 0;
  bool locked = false;
  const int rc = sed_is_locked(kernel_, instance_, locked);
  if (rc == kSedNotSelfEncrypting) {
    if (!sed_key_.empty())
      spdlog::warn("PD{}: {} is not a self-encrypting drive; its stored SED key is ignored", pd_id_, guid_);
    return 0;
  }
  if (sed_key_.empty()) {
    // Without a key nothing is known when Discovery fails; a drive that
    // reports itself locked can serve no read or write, so it is not taken.
    if (rc != 0 || !locked) return 0;
    spdlog::error("PD{}: {} is locked and has no SED key to unlock it", pd_id_, guid_);
    return -13;
  }
  if (rc != 0) return rc;
  // An unlocked drive is not given the key, so a wrong stored key costs no try here.
  if (!locked) return 0;
  spdlog::debug("instance {} is locked", instance_);
  if (int unlocked = sed_unlock(kernel_, instance_, sed_key_, &sed_refusal_); unlocked != 0) {
    warn_sed_refusal();
    return unlocked;
  }
  spdlog::debug("Unlock ({})-({}) successfully", instance_, "");
  return 0;
}

// Writes one descriptor per I/O queue and adds its table index to the caller's set, which may
// already hold the entries of other drives.
void KalvoPhysicalDrive::reset_qps(std::set<int>& entries) {
  if (missing()) {
    spdlog::debug("Cannot reset_qps missing PD");
    return;
  }
  if (instance_ < 0 || !dma_space_) return;
  auto qps = nvme_qps();
  // Remembered apart from instance_, which a hot removal resets, so that clear_qps can still find
  // these entries.
  qps_instance_ = instance_;
  const int last_qid = std::min(nr_queues_ + 1, kPdMaxQueueIds);
  for (int qid = 1; qid <= last_qid; ++qid) {
    const PageDesc sq = dma_space_->get_pd_sq_page(instance_, qid, force_kmem_);
    const PageDesc cq = dma_space_->get_pd_cq_page(instance_, qid, force_kmem_);
    const PageDesc doorbells = get_dbl_addr();
    const std::uint32_t stride = get_dbl_stride();
    const int entry = pd_qp_index(instance_, qid);
    NVMeQPDesc& qp = qps[static_cast<std::size_t>(entry)];
    init_nvme_qp(qp, static_cast<std::uint16_t>(qid), stride, doorbells, sq, cq, kQpKindPd);
    entries.insert(entry);
    spdlog::debug("pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}", instance_,
                  qid, qp.sq_db_h, qp.sq_db_d, qp.cq_db_h, qp.cq_db_d, cq.phys_addr);
  }
}

void KalvoPhysicalDrive::clear_qps(std::set<int>& entries) {
  if (qps_instance_ < 0) return;
  auto qps = nvme_qps();
  // Clears the instance's full range and not just the queues in use, so it does not depend on the
  // present queue count.
  for (int qid = 1; qid <= kPdMaxQueueIds; ++qid) {
    const int entry = pd_qp_index(qps_instance_, qid);
    // Filling with 0xFF sets the queue id to 0xFFFF, the mark of an unused entry.
    std::memset(&qps[static_cast<std::size_t>(entry)], 0xFF, sizeof(NVMeQPDesc));
    entries.insert(entry);
  }
  // Makes a second call do nothing, so it cannot wipe entries that a later owner of the instance
  // has written.
  qps_instance_ = -1;
}

}  // namespace kalvo
