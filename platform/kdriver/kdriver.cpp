/*
 * Connects the simulated driver to the Windows device layer and queues its custom events.
 * Registration installs two callbacks: one lists the machine's control-device interfaces, the
 * other opens a path as a ControlDevice. Both consult the machine on each call, and without a
 * machine they list and open nothing.
 */
#include "kdriver/kdriver.h"

#include <stdexcept>

#include <fmt/format.h>

#include "kdriver/control_device.h"
#include "machine/machine.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "win/device_tree.h"
#include "win/file.h"
#include "win/text.h"

namespace kalvo::kdriver {

namespace {

// One device per control-device interface of the machine's driver.
void list_control_devices(std::vector<win::DeviceNode>& out) {
  if (!machine::machine_exists()) return;
  const machine::Machine m = machine::load_machine();
  for (std::size_t i = 0; i < m.kdriver.interfaces.size(); ++i) {
    const machine::DriverInterface& iface = m.kdriver.interfaces[i];
    win::DeviceNode node;
    // The index makes the id: the second interface becomes ROOT\SCSIADAPTER\0001. Inactive
    // interfaces are listed too, flagged as such, and keep their place in the numbering.
    node.instance_id = win::to_utf16(fmt::format("ROOT\\SCSIADAPTER\\{:04}", i));
    node.parent = u"HTREE\\ROOT\\0";
    node.interfaces.push_back({kInterfaceClass, win::to_utf16(iface.path), iface.active});
    out.push_back(std::move(node));
  }
}

// Paths match without regard to ASCII case, and an inactive interface is passed over as if absent.
// Of the open flags only the overlapped one reaches the device.
std::shared_ptr<win::HandleObject> open_control_device(std::string_view path, win::DWORD, win::DWORD flags,
                                                       win::DWORD*) {
  if (!machine::machine_exists()) return nullptr;
  const auto m = machine::machine_now();
  const std::u16string wanted = win::to_utf16(path);
  for (const machine::DriverInterface& iface : m->kdriver.interfaces)
    if (iface.active && win::equal_ignoring_ascii_case(win::to_utf16(iface.path), wanted))
      return std::make_shared<ControlDevice>(iface.path, (flags & win::FILE_FLAG_OVERLAPPED) != 0);
  return nullptr;  // not a started interface of the driver: ERROR_FILE_NOT_FOUND
}

}  // namespace

void register_kdriver_devices() {
  win::add_device_provider(list_control_devices);
  win::add_device_opener(open_control_device);
}

void raise_device_event(std::uint32_t code, std::string_view nqn) {
  machine::update_state([&](nlohmann::json& state) { queue_device_event(state, code, nqn); });
}

void queue_device_event(nlohmann::json& state, std::uint32_t code, std::string_view nqn) {
  // Checked before anything is queued, so a rejected NQN adds no notification. 223 bytes pass and
  // 224 throw, as does an embedded NUL.
  if (nqn.empty() || nqn.size() > 223 || nqn.find('\0') != std::string_view::npos)
    throw std::invalid_argument("the NQN must be 1 to 223 bytes of text");
  machine::queue_notification(state, {0, "custom_event", win::guid_text(kDeviceEventGuid, true), {}, code,
                                      std::string(nqn)});
}

}  // namespace kalvo::kdriver
