// The drivers Windows offers an NVMe controller of the machine: its own
// ("Standard NVM Express Controller", stornvme.inf) and the product's
// ("Kalvo NVMe Controller", oem42.inf), as the compatible-driver list of the
// controller device (win/driver_catalogue.h). Installing one moves the
// controller with set_controller_driver (devices/hotplug.h): state.json
// changes, the controller's NVMe disks go or come with their notifications,
// and the next device-tree snapshot shows the new driver.
#pragma once

#include <string>
#include <vector>

#include "machine/machine.h"
#include "win/driver_catalogue.h"

namespace kalvo::platform {

// The state.json name of a driver: "kalvo" for the product's, else "inbox".
std::string nvme_driver_state_name(const win::CompatibleDriver& driver);

// The compatible drivers of a controller: the inbox driver, then the product's.
std::vector<win::CompatibleDriver> nvme_controller_drivers(const machine::NvmeController& c);

// Adds the catalogue for the controllers of the device tree; called once by
// ensure_builtin_devices.
void register_nvme_driver_catalogue();

}  // namespace kalvo::platform
