// The drivers Windows would offer for a device and their installation.
//
// A catalogue belongs with the provider that lists the devices it knows
// (win/device_tree.h): for a device instance id it lists the compatible
// drivers and installs one of them. SetupDiBuildDriverInfoList and its
// neighbours (win/setupapi.h) and DiInstallDevice (win/newdev.h) answer from
// the registered catalogues; a device no catalogue knows has no compatible
// driver. An installation changes the machine's files, so the next device-tree
// snapshot shows the new binding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace kalvo::win {

struct CompatibleDriver {
  std::u16string description;   // "Standard NVM Express Controller"
  std::u16string manufacturer;
  std::u16string provider;
  std::u16string inf_path;      // the INF's full Windows path
  std::u16string section;       // its install section
  std::u16string hardware_id;   // the id of the device it matched
  std::vector<std::u16string> compatible_ids;
  std::uint64_t date = 0;       // FILETIME ticks
  std::uint64_t version = 0;    // four 16-bit parts, most significant first
};

struct DriverCatalogue {
  // The compatible drivers of the device, best first, or nullopt when the
  // device is not one this catalogue knows.
  std::function<std::optional<std::vector<CompatibleDriver>>(std::u16string_view instance_id)> drivers;
  // Installs `driver` (one that `drivers` listed) on the device. Returns
  // ERROR_SUCCESS or the Windows error; sets `need_reboot` when the change
  // takes effect only after a restart.
  std::function<DWORD(std::u16string_view instance_id, const CompatibleDriver& driver, bool& need_reboot)>
      install;
};

// Adds a catalogue; returns an id for remove_driver_catalogue. The newest
// catalogue that knows a device answers for it, so a test may put its own in
// front of the machine's (and must remove it again).
int add_driver_catalogue(DriverCatalogue catalogue);
void remove_driver_catalogue(int id);

// The newest catalogue that knows the device, with its drivers.
struct CatalogueAnswer {
  DriverCatalogue catalogue;
  std::vector<CompatibleDriver> drivers;
};
std::optional<CatalogueAnswer> find_driver_catalogue(std::u16string_view instance_id);

}  // namespace kalvo::win
