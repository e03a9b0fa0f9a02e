// DriveGroupList, DriveGroupListID and DriveGroupDescribe through gRPC.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drives/drive_group.h"
#include "log_capture.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Code = grpc::StatusCode;

// Checks the read-only group requests through gRPC: which groups a list selects, what a group's
// record shows and how a missing id is answered. Groups are created through the harness,
// requested, and compared with the live object or with expected values. The listed helper reduces
// a reply to its ids and hands the status back separately, so refusals can be examined too. Where
// a test touches live state it holds service_mutex only before or after its requests, never during
// one.
class DriveGroupListsTest : public kalvo::testing::StorageHarness {
 protected:
  std::vector<int> listed(const std::vector<int>& ids, bool all, grpc::Status& status) {
    kvapi::DriveGroupListRequest request;
    for (int id : ids) request.add_dg_ids(id);
    request.set_all(all);
    kvapi::DriveGroupListReply reply;
    status = call(&Stub::DriveGroupList, request, reply);
    std::vector<int> out;
    // Ids are kept in reply order, without sorting, so a wrong order fails the comparison.
    for (const auto& g : reply.drive_groups()) out.push_back(g.dg_id());
    return out;
  }
};

TEST_F(DriveGroupListsTest, ListSelectsByIdInAscendingOrder) {
  grpc::Status status;
  // No group exists yet, and asking for all of them must be an empty OK and not NOT_FOUND.
  EXPECT_TRUE(listed({}, true, status).empty());
  EXPECT_TRUE(status.ok());
  kvapi::DriveGroupListIDReply none;
  ASSERT_TRUE(call(&Stub::DriveGroupListID, kvapi::DriveGroupListIDRequest(), none).ok());
  EXPECT_EQ(none.dg_ids_size(), 0);

  // One drive per group gives ids 0 to 3. Deleting 1 and 2 leaves a gap, so 0 and 3 can only come
  // from real ids and not from positions.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(must_create_dg(kvapi::DGM_RAID0, {static_cast<std::uint32_t>(i)}), i);
  ASSERT_TRUE(delete_dgs({1, 2}).failed_dgs().empty());
  finish_dg_destroy();
  struct Case {
    std::vector<int> ids;
    bool all;
    std::vector<int> expected;
    std::string missing;  // the NOT_FOUND text, empty for OK
  };
  // With all set, the unknown ids 7 and 9 are not looked at. No ids without all selects nothing
  // and is still OK. The list 3, 0, 3 gives 0, 3, because repeats fall together in a set and the
  // order is that of the group map. In the last case ids are checked in request order, so 2 is
  // named although 1 is missing as well, and nothing is listed for 0.
  const Case cases[] = {
      {{7, 9}, true, {0, 3}, ""},
      {{}, false, {}, ""},
      {{3, 0, 3}, false, {0, 3}, ""},
      {{0, 2, 1}, false, {}, "DG2 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    LogCapture log;
    EXPECT_EQ(listed(c.ids, c.all, status), c.expected);
    EXPECT_EQ(status.error_code(), c.missing.empty() ? Code::OK : Code::NOT_FOUND);
    EXPECT_EQ(status.error_message(), c.missing);
    if (!c.missing.empty()) {
      EXPECT_TRUE(log.contains(spdlog::level::warn, "ListDG: " + c.missing));
    }
  }
  kvapi::DriveGroupListIDReply ids;
  ASSERT_TRUE(call(&Stub::DriveGroupListID, kvapi::DriveGroupListIDRequest(), ids).ok());
  EXPECT_EQ(std::vector<std::uint32_t>(ids.dg_ids().begin(), ids.dg_ids().end()), (std::vector<std::uint32_t>{0, 3}));
}

// One group's record: its geometry, members, GPU words and attributes.
TEST_F(DriveGroupListsTest, DescribeAndListShowTheLiveGroup) {
  // The drives are given out of numeric order, so the check on pd_ids below fails if the reply
  // sorts them.
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID5, {3, 1, 2}), 0);
  // One virtual drive gives vd_num a value other than 0 to show.
  ASSERT_TRUE(create_vd(0, 1 << 20).ok());
  kvapi::DriveGroupDescribeRequest request;
  request.set_dg_id(0);
  kvapi::DriveGroupDescribeReply reply;
  ASSERT_TRUE(call(&Stub::DriveGroupDescribe, request, reply).ok());
  const kvapi::DriveGroupInfo& info = reply.drive_group();
  // The reply is already in hand here; taking the lock before the call would block the handler.
  std::lock_guard<std::mutex> lock(service_mutex());
  const KalvoDriveGroup& dg = *dgs().at(0);
  EXPECT_EQ(info.dg_id(), 0);
  EXPECT_EQ(info.block_num(), dg.size);
  EXPECT_EQ(info.free_block_num(), dg.free);
  EXPECT_EQ(info.used_block_num(), dg.used);
  // A check among the reply's own fields, apart from their match with the live group.
  EXPECT_EQ(info.free_block_num() + info.used_block_num(), info.block_num());
  EXPECT_EQ(info.mode(), kvapi::DGM_RAID5);
  EXPECT_EQ(info.state(), dg.state);
  EXPECT_EQ(std::vector<int>(info.pd_ids().begin(), info.pd_ids().end()), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(info.vd_num(), 1);
  EXPECT_EQ(info.sync_cur_pos(), dg.progress);
  EXPECT_EQ(info.sync_end_pos(), dg.get_pd_used_sects());
  EXPECT_EQ(info.rebuilding_dg_id(), -1) << "no background operation";
  EXPECT_FALSE(info.cc_running());
  EXPECT_FALSE(info.cc_error());
  EXPECT_EQ(info.uuid(), dg.uuid);
  ASSERT_EQ(info.attrs_size(), 1);
  EXPECT_EQ(info.attrs().at("rebuild_speed"), "high");
  EXPECT_FALSE(info.is_rescue_mode_enabled());
}

