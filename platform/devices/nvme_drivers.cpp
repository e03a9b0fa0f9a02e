/*
 * Connects driver installation in the win layer to the machine's NVMe controllers. The catalogue's
 * two callbacks take a device instance ID, find its controller through controller_of, and then
 * either list the inbox and product drivers or move the controller to the chosen one with
 * set_controller_driver. A chosen driver is recognised by its description alone, so the product
 * entry in nvme_controller_drivers and the comparison in nvme_driver_state_name have to use the
 * same constant.
 */
#include "devices/nvme_drivers.h"

#include <optional>

#include "devices/hotplug.h"
#include "devices/storage_devices.h"
#include "win/text.h"

namespace kalvo::platform {

using win::CompatibleDriver;

namespace {

// FILETIME ticks of a day: 100 ns steps since 1601-01-01.
constexpr std::uint64_t filetime_of_unix_days(std::uint64_t days) {
  // The added constant is the seconds from 1601 to 1970. Day 19000 gives 1641600000 + 11644473600
  // = 13286073600 seconds, so 132860736000000000 ticks.
  return (days * 86400 + 11644473600ull) * 10000000ull;
}

std::u16string windows_inf(const char* file) { return u"C:\\Windows\\INF\\" + win::to_utf16(file); }

std::optional<machine::NvmeController> controller_of(std::u16string_view instance_id) {
  for (const machine::NvmeController& c : machine::load_machine().nvme)
    if (win::equal_ignoring_ascii_case(win::to_utf16(nvme_controller_instance_id(c)), instance_id)) return c;
  return std::nullopt;
}

}  // namespace

std::string nvme_driver_state_name(const CompatibleDriver& driver) {
  return win::equal_ignoring_ascii_case(driver.description, win::to_utf16(kProductDriverDesc)) ? "kalvo" : "inbox";
}

// Both drivers match the controller by its class code (mass storage, NVM
// Express interface), as Windows matches them.
std::vector<CompatibleDriver> nvme_controller_drivers(const machine::NvmeController&) {
  const std::vector<std::u16string> compatible{u"PCI\\CC_0108"};
  CompatibleDriver inbox{win::to_utf16(kInboxDriverDesc), u"Standard NVM Express Controller", u"Microsoft",
                         windows_inf(kInboxDriverInf), u"Stornvme_Inst", u"PCI\\CC_010802", compatible,
                         filetime_of_unix_days(19000), 0x000A000047000001ull};
  CompatibleDriver product{win::to_utf16(kProductDriverDesc), u"Morvane", u"Morvane", windows_inf(kProductDriverInf),
                           u"KalvoNvme_Inst", u"PCI\\CC_010802", compatible, filetime_of_unix_days(20000),
                           0x0002000400000001ull};
  return {inbox, product};
}

void register_nvme_driver_catalogue() {
  win::DriverCatalogue catalogue;
  // No value means the ID belongs to none of these controllers, which is a different answer from
  // an empty driver list.
  catalogue.drivers = [](std::u16string_view id) -> std::optional<std::vector<CompatibleDriver>> {
    auto c = controller_of(id);
    if (!c) return std::nullopt;
    return nvme_controller_drivers(*c);
  };
  catalogue.install = [](std::u16string_view id, const CompatibleDriver& driver, bool& need_reboot) -> win::DWORD {
    need_reboot = false;
    auto c = controller_of(id);
    if (!c) return win::ERROR_NO_SUCH_DEVINST;
    // The callback reports failure by its return value, so a MachineError from the move is turned
    // into a Win32 code here.
    try {
      set_controller_driver(c->bdf, nvme_driver_state_name(driver));
    } catch (const machine::MachineError&) {
      return win::ERROR_GEN_FAILURE;
    }
    return win::ERROR_SUCCESS;
  };
  win::add_driver_catalogue(std::move(catalogue));
}

}  // namespace kalvo::platform
