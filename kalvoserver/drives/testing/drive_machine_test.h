// Tests of the drive kinds on a fresh simulated machine: NVMe controllers on
// the inbox driver (slots 0000:40:01.x), a SCSI disk, the kernel driver
// stand-in, the emulated GPU, the event store, an LED manager with the slots
// configured, an IPCPage, and the machine clock sped up.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "drives/physical_drive.h"
#include "drives/testing/drive_services.h"
#include "drives/testing/test_drive.h"
#include "gpu/engine_test_fixture.h"
#include "led/led_manager.h"
#include "machine/machine.h"

namespace kalvo::testing {

class DriveMachineTest : public GpuEngineTest, protected DriveServices {
 protected:
  static constexpr std::uint64_t kScsiBytes = 256ull << 20;
  static constexpr const char* kScsiWwid = "naa.5000C500A1B2C3D4";

  void SetUp() override;
  void TearDown() override;

  // Edits the machine before it is made (two NVMe controllers of 256 MiB
  // and a 256 MiB SCSI disk "sdb" besides the system disk by default).
  virtual void customise(machine::Machine&) {}

  std::shared_ptr<KalvoPhysicalDrive> create(const PhysicalDriveConfig& config) {
    return create_physical_drive(kernel_, dma_, gpu_, led_, page_.get(), config);
  }
  // The NQN of controller `i` as the machine names it.
  std::string nqn(int i) const;
  // The namespace WWID of controller `i`'s first namespace on the inbox driver.
  std::string namespace_wwid(int i) const;
  // What slot i's indicators show now.
  std::uint16_t slot_control(int slot) const;

  machine::Machine machine_;
  std::shared_ptr<KalvoLedManager> led_;
};

}  // namespace kalvo::testing
