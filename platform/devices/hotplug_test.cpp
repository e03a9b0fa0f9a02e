// Driver moves as the machine records them.
#include "devices/hotplug.h"

#include <gtest/gtest.h>

#include "devices/storage_devices.h"
#include "kdriver/kdriver.h"
#include "kdriver/opal_drive.h"
#include "machine/disks.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "sysroot.h"

namespace kalvo::platform {
namespace {

class HotplugTest : public kalvo::testing::SysrootTest {};

TEST_F(HotplugTest, ADriverMoveTakesTheNvmeDiskAndItsNumberWithIt) {
  const machine::Machine m = machine::default_machine(2, 32ull << 20);
  machine::init_machine(m, false);
  const std::string owner = "nvme:" + m.nvme[0].bdf + "/1";
  const int number = *machine::disk_number(machine::read_state(), owner);

  set_controller_driver(m.nvme[0].bdf, "kalvo");
  auto state = machine::read_state();
  EXPECT_FALSE(machine::disk_number(state, owner));
  auto notes = machine::pending_notifications(state);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].type, "device_removal");
  EXPECT_EQ(notes[0].path, nvme_disk_path(m.nvme[0], m.nvme[0].namespaces[0]));
  EXPECT_TRUE(list_nvme_controller_nodes()[0].product_driver);

  set_controller_driver(m.nvme[0].bdf, "kalvo");  // already there: nothing happens
  EXPECT_EQ(machine::pending_notifications(machine::read_state()).size(), 1u);

  set_controller_driver(m.nvme[0].bdf, "inbox");
  state = machine::read_state();
  EXPECT_EQ(machine::disk_number(state, owner), number) << "the lowest free number is its old one";
  EXPECT_EQ(machine::pending_notifications(state).back().type, "device_arrival");
  EXPECT_THROW(set_controller_driver(m.nvme[0].bdf, "other"), machine::MachineError);
  EXPECT_THROW(set_controller_driver("0000:99:00.0", "inbox"), machine::MachineError);
}

// A surprise removal of a controller the product driver owns is told by the
// driver as well, by the drive's NQN: its drive went; back in, it came. On
// the inbox driver only the interfaces tell it.
TEST_F(HotplugTest, TheProductDriverTellsOfItsDrivesGoingAndComing) {
  const machine::Machine m = machine::default_machine(2, 32ull << 20);
  machine::init_machine(m, false);
  set_controller_driver(m.nvme[0].bdf, "kalvo");
  auto queued = [] { return machine::pending_notifications(machine::read_state()); };
  const std::size_t before = queued().size();

  remove_nvme_controller(m.nvme[0].bdf);
  auto notes = queued();
  ASSERT_EQ(notes.size(), before + 2) << "its storage port and the driver's event";
  EXPECT_EQ(notes.back().type, "custom_event");
  EXPECT_EQ(notes.back().interface_class, win::guid_text(kdriver::kDeviceEventGuid, true));
  EXPECT_EQ(notes.back().code, kdriver::kEventPdRemoved);
  EXPECT_EQ(notes.back().nqn, machine::controller_nqn(m.nvme[0]));

  insert_nvme_controller(m.nvme[0].bdf);
  notes = queued();
  ASSERT_EQ(notes.size(), before + 4);
  EXPECT_EQ(notes.back().code, kdriver::kEventPdAdded);
  EXPECT_EQ(notes.back().nqn, machine::controller_nqn(m.nvme[0]));

  remove_nvme_controller(m.nvme[1].bdf);
  notes = queued();
  for (std::size_t i = before + 4; i < notes.size(); ++i) EXPECT_NE(notes[i].type, "custom_event") << i;
}

// A self-encrypting drive that loses power locks itself again; its failed
// tries are kept. One without locking enabled, or no Opal at all, stays open.
TEST_F(HotplugTest, ARemovedSelfEncryptingDriveComesBackLocked) {
  machine::Machine m = machine::default_machine(3, 32ull << 20);
  m.nvme[0].opal = {true, true, false, std::string(64, '0'), 0};
  m.nvme[1].opal = {true, false, false, std::string(64, '0'), 0};
  machine::init_machine(m, false);
  machine::update_state([&](nlohmann::json& s) { kdriver::set_opal_runtime(s, m.nvme[0].bdf, {false, 2}); });
  for (const auto& c : m.nvme) {
    remove_nvme_controller(c.bdf);
    insert_nvme_controller(c.bdf);
  }
  const nlohmann::json state = machine::read_state();
  EXPECT_TRUE(kdriver::opal_media_locked(state, m.nvme[0]));
  EXPECT_EQ(kdriver::opal_runtime(state, m.nvme[0]).tries, 2);
  EXPECT_FALSE(kdriver::opal_media_locked(state, m.nvme[1]));
  EXPECT_FALSE(kdriver::opal_media_locked(state, m.nvme[2]));
}

}  // namespace
}  // namespace kalvo::platform
