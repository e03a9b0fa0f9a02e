// PhysicalDriveReplace through a gRPC channel to a started service: the order
// of its refusals, the size rule, a replacement, and the old drive put back
// after a failed creation.
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "common/event_catalogue.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/kalvo_version.h"
#include "clock/clock.h"
#include "log_capture.h"
#include "service/testing/gpu_health.h"
#include "service/testing/data_disk.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Stub = kvapi::ApiCalls;

// Six NVMe controllers: 0 and 1 are PDs 0 and 1 of a RAID 1 group 0, 2 is PD 2
// of no group; 3 (192 MiB, 8 I/O queues) is the new device, 4 (160 MiB) holds enough only
// without the metadata reserve, 5 (32 MiB) is smaller than the reserve. A
// SCSI data disk stands beside them.
class PdReplaceTest : public kalvo::testing::StorageHarness {
 protected:
  PdReplaceTest() : StorageHarness(6) {}

  void SetUp() override {
    ServiceHarness::SetUp();
    shape_machine();
    machine_.nvme[4].namespaces[0].size = 160ull << 20;
    machine_.nvme[5].namespaces[0].size = 32ull << 20;
    machine_.nvme[3].queue_pairs = 8;
    kalvo::testing::add_data_disk(machine_);
    start(true);
    ASSERT_EQ(init_status_, 0);
    pd_ids_ = add_nvme_pds(3);
    ASSERT_EQ(pd_ids_, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
    // The cases count the kicks a replacement makes: the worker's own steps,
    // which kick for a member that changed state, would add theirs at any
    // time.
    stop_worker();
  }

  // Changes to the machine of a case, before the service starts.
  virtual void shape_machine() {}

  grpc::Status replace(int old_pd, const std::string& device) {
    kvapi::PhysicalDriveReplaceRequest request;
    request.set_old_pd(old_pd);
    request.set_new_dev_id(device);
    kvapi::PhysicalDriveReplaceReply reply;
    return call(&Stub::PhysicalDriveReplace, request, reply);
  }
  grpc::Status edit(int pd_id, const std::string& attr, const std::string& value) {
    return edit_pd(pd_id, attr, value);
  }
  std::string nqn(int i) { return machine_.nvme.at(static_cast<std::size_t>(i)).subnqn; }
  std::uint64_t required_sectors() {
    std::lock_guard<std::mutex> lock(service_mutex());
    return dgs().at(0)->get_required_pd_sects();
  }
  // The group's member guids in member order.
  std::vector<std::string> members() {
    std::lock_guard<std::mutex> lock(service_mutex());
    std::vector<std::string> guids;
    for (const auto& pd : dgs().at(0)->members) guids.push_back(pd->guid());
    return guids;
  }
  std::uint64_t epoch() {
    std::lock_guard<std::mutex> lock(service_mutex());
    return config_->record().config_epoch();
  }
};

// Each row passes the checks of the rows before it, so the table also shows
// their order: the device, the old PD, type, group, size, and the old
// member's state last. (A controller that is already a PD is on the
// product driver and has no disk, so it is not found at all.)
TEST_F(PdReplaceTest, RefusalsInTheirOrderChangeNothing) {
  const std::uint64_t required = required_sectors();
  const std::uint64_t before = epoch();
  const std::uint64_t kicks_before = kicks();
  const std::uint64_t reserve_sectors = (64ull << 20) / 512;
  struct Row {
    int old_pd;
    std::string device;
    grpc::StatusCode code;
    std::string text;  // a prefix when `prefix_only`
    bool prefix_only = false;
  } rows[] = {
      {1, " " + nqn(3), grpc::StatusCode::NOT_FOUND, "Not found device guid  " + nqn(3)},
      {1, "kalvo.nothing:1", grpc::StatusCode::NOT_FOUND, "Not found device guid kalvo.nothing:1"},
      {1, "\\\\?\\nvme#none", grpc::StatusCode::NOT_FOUND, "Not found device path \\\\?\\nvme#none"},
      {9, nqn(3), grpc::StatusCode::NOT_FOUND, "PD9 not found"},
      {1, kalvo::testing::kDataDiskNaa, grpc::StatusCode::UNAVAILABLE, "New device ", true},
      {2, nqn(3), grpc::StatusCode::FAILED_PRECONDITION,
       "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" desired PD"},
      {1, nqn(4), grpc::StatusCode::FAILED_PRECONDITION,
       nqn(4) + " is too small (" + std::to_string((160ull << 20) / 512 - reserve_sectors) + " < " +
           std::to_string(required) + ")"},
      {1, nqn(5), grpc::StatusCode::FAILED_PRECONDITION,
       nqn(5) + " is too small (0 < " + std::to_string(required) + ")"},
      // The trailing line feed is dropped; only the old member's state is left.
      {1, nqn(3) + "\n", grpc::StatusCode::FAILED_PRECONDITION, "PD1 not in FAILED|OFFLINE|MISSING state"},
  };
  for (const Row& row : rows) {
    const grpc::Status status = replace(row.old_pd, row.device);
    EXPECT_EQ(status.error_code(), row.code) << row.device << ": " << status.error_message();
    if (row.prefix_only) {
      EXPECT_EQ(status.error_message().rfind(row.text, 0), 0u) << status.error_message();
    } else {
      EXPECT_EQ(status.error_message(), row.text);
    }
  }
  EXPECT_EQ(epoch(), before) << "nothing saved";
  EXPECT_EQ(kicks(), kicks_before);
  EXPECT_EQ(members(), (std::vector<std::string>{nqn(0), nqn(1)}));
}

TEST_F(PdReplaceTest, TypeMismatchNamesBothTypes) {
  LogCapture log;
  const grpc::Status status = replace(1, kalvo::testing::kDataDiskNaa);
  ASSERT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  const std::string& text = status.error_message();
  EXPECT_NE(text.find(" type SCSI not match PD1 type NVME_PCI"), std::string::npos) << text;
  EXPECT_TRUE(log.contains(spdlog::level::err, "PDReplace: " + text)) << log.dump();
}

// Without a metadata area the whole capacity counts: the 160 MiB device then
// passes the size check and is refused only for the member's state.
TEST_F(PdReplaceTest, NoMetadataCountsTheWholeCapacity) {
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    auto pd = pd_by_id(1);
    pd->set_flags(pd->flags() | kvapi::PDF_NO_METADATA);
  }
  const grpc::Status status = replace(1, nqn(4));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "PD1 not in FAILED|OFFLINE|MISSING state");
}

