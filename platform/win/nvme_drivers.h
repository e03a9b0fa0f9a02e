// The two drivers an NVMe controller of the machine can have, Windows' own
// ("Standard NVM Express Controller", stornvme.inf) and the product's
// ("Kalvo NVMe Controller", its oem INF), and the move between them.
//
// The binding lives in state.json (controllers.<bdf>.driver, "inbox" or
// "kalvo"). A move changes it in one update, so every view follows at once:
// going to the product driver the controller's namespaces lose their disk
// numbers and a removal of each NVMe disk interface is queued; coming back
// they get numbers again and an arrival is queued.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"
#include "win/driver_catalogue.h"
#include "win/types.h"

namespace kalvo::win {

inline constexpr char16_t kInboxNvmeDriverDesc[] = u"Standard NVM Express Controller";
inline constexpr char16_t kInboxNvmeInf[] = u"C:\\Windows\\INF\\stornvme.inf";
inline constexpr char16_t kProductNvmeDriverDesc[] = u"Kalvo NVMe Controller";
inline constexpr char16_t kProductNvmeInf[] = u"C:\\Windows\\INF\\oem42.inf";

// The state.json name of a driver: "kalvo" for the product's, else "inbox".
std::string nvme_driver_state_name(const CompatibleDriver& driver);

// The compatible drivers of a controller: the inbox driver, then the product's.
std::vector<CompatibleDriver> nvme_controller_drivers(const machine::NvmeController& c);

// The interface path of one namespace's disk while on the inbox driver.
using NvmeDiskPath = std::function<std::string(const machine::NvmeController&, const machine::Namespace&)>;

// Moves controller `bdf` to `driver` ("inbox" or "kalvo") as described above.
// ERROR_NO_SUCH_DEVINST when the machine has no such controller.
DWORD move_nvme_controller(const std::string& bdf, const std::string& driver, const NvmeDiskPath& disk_path);

// A catalogue for the controllers of a provider: `bdf_of` names the controller
// behind a device instance id (nullopt for other devices).
DriverCatalogue nvme_driver_catalogue(std::function<std::optional<std::string>(std::u16string_view)> bdf_of,
                                      NvmeDiskPath disk_path);

}  // namespace kalvo::win
