// A drive whose writes hang while a request wipes it: the request fails for
// that drive within the bound of a drive write, and the API answers the
// other callers meanwhile, for as long as the drive hangs.
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "gpu/device_tables.h"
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
  // Creates one drive by its NQN under the next free id; the call itself
  // must be answered.
  kvapi::PhysicalDriveCreateReply create_by_nqn(const std::string& nqn) {
    kvapi::PhysicalDriveCreateRequest create;
    create.add_nvme_devs(nqn);
    create.add_pd_ids(-1);
    kvapi::PhysicalDriveCreateReply reply;
    const grpc::Status status = call(&Stub::PhysicalDriveCreate, create, reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  std::string nqn_of(int pd_id) {
    std::lock_guard<std::mutex> lock(service_mutex());
    return pd_by_id(pd_id)->guid();
  }
  // Waits up to 30 s for `line` as an info line of `log`: the end of a drive's
  // hung work, once its faults are cleared.
  static void wait_for_info(const LogCapture& log, const std::string& line) {
    for (int i = 0; i < 3000 && !log.contains(spdlog::level::info, line); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static std::string bound_text() { return std::to_string(kBoundMs / 1000) + " s"; }
  // The first `count` of PD `pd_id`'s internal `op`s ("read", "write") go
  // through; every later one hangs until the faults are cleared.
  void hang_after(int pd_id, const std::string& op, int count) {
    std::lock_guard<std::mutex> lock(service_mutex());
    const std::string match = "instance " + std::to_string(pd_by_id(pd_id)->instance()) + " " + op;
    if (count > 0) machine::add_fault({"internal_io", match, "fail", 0, count, 0});
    machine::add_fault({"internal_io", match, "hang", 0, -1, 0});
  }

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
  const std::string nqn = nqn_of(1);
  hang_writes_of(1);
  LogCapture log;
  kvapi::PhysicalDriveDeleteRequest request;
  request.add_pd_ids(1);
  kvapi::PhysicalDriveDeleteReply reply;
  ASSERT_TRUE(call(&Stub::PhysicalDriveDelete, request, reply).ok());
  ASSERT_EQ(reply.failed_pds_size(), 1) << log.dump();

  machine::clear_faults();
  const std::string released = "PD1: its metadata wipe has ended; the device is given back";
  wait_for_info(log, released);
  ASSERT_TRUE(log.contains(spdlog::level::info, released)) << log.dump();
  const kvapi::PhysicalDriveCreateReply created = create_by_nqn(nqn);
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

// A member whose metadata copies cannot be written back after the
// deallocation of a new group: the request fails for it within the bound,
// every member is free again, and others are answered.
TEST_F(HungDriveWriteTest, AHungWriteBackAfterTheDeallocationFailsTheGroup) {
  hang_after(1, "write", 2);  // the partition-table wipe goes through
  LogCapture log;
  const grpc::Status status = create_dg(kvapi::DGM_RAID1, {0, 1}, nullptr, kvapi::DGIT_DEFAULT);
  EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION) << status.error_message();
  EXPECT_EQ(status.error_message(), "Failed to create DG0: PD1 did not answer within " + bound_text());
  EXPECT_TRUE(log.contains(spdlog::level::err, "CreateDG: " + status.error_message())) << log.dump();
  others_are_answered();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_TRUE(dgs().empty());
    EXPECT_EQ(config_->record().dg_map_size(), 0);
    for (int id : {0, 1}) EXPECT_EQ(pd_by_id(id)->state(), kvapi::PDS_UNCONFIGURED_GOOD) << id;
  }
  // The drive answers again: its deallocation ends, and says so.
  machine::clear_faults();
  wait_for_info(log, "PD1: its deallocation has ended");
  EXPECT_TRUE(log.contains(spdlog::level::info, "PD1: its deallocation has ended")) << log.dump();
}

// A new drive whose copy cannot be read back: the drive is not created, the
// request says why within the bound, others are answered, and the device is
// given back once its read has ended.
TEST_F(HungDriveWriteTest, AHungReadBackFailsTheNewDrive) {
  const std::string nqn = nqn_of(2);
  kvapi::PhysicalDriveDeleteRequest removal;
  removal.add_pd_ids(2);
  kvapi::PhysicalDriveDeleteReply removed;
  ASSERT_TRUE(call(&Stub::PhysicalDriveDelete, removal, removed).ok());
  ASSERT_EQ(removed.failed_pds_size(), 0);
  // No other drive reads its metadata while the service runs.
  machine::add_fault({"internal_io", " read", "hang", 0, -1, 0});
  LogCapture log;
  const kvapi::PhysicalDriveCreateReply created = create_by_nqn(nqn);
  ASSERT_EQ(created.pds_size(), 1);
  EXPECT_EQ(created.pds(0).code(), static_cast<int>(Code::FAILED_PRECONDITION));
  EXPECT_EQ(created.pds(0).error_message(), "Failed to create PD with \"" + nqn +
                                                "\": the drive did not answer the read-back of its metadata within " +
                                                bound_text());
  EXPECT_EQ(created.pds(0).pd_id(), -1);
  others_are_answered();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(pds().count(nqn), 0u);
    EXPECT_EQ(config_->record().pd_map_v3_size(), 2);
  }
  machine::clear_faults();
  const std::string released = "its metadata read-back has ended; the device is given back";
  wait_for_info(log, released);
  ASSERT_TRUE(log.contains(spdlog::level::info, released)) << log.dump();
  const kvapi::PhysicalDriveCreateReply again = create_by_nqn(nqn);
  ASSERT_EQ(again.pds_size(), 1);
  EXPECT_EQ(again.pds(0).code(), 0) << again.pds(0).error_message();
}

// A member whose cache flush hangs: a kick, which flushes the members under
// the service mutex, ends within the bound and says which drive it left.
TEST_F(HungDriveWriteTest, AHungCacheFlushHoldsNoKick) {
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID1, {0, 1}).ok());
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    const int instance = pd_by_id(1)->instance();
    machine::add_fault({"internal_io", "instance " + std::to_string(instance) + " flush", "hang", 0, -1, 0});
  }
  LogCapture log;
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> kicked = ended->get_future();
  std::thread([this, ended] {
    kick();
    ended->set_value();
  }).detach();
  ASSERT_EQ(kicked.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the kick did not end";
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: PD1 did not answer its cache flush within " + bound_text()))
      << log.dump();
  others_are_answered();
}

