// The drive factory: identifiers to kinds and devices, records to drives.
#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "device/disk_interfaces.h"
#include "device/disk_table.h"
#include "drives/block_device_drive.h"
#include "drives/fake_drive.h"
#include "drives/nvme_fabric_drive.h"
#include "drives/nvme_pci_drive.h"
#include "drives/physical_drive.h"
#include "drives/scsi_drive.h"

namespace kalvo {

namespace {

constexpr std::string_view kFabricNsPrefix = "kalvo.nvmeof:";

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Only the transport is looked at, so an identifier found in the disk table resolves to one of
// these two kinds.
PhysicalDriveType nvme_kind(const DiskInfo& disk) {
  return is_non_pcie_disk(disk) ? kvapi::PDT_NVME_FABRIC : kvapi::PDT_NVME_PCI;
}

// Resolves an identifier through the disk table: one starting with "nqn." names a disk, anything
// else a namespace. Returns 0, or -2 with `path` and `type` left as they were.
int find_in_disk_table(const std::string& wwid, std::string& path, PhysicalDriveType& type, const DiskTable& table) {
  if (!starts_with(wwid, "nqn.")) {
    auto ref = table.by_wwid.find(wwid);
    // An unknown identifier is turned into disks.end() here, so the test below stops at its first
    // half and `ref` is not dereferenced.
    const auto disk = ref == table.by_wwid.end() ? table.disks.end() : table.disks.find(ref->second.nqn);
    if (disk == table.disks.end() || !disk->second.namespaces.count(ref->second.nsid)) {
      spdlog::error("Cannot find the WWID: {}", wwid);
      return -2;
    }
    type = nvme_kind(disk->second);
    path = disk->second.namespaces.at(ref->second.nsid).path;
    return 0;
  }
  auto disk = table.disks.find(wwid);
  // A disk without namespaces has no path to offer and counts as not found.
  if (disk == table.disks.end() || disk->second.namespaces.empty()) return -2;
  type = nvme_kind(disk->second);
  // The name of a disk does not say which namespace is meant; the first in the table is taken.
  path = disk->second.namespaces.begin()->second.path;
  return 0;
}

// Runs the set-up of a block kind and logs its creation.
template <typename Drive>
std::shared_ptr<KalvoPhysicalDrive> set_up(std::shared_ptr<Drive> drive) {
  // A drive whose set-up fails is still returned, without the log line, so callers must look at
  // its state and not just for null.
  if (drive->setup(kPdDerive) != 0) return drive;
  if (drive->pd_type() == kvapi::PDT_GENERIC_BLK)
    spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", drive->pd_id(), drive->guid(),
                 pd_state_text(drive->state()), drive->nr_queues(), drive->queue_len(), drive->data_sectors());
  else
    spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", drive->pd_id(), drive->guid(),
                 pd_state_text(drive->state()), drive->nr_queues(), drive->queue_len());
  return drive;
}

}  // namespace

// The prefixes are tested before the disk table is needed, so identifiers that carry one cost no
// disk listing. Without a `table` the disks are listed afresh on each call; pass one when
// resolving several.
int find_device_by_wwid(const std::string& wwid, std::string& path, PhysicalDriveType& type,
                        const DiskTable* table) {
  // Resolves to a kind but to no device, and create_physical_drive makes no drive of that kind.
  if (starts_with(wwid, kFabricNsPrefix)) {
    type = kvapi::PDT_NVME_FABRIC_NS;
    path.clear();
    return 0;
  }
  if (starts_with(wwid, FakeDrive::kPrefix)) {
    type = kvapi::PDT_FAKE;
    path = "kalvodev:fake";
    return 0;
  }
  if (starts_with(wwid, BlockDeviceDrive::kPrefix)) {
    type = kvapi::PDT_GENERIC_BLK;
    // The rest is taken as the path without looking for the device, so 0 does not mean that it
    // exists.
    path = wwid.substr(std::string_view(BlockDeviceDrive::kPrefix).size());
    return 0;
  }
  if (starts_with(wwid, "t10.") || starts_with(wwid, "naa.")) {
    // Set before the lookup, so `type` is changed even when the disk is not found; go by the
    // return value.
    type = kvapi::PDT_SCSI;
    return find_devpath_by_wwid(wwid, path);
  }
  if (table != nullptr) return find_in_disk_table(wwid, path, type, *table);
  DiskTable fresh;
  if (int rc = list_disks(fresh); rc < 0) return rc;
  return find_in_disk_table(wwid, path, type, fresh);
}

std::shared_ptr<KalvoPhysicalDrive> create_physical_drive(const KernelInterface& kernel,
                                                          std::shared_ptr<DMASpace> dma_space,
                                                          std::shared_ptr<GPUDevice> gpu,
                                                          std::shared_ptr<KalvoLedManager> led_manager,
                                                          IPCPage* ipc_page, const PhysicalDriveConfig& config) {
  // Moves the shared pointers out of the parameters, so it can be used once per call; each case
  // below does so at most once.
  auto make = [&]<typename Drive>() {
    return std::make_shared<Drive>(kernel, std::move(dma_space), std::move(gpu), std::move(led_manager), ipc_page,
                                   config);
  };
  switch (config.pd_type()) {
    case kvapi::PDT_NVME_PCI:
      return make.template operator()<NVMePCIDrive>();
    case kvapi::PDT_NVME_FABRIC:
      return set_up(make.template operator()<NVMeFabricDrive>());
    case kvapi::PDT_SCSI:
      return set_up(make.template operator()<SCSIDrive>());
    case kvapi::PDT_FAKE:
      return make.template operator()<FakeDrive>();
    case kvapi::PDT_GENERIC_BLK:
      return set_up(make.template operator()<BlockDeviceDrive>());
    default:
      // Callers have to expect null for a kind that has no class here.
      return nullptr;
  }
}

}  // namespace kalvo
