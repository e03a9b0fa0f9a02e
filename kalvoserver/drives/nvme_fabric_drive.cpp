/*
 * Finds an NVMe namespace by its WWID in a freshly read disk table and runs it through the shared
 * block-device set-up. The WWID leads to an NQN and namespace id, and these to the path that the
 * capability query, cache switch and deallocation use. A hot plug runs the whole set-up again.
 */
#include "drives/nvme_fabric_drive.h"

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "device/disk_table.h"
#include "device/nvme_passthru.h"
#include "drives/nvme_pci_drive.h"

namespace kalvo {

int NVMeFabricDrive::setup(int mode) {
  forget_device();
  DiskTable table;
  if (int rc = list_disks(table); rc < 0) return fail_setup(rc);
  auto ref = table.by_wwid.find(guid_);
  if (ref == table.by_wwid.end()) return fail_setup(0);
  auto disk = table.disks.find(ref->second.nqn);
  if (disk == table.disks.end()) return fail_setup(0);
  auto ns = disk->second.namespaces.find(ref->second.nsid);
  if (ns == disk->second.namespaces.end()) return fail_setup(0);
  devpath_ = ns->second.path;
  nsid_ = ns->second.nsid;
  model_ = disk->second.model;
  spdlog::debug("blk dev: {}", devpath_);
  // The 0 for create_failure lets the driver's own status come back when it refuses the device.
  if (int rc = take_block_device(ns->second.size, mode, 0); rc != 0) return rc;
  // The capability bits must be read before set_vwc, which does nothing without the write cache
  // bit.
  nvme_identify_by_path(devpath_, caps_);
  if (has_flag(kvapi::PDF_VWC_OFF)) set_vwc(false);
  return 0;
}

int NVMeFabricDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id_);
  if (missing()) {
    spdlog::warn("Cannot dealloc missing PD");
    return 0;
  }
  if (!(caps_ & kNvmeCapDeallocReadsZero)) {
    spdlog::debug("PD{} does not support dealloc", pd_id_);
    return kPdNotSupported;
  }
  if (int rc = nvme_dealloc_by_path(devpath_); rc < 0) return rc;
  spdlog::debug("Dealloc PD{} done", pd_id_);
  return 0;
}

int NVMeFabricDrive::get_vwc(bool& enabled) { return nvme_drive_get_vwc(caps_, devpath_, pd_id_, enabled); }

int NVMeFabricDrive::set_vwc(bool enabled) { return nvme_drive_set_vwc(caps_, devpath_, pd_id_, enabled, flags_); }

int NVMeFabricDrive::hot_plugged() {
  // A result of 0 can still leave the drive missing, when the table lacks its WWID; the state
  // logged below shows which.
  if (int rc = setup(kPdRederive); rc < 0) {
    spdlog::error("PD{} hot_plugged: failed to init drive", pd_id_);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id_, guid_, devpath_, pd_state_text(state_));
  return 0;
}

}  // namespace kalvo
