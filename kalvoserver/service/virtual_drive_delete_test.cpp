// VirtualDriveDelete through gRPC on the machine's NVMe drives.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device/kernel_records.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/state.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Code = grpc::StatusCode;

// Each test starts with DG0, a RAID 1 group holding VD0, VD1 and VD2 of 1 MiB (256 blocks) each,
// and with its free space noted in `free_before_`.
class VirtualDriveDeleteTest : public kalvo::testing::StorageHarness {
 protected:
  void SetUp() override {
    StorageHarness::SetUp();
    ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_vd(0, 1 << 20).ok());
    std::lock_guard<std::mutex> lock(service_mutex());
    free_before_ = dgs().at(0)->free;
  }
  std::vector<int> vd_ids_left() {
    std::lock_guard<std::mutex> lock(service_mutex());
    std::vector<int> ids;
    for (const auto& [id, vd] : dgs().at(0)->vds) ids.push_back(id);
    return ids;
  }
  // One refused id as the reply lists it. `code` is the gRPC status number: 5 is NOT_FOUND and 9
  // is FAILED_PRECONDITION. The comparison operator lets whole lists be checked at once, order
  // included.
  struct Failure {
    std::uint32_t id;
    std::uint32_t code;
    std::string text;
    bool operator==(const Failure&) const = default;
  };
  static std::vector<Failure> failures(const kvapi::VirtualDriveDeleteReply& reply) {
    std::vector<Failure> out;
    for (const auto& f : reply.failed_vds()) out.push_back({f.id(), f.code(), f.error_message()});
    return out;
  }
  std::uint64_t free_before_ = 0;
};

// Request orders against the back-to-back rule.
TEST_F(VirtualDriveDeleteTest, OnlyTheLastDriveGoesEachTime) {
  struct Case {
    std::vector<std::uint32_t> ids;
    std::vector<Failure> failed;
    std::vector<int> left;
  };
  // Each row starts from the drives the one before left; a row with more
  // drives to add makes them first.
  struct Row {
    int add;
    std::vector<std::uint32_t> ids;
    std::vector<Failure> failed;
    std::vector<int> left;
  };
  // Row one: 0 and 1 are refused while VD2 is the last, then VD2 goes. Row two: the first 1
  // deletes VD1, and the second no longer finds it. Row three adds VD1 and VD2 again, and going
  // from the end downwards removes all three.
  const Row rows[] = {
      {0, {0, 1, 2}, {{0, 9, "Need to delete from last VD2"}, {1, 9, "Need to delete from last VD2"}}, {0, 1}},
      {0, {1, 1}, {{1, 5, "VD1 not found in DG0"}}, {0}},
      {2, {2, 1, 0}, {}, {}},
  };
  LogCapture log;
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.ids));
    for (int i = 0; i < r.add; ++i) ASSERT_TRUE(create_vd(0, 1 << 20).ok());
    EXPECT_EQ(failures(delete_vds(0, r.ids)), r.failed);
    EXPECT_EQ(vd_ids_left(), r.left);
  }
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DeleteVD: Need to delete from last VD2"));
  // One deletion in the first row, one in the second and three in the third.
  EXPECT_EQ(events_of(30003).size(), 5u);
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_TRUE(config_->record().dg_map().at(0).virtual_drives_map().empty());
  // The simulated kernel driver must have let go of the drives as well, not just the service.
  EXPECT_TRUE(machine::read_state()["kdriver"]["virtual_drives"].empty());
  EXPECT_TRUE(vd_marks().empty()) << "a deleted drive's marks go with it";
  // -1 stands for a group without drives.
  EXPECT_EQ(dgs().at(0)->last_vd_id, -1);
}

