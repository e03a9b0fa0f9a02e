/*
 * Checks how the configuration store adds virtual drives and takes over changes from live drive
 * groups. The fixture sets up a stored record for group 1 and its two drives beside a live group
 * with the same id. The tests change the live objects, call the store and read the record back;
 * none of them saves, so only the record in memory is checked.
 */
#include <gtest/gtest.h>

#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/testing/dg_test_support.h"
#include "log_capture.h"

namespace kalvo {
namespace {

using testing::DriveGroupTest;

class ConfigDriveGroupTest : public DriveGroupTest {
 protected:
  void SetUp() override {
    DriveGroupTest::SetUp();
    kvapi::KalvoConfig record;
    (*record.mutable_dg_map())[1].set_dg_id(1);
    drives_ = testing::make_test_drives(2, page_.get());
    // update_dg changes only member records that exist, so each test drive needs one beforehand.
    for (const auto& pd : drives_) (*record.mutable_pd_map_v3())[pd->pd_id()].set_pd_id(pd->pd_id());
    config_ = std::make_unique<KalvoConfig>("C:/Program Files/Morvane/conf/kalvo.conf", record);
    // The store finds a group's record by id, so this must be the 1 entered above.
    dg_ = make_group(1, kvapi::DGM_RAID1, 1000, testing::join_all(drives_, 1), kvapi::DGF_SKIP_HEAD_STRIPE);
  }
  kvapi::DriveGroupConfig& dg_record() { return (*config_->record().mutable_dg_map())[1]; }

  std::vector<std::shared_ptr<testing::TestDrive>> drives_;
  std::unique_ptr<KalvoConfig> config_;
  std::shared_ptr<KalvoDriveGroup> dg_;
};

TEST_F(ConfigDriveGroupTest, AddVdTakesTheLowestFreeIdAndNamesTheDrive) {
  auto& vds = *dg_record().mutable_virtual_drives_map();
  // With 0 and 2 taken, the free id 1 differs from both the count, 2, and the highest id plus one,
  // 3.
  vds[0].set_vd_id(0);
  vds[2].set_vd_id(2);
  kvapi::VirtualDriveConfig* vd = config_->add_vd(dg_, 1, 10);
  ASSERT_NE(vd, nullptr);
  EXPECT_EQ(vd->vd_id(), 1);
  EXPECT_EQ(vd->dg_id(), 1);
  EXPECT_EQ(vd->block_offset(), 1u);
  EXPECT_EQ(vd->block_num(), 10u);
  EXPECT_EQ(vd->model(), "SER0001");
  EXPECT_EQ(vd->fw_rev(), "0.01");
  EXPECT_EQ(vd->serial(), dg_->make_vd_serial(1, 10));
  EXPECT_EQ(vd->serial().size(), 16u);
  EXPECT_EQ(vd->nqn(), std::string("nqn.2024-01.com.kalvotech:SER0001") + vd->serial());
  EXPECT_EQ(std::string(kVdNqnPrefix).size(), 26u);
  EXPECT_EQ(vd->cache_dg_vd_id(), -1);
  EXPECT_EQ(vd->uuid() & 0x3F, 2u);
  EXPECT_TRUE(vd->name().empty());
  EXPECT_EQ(vds.size(), 3u);

  testing::LogCapture log;
  // Group 3 exists only as an object; add_vd finds no record for it and returns null.
  auto other = make_group(3, kvapi::DGM_RAID1, 1000, {});
  EXPECT_EQ(config_->add_vd(other, 0, 10), nullptr);
}

TEST_F(ConfigDriveGroupTest, UpdateDgCopiesTheGroupAndItsMembers) {
  dg_->progress = 1234;
  dg_->flags |= kvapi::DGF_RESYNC;
  dg_->rebuild_speed = kvapi::RBS_LOW;
  // A group of two has no position 7, so the size of 2 checked below shows that the map was
  // replaced and not merged.
  dg_record().mutable_physical_drives_map()->insert({7, "stale"});
  config_->update_dg(*dg_);
  EXPECT_EQ(dg_record().sync_pos(), 1234u);
  EXPECT_EQ(dg_record().flags(), dg_->flags);
  EXPECT_EQ(dg_record().rebuild_speed(), kvapi::RBS_LOW);
  ASSERT_EQ(dg_record().physical_drives_map().size(), 2u);
  EXPECT_EQ(dg_record().physical_drives_map().at(0), "kalvo.fake:0");
  EXPECT_EQ(dg_record().physical_drives_map().at(1), "kalvo.fake:1");
  const kvapi::PhysicalDriveConfig& pd = config_->record().pd_map_v3().at(1);
  EXPECT_EQ(pd.dg_id(), 1);
  EXPECT_EQ(pd.flags(), drives_[1]->flags());
  EXPECT_EQ(pd.rebuild_pos(), drives_[1]->rebuild_pos());
}

TEST_F(ConfigDriveGroupTest, UpdateVdStoresTheCacheLinkAndCreatesNoRecord) {
  kvapi::VirtualDriveConfig* r0 = config_->add_vd(dg_, 1, 10);
  ASSERT_NE(r0, nullptr);
  // The live drive is made from a copy, which leaves update_vd as the step that changes the stored
  // record.
  kvapi::VirtualDriveConfig copy = *r0;
  VirtualDrive* vd0 = dg_->create_vd(copy);
  ASSERT_NE(vd0, nullptr);
  // This second drive is never added to the store. Its offset 11 follows the ten blocks that the
  // first one takes from offset 1.
  kvapi::VirtualDriveConfig r1 = copy;
  r1.set_vd_id(1);
  r1.set_block_offset(11);
  VirtualDrive* vd1 = dg_->create_vd(r1);
  ASSERT_NE(vd1, nullptr);
  vd0->cache_vd = vd1;
  config_->update_vd(*vd0);
  EXPECT_EQ(dg_record().virtual_drives_map().at(0).cache_dg_vd_id(), 1 << 16 | 1);
  // Removing the link must overwrite the stored 65537 with -1.
  vd0->cache_vd = nullptr;
  config_->update_vd(*vd0);
  EXPECT_EQ(dg_record().virtual_drives_map().at(0).cache_dg_vd_id(), -1);

  testing::LogCapture log;
  // The lookup must not insert an entry for the drive without a record, so the count stays 0 and
  // the error is logged.
  config_->update_vd(*vd1);
  EXPECT_EQ(dg_record().virtual_drives_map().count(1), 0u);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG1: VD1 has no stored record to update"));
}

}  // namespace
}  // namespace kalvo
