// Changes to the machine's storage while it runs, as kalvo-sim makes them:
// controllers and SCSI disks added, a controller surprise-removed and inserted
// again, a SCSI disk removed and inserted again, SMART values changed. Each change edits machine.yaml and/or
// state.json and queues the interface arrivals and removals Windows would
// announce (machine/notifications.h). Errors are MachineError naming the
// option or key at fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace kalvo::platform {

struct NewController {
  std::uint64_t size = 1ull << 30;  // its namespace, bytes
  std::uint32_t lba_size = 512;
  int numa_node = 0;
  std::string driver = "inbox";
};

// Adds a controller on the next free bus, with its slot, image and one
// namespace; returns it.
machine::NvmeController add_nvme_controller(const NewController& options);

// Surprise removal: the controller is no longer present and its interfaces go.
void remove_nvme_controller(const std::string& bdf);
// The removed controller comes back.
void insert_nvme_controller(const std::string& bdf);

// Moves the controller to `driver` ("inbox" or "kalvo") in state.json, the
// way a driver installation ends: the NVMe disks of its namespaces go (disk
// numbers released, disk interface removals queued) when it leaves the inbox
// driver and come (numbered, arrivals queued) when it returns. No change when
// it is on that driver already.
void set_controller_driver(const std::string& bdf, const std::string& driver);

struct NewScsiDisk {
  std::string id;  // a plain name: "sdb"
  std::uint64_t size = 1ull << 30;
  std::string vendor = "ATA";
  std::string product = "Micron_5400";
  std::string naa;  // hexadecimal, 16 or 32 digits; may be empty
};
machine::ScsiDisk add_scsi_disk(const NewScsiDisk& options);
// Surprise removal of a SCSI disk: it is no longer present, its disk number
// is released and its interface goes; insertion brings it back.
void remove_scsi_disk(const std::string& id);
void insert_scsi_disk(const std::string& id);

// Sets SMART values of a controller from "key=value" texts (critical_warning,
// temperature, available_spare, spare_threshold, percentage_used).
void set_smart(const std::string& bdf, const std::vector<std::string>& assignments);

}  // namespace kalvo::platform
