// What the administrator is told, through the real programs: the groups and
// the events after the GPU engine stopped on an assertion, the slot of every
// bay of a full machine, and what an event deletion took away.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

using nlohmann::json;

constexpr char kOffline[] = "Drive Group 0 state has transitioned from optimal to offline.";

class AssertionViewTest : public E2eTest {
 protected:
  AssertionViewTest() : E2eTest(2, "128M") {}
};

// After the assertion the kernels serve nothing for the rest of the run: the
// lists say so, the event log holds the group's going offline, and a new
// virtual drive, which could never be served, is refused like the other
// changes.
TEST_F(AssertionViewTest, NoGroupIsShownServedAndNoVirtualDriveIsMade) {
  start_service();
  create_pds(2);
  ctl_ok({"create", "drive_group", "RAID1", "0-1", "-q"});
  wait_until_groups_settle();
  ctl_ok({"create", "virtual_drive", "0", "16MB"});

  sim({"gpu-report", "--assert", "admin view assertion"});
  wait_for("the group's going offline in the event log",
           [&] { return list_all_events().out.find(kOffline) != std::string::npos; });
  const json events = ctl_json({"list", "event", "--start-time", "2000-01-01 00:00:00", "--end-time",
                                "2999-12-31 23:59:59"})["Result"];
  int offline = 0;
  for (const json& e : events)
    if (e["EventType"] == 20001) {
      ++offline;
      EXPECT_EQ(e["Severity"], "CRITICAL") << e.dump();
    }
  EXPECT_EQ(offline, 1) << events.dump();

  EXPECT_EQ(ctl_json({"list", "drive_group"})["Result"][0]["State"], "OFFLINE");
  EXPECT_EQ(ctl_json({"describe", "drive_group", "0"})["Result"]["State"], "OFFLINE");
  EXPECT_EQ(ctl_json({"list", "virtual_drive"})["Result"][0]["State"], "OFFLINE");
  EXPECT_EQ(ctl_json({"describe", "virtual_drive", "0", "0"})["Result"]["State"], "OFFLINE");

  const ProgramResult created = ctl({"create", "virtual_drive", "0", "16MB"});
  EXPECT_NE(created.status, 0) << created.err;
  EXPECT_NE(created.err.find("The GPU engine stopped on an assertion in this run"), std::string::npos)
      << created.err;
  EXPECT_EQ(ctl_json({"list", "virtual_drive"})["Result"].size(), 1u) << "nothing was made";
  // The stop is refused after an assertion: the run ends by force.
  kill_service();
}

class FullMachineTest : public E2eTest {
 protected:
  FullMachineTest() : E2eTest(16, "128M") {}
};

// Sixteen drives in the bays of two rows: each physical drive shows the slot
// of its bay, the ninth to the sixteenth as well as the first eight.
TEST_F(FullMachineTest, EveryDriveShowsTheSlotOfItsBay) {
  start_service();
  create_pds(16);
  const json pds = ctl_json({"list", "physical_drive"})["Result"];
  ASSERT_EQ(pds.size(), 16u);
  for (const json& pd : pds) {
    const int id = pd["PdId"];
    const std::string port = controller_of(id).parent_slot;
    int bay = 0;
    while (bay < machine::kChassisSlotPorts && machine::chassis_slot_port(bay) != port) ++bay;
    EXPECT_EQ(pd["SlotId"], std::to_string(bay)) << "PD" << id << " behind " << port;
  }
}

// A month past December rolls over into January of the next year; the result
// names that day and the number of events deleted.
TEST_F(FullMachineTest, AnEventDeletionSaysHowManyWentAndBeforeWhen) {
  start_service();
  create_pds(2);
  const json before = ctl_json({"list", "event", "--start-time", "2000-01-01 00:00:00", "--end-time",
                                "2999-12-31 23:59:59"})["Result"];
  ASSERT_GE(before.size(), 2u);
  const ProgramResult deleted = ctl_ok({"delete", "event", "-d", "2999/13/01"});
  EXPECT_EQ(deleted.err, "Delete event successfully.\n");
  EXPECT_TRUE(deleted.out.starts_with("Deleted " + std::to_string(before.size()) +
                                      " events: those before 3000-01-01 00:00:00 "))
      << deleted.out;
  EXPECT_TRUE(ctl_json({"list", "event", "--start-time", "2000-01-01 00:00:00", "--end-time",
                        "2999-12-31 23:59:59"})["Result"].empty());
}

}  // namespace
}  // namespace kalvo::e2e
