// A simulated machine for the LED manager's tests: four slots on root ports
// 0000:40:01.0 to .3 (keys 0x400100 to 0x400103), drives 0000:41:00.0 to
// 0000:44:00.0 in bay 0, slots 0 to 3 of the BMC, a fresh PCI access object
// and a manager over it.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "common/process_globals.h"
#include "led/led_manager.h"
#include "log_capture.h"
#include "machine/bmc.h"
#include "machine/machine.h"
#include "machine/pci_tree.h"
#include "sysroot.h"

namespace kalvo::testing {

class LedMachineTest : public SysrootTest {
 protected:
  static constexpr std::uint64_t kFirstSlot = 0x400100;

  void SetUp() override {
    machine::Machine m = machine::default_machine(4, 128ull << 20);
    customise(m);
    machine::init_machine(m, false);
    led_ = std::make_unique<KalvoLedManager>(std::make_shared<PciAccess>());
  }
  void TearDown() override { led_.reset(); }  // before the log capture goes
  virtual void customise(machine::Machine&) {}

  static std::uint64_t key(int slot) { return kFirstSlot + static_cast<std::uint64_t>(slot); }
  static LedTarget target(int slot, PhysicalDriveState state = PDS_ONLINE) {
    return LedTarget{key(slot), static_cast<std::uint64_t>(0x41 + slot) << 16,
                     "\\\\?\\pci#ven_144d&dev_a80a#" + std::to_string(slot), state};
  }
  // Slots 0 .. n-1 of the machine.
  static LedConfig slots_config(int n) {
    LedConfig c;
    c.set_vendor("Morvane");
    for (int i = 0; i < n; ++i) {
      c.add_led_bdf(static_cast<std::uint32_t>(key(i)));
      c.add_led_domain(0);
    }
    return c;
  }
  // What slot i's indicators show now, as the fake sysfs tree holds them.
  static machine::SlotIndicators shown(int slot) {
    return machine::read_slot_indicators(machine::load_machine()).at(static_cast<std::size_t>(slot));
  }
  // One byte of a function's configuration space in the tree.
  static void poke(const std::string& bdf, unsigned offset, std::uint8_t value) {
    std::fstream f(machine::pci_config_file(*machine::parse_bdf(bdf)), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.put(static_cast<char>(value));
  }
  static std::uint8_t peek(const std::string& bdf, unsigned offset) {
    std::ifstream f(machine::pci_config_file(*machine::parse_bdf(bdf)), std::ios::binary);
    f.seekg(offset);
    return static_cast<std::uint8_t>(f.get());
  }
  static std::string bmc_log() { return TempSysroot::read(machine::bmc_log_path()); }

  ProcessGlobals globals_;
  LogCapture log_;
  std::unique_ptr<KalvoLedManager> led_;
};

}  // namespace kalvo::testing
