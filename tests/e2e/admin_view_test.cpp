// What the administrator is told, through the real programs: the slot of
// every bay of a full machine, and what an event deletion took away.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

using nlohmann::json;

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
