// The rebuild progress an administrator follows never goes back: a RAID 6
// with two members out rebuilds onto one spare, and a second spare joining
// half-way starts its own rebuild without moving the first one's figure.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "machine/machine.h"

namespace kalvo::e2e {
namespace rebuild_progress {
namespace {

using nlohmann::json;

class RebuildProgressTest : public E2eTest {
 protected:
  RebuildProgressTest() : E2eTest(6, "256M") {}

  std::string bdf_of(int pd_id) {
    const std::string nqn = pd(pd_id)["Guid"];
    for (const machine::NvmeController& c : machine::load_machine().nvme)
      if (machine::controller_nqn(c) == nqn) return c.bdf;
    ADD_FAILURE() << "no controller of PD" << pd_id;
    return {};
  }
};

TEST_F(RebuildProgressTest, ASecondSpareJoiningLeavesTheFirstOnesProgressWhereItWas) {
  start_service();
  create_pds(6);
  ctl_ok({"create", "dg", "RAID6", "0-3", "-q"});
  ctl_ok({"create", "vd", "0"});
  wait_until_groups_settle();
  ctl_ok({"edit", "dg", "0", "rebuild_speed", "low"});
  for (int member : {1, 2}) sim({"remove-nvme", bdf_of(member), "--wait", "30"});
  wait_for("the group degraded", [&] { return ctl_json({"list", "dg"})["Result"][0]["State"] == "DEGRADED"; });

  // Every figure PD4 shows, in order, from its join to its end.
  std::vector<std::string> shown;
  auto look = [&] {
    const json p = pd(4);
    if (p["State"] == "REBUILD" && !p["Progress"].get<std::string>().empty()) {
      const std::string figure = p["Progress"];
      if (shown.empty() || shown.back() != figure) shown.push_back(figure);
    }
    return p;
  };
  ctl_ok({"edit", "pd", "4", "hotspare", "global"});
  wait_for("PD4 part-way", [&] {
    look();
    return !shown.empty() && std::stod(shown.back()) >= 10.0;
  });
  ctl_ok({"edit", "pd", "5", "hotspare", "global"});
  bool joined_part_way = false;
  wait_for("PD5 rebuilding", [&] {
    const std::string first = look()["State"];
    joined_part_way = first == "REBUILD" && pd(5)["State"] == "REBUILD";
    return joined_part_way || first == "ONLINE";
  });
  const std::size_t at_join = shown.size();
  wait_for("PD4 rebuilt", [&] { return look()["State"] == "ONLINE"; }, std::chrono::seconds(120));
  wait_until_groups_settle();

  EXPECT_TRUE(joined_part_way) << "PD4 was rebuilt before PD5 joined";
  EXPECT_GT(shown.size(), at_join) << "no figure of PD4 seen after PD5 joined";
  std::string all;
  for (const std::string& figure : shown) all += figure + " ";
  for (std::size_t i = 1; i < shown.size(); ++i)
    EXPECT_GE(std::stod(shown[i]), std::stod(shown[i - 1])) << "PD4's progress went back: " << all;
}

}  // namespace
}  // namespace rebuild_progress
}  // namespace kalvo::e2e
