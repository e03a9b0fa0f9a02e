/*
 * Builds 4 KiB configuration images in memory and saves each one as a config file with small
 * vendor, device and class text files beside it. Writing stops at a config file that already
 * exists, so whatever libpci has changed in it stays. Reading back does not trust the offset the
 * writer used: it follows the capability list in the bytes on disk and turns the slot registers
 * into words. The two directions share no memory, only the files below pci_sysfs_path, so the
 * reader sees libpci's writes as well.
 */
#include "machine/pci_tree.h"

#include <array>
#include <fstream>

#include <fmt/format.h>

extern "C" {
#include <pci/pci.h>
}

namespace kalvo::machine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kConfigSize = 4096;  // PCI Express functions have 4 KiB
constexpr std::uint16_t kVendorIntel = 0x8086;
constexpr std::uint16_t kRootPortDevice = 0x0db0;  // the simulated root port's device id
constexpr std::uint16_t kProbeDevice = 0x3258;     // the simulated CPU configuration device

// Slot Capabilities bits.
constexpr std::uint32_t kAttentionIndicatorPresent = 1u << 3;
constexpr std::uint32_t kPowerIndicatorPresent = 1u << 4;
constexpr std::uint32_t kHotPlugSurprise = 1u << 5;
constexpr std::uint32_t kHotPlugCapable = 1u << 6;

using Config = std::array<std::uint8_t, kConfigSize>;

// Configuration space is little-endian, so the low byte goes first: 0x8086 at offset 0 is stored
// as 86 80. There is no bounds check; `at + 1` must lie inside the image.
void put16(Config& c, unsigned at, std::uint16_t v) {
  c[at] = static_cast<std::uint8_t>(v);
  c[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Config& c, unsigned at, std::uint32_t v) {
  put16(c, at, static_cast<std::uint16_t>(v));
  put16(c, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// Each char goes through uint8_t before it is widened; a signed char of 0x80 or more would
// otherwise set all the bits above it. The caller makes sure that `at + 3` is inside the string.
std::uint32_t get32(const std::string& c, unsigned at) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<std::uint8_t>(c[at + i])) << (8 * i);
  return v;
}

// The folder name in sysfs form, lower-case hex with fixed widths: domain 0, bus 0x80, device 2,
// function 0 gives "0000:80:02.0".
std::string device_name(const PciAddress& a) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", a.domain, a.bus, a.device, a.function);
}

// A PCI-to-PCI bridge (root port) with one PCI Express capability whose slot
// has the given indicators, both switched off.
Config root_port_config(const Slot& slot, int slot_number) {
  // Zeroed first, so every register not set below reads as 0.
  Config c{};
  put16(c, 0x00, kVendorIntel);
  put16(c, 0x02, kRootPortDevice);
  put16(c, 0x04, 0x0007);          // I/O, memory, bus master
  put16(c, 0x06, 0x0010);          // status: capability list
  c[0x09] = 0x00;                  // programming interface
  c[0x0a] = 0x04;                  // PCI-to-PCI bridge
  c[0x0b] = 0x06;                  // bridge device
  c[0x0e] = 0x01;                  // header type 1
  c[0x34] = kPortExpressCapability;
  const unsigned x = kPortExpressCapability;
  c[x + 0x00] = 0x10;              // PCI Express capability, last in the list
  c[x + 0x01] = 0x00;
  put16(c, x + 0x02, 0x0142);      // version 2, root port, slot implemented
  // The slot number fills the bits from 19 up. Slot 1 gives 0x00080060 without indicators and
  // 0x00080078 with both.
  std::uint32_t slot_caps = kHotPlugSurprise | kHotPlugCapable | (std::uint32_t(slot_number) << 19);
  if (slot.attention_indicator) slot_caps |= kAttentionIndicatorPresent;
  if (slot.power_indicator) slot_caps |= kPowerIndicatorPresent;
  put32(c, x + 0x14, slot_caps);
  // Two bits per indicator, attention in bits 6-7 and power in bits 8-9; 3 means off, and 3 << 6 |
  // 3 << 8 is 0x03C0.
  put16(c, x + 0x18, 0x03C0);      // power and attention indicators off
  return c;
}

// The capability bit in the status register and the capability pointer stay 0, so a walk of this
// device's list finds nothing.
Config cpu_probe_config(const CpuProbe& probe) {
  Config c{};
  put16(c, 0x00, kVendorIntel);
  put16(c, 0x02, kProbeDevice);
  c[0x0a] = 0x80;  // other system peripheral
  c[0x0b] = 0x08;
  c[kCpuProbeSkuOffset] = probe.sku_byte;
  return c;
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::trunc);
  out << text;
  if (!out) throw MachineError(file.string(), "", "cannot write");
}