// Drives whose reads hang when the service starts: the start goes on without
// them, each offline for this run with a line naming it, the other groups
// are served and callers answered; at the next start, with the drives
// answering, none of them is offline.
class HungDriveStartTest : public kalvo::testing::StorageHarness {
 protected:
  HungDriveStartTest() : StorageHarness(4) {}
  void TearDown() override {
    machine::clear_faults();
    StorageHarness::TearDown();
  }
  // A restart whose drive checks are bounded by kBoundMs.
  void restart_bounded() {
    restart(false);
    fill_nvme_qps();  // a new process has no queue pair of the last run's drives
    config_->set_metadata_write_bound_ms(kBoundMs);
    init_status_ = service_->init();
  }
  // Groups of PD0+PD1 (RAID 1) and PD2 (RAID 0), PD3 free; then a start
  // while the reads of PD0 and PD3 hang. Both are left out of this run, the
  // rest is served.
  void start_with_hung_drives() {
    ASSERT_TRUE(create_dg(kvapi::DGM_RAID1, {0, 1}).ok());
    ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, {2}).ok());
    std::vector<int> instances;
    {
      std::lock_guard<std::mutex> lock(service_mutex());
      for (int id : {0, 3}) instances.push_back(pd_by_id(id)->instance());
    }
    stop();
    for (int instance : instances)
      machine::add_fault({"internal_io", "instance " + std::to_string(instance) + " read", "hang", 0, -1, 0});
    restart_bounded();
    ASSERT_EQ(init_status_, 0);
    for (int id : {0, 3}) EXPECT_EQ(state_of(id), kvapi::PDS_OFFLINE) << id;
    EXPECT_EQ(state_of(1), kvapi::PDS_ONLINE);
    EXPECT_EQ(state_of(2), kvapi::PDS_ONLINE);
    std::lock_guard<std::mutex> lock(service_mutex());
    ASSERT_EQ(dgs().size(), 2u);
    EXPECT_EQ(dgs().at(1)->state, kvapi::DGS_OPTIMAL);
    EXPECT_EQ(dgs().at(0)->state, kvapi::DGS_DEGRADED);
    // Nothing of this run's absence is stored.
    for (int id : {0, 3}) {
      EXPECT_EQ(config_->record().pd_map_v3().at(id).flags() & kvapi::PDF_DISABLED, 0u) << id;
      held_out_.push_back(pd_by_id(id));
    }
  }
  kvapi::PhysicalDriveState state_of(int pd_id) {
    std::lock_guard<std::mutex> lock(service_mutex());
    auto pd = pd_by_id(pd_id);
    return pd ? pd->state() : kvapi::PDS_UNKNOWN;
  }
  static constexpr std::uint64_t kBoundMs = 1000;
  std::vector<std::weak_ptr<KalvoPhysicalDrive>> held_out_;
};

TEST_F(HungDriveStartTest, TheStartGoesOnWithoutDrivesThatDoNotAnswer) {
  LogCapture log;
  start_with_hung_drives();
  EXPECT_TRUE(log.contains(spdlog::level::err, "its metadata was not read within 1 s; the drive is offline for "
                                               "this run"))
      << log.dump();
  for (int id : {0, 3}) EXPECT_TRUE(log.contains(spdlog::level::err, "PD" + std::to_string(id) + " (")) << id;
  kvapi::DriveGroupListRequest groups;
  kvapi::DriveGroupListReply listed;
  EXPECT_TRUE(call(&Stub::DriveGroupList, groups, listed).ok());

  // The drives answer again during the run (the stop while they hang is the
  // real program's: a test process cannot outlive its hung drives), and at
  // the next start neither is offline.
  // The reads end during the run; then the service stops and starts again.
  std::vector<long> counts;
  for (const auto& pd : held_out_) counts.push_back(pd.use_count());
  machine::clear_faults();
  for (std::size_t k = 0; k < held_out_.size(); ++k)
    for (int i = 0; i < 3000 && held_out_[k].use_count() >= counts[k]; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (std::size_t k = 0; k < held_out_.size(); ++k) ASSERT_LT(held_out_[k].use_count(), counts[k]);
  restart_bounded();
  ASSERT_EQ(init_status_, 0);
  EXPECT_EQ(state_of(3), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_NE(state_of(0), kvapi::PDS_OFFLINE);
  EXPECT_NE(state_of(0), kvapi::PDS_UNKNOWN);
}

}  // namespace
}  // namespace kalvo