TEST_F(VirtualDriveDeleteTest, TheSameIdTwiceDeletesOnceAndTheNextDriveTakesItsPlace) {
  std::uint64_t offset = 0;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    offset = dgs().at(0)->vds.at(2).block_offset;
  }
  // By the second 2, VD1 is the last drive, yet the answer is "not found", because the handler
  // looks the id up before it applies the last-drive rule.
  EXPECT_EQ(failures(delete_vds(0, {2, 2})), (std::vector<Failure>{{2, 5, "VD2 not found in DG0"}}));
  int vd_id = -1;
  ASSERT_TRUE(create_vd(0, 1 << 20, &vd_id).ok());
  EXPECT_EQ(vd_id, 2);
  std::lock_guard<std::mutex> lock(service_mutex());
  // Deleting the last drive gave back its blocks, so the new one begins at the same offset.
  EXPECT_EQ(dgs().at(0)->vds.at(2).block_offset, offset);
}

TEST_F(VirtualDriveDeleteTest, ACacheDriveStaysEvenWithForce) {
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    auto& vds = dgs().at(0)->vds;
    // The link is made by hand, on both drives and in both maps. VD2 is the last drive and the
    // request uses force, so only the cache rule can refuse it.
    vds.at(2).cached_vd = &vds.at(0);
    vds.at(0).cache_vd = &vds.at(2);
    cache_users()[vd_key(0, 2)] = &vds.at(0);
    vd_caches()[vd_key(0, 0)] = &vds.at(2);
  }
  EXPECT_EQ(failures(delete_vds(0, {2}, true)),
            (std::vector<Failure>{{2, 9, "DG0/VD2 is a cache VD for DG0/VD0"}}));
  EXPECT_EQ(vd_ids_left(), (std::vector<int>{0, 1, 2}));
  std::lock_guard<std::mutex> lock(service_mutex());
  auto& vds = dgs().at(0)->vds;  // unlinked again for the tear-down
  vds.at(2).cached_vd = nullptr;
  vds.at(0).cache_vd = nullptr;
  cache_users().clear();
  vd_caches().clear();
}

// A drive the kernel driver keeps is not deleted: record, object and blocks
// stay, the failure is listed.
TEST_F(VirtualDriveDeleteTest, AKernelRefusalToStopKeepsTheDrive) {
  // Makes the driver's destroy call fail, so stop_vd() reports an error and the handler leaves
  // before it erases anything. The same request at the end of the test goes through.
  machine::add_fault({fmt::format("DeviceIoControl:0x{:05X}", IOCTL_VD_DESTROY), "", "fail", 31, 1, 0});
  EXPECT_EQ(failures(delete_vds(0, {2})), (std::vector<Failure>{{2, 9, "VD2 could not be stopped"}}));
  EXPECT_EQ(vd_ids_left(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(events_of(30003).empty());
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // The blocks must not be given back, or the next drive would be placed over one the driver
    // still has.
    EXPECT_EQ(dgs().at(0)->free, free_before_);
    EXPECT_EQ(dgs().at(0)->last_vd_id, 2);
    EXPECT_EQ(config_->record().dg_map().at(0).virtual_drives_map().count(2), 1u);
    EXPECT_TRUE(dgs().at(0)->vds.at(2).started);
  }
  EXPECT_TRUE(failures(delete_vds(0, {2})).empty()) << "deleted once the driver lets it go";
}

TEST_F(VirtualDriveDeleteTest, AMissingGroupFailsTheCallAndAnEmptyListChangesNothing) {
  kvapi::VirtualDriveDeleteRequest request;
  request.set_dg_id(3);
  request.add_vd_ids(0);
  kvapi::VirtualDriveDeleteReply reply;
  // Sent through call() because delete_vds() expects an OK status, and only DG0 exists here.
  const grpc::Status status = call(&Stub::VirtualDriveDelete, request, reply);
  EXPECT_EQ(status.error_code(), Code::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG3 not found");
  // With no ids the loop does not run, so the call is OK with an empty failure list.
  EXPECT_TRUE(failures(delete_vds(0, {})).empty());
  EXPECT_EQ(vd_ids_left(), (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace kalvo
