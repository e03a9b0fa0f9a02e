/*
 * Drives controller moves and the driver catalogue against a machine set up afresh for each test,
 * then reads the saved state back to check the result. The first test follows one namespace's disk
 * number and notifications through a move away and back; the second reaches the same move through
 * the catalogue's callbacks.
 */
#include "win/nvme_drivers.h"

#include <gtest/gtest.h>

#include "machine/disks.h"
#include "machine/machine.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "sysroot.h"

namespace kalvo::win {
namespace {

class NvmeDriversTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    m_ = machine::default_machine(2);
    machine::init_machine(m_, false);
  }
  // The text names both controller and namespace, so a notification's path shows which disk it was
  // queued for.
  static std::string disk_path(const machine::NvmeController& c, const machine::Namespace& ns) {
    return "disk:" + c.bdf + "/" + std::to_string(ns.nsid);
  }
  machine::Machine m_;
};

TEST_F(NvmeDriversTest, AMoveChangesTheBindingDiskNumberAndQueuesTheDiskNotification) {
  // `owner` must match the key the move builds, or the number lookups below would find nothing.
  const std::string bdf = m_.nvme[1].bdf, owner = "nvme:" + bdf + "/1";
  // Taken before any move, as the value the disk has to get back at the end.
  const auto number = machine::disk_number(machine::read_state(), owner);
  ASSERT_TRUE(number.has_value());

  ASSERT_EQ(move_nvme_controller(bdf, "kalvo", disk_path), ERROR_SUCCESS);
  nlohmann::json state = machine::read_state();
  EXPECT_EQ(state["controllers"][bdf]["driver"], "kalvo");
  EXPECT_FALSE(machine::disk_number(state, owner).has_value()) << "the disk is gone";
  ASSERT_EQ(move_nvme_controller(bdf, "kalvo", disk_path), ERROR_SUCCESS) << "already there: nothing queued";
  ASSERT_EQ(move_nvme_controller(bdf, "inbox", disk_path), ERROR_SUCCESS);
  // `state` is a copy from an earlier read, so it has to be read again to see the later moves.
  state = machine::read_state();
  EXPECT_EQ(state["controllers"][bdf]["driver"], "inbox");
  EXPECT_EQ(machine::disk_number(state, owner), number) << "the lowest free number, its old one";

  auto notes = machine::pending_notifications(state);
  // Three moves leave two entries: the repeated move to "kalvo" added none, and the order is that
  // of the moves.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].type, "device_removal");
  EXPECT_EQ(notes[1].type, "device_arrival");
  for (const auto& n : notes) {
    EXPECT_EQ(n.path, "disk:" + bdf + "/1");
    EXPECT_EQ(n.interface_class, machine::kDiskInterfaceClass);
  }
  EXPECT_EQ(move_nvme_controller("0000:ff:00.0", "kalvo", disk_path), ERROR_NO_SUCH_DEVINST);
}

TEST_F(NvmeDriversTest, TheCatalogueListsBothDriversAndInstallsByDescription) {
  // The lookup knows a single id and captures the fixture, so the catalogue must not be used after
  // the test.
  DriverCatalogue catalogue = nvme_driver_catalogue(
      [this](std::u16string_view id) -> std::optional<std::string> {
        if (id == u"CTRL0") return m_.nvme[0].bdf;
        return std::nullopt;
      },
      disk_path);
  EXPECT_FALSE(catalogue.drivers(u"OTHER").has_value());
  auto drivers = catalogue.drivers(u"CTRL0");
  ASSERT_TRUE(drivers.has_value());
  ASSERT_EQ(drivers->size(), 2u);
  EXPECT_EQ((*drivers)[0].description, kInboxNvmeDriverDesc);
  EXPECT_EQ((*drivers)[0].inf_path, kInboxNvmeInf);
  EXPECT_EQ((*drivers)[1].description, kProductNvmeDriverDesc);
  // Starts as true so that the check below proves the install wrote false.
  bool reboot = true;
  EXPECT_EQ(catalogue.install(u"CTRL0", (*drivers)[1], reboot), ERROR_SUCCESS);
  EXPECT_FALSE(reboot);
  EXPECT_EQ(machine::read_state()["controllers"][m_.nvme[0].bdf]["driver"], "kalvo");
  // The id is resolved before the driver is looked at, so a valid driver does not help an unknown
  // device.
  EXPECT_EQ(catalogue.install(u"OTHER", (*drivers)[0], reboot), ERROR_NO_SUCH_DEVINST);
}

}  // namespace
}  // namespace kalvo::win
