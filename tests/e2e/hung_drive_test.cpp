// A drive whose internal I/O hangs, as the real programs meet it: the
// service waits for it no longer than a drive's bound (30 s), says which
// drive did not answer, answers everyone else, serves the other groups and
// stops in order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

class HungDriveTest : public E2eTest {
 protected:
  HungDriveTest() : E2eTest(3, "128M") {}

  // PDs 0-2 made one at a time, so PD n has the driver's instance n.
  void create_pds_in_order() {
    for (int i = 0; i < 3; ++i) {
      const std::vector<std::string> nqns = free_nvme_nqns();
      ASSERT_FALSE(nqns.empty());
      ctl_ok({"create", "pd", "-q", nqns.front()});
      ASSERT_EQ(pd(i)["State"], "UNCONFIGURED_GOOD") << i;
    }
  }
  std::string log() const {
    return testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/logs/kalvo_server.log"));
  }
};

TEST_F(HungDriveTest, AMemberWhoseReadsHangAtTheStartIsLeftOutOfThatRunOnly) {
  start_service();
  create_pds_in_order();
  ctl_ok({"create", "drive_group", "RAID1", "0-1", "-q"});
  ctl_ok({"create", "drive_group", "RAID0", "2", "-q"});
  wait_until_groups_settle();
  stop_service();

  sim({"fault", "add", "internal_io", "--match", "instance 0 read", "--mode", "hang", "--count", "-1"});
  start_service();  // ready, although PD0 never answers
  EXPECT_NE(log().find("PD0 (" + pd(0)["Guid"].get<std::string>() +
                       "): its metadata was not read within 30 s; the drive is offline for this run"),
            std::string::npos)
      << pd(0).dump();
  EXPECT_EQ(pd(0)["State"], "OFFLINE");
  EXPECT_EQ(dg(0)["State"], "DEGRADED");
  EXPECT_EQ(dg(1)["State"], "OPTIMAL");
  EXPECT_EQ(pd(2)["State"], "ONLINE");
  stop_service();  // in order, while PD0 still hangs

  sim({"fault", "clear"});
  start_service();
  EXPECT_NE(pd(0)["State"], "OFFLINE") << "the last run's absence was stored";
  stop_service();
}

// The copies of a new group's member cannot be written back after its
// deallocation: the create fails within the bound and names the member,
// another administrator is answered, the members stay free, and the service
// stops in order while the drive still hangs.
TEST_F(HungDriveTest, AHungWriteBackFailsTheNewGroupAndTheStopEnds) {
  start_service();
  create_pds_in_order();
  // Its two partition-table writes go through; every later write hangs.
  sim({"fault", "add", "internal_io", "--match", "instance 1 write", "--mode", "fail", "--error", "0", "--count", "2"});
  sim({"fault", "add", "internal_io", "--match", "instance 1 write", "--mode", "hang", "--count", "-1"});
  const ProgramResult created = ctl({"create", "drive_group", "RAID1", "0-1"});
  EXPECT_NE(created.status, 0);
  EXPECT_NE((created.out + created.err).find("PD1 did not answer within 30 s"), std::string::npos)
      << created.out << created.err;
  EXPECT_EQ(pd(0)["State"], "UNCONFIGURED_GOOD");
  EXPECT_EQ(pd(1)["State"], "UNCONFIGURED_GOOD");
  EXPECT_TRUE(ctl_json({"list", "dg"})["Result"].empty());
  stop_service();
}

// A new drive whose copy cannot be read back: the create answers within the
// bound that the drive was not made, another administrator is answered, and
// the service stops in order while the read still hangs.
TEST_F(HungDriveTest, AHungReadBackFailsTheNewDriveAndTheStopEnds) {
  start_service();
  for (int i = 0; i < 2; ++i) ctl_ok({"create", "pd", "-q", free_nvme_nqns().front()});
  const std::string nqn = free_nvme_nqns().front();
  // The next drive the driver numbers is instance 2.
  sim({"fault", "add", "internal_io", "--match", "instance 2 read", "--mode", "hang", "--count", "-1"});
  const ProgramResult created = ctl({"create", "pd", nqn});
  EXPECT_NE((created.out + created.err).find("the drive did not answer the read-back of its metadata within 30 s"),
            std::string::npos)
      << created.out << created.err;
  EXPECT_EQ(ctl_json({"list", "pd"})["Result"].size(), 2u);
  stop_service();
}

}  // namespace
}  // namespace kalvo::e2e