TEST_F(PdReplaceTest, AnInactiveGroupIsRefused) {
  ASSERT_TRUE(edit(1, "marker", "bad").ok());
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    dgs().at(0)->state = kvapi::DGS_OFFLINE;
  }
  const grpc::Status status = replace(1, nqn(3));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "DG0 not active; Replacing PD of it does not make sense.");
  EXPECT_EQ(members(), (std::vector<std::string>{nqn(0), nqn(1)}));
}

TEST_F(PdReplaceTest, AFailedMemberIsReplacedInPlace) {
  platform::set_time_scale(0.25);  // the data path's deadlines in machine time
  kalvo::testing::GpuHealthWatch gpu;
  ASSERT_TRUE(edit(0, "marker", "bad").ok());
  const std::uint64_t kicks_before = kicks();
  auto stored_before = load_config(config_->path(), static_cast<std::uint64_t>(get_running_version()));
  ASSERT_TRUE(stored_before);
  LogCapture log;
  const grpc::Status status = replace(0, nqn(3) + "\n");
  ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << log.dump();
  EXPECT_TRUE(log.contains(spdlog::level::info, "PD0: Replace with " + nqn(3) + " successfully")) << log.dump();
  EXPECT_EQ(kicks(), kicks_before + 1);
  EXPECT_EQ(members(), (std::vector<std::string>{nqn(3), nqn(1)})) << "at the old position";
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(pds().count(nqn(0)), 0u);
    auto pd = pds().at(nqn(3));
    EXPECT_EQ(pd->pd_id(), 0);
    EXPECT_EQ(pd->dg_id(), 0);
  }
  // It joined to be rebuilt (what the GPU set-up at the kick then makes of it
  // is the gpu thread's).
  bool rebuilding = false;
  for (const EventRow& row : events_of(static_cast<std::int32_t>(pd_state_event_code(kvapi::PDS_REBUILD))))
    rebuilding |= row.keys.count("pd_id") && row.keys.at("pd_id") == "0";
  EXPECT_TRUE(rebuilding);
  auto saved = load_config(config_->path(), static_cast<std::uint64_t>(get_running_version()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->record().pd_map_v3().at(0).guid(), nqn(3));
  EXPECT_EQ(saved->record().dg_map().at(0).physical_drives_map().at(0), nqn(3));
  // One change, stored whole: by the kick's save (the gpu thread stores the
  // groups it stages) and by the replacement's own; no save in between ever
  // stored the group naming a drive that is none, or the new drive free.
  EXPECT_EQ(saved->record().config_epoch(), stored_before->record().config_epoch() + 2);
  // The group serves a new virtual drive, and the GPU never reached the
  // doorbells of the member that left.
  ASSERT_TRUE(create_vd(0, 8ull << 20).ok());
  kick();
  EXPECT_EQ(kalvo::testing::vd_round_trip(0, 1 << 20, kalvo::testing::io_pattern(256 << 10, 1)), "");
  EXPECT_EQ(gpu.problems(), "");
}

