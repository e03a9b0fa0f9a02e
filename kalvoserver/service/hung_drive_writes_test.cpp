// A drive whose writes hang while a request wipes it: the request fails for
// that drive within the bound of a drive write, and the API answers the
// other callers meanwhile, for as long as the drive hangs.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Code = grpc::StatusCode;

class HungDriveWriteTest : public kalvo::testing::StorageHarness {
 protected:
  HungDriveWriteTest() : StorageHarness(3) {}

  void SetUp() override {
    StorageHarness::SetUp();
    config_->set_metadata_write_bound_ms(kBoundMs);
  }
  void TearDown() override {
    machine::clear_faults();
    config_->set_metadata_write_bound_ms(KalvoConfig::kMetadataWriteBoundMs);
    StorageHarness::TearDown();
  }

  // Every write of PD `pd_id`'s internal I/O hangs until the faults are cleared.
  void hang_writes_of(int pd_id) {
    std::lock_guard<std::mutex> lock(service_mutex());
    const int instance = pd_by_id(pd_id)->instance();
    machine::add_fault({"internal_io", "instance " + std::to_string(instance) + " write", "hang", 0, -1, 0});
  }
  // A full-gate request of another caller, answered in time.
  void others_are_answered() {
    kvapi::PhysicalDriveListRequest request;
    request.set_all(true);
    kvapi::PhysicalDriveListReply reply;
    const grpc::Status status = call(&Stub::PhysicalDriveList, request, reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  static std::string bound_text() { return std::to_string(kBoundMs / 1000) + " s"; }
  static constexpr std::uint64_t kBoundMs = 1000;
};

TEST_F(HungDriveWriteTest, DeletionFailsForTheHungDriveAndTheOthersGo) {
  hang_writes_of(1);
  LogCapture log;
  kvapi::PhysicalDriveDeleteRequest request;
  request.add_pd_ids(0);
  request.add_pd_ids(1);
  kvapi::PhysicalDriveDeleteReply reply;
  const grpc::Status status = call(&Stub::PhysicalDriveDelete, request, reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(reply.failed_pds_size(), 1) << log.dump();
  EXPECT_EQ(reply.failed_pds(0).id(), 1u);
  EXPECT_EQ(reply.failed_pds(0).code(), static_cast<std::uint32_t>(Code::FAILED_PRECONDITION));
  const std::string text = reply.failed_pds(0).error_message();
  EXPECT_NE(text.find("PD1: the drive did not answer the metadata wipe within " + bound_text()), std::string::npos)
      << text;
  EXPECT_TRUE(log.contains(spdlog::level::err, "DeletePD: " + text)) << log.dump();
  others_are_answered();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(pds().size(), 1u) << "both drives left the configuration";
    EXPECT_EQ(config_->record().pd_map_v3().count(1), 0u);
  }

  // Once the drive answers again, the next deletion gives its device back.
  machine::clear_faults();
  log.clear();
  for (int i = 0; i < 100 && !log.contains("PD1: its metadata wipe has ended"); ++i) {
    kvapi::PhysicalDriveDeleteRequest none;
    none.add_pd_ids(9);
    kvapi::PhysicalDriveDeleteReply ignored;
    ASSERT_TRUE(call(&Stub::PhysicalDriveDelete, none, ignored).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(log.contains(spdlog::level::info, "PD1: its metadata wipe has ended")) << log.dump();
}

// A drive whose wipe hung is given back once the wipe ends, with no further
// request: it is offered again and becomes a drive again.
TEST_F(HungDriveWriteTest, AHungWipeGivesItsDeviceBackWhenItEnds) {
  std::string nqn;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    nqn = pd_by_id(1)->guid();
  }
  hang_writes_of(1);
  LogCapture log;
  kvapi::PhysicalDriveDeleteRequest request;
  request.add_pd_ids(1);
  kvapi::PhysicalDriveDeleteReply reply;
  ASSERT_TRUE(call(&Stub::PhysicalDriveDelete, request, reply).ok());
  ASSERT_EQ(reply.failed_pds_size(), 1) << log.dump();

  machine::clear_faults();
  const std::string released = "PD1: its metadata wipe has ended; the device is given back";
  for (int i = 0; i < 3000 && !log.contains(spdlog::level::info, released); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(log.contains(spdlog::level::info, released)) << log.dump();
  kvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(nqn);
  create.add_pd_ids(-1);
  kvapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, create, created).ok());
  ASSERT_EQ(created.pds_size(), 1);
  EXPECT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
}

TEST_F(HungDriveWriteTest, GroupCreationFailsAndItsMembersStayFree) {
  hang_writes_of(2);
  LogCapture log;
  const grpc::Status status = create_dg(kvapi::DGM_RAID5, {0, 1, 2});
  EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Failed to clean PD GPT: PD2 did not answer within " + bound_text());
  EXPECT_TRUE(log.contains(spdlog::level::err, "CreateDG: " + status.error_message())) << log.dump();
  others_are_answered();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_TRUE(dgs().empty());
    for (int id : {0, 1, 2}) EXPECT_EQ(pd_by_id(id)->state(), kvapi::PDS_UNCONFIGURED_GOOD) << id;
  }
  // The drive answers again: the group is made.
  machine::clear_faults();
  std::string error;
  for (int i = 0; i < 100; ++i) {
    const grpc::Status again = create_dg(kvapi::DGM_RAID5, {0, 1, 2});
    if (again.ok()) break;
    error = again.error_message();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(dgs().size(), 1u) << error;
}

}  // namespace
}  // namespace kalvo
