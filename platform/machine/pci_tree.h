// PCI configuration space of the simulated machine: a fake sysfs tree in
// <machine>/sys/bus/pci/devices/DDDD:BB:DD.F/ that libpci's linux-sysfs method
// reads and writes, so every indicator write lands in a file a test can read.
// The tree holds one port per machine slot (a PCI Express root port whose Slot
// Capabilities report the slot's indicators) and the CPU probe device where the
// machine has one. libpci never reaches this host's real configuration space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"

struct pci_access;

namespace kalvo::machine {

// Offset of the PCI Express capability in every port the tree holds.
constexpr unsigned kPortExpressCapability = 0x40;
// The CPU probe device and the byte that reports the die variant.
constexpr const char* kCpuProbeBdf = "0000:ff:1e.3";
constexpr unsigned kCpuProbeSkuOffset = 0x94;

// The folder handed to libpci as "sysfs.path" (it reads <path>/devices).
std::filesystem::path pci_sysfs_path(const std::filesystem::path& dir = machine_dir());

// Creates the config file (and the small identity files beside it) of every
// slot port and of the CPU probe device that does not have one yet; files that
// exist keep their contents, so indicator states survive.
void write_pci_tree(const Machine& m, const std::filesystem::path& dir = machine_dir());

// Chooses how libpci reaches configuration space on this machine: the
// linux-sysfs method over the machine's tree. Call before pci_init.
void select_pci_access_method(pci_access* access);

// What one slot's indicators show now.
struct SlotIndicators {
  std::string bdf;
  bool readable = false;          // false: no config file or no PCI Express capability
  std::uint32_t slot_capabilities = 0;
  std::uint16_t slot_control = 0;
  std::string power, attention;   // "on", "blink", "off", "reserved" or "absent"
};
std::vector<SlotIndicators> read_slot_indicators(const Machine& m,
                                                 const std::filesystem::path& dir = machine_dir());

// The config file of one function of the tree (it may not exist).
std::filesystem::path pci_config_file(const PciAddress& address,
                                      const std::filesystem::path& dir = machine_dir());

}  // namespace kalvo::machine