// The creation fails (the new controller has fewer I/O queues than the
// drives of a group that holds a virtual drive), so the old drive comes back
// at its position with its id; nothing is relaunched.
TEST_F(PdReplaceTest, TheOldDriveIsPutBackWhenTheCreationFails) {
  platform::set_time_scale(0.25);  // the data path's deadlines in machine time
  kalvo::testing::GpuHealthWatch gpu;
  ASSERT_TRUE(create_vd(0, 16ull << 20).ok());
  kick();
  ASSERT_TRUE(edit(0, "marker", "offline").ok());
  const std::uint64_t kicks_before = kicks();
  LogCapture log;
  const grpc::Status status = replace(0, nqn(3));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Failed to prepare PD: too few io queues 8");
  EXPECT_TRUE(log.contains(spdlog::level::err, "PDReplace: Failed to create PD with new device " + nqn(3)))
      << log.dump();
  EXPECT_TRUE(log.contains(spdlog::level::err, "PDReplace: Replace failed, trying to recover previous PD " + nqn(0)));
  EXPECT_EQ(kicks(), kicks_before);
  EXPECT_EQ(members(), (std::vector<std::string>{nqn(0), nqn(1)}));
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(pds().count(nqn(3)), 0u);
  auto pd = pds().at(nqn(0));
  EXPECT_EQ(pd->pd_id(), 0);
  EXPECT_EQ(pd->dg_id(), 0);
  EXPECT_EQ(pd->state(), kvapi::PDS_OFFLINE) << "its kept flags";
  EXPECT_TRUE(new_members().empty());
  std::string guid;
  ASSERT_EQ(config_->get_pd_guid(0, guid), 0);
  EXPECT_EQ(guid, nqn(0));
  EXPECT_EQ(kalvo::testing::vd_round_trip(0, 1 << 20, kalvo::testing::io_pattern(256 << 10, 1)), "")
      << "the group goes on without the member";
  EXPECT_EQ(gpu.problems(), "");
}

// The new drive's NQN is longer than the old one's, so the replacement makes
// the configuration larger.
class PdReplaceRoomTest : public PdReplaceTest {
 protected:
  void shape_machine() override { machine_.nvme[3].subnqn += ":" + std::string(150, 'n'); }

  grpc::Status set_sed_key(const std::string& guid, std::size_t bytes) {
    kvapi::ConfigEditRequest request;
    request.set_type(kvapi::CT_SED);
    (*(*request.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = std::string(bytes, 'k');
    kvapi::ConfigEditReply reply;
    return call(&Stub::ConfigEdit, request, reply);
  }
  // Grows the configuration with one key to the most a request may make it.
  void fill() {
    std::size_t low = 0, high = max_requested_config_bytes();
    {
      std::lock_guard<std::mutex> lock(service_mutex());
      while (low < high) {
        const std::size_t mid = (low + high + 1) / 2;
        const std::size_t size =
            config_->size_after([&](KalvoConfig& c) { c.set_sed_key(kFiller, 0, std::string(mid, 'k')); });
        if (size <= max_requested_config_bytes()) low = mid;
        else high = mid - 1;
      }
    }
    ASSERT_TRUE(set_sed_key(kFiller, low).ok());
  }
  static constexpr char kFiller[] = "nqn.room-filler";
};

TEST_F(PdReplaceRoomTest, AReplacementTheDrivesCannotHoldChangesNothing) {
  ASSERT_GT(nqn(3).size(), nqn(0).size());
  ASSERT_TRUE(edit(0, "marker", "bad").ok());
  fill();
  ASSERT_FALSE(HasFatalFailure());
  const std::uint64_t before = epoch();
  const grpc::Status full = replace(0, nqn(3));
  EXPECT_EQ(full.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << full.error_message();
  EXPECT_NE(full.error_message().find("would grow to"), std::string::npos) << full.error_message();
  EXPECT_EQ(epoch(), before) << "nothing was stored";
  EXPECT_EQ(members(), (std::vector<std::string>{nqn(0), nqn(1)}));
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(pds().count(nqn(3)), 0u);
    EXPECT_EQ(pds().at(nqn(0))->pd_id(), 0);
  }

  kvapi::ConfigDeleteRequest drop;
  drop.set_type(kvapi::CT_SED);
  drop.mutable_sed_req()->set_guid(kFiller);
  kvapi::ConfigDeleteReply dropped;
  ASSERT_TRUE(call(&Stub::ConfigDelete, drop, dropped).ok());
  const grpc::Status taken = replace(0, nqn(3));
  ASSERT_TRUE(taken.ok()) << taken.error_message();
  EXPECT_EQ(members(), (std::vector<std::string>{nqn(3), nqn(1)}));
}

class PdReplaceGateTest : public kalvo::testing::ServiceHarness {};

TEST_F(PdReplaceGateTest, RefusedBeforeTheServiceStarted) {
  start(false);
  kvapi::PhysicalDriveReplaceRequest request;
  request.set_old_pd(0);
  request.set_new_dev_id("kalvo.fake:1");
  kvapi::PhysicalDriveReplaceReply reply;
  const grpc::Status status = call(&Stub::PhysicalDriveReplace, request, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Service not activated");
}

}  // namespace
}  // namespace kalvo
