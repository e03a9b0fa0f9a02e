/*
 * Builds the simulated machine and the services that drive tests run on. SetUp fills machine_,
 * lets customise edit it and only then passes it to use_gpu, so edits made later to machine_ do
 * not go through that step. The LED manager comes last, configured from the slots of the finished
 * description.
 */
#include "drives/testing/drive_machine_test.h"

#include "device/disk_table.h"
#include "device/nvme_identity.h"
#include "led/pci_access.h"
#include "machine/pci_tree.h"

namespace kalvo::testing {

void DriveMachineTest::SetUp() {
  GpuEngineTest::SetUp();
  platform::set_time_scale(0);
  machine_ = machine::default_machine(2, 256ull << 20);
  machine::ScsiDisk disk;
  disk.id = "sdb";
  // Drops the four characters "naa." and keeps the hex digits.
  disk.naa = std::string(kScsiWwid).substr(4);
  disk.size = kScsiBytes;
  disk.image = "sdb.img";
  machine_.scsi.push_back(disk);
  customise(machine_);
  use_gpu([this](machine::Machine& m) { m = machine_; });
  start_drive_services(sysroot_);
  led_ = std::make_shared<KalvoLedManager>(std::make_shared<PciAccess>());
  LedConfig config;
  config.set_vendor("Morvane");
  for (const auto& slot : machine_.slots) {
    const machine::PciAddress a = *machine::parse_bdf(slot.bdf);
    // Bus, device and function each get their own byte position: 40:01.2 becomes 0x400102.
    config.add_led_bdf(static_cast<std::uint32_t>(a.bus << 16 | a.device << 8 | a.function));
    config.add_led_domain(0);
  }
  led_->apply_config(config);
}

void DriveMachineTest::TearDown() {
  led_.reset();
  stop_drive_services();
  platform::set_time_scale(1);
  GpuEngineTest::TearDown();
}

std::string DriveMachineTest::nqn(int i) const { return machine::controller_nqn(machine_.nvme.at(i)); }

std::string DriveMachineTest::namespace_wwid(int i) const {
  DiskTable table;
  EXPECT_EQ(list_disks(table), 0);
  const std::string subsystem = nqn(i);
  for (const auto& [wwid, ref] : table.by_wwid)
    if (ref.nqn == subsystem) return wwid;
  ADD_FAILURE() << "no namespace WWID for controller " << i;
  return {};
}

std::uint16_t DriveMachineTest::slot_control(int slot) const {
  // Loads the machine afresh, since machine_ only holds the description built in SetUp.
  return machine::read_slot_indicators(machine::load_machine()).at(static_cast<std::size_t>(slot)).slot_control;
}

}  // namespace kalvo::testing