// cc_error is the check manager's finding, kept per group in the stored check
// settings: only the group whose last check found inconsistencies shows it.
TEST_F(DriveGroupListsTest, ListAndDescribeShowTheCheckFindingOfEachGroup) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {2, 3}), 1);
  {
    // The inner block releases the lock before the requests that follow.
    std::lock_guard<std::mutex> lock(service_mutex());
    // The findings are planted by hand and no check is run. Opposite values expose an answer taken
    // from the wrong group.
    auto& errors = *config_->record().mutable_cc_conf()->mutable_dg_cc_error();
    errors[0] = false;
    errors[1] = true;
  }
  kvapi::DriveGroupListRequest request;
  request.set_all(true);
  kvapi::DriveGroupListReply reply;
  ASSERT_TRUE(call(&Stub::DriveGroupList, request, reply).ok());
  ASSERT_EQ(reply.drive_groups_size(), 2);
  // Position 0 is DG0 and position 1 is DG1, because the list follows ascending ids.
  EXPECT_FALSE(reply.drive_groups(0).cc_error());
  EXPECT_TRUE(reply.drive_groups(1).cc_error());
  for (int dg_id : {0, 1}) {
    kvapi::DriveGroupDescribeRequest describe;
    describe.set_dg_id(dg_id);
    kvapi::DriveGroupDescribeReply info;
    ASSERT_TRUE(call(&Stub::DriveGroupDescribe, describe, info).ok());
    EXPECT_EQ(info.drive_group().cc_error(), dg_id == 1) << "DG" << dg_id;
  }
}

TEST_F(DriveGroupListsTest, DescribeOfAMissingGroupIsNotFound) {
  kvapi::DriveGroupDescribeRequest request;
  request.set_dg_id(3);
  kvapi::DriveGroupDescribeReply reply;
  LogCapture log;
  const grpc::Status status = call(&Stub::DriveGroupDescribe, request, reply);
  EXPECT_EQ(status.error_code(), Code::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG3 not found");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DriveGroupDescribe: DG3 not found"));
}

}  // namespace
}  // namespace kalvo
