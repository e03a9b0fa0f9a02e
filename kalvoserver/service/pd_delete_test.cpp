// PhysicalDriveDelete through a gRPC channel to a started service.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/kalvo_version.h"
#include "kalvoapi/meta_header.h"
#include "drives/testing/dg_test_support.h"
#include "kalvoapi/meta_header.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "service/testing/data_disk.h"
#include "service/testing/service_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Stub = kvapi::ApiCalls;

using kalvo::testing::kDataDiskNaa;

// The buffer starts out as 0x55 bytes, so a missing image or a short read leaves non-zero data
// behind and can't pass for a wiped area when a test compares the result with zeros.
std::string read_image(const std::string& image, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\x55');
  std::ifstream in(machine::image_path(image), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(length));
  return out;
}

class PdDeleteTest : public kalvo::testing::ServiceHarness {
 protected:
  PdDeleteTest() : ServiceHarness(3, 256ull << 20) {}

  // The disk is added to machine_ after the base set-up and before a test calls start(), so the
  // service finds it already present when it comes up.
  void SetUp() override {
    ServiceHarness::SetUp();
    kalvo::testing::add_data_disk(machine_);
  }

  // Names and ids pair up by position, and the whole list goes out in one request. A failed ASSERT
  // here leaves only this helper: the test body carries on, with the failure recorded.
  void create(const std::vector<std::string>& names, const std::vector<int>& ids) {
    kvapi::PhysicalDriveCreateRequest request;
    for (const std::string& name : names) request.add_nvme_devs(name);
    for (int id : ids) request.add_pd_ids(id);
    kvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, request, reply).ok());
    for (const auto& r : reply.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  }

  // Expects the call itself to succeed. Drives that could not be deleted come back in failed_pds,
  // so a test in which the whole request fails has to use call() directly.
  kvapi::PhysicalDriveDeleteReply remove(const std::vector<std::uint32_t>& ids) {
    kvapi::PhysicalDriveDeleteRequest request;
    for (std::uint32_t id : ids) request.add_pd_ids(id);
    kvapi::PhysicalDriveDeleteReply reply;
    const grpc::Status status = call(&Stub::PhysicalDriveDelete, request, reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // The tests read this as a sign of who has the drive: a created NVMe drive is missing from the
  // list, and a deleted one is back on it.
  bool nvme_listed(const std::string& nqn) {
    kvapi::NVMeDriveListReply reply;
    EXPECT_TRUE(call(&Stub::NVMeDriveList, kvapi::NVMeDriveListRequest(), reply).ok());
    return std::any_of(reply.nvme_drives().begin(), reply.nvme_drives().end(),
                       [&](const auto& d) { return d.nqn() == nqn; });
  }
};

TEST_F(PdDeleteTest, ThreeSevenThreeDeletesEachOnce) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  create({"kalvo.fake:3", "kalvo.fake:7"}, {3, 7});
  // Counted after the creation, so that only events added by the deletion make up the difference.
  const std::size_t events_before = kalvo::testing::stored_events().size();
  LogCapture log;
  // The ids are handled in request order: 3 and 7 are deleted, the second 3 no longer has a
  // record, and 9 never had one. That gives two failures, 3 and then 9, while the other drives are
  // still deleted.
  const kvapi::PhysicalDriveDeleteReply reply = remove({3, 7, 3, 9});
  ASSERT_EQ(reply.failed_pds_size(), 2);
  EXPECT_EQ(reply.failed_pds(0).id(), 3u);
  EXPECT_EQ(reply.failed_pds(0).code(), 5u);
  EXPECT_EQ(reply.failed_pds(0).error_message(), "PD3 not in kalvo config");
  EXPECT_EQ(reply.failed_pds(1).error_message(), "PD9 not in kalvo config");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DeletePD: PD3 not in kalvo config")) << log.dump();

  const std::vector<EventRow> events = kalvo::testing::stored_events();
  // Four ids but two events: a failed id adds none, and the events keep the order of the
  // deletions, 3 before 7.
  ASSERT_EQ(events.size(), events_before + 2);
  EXPECT_EQ(events[events_before].event_type, 10008);
  EXPECT_EQ(events[events_before].keys.at("pd_id"), "3");
  EXPECT_EQ(events[events_before + 1].keys.at("pd_id"), "7");
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_TRUE(pds().empty());
  EXPECT_EQ(config_->record().pd_map_v3_size(), 0);

  // The saved file no longer holds them either.
  auto saved = load_config(config_->path(), static_cast<std::uint64_t>(get_running_version()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->record().pd_map_v3_size(), 0);
}

TEST_F(PdDeleteTest, AMemberIsRefusedAndUnchanged) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  create({"kalvo.fake:1"}, {1});
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // Membership is set on the drive itself, and this test creates no group 2. The block ends
    // before remove() so that the request does not run while the test holds the service mutex.
    pds().at("kalvo.fake:1")->join_dg(2, false);
  }
  const kvapi::PhysicalDriveDeleteReply reply = remove({1});
  ASSERT_EQ(reply.failed_pds_size(), 1);
  EXPECT_EQ(reply.failed_pds(0).code(), 9u);
  EXPECT_EQ(reply.failed_pds(0).error_message(), "PD1 is still used by DG2");
  std::lock_guard<std::mutex> lock(service_mutex());
  ASSERT_TRUE(pds().count("kalvo.fake:1"));
  std::string guid;
  // A return of 0 means the id still resolves, so the refused drive kept its config record as well
  // as its place in pds().
  EXPECT_EQ(config_->get_pd_guid(1, guid), 0);
}