void write_function(const PciAddress& a, const Config& config, const fs::path& dir) {
  fs::path folder = pci_sysfs_path(dir) / "devices" / device_name(a);
  // The config file alone decides: when it is there, the identity files are left as they are too.
  if (fs::exists(folder / "config")) return;
  fs::create_directories(folder);
  {
    std::ofstream out(folder / "config", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(config.data()), config.size());
    if (!out) throw MachineError((folder / "config").string(), "", "cannot write");
  }
  // The text comes from the image itself, so it cannot disagree with config: bytes 86 80 give 0x80
  // << 8 | 0x86, written as "0x8086".
  write_text(folder / "vendor", fmt::format("0x{:04x}\n", config[0] | config[1] << 8));
  write_text(folder / "device", fmt::format("0x{:04x}\n", config[2] | config[3] << 8));
  // Base class, subclass, programming interface: a root port gives "0x060400".
  write_text(folder / "class", fmt::format("0x{:02x}{:02x}{:02x}\n", config[0x0b], config[0x0a], config[0x09]));
}

// `field` may carry higher register bits, since only its low two count: 0x01C0 >> 6 is 7, and 7 &
// 3 is 3, "off". An indicator the slot lacks is "absent" whatever its control bits say.
std::string indicator_text(bool present, unsigned field) {
  static const char* const names[] = {"reserved", "on", "blink", "off"};
  return present ? names[field & 3] : "absent";
}

}  // namespace

fs::path pci_sysfs_path(const fs::path& dir) { return dir / "sys" / "bus" / "pci"; }

fs::path pci_config_file(const PciAddress& a, const fs::path& dir) {
  return pci_sysfs_path(dir) / "devices" / device_name(a) / "config";
}

void write_pci_tree(const Machine& m, const fs::path& dir) {
  fs::create_directories(pci_sysfs_path(dir) / "devices");
  for (std::size_t i = 0; i < m.slots.size(); ++i) {
    auto a = parse_bdf(m.slots[i].bdf);
    // The error names the slot by its index in the list, from 0. Ports of the slots before it have
    // been written by then.
    if (!a) throw MachineError("machine.yaml", fmt::format("slots[{}].bdf", i), "expected DDDD:BB:DD.F");
    // Slot numbers start at 1, one above the index.
    write_function(*a, root_port_config(m.slots[i], static_cast<int>(i) + 1), dir);
  }
  // kCpuProbeBdf is a constant in the expected form, so its parse is used without a check.
  if (m.cpu_probe.present) write_function(*parse_bdf(kCpuProbeBdf), cpu_probe_config(m.cpu_probe), dir);
}

void select_pci_access_method(pci_access* access) {
  access->method = PCI_ACCESS_SYS_BUS_PCI;
  std::string path = pci_sysfs_path().string();
  // libpci's parameter name is a plain char*, hence the cast. pci_set_param keeps its own copy of
  // the value, so `path` may end with this function.
  pci_set_param(access, const_cast<char*>("sysfs.path"), path.data());
}

// Gives one entry per slot in the order of m.slots, unreadable ones included, so an index means
// the same slot in both lists.
std::vector<SlotIndicators> read_slot_indicators(const Machine& m, const fs::path& dir) {
  std::vector<SlotIndicators> out;
  for (const Slot& slot : m.slots) {
    SlotIndicators s;
    s.bdf = slot.bdf;
    auto a = parse_bdf(slot.bdf);
    // A BDF that does not parse becomes an empty path; the open fails, the contents stay empty and
    // the slot is reported as not readable.
    std::ifstream in(a ? pci_config_file(*a, dir) : fs::path(), std::ios::binary);
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Walk the capability list to the PCI Express capability.
    unsigned at = config.size() > 0x34 ? static_cast<std::uint8_t>(config[0x34]) : 0;
    // Capabilities lie at 0x40 or above, and a pointer of 0 ends the list. The 0x1c bytes cover
    // both registers read below, at 0x14 and 0x18. The hop limit ends a list that points back into
    // itself; 48 is the number of 4-byte places between 0x40 and 0x100.
    for (int hops = 0; at >= 0x40 && at + 0x1c <= config.size() && hops < 48; ++hops) {
      if (static_cast<std::uint8_t>(config[at]) == 0x10) {
        s.readable = true;
        s.slot_capabilities = get32(config, at + 0x14);
        // Slot Control is the low half of this word; the cast drops Slot Status in the upper half.
        s.slot_control = static_cast<std::uint16_t>(get32(config, at + 0x18));
        break;
      }
      at = static_cast<std::uint8_t>(config[at + 1]);
    }
    if (s.readable) {
      s.power = indicator_text(s.slot_capabilities & kPowerIndicatorPresent, s.slot_control >> 8);
      s.attention = indicator_text(s.slot_capabilities & kAttentionIndicatorPresent, s.slot_control >> 6);
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace kalvo::machine
