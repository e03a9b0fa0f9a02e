/*
 * Brings a SCSI disk into service by resolving its stored WWID to the current device path, reading
 * the disk's details there and handing the size to the base class.
 */
#include "drives/scsi_drive.h"

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "device/disk_interfaces.h"
#include "drives/nvme_pci_drive.h"

namespace kalvo {

SCSIDrive::~SCSIDrive() {
  if (led_manager_) led_manager_->remove_pd(led_target());
}

int SCSIDrive::setup(int mode) {
  std::string wwid;
  std::uint64_t size = 0;
  // The order matters: the lookup fills devpath_, which the disk query then reads.
  if (find_devpath_by_wwid(guid_, devpath_) != 0 || get_scsi_disk_info(devpath_, wwid, model_, size, kind_flag_) != 0)
    return fail_setup(-22);
  return take_block_device(size, mode, -22);
}

void SCSIDrive::update_led() { show_drive_led(led_manager_.get(), led_target(), has_flag(kvapi::PDF_LOCATING)); }

int SCSIDrive::hot_plugged() {
  if (int rc = setup(kPdRederive); rc < 0) {
    spdlog::error("PD{} hot_plugged: failed to initialize drive", pd_id_);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id_, guid_, devpath_, pd_state_text(state_));
  return 0;
}

}  // namespace kalvo