TEST_F(PdDeleteTest, AHotSpareIsDeletedAndLeavesTheLists) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  create({"kalvo.fake:1"}, {1});
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    hotspare_manager().set_pd_dgs(pds().at("kalvo.fake:1"), {kGlobalSpareList});
    // set_pd_dgs() is followed by save() to bring the spare list into the config record. The count
    // of 1 checked next gives the later count of 0 its meaning.
    hotspare_manager().save();
    ASSERT_EQ(config_->record().hotspares().at(kGlobalSpareList).pd_guids_size(), 1);
  }
  EXPECT_EQ(remove({1}).failed_pds_size(), 0);
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_TRUE(hotspare_manager().spare_pds().empty());
  // The lookup with at() needs the global list to exist still: the deletion empties the list but
  // leaves its entry in the map.
  EXPECT_EQ(config_->record().hotspares().at(kGlobalSpareList).pd_guids_size(), 0);
  auto saved = load_config(config_->path(), static_cast<std::uint64_t>(get_running_version()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->record().hotspares().at(kGlobalSpareList).pd_guids_size(), 0) << "saved without it";
}

// A deletion that cannot be stored is undone before any drive is touched: a
// kill and a restart would otherwise find a record whose drive was wiped and
// given away. The spare stays a spare, in the service and in the file.
TEST_F(PdDeleteTest, ADeletionThatCannotBeStoredLeavesTheDriveAsItWas) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  const std::string nqn = machine_.nvme[1].subnqn;
  create({kDataDiskNaa, nqn}, {0, 1});
  std::uint64_t at = 0;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // The offset of the metadata copy on the disk follows from the drive's data size. It is worked
    // out while the drive is known to be in pds(), and serves for reading the image both before
    // and after the request.
    at = meta_area_offset(pds().at(kDataDiskNaa)->data_sectors());
    hotspare_manager().set_pd_dgs(pds().at(nqn), {kGlobalSpareList});
    hotspare_manager().save();
  }
  // Looks for the magic at the very start and for both drive names somewhere behind it, rather
  // than comparing bytes, because a later save may change the header of an intact copy.
  auto holds_both_records = [&](const std::string& copy) {
    return copy.rfind(kMetaMagic, 0) == 0 && copy.find(kDataDiskNaa) != std::string::npos &&
           copy.find(nqn) != std::string::npos;
  };
  ASSERT_TRUE(holds_both_records(read_image("sdb.img", at, 32768)));

  // The fault is added after the creation and the spare's save, so those are stored normally and
  // the deletion is the request that meets the failing move of kalvo.conf.
  machine::add_fault({"MoveFileExA", "kalvo.conf", "fail", 112, -1, 0});
  kvapi::PhysicalDriveDeleteRequest request;
  request.add_pd_ids(0);
  request.add_pd_ids(1);
  kvapi::PhysicalDriveDeleteReply reply;
  // Called directly because remove() expects an OK status, and here the whole request is answered
  // with INTERNAL instead of a list of failed drives.
  const grpc::Status status = call(&Stub::PhysicalDriveDelete, request, reply);
  machine::clear_faults();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(status.error_message().find("no drive was deleted"), std::string::npos) << status.error_message();
  // The failed save may be stored again meanwhile, the same records with a
  // newer header: the copy is whole, not wiped.
  EXPECT_TRUE(holds_both_records(read_image("sdb.img", at, 32768))) << "the drive's copy was wiped";
  EXPECT_FALSE(nvme_listed(nqn)) << "the NVMe drive was given back to the inbox driver";
  std::lock_guard<std::mutex> lock(service_mutex());
  ASSERT_EQ(pds().size(), 2u);
  // The undo has to restore the drive's state, the manager's spare list and the config record
  // together, so each is checked on its own, and then the file.
  EXPECT_EQ(pds().at(nqn)->state(), kvapi::PDS_HOTSPARE);
  EXPECT_EQ(hotspare_manager().spare_pds().count(nqn), 1u);
  EXPECT_EQ(config_->record().pd_map_v3_size(), 2);
  EXPECT_EQ(config_->record().hotspares().at(kGlobalSpareList).pd_guids_size(), 1);
  auto saved = load_config(config_->path(), static_cast<std::uint64_t>(get_running_version()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->record().pd_map_v3_size(), 2);
}

