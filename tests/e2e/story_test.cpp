// An administrator's story with the real programs on a fresh simulated
// machine, one chapter per test.
#include <random>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

class StoryTest : public E2eTest {};

// The service comes up under the service manager, answers the tool, and
// stops in order.
TEST_F(StoryTest, TheServiceStartsAnswersAndStops) {
  start_service();
  const ProgramResult version = ctl({"version"});
  EXPECT_EQ(version.status, 0) << version.out << version.err;
  EXPECT_NE(version.out.find("1.2.4-57.g4b6c41d0.010_ad"), std::string::npos) << version.out;
  stop_service();
  // With the service gone the tool says so at once.
  const ProgramResult gone = ctl({"list", "pd"});
  EXPECT_EQ(gone.status, 9) << gone.out << gone.err;
}

// Three NVMe drives by NQN, a RAID 5 group over them and a virtual drive:
// bytes written to the virtual drive's disk come back, also after the
// service restarted with the stored configuration.
TEST_F(StoryTest, ARaidFiveDriveKeepsItsBytesAcrossARestart) {
  start_service();
  const nlohmann::json nd = ctl_json({"list", "nvme_drive"});
  ASSERT_GE(nd["Result"].size(), 3u);
  std::vector<std::string> create{"create", "physical_drive", "-q"};
  for (int i = 0; i < 3; ++i) create.push_back(nd["Result"][i]["NQN"].get<std::string>());
  ProgramResult r = ctl(create);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = ctl({"create", "drive_group", "RAID5", "0-2", "-q"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = ctl({"create", "virtual_drive", "0", "64MB"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const nlohmann::json pds = ctl_json({"list", "physical_drive"});
  ASSERT_EQ(pds["Result"].size(), 3u) << pds.dump();
  const nlohmann::json vds = ctl_json({"list", "virtual_drive"});
  ASSERT_EQ(vds["Result"].size(), 1u) << vds.dump();
  const std::string path = vds["Result"][0]["DevPath"].get<std::string>();
  const std::size_t at = path.find("PHYSICALDRIVE");
  ASSERT_NE(at, std::string::npos) << path;
  const std::string disk = path.substr(at + 13);

  std::mt19937_64 rng(7);
  std::string data(1 << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  testing::ProgramOptions write;
  write.input = data;
  const std::string sim_path = testing::build_path("tools/kalvo-sim/kalvo-sim");
  r = testing::run_program({sim_path, "disk-write", disk, "4096"}, write);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto read_back = [&] { return testing::run_program({sim_path, "disk-read", disk, "4096", "1048576"}).out; };
  EXPECT_TRUE(read_back() == data) << "the bytes read differ from those written";

  stop_service();
  start_service();
  EXPECT_EQ(ctl_json({"list", "virtual_drive"})["Result"], vds["Result"]);
  EXPECT_EQ(ctl_json({"list", "physical_drive"})["Result"], pds["Result"]);
  EXPECT_TRUE(read_back() == data) << "the bytes read after the restart differ";
}

}  // namespace
}  // namespace kalvo::e2e
