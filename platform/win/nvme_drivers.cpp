/*
 * Offers two fixed drivers for an NVMe controller and switches the controller between them in the
 * machine's saved state. The catalogue's two callbacks turn a device instance id into a controller
 * address through `bdf_of`; listing then returns the driver pair, and installing reduces the
 * chosen driver to its state name and hands over to the move. Binding, disk numbers and
 * notifications change inside one state update.
 */
#include "win/nvme_drivers.h"

#include <fmt/format.h>

#include "machine/disks.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "win/text.h"

namespace kalvo::win {

namespace {

// FILETIME ticks of a date: 100 ns steps since 1601-01-01.
constexpr std::uint64_t filetime_of_unix_days(std::uint64_t days) {
  // 11644473600 is the number of seconds from 1601-01-01 to 1970-01-01. Day 19000 gives
  // (1641600000 + 11644473600) * 10^7 = 132860736000000000.
  return (days * 86400 + 11644473600ull) * 10000000ull;
}

}  // namespace

// Only the description decides, so a driver with any other description counts as the inbox one.
std::string nvme_driver_state_name(const CompatibleDriver& driver) {
  return equal_ignoring_ascii_case(driver.description, kProductNvmeDriverDesc) ? "kalvo" : "inbox";
}

// Both drivers match the controller by its class code (mass storage, NVM
// Express interface), as Windows matches them.
std::vector<CompatibleDriver> nvme_controller_drivers(const machine::NvmeController&) {
  const std::vector<std::u16string> compatible{u"PCI\\CC_0108"};
  CompatibleDriver inbox{kInboxNvmeDriverDesc, u"Standard NVM Express Controller", u"Microsoft",
                         kInboxNvmeInf, u"Stornvme_Inst", u"PCI\\CC_010802", compatible,
                         filetime_of_unix_days(19000), 0x000A000047000001ull};
  CompatibleDriver product{kProductNvmeDriverDesc, u"Morvane", u"Morvane", kProductNvmeInf, u"KalvoNvme_Inst",
                           u"PCI\\CC_010802", compatible, filetime_of_unix_days(20000), 0x0002000400000001ull};
  return {inbox, product};
}

DWORD move_nvme_controller(const std::string& bdf, const std::string& driver, const NvmeDiskPath& disk_path) {
  // `controller` will point into `m.nvme`, so `m` must stay alive and unchanged until the update
  // has run.
  machine::Machine m = machine::load_machine();
  const machine::NvmeController* controller = nullptr;
  for (const auto& c : m.nvme)
    if (c.bdf == bdf) controller = &c;
  // Tested before the update, because indexing the state with an unknown address would add an
  // entry for it.
  if (!controller) return ERROR_NO_SUCH_DEVINST;
  machine::update_state([&](nlohmann::json& state) {
    nlohmann::json& entry = state["controllers"][bdf];
    // Without a stored binding the loaded machine's driver counts. A move to the driver already
    // bound ends here, so it queues no second notification and still reports success.
    if (entry.value("driver", controller->driver) == driver) return;
    entry["driver"] = driver;
    const bool to_inbox = driver == "inbox";
    for (const machine::Namespace& ns : controller->namespaces) {
      // The key under which the disk number is held, such as "nvme:0000:01:00.0/1"; assigning and
      // releasing must build it alike.
      const std::string owner = fmt::format("nvme:{}/{}", bdf, ns.nsid);
      if (to_inbox) machine::assign_disk_number(state, owner);
      else machine::release_disk_number(state, owner);
      // Without a path function the disk numbers still change, but nothing is queued.
      if (disk_path)
        machine::queue_notification(state, {0, to_inbox ? "device_arrival" : "device_removal",
                                            machine::kDiskInterfaceClass, disk_path(*controller, ns), 0, ""});
    }
  });
  return ERROR_SUCCESS;
}

DriverCatalogue nvme_driver_catalogue(std::function<std::optional<std::string>(std::u16string_view)> bdf_of,
                                      NvmeDiskPath disk_path) {
  // The callbacks hold copies of `bdf_of` and `disk_path`, so the catalogue may outlive this
  // call's arguments; whatever those functions refer to must live as long.
  DriverCatalogue catalogue;
  catalogue.drivers = [bdf_of](std::u16string_view id) -> std::optional<std::vector<CompatibleDriver>> {
    auto bdf = bdf_of(id);
    if (!bdf) return std::nullopt;
    for (const auto& c : machine::load_machine().nvme)
      if (c.bdf == *bdf) return nvme_controller_drivers(c);
    return std::nullopt;
  };
  catalogue.install = [bdf_of, disk_path](std::u16string_view id, const CompatibleDriver& driver,
                                          bool& need_reboot) -> DWORD {
    // Set before the lookup, so the caller gets a defined value on failure too.
    need_reboot = false;
    auto bdf = bdf_of(id);
    if (!bdf) return ERROR_NO_SUCH_DEVINST;
    return move_nvme_controller(*bdf, nvme_driver_state_name(driver), disk_path);
  };
  return catalogue;
}

}  // namespace kalvo::win