TEST_F(PdDeleteTest, ABlockDriveIsWipedAndAnNvmeDriveGoesBackToTheInboxDriver) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  const std::string nqn = machine_.nvme[1].subnqn;
  create({kDataDiskNaa, nqn}, {0, 1});
  EXPECT_FALSE(nvme_listed(nqn));
  std::uint64_t at = 0;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    at = meta_area_offset(pds().at(kDataDiskNaa)->data_sectors());
  }
  const std::string zeros(32768, '\0');
  // Without this check, the comparison with zeros after the deletion would also pass on an area
  // that had never been written.
  ASSERT_NE(read_image("sdb.img", at, zeros.size()), zeros) << "the creation wrote the metadata header";

  EXPECT_EQ(remove({0, 1}).failed_pds_size(), 0);
  EXPECT_EQ(read_image("sdb.img", at, zeros.size()), zeros);
  EXPECT_TRUE(nvme_listed(nqn));
}

TEST_F(PdDeleteTest, QueueCountRisesToTheSmallestLeft) {
  // Queue counts are set before start(), so the service sees them from the beginning. The expected
  // value is the minimum over the drives present: min(8, 16) = 8, then 16 once drive 0 is gone.
  machine_.nvme[0].queue_pairs = 8;
  machine_.nvme[1].queue_pairs = 16;
  start(true);
  ASSERT_EQ(init_status_, 0);
  create({machine_.nvme[0].subnqn, machine_.nvme[1].subnqn}, {0, 1});
  // Takes the mutex for each reading and releases it on return, so that no lock is held across the
  // remove() calls in between.
  auto qp = [&] {
    std::lock_guard<std::mutex> lock(service_mutex());
    return pd_qp_nr();
  };
  EXPECT_EQ(qp(), 8);
  remove({0});
  EXPECT_EQ(qp(), 16);
  remove({1});
  // With no drive left there is no minimum to take, and the count reads 65 rather than 0 or the
  // last drive's 16.
  EXPECT_EQ(qp(), 65);
}

TEST_F(PdDeleteTest, EmptyRequestSavesAndAddsNoEvent) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  const std::uint64_t epoch = config_->record().config_epoch();
  const std::size_t events = kalvo::testing::stored_events().size();
  EXPECT_EQ(remove({}).failed_pds_size(), 0);
  // A higher epoch shows that the config was saved even though no id was given; the unchanged
  // event count shows that nothing was reported as deleted.
  EXPECT_GT(config_->record().config_epoch(), epoch);
  EXPECT_EQ(kalvo::testing::stored_events().size(), events);
}

}  // namespace
}  // namespace kalvo
