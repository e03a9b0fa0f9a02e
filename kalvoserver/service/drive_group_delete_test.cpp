// DriveGroupDelete through gRPC on the machine's NVMe drives.
#include <string>

#include <gtest/gtest.h>

#include "drives/drive_group.h"
#include "drives/hotspare_manager.h"
#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "log_capture.h"
#include "machine/state.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Code = grpc::StatusCode;

class DriveGroupDeleteTest : public kalvo::testing::StorageHarness {
 protected:
  bool kernel_has_dg(int dg_id) {
    return machine::read_state()["kdriver"]["drive_groups"].contains(std::to_string(dg_id));
  }
};

TEST_F(DriveGroupDeleteTest, AnEmptyListSavesNothingAndDoesNotKick) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  const std::string conf = config_file();
  const std::uint64_t kicks_before = kicks();
  EXPECT_TRUE(delete_dgs({}).failed_dgs().empty());
  EXPECT_TRUE(delete_dgs({3}).failed_dgs_size() == 1);
  EXPECT_EQ(kicks(), kicks_before);
  EXPECT_EQ(config_file(), conf);
}

// Missing, busy, repeated and deletable ids in one request: refusals in
// request order, each group deleted once, members free again.
TEST_F(DriveGroupDeleteTest, AMixedListDeletesWhatItCanAndListsTheRest) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID5, {2, 3, 4}), 1);
  ASSERT_TRUE(create_vd(1, 1 << 20).ok());
  ASSERT_TRUE(create_vd(1, 1 << 20).ok());
  const std::uint64_t kicks_before = kicks();
  LogCapture log;
  const auto reply = delete_dgs({2, 1, 0, 0});
  ASSERT_EQ(reply.failed_dgs_size(), 2);
  EXPECT_EQ(reply.failed_dgs(0).id(), 2u);
  EXPECT_EQ(reply.failed_dgs(0).code(), 5);
  EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG2 not found");
  EXPECT_EQ(reply.failed_dgs(1).id(), 1u);
  EXPECT_EQ(reply.failed_dgs(1).code(), 9);
  EXPECT_EQ(reply.failed_dgs(1).error_message(), "DG1 still has 2VD(s)");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DeleteDG: DG1 still has 2VD(s)"));
  EXPECT_EQ(kicks(), kicks_before + 1);
  EXPECT_EQ(events_of(20010).size(), 1u) << "a repeated id is deleted once";
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(dgs().count(0), 0u);
    EXPECT_EQ(dgs().count(1), 1u);
    EXPECT_EQ(config_->record().dg_map().count(0), 0u);
    for (int id : {0, 1}) {
      EXPECT_EQ(pd_by_id(id)->state(), kvapi::PDS_UNCONFIGURED_GOOD);
      EXPECT_EQ(config_->record().pd_map_v3().at(id).dg_id(), -1);
    }
    // The kernel driver lets the group go only once the kernels stopped: the
    // id waits in the destroy queue for the kick, or the kick destroyed it.
    const auto& queue = dg_destroy_queue();
    const bool queued = std::count(queue.begin(), queue.end(), 0) == 1;
    EXPECT_NE(queued, !kernel_has_dg(0)) << "queued once or destroyed, never both, never neither";
    EXPECT_TRUE(kernel_has_dg(1));
  }
  EXPECT_EQ(config_file().find("still"), std::string::npos);
  // The former members make a new group at once, under the freed id.
  finish_dg_destroy();
  EXPECT_EQ(must_create_dg(kvapi::DGM_RAID1, {1, 0}), 0);
}

// A spare dedicated to the deleted group alone is a spare no more; one that
// serves another group too stays, for that group only.
TEST_F(DriveGroupDeleteTest, SparesOfOnlyTheDeletedGroupBecomeUnconfiguredGood) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {2, 3}), 1);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    hotspare_manager().set_pd_dgs(pd_by_id(4), {0});
    hotspare_manager().set_pd_dgs(pd_by_id(5), {0, 1});
    ASSERT_EQ(pd_by_id(4)->state(), kvapi::PDS_HOTSPARE);
  }
  EXPECT_TRUE(delete_dgs({0}).failed_dgs().empty());
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(pd_by_id(4)->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd_by_id(5)->state(), kvapi::PDS_HOTSPARE);
  HotspareManager::DgIdSet served;
  EXPECT_EQ(hotspare_manager().get_pd_dgs(pd_by_id(4)->guid(), served), -2);
  ASSERT_EQ(hotspare_manager().get_pd_dgs(pd_by_id(5)->guid(), served), 0);
  EXPECT_EQ(served, (HotspareManager::DgIdSet{1}));
  EXPECT_EQ(hotspare_manager().dg_spares().count(0), 0u);
  // The stored lists name the remaining group only.
  const auto& stored = get_config()->record().hotspares();
  EXPECT_EQ(stored.count(0), 0u);
  ASSERT_EQ(stored.count(1), 1u);
  EXPECT_EQ(stored.at(1).pd_guids_size(), 1);
}

}  // namespace
}  // namespace kalvo
