// What the administrator is told, through the real programs: the slot of
// every bay of a full machine.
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

}  // namespace
}  // namespace kalvo::e2e
