// The simulated machine's device tree, as SetupAPI shows it (win/setupapi.h).
//
// The tree is not stored: each snapshot asks every registered provider to list
// its devices, so what a provider shows always follows the machine's files.
// A device is one DeviceNode: its instance id, its parent's instance id, its
// setup class, whether it is present, its properties (DEVPROPKEY -> typed
// bytes, exactly what SetupDiGetDevicePropertyW returns) and its device
// interfaces (class GUID, path, active flag).
//
// Extending it:
// - A new family of devices (NVMe controllers, disks, storage-port interfaces,
//   PCIe ports) is a provider: a function that appends DeviceNodes read from
//   machine.yaml and state.json. Built-in providers register themselves in
//   platform/builtin_devices.cpp; a test may add its own with
//   add_device_provider and must remove it again.
// - A new property is a DEVPROPKEY constant declared here (its format GUID and
//   property id written out by us) and a DeviceProperty the provider fills in.
// - Parent lookups use `parent`; a call that opens a device by instance id
//   searches a fresh snapshot for it, as SetupDiOpenDeviceInterfaceW does for
//   paths in setupapi.cpp.
// - Driver lists and installation belong with the provider that lists the
//   controllers: the binding it reports comes from state.json, so a driver
//   installation changes state.json and the next snapshot shows the change.
//   The provider registers a DriverCatalogue for its devices
//   (win/driver_catalogue.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/devpropkey.h"
#include "win/guid.h"
#include "win/types.h"

namespace kalvo::win {

struct DeviceProperty {
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  std::vector<std::uint8_t> data;

  // A DEVPROP_TYPE_STRING: UTF-16 text with its terminating NUL.
  static DeviceProperty string(std::u16string_view text);
  static DeviceProperty uint32(std::uint32_t value);
};

struct DeviceInterfaceEntry {
  GUID class_guid;
  std::u16string path;  // "\\?\..." as SetupDiGetDeviceInterfaceDetailW gives it
  bool active = true;   // SPINT_ACTIVE
};

struct DeviceNode {
  std::u16string instance_id;  // "ROOT\SCSIADAPTER\0000"
  std::u16string parent;       // the parent's instance id; empty at the root
  GUID setup_class;
  bool present = true;
  std::vector<std::pair<DEVPROPKEY, DeviceProperty>> properties;
  std::vector<DeviceInterfaceEntry> interfaces;

  // The property, or null when the device does not have it.
  const DeviceProperty* property(const DEVPROPKEY& key) const;
};

// Appends the provider's devices to `out`. Called on the thread that takes the
// snapshot; may throw machine::MachineError for a broken machine file.
using DeviceProvider = std::function<void(std::vector<DeviceNode>& out)>;

// Adds a provider; returns an id for remove_device_provider.
int add_device_provider(DeviceProvider provider);
void remove_device_provider(int id);

// Every device of every provider, providers in the order they were added.
std::vector<DeviceNode> device_tree_snapshot();

}  // namespace kalvo::win
