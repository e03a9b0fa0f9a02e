// PhysicalDriveEdit through a gRPC channel to a started service: the marker,
// hot-spare and locate rows, their refusals, and a RAID 1 member taken out
// and brought back.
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
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Stub = kvapi::ApiCalls;

// Three NVMe drives made PDs 0, 1 and 2; most cases put 0 and 1 into a RAID 1
// group 0 and work on 2, a drive of no group.
class PdEditTest : public kalvo::testing::StorageHarness {
 protected:
  PdEditTest() : StorageHarness(3) {}

  grpc::Status edit(int pd_id, const std::string& attr, const std::string& value) {
    return edit_pd(pd_id, attr, value);
  }
  kvapi::PhysicalDriveInfo describe(int pd_id) {
    kvapi::PhysicalDriveDescribeRequest request;
    request.set_pd_id(pd_id);
    kvapi::PhysicalDriveDescribeReply reply;
    EXPECT_TRUE(call(&Stub::PhysicalDriveDescribe, request, reply).ok());
    return reply.physical_drive();
  }
  std::uint64_t epoch() {
    std::lock_guard<std::mutex> lock(service_mutex());
    return config_->record().config_epoch();
  }
  kvapi::PhysicalDriveState state_of(int pd_id) {
    std::lock_guard<std::mutex> lock(service_mutex());
    return pd_by_id(pd_id)->state();
  }
  std::uint32_t stored_flags(int pd_id) {
    std::lock_guard<std::mutex> lock(service_mutex());
    return config_->record().pd_map_v3().at(pd_id).flags();
  }
  // The hot-spare lists as saved in the configuration file.
  std::map<std::int32_t, std::vector<std::string>> saved_spares() {
    std::map<std::int32_t, std::vector<std::string>> lists;
    auto saved = load_config(config_->path(), static_cast<std::uint64_t>(get_running_version()));
    EXPECT_TRUE(saved);
    if (!saved) return lists;
    for (const auto& [dg_id, list] : saved->record().hotspares())
      lists[dg_id] = std::vector<std::string>(list.pd_guids().begin(), list.pd_guids().end());
    return lists;
  }
  std::string nqn(int i) { return machine_.nvme.at(static_cast<std::size_t>(i)).subnqn; }
  // The stored events of PD `pd_id` entering the rebuild state.
  std::size_t rebuild_events(int pd_id) {
    std::size_t n = 0;
    for (const EventRow& row : events_of(static_cast<std::int32_t>(pd_state_event_code(kvapi::PDS_REBUILD))))
      if (row.keys.count("pd_id") && row.keys.at("pd_id") == std::to_string(pd_id)) ++n;
    return n;
  }
};

TEST_F(PdEditTest, RefusalsAnswerTheirTextsAndChangeNothing) {
  must_create_dg(kvapi::DGM_RAID1, {0, 1});
  const std::uint64_t before = epoch();
  const std::uint64_t kicks_before = kicks();
  struct Row {
    int pd_id;
    std::string attr, value;
    grpc::StatusCode code;
    std::string text;
  } rows[] = {
      {9, "marker", "offline", grpc::StatusCode::NOT_FOUND, "PD9 not found"},
      {-1, "marker", "offline", grpc::StatusCode::NOT_FOUND, "PD-1 not found"},
      {2, "Marker", "offline", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: Marker"},
      {2, "marker ", "offline", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: marker "},
      {2, "marker", "offline ", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"},
      {2, "marker", "", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"},
      {2, "marker", "online", grpc::StatusCode::FAILED_PRECONDITION, "PD2 not in valid state: unconfigured good"},
      {2, "marker", "good", grpc::StatusCode::FAILED_PRECONDITION, "PD2 not in valid state: unconfigured good"},
      {2, "locating", "Start", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
      {0, "hotspare", "global", grpc::StatusCode::FAILED_PRECONDITION, "PD0 not in valid state: online"},
  };
  for (const Row& row : rows) {
    const grpc::Status status = edit(row.pd_id, row.attr, row.value);
    EXPECT_EQ(status.error_code(), row.code) << row.attr << " " << row.value;
    EXPECT_EQ(status.error_message(), row.text);
  }
  EXPECT_EQ(epoch(), before) << "nothing saved";
  EXPECT_EQ(kicks(), kicks_before);
  EXPECT_EQ(state_of(2), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(state_of(0), kvapi::PDS_ONLINE);
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_TRUE(hotspare_manager().spare_pds().empty());
}

// Markers on a drive of no group change its state and its stored record but
// never relaunch the kernels.
TEST_F(PdEditTest, MarkersOnAFreeDrive) {
  const std::uint64_t kicks_before = kicks();
  struct Row {
    std::string value;
    grpc::StatusCode code;
    kvapi::PhysicalDriveState state;
  } rows[] = {
      {"OFFLINE", grpc::StatusCode::OK, kvapi::PDS_OFFLINE},
      {"offline", grpc::StatusCode::FAILED_PRECONDITION, kvapi::PDS_OFFLINE},
      {"Online", grpc::StatusCode::OK, kvapi::PDS_UNCONFIGURED_GOOD},
      {"bad", grpc::StatusCode::OK, kvapi::PDS_UNCONFIGURED_BAD},
      {"offline", grpc::StatusCode::OK, kvapi::PDS_OFFLINE},
      // Bad and offline: clearing the error leaves it offline (no change of
      // state, still saved).
      {"GOOD", grpc::StatusCode::OK, kvapi::PDS_OFFLINE},
      {"online", grpc::StatusCode::OK, kvapi::PDS_UNCONFIGURED_GOOD},
  };
  for (const Row& row : rows) {
    const std::uint64_t before = epoch();
    const grpc::Status status = edit(2, "marker", row.value);
    EXPECT_EQ(status.error_code(), row.code) << row.value << ": " << status.error_message();
    EXPECT_EQ(state_of(2), row.state) << row.value;
    if (row.code == grpc::StatusCode::OK) {
      EXPECT_GT(epoch(), before) << row.value << " saved";
    } else {
      EXPECT_EQ(status.error_message(), "PD2 not in valid state: " + pd_state_text(row.state));
      EXPECT_EQ(epoch(), before) << row.value << " refused, not saved";
    }
  }
  EXPECT_EQ(kicks(), kicks_before);
  edit(2, "marker", "bad");
  EXPECT_NE(stored_flags(2) & kvapi::PDF_ERROR, 0u) << "the record follows the drive";
}

TEST_F(PdEditTest, HotspareValues) {
  must_create_dg(kvapi::DGM_RAID1, {0, 1});
  struct Row {
    std::string value;
    std::string described;  // the describe request's "hotspare" attribute
    std::vector<std::string> warnings;
  } rows[] = {
      {"global", "global", {}},
      // Not the exact word: a list whose one item reads as 0.
      {"GLOBAL", "0", {}},
      {"0x0", "0", {}},
      {"0,1", "0", {"Invalid DG ID for hotspare: 1"}},
      // Octal: group 8, which does not exist. With no group left the drive
      // is made no spare at all.
      {"010", "", {"Invalid DG ID for hotspare: 8"}},
      {"1, 3", "", {"Invalid DG ID for hotspare: 1", "Invalid DG ID for hotspare: 3"}},
      // No token at all: the whole text is the one item, which reads as 0.
      {"", "0", {}},
      {"0", "0", {}},
      {"none", "", {}},
      {"none", "", {}},
  };
  for (const Row& row : rows) {
    LogCapture log;
    ASSERT_TRUE(edit(2, "hotspare", row.value).ok()) << row.value;
    const kvapi::PhysicalDriveInfo info = describe(2);
    EXPECT_EQ(info.attrs().at("hotspare"), row.described) << row.value;
    EXPECT_EQ(info.state(), row.described.empty() ? kvapi::PDS_UNCONFIGURED_GOOD : kvapi::PDS_HOTSPARE) << row.value;
    for (const std::string& warning : row.warnings)
      EXPECT_TRUE(log.contains(spdlog::level::warn, warning)) << row.value << "\n" << log.dump();
  }
}

TEST_F(PdEditTest, HotspareListsAreSaved) {
  must_create_dg(kvapi::DGM_RAID1, {0, 1});
  ASSERT_TRUE(edit(2, "hotspare", "global").ok());
  auto lists = saved_spares();
  ASSERT_TRUE(lists.count(kGlobalSpareList));
  EXPECT_EQ(lists.at(kGlobalSpareList), std::vector<std::string>{nqn(2)});

  ASSERT_TRUE(edit(2, "hotspare", "0").ok());
  lists = saved_spares();
  EXPECT_TRUE(lists[kGlobalSpareList].empty()) << "replaced, not added to";
  EXPECT_EQ(lists.at(0), std::vector<std::string>{nqn(2)});
  EXPECT_EQ(state_of(2), kvapi::PDS_HOTSPARE);

  // A hot spare may be edited again; none ends it.
  ASSERT_TRUE(edit(2, "hotspare", "none").ok());
  lists = saved_spares();
  EXPECT_TRUE(lists[0].empty());
  EXPECT_EQ(state_of(2), kvapi::PDS_UNCONFIGURED_GOOD);
}

// A fake drive never stands in for a member: it is refused as a spare of
// any list, and stays a free drive.
TEST_F(PdEditTest, AFakeDriveIsRefusedAsAHotSpare) {
  must_create_dg(kvapi::DGM_RAID1, {0, 1});
  kvapi::PhysicalDriveCreateRequest request;
  request.add_nvme_devs("kalvo.fake:1");
  request.add_pd_ids(-1);
  kvapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, request, created).ok());
  ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
  const int fake = created.pds(0).pd_id();
  for (const char* value : {"global", "0"}) {
    const grpc::Status status = edit(fake, "hotspare", value);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << value;
    EXPECT_EQ(status.error_message(), "PD" + std::to_string(fake) + " guid kalvo.fake:1 is a fake drive and cannot hold data");
  }
  EXPECT_TRUE(edit(fake, "hotspare", "none").ok());
  EXPECT_EQ(state_of(fake), kvapi::PDS_UNCONFIGURED_GOOD);
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_TRUE(hotspare_manager().spare_pds().empty());
}

TEST_F(PdEditTest, LocatingStartTwiceThenStop) {
  const std::uint64_t kicks_before = kicks();
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    ASSERT_TRUE(edit(2, "locating", "start").ok());
    EXPECT_TRUE(log.contains(spdlog::level::info, "PD2: Start locating")) << log.dump();
    EXPECT_EQ(describe(2).attrs().at("locating"), "true");
    EXPECT_NE(stored_flags(2) & kvapi::PDF_LOCATING, 0u);
  }
  LogCapture log;
  ASSERT_TRUE(edit(2, "locating", "stop").ok());
  EXPECT_TRUE(log.contains(spdlog::level::info, "PD2: Stop locating")) << log.dump();
  EXPECT_EQ(describe(2).attrs().at("locating"), "false");
  EXPECT_EQ(stored_flags(2) & kvapi::PDF_LOCATING, 0u);
  EXPECT_EQ(state_of(2), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(kicks(), kicks_before);
}

// A member marked bad leaves the active set (one kick); marked good it comes
// back to be rebuilt from position 0 (a second kick). The virtual drive's I/O
// completes with its data all along, and the GPU stays healthy: the kernels
// relaunched without the member never reach its doorbells.
TEST_F(PdEditTest, BadThenGoodOnARaid1Member) {
  platform::set_time_scale(0.25);  // the data path's deadlines in machine time
  kalvo::testing::GpuHealthWatch gpu;
  const int dg_id = must_create_dg(kvapi::DGM_RAID1, {0, 1});
  ASSERT_EQ(dg_id, 0);
  ASSERT_TRUE(create_vd(dg_id, 8ull << 20).ok());
  kick();
  EXPECT_EQ(kalvo::testing::vd_round_trip(0, 1 << 20, kalvo::testing::io_pattern(256 << 10, 1)), "");
  const std::uint64_t first = kicks();

  EXPECT_EQ(edit(1, "marker", "bad ").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(kicks(), first) << "a refusal relaunches nothing";

  ASSERT_TRUE(edit(1, "marker", "bad").ok());
  EXPECT_EQ(kicks(), first + 1);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    auto pd = pd_by_id(1);
    EXPECT_EQ(pd->state(), kvapi::PDS_FAILED);
    EXPECT_NE(pd->flags() & kvapi::PDF_ERROR, 0u);
    EXPECT_NE(pd->flags() & kvapi::PDF_DEGRADED, 0u);
    EXPECT_EQ(pd->rebuild_pos(), 0u);
    EXPECT_NE(config_->record().pd_map_v3().at(1).flags() & kvapi::PDF_ERROR, 0u);
    EXPECT_TRUE(removed_pds().empty()) << "handed to the gpu thread by the kick";
    EXPECT_NE(dgs().at(dg_id)->state, kvapi::DGS_OPTIMAL);
  }
  EXPECT_EQ(kalvo::testing::vd_round_trip(0, 2 << 20, kalvo::testing::io_pattern(256 << 10, 2)), "")
      << "the degraded group still serves";
  EXPECT_EQ(gpu.problems(), "");

  const std::size_t rebuilds = rebuild_events(1);
  ASSERT_TRUE(edit(1, "marker", "good").ok());
  EXPECT_EQ(kicks(), first + 2);
  // What the GPU set-up at the kick then makes of the drive is the gpu
  // thread's; the handler made it a member to rebuild.
  EXPECT_EQ(rebuild_events(1), rebuilds + 1) << "failed -> rebuild";
  EXPECT_EQ(kalvo::testing::vd_round_trip(0, 3 << 20, kalvo::testing::io_pattern(256 << 10, 3)), "");
  EXPECT_EQ(gpu.problems(), "");
  std::lock_guard<std::mutex> lock(service_mutex());
  auto pd = pd_by_id(1);
  EXPECT_EQ(pd->dg_id(), dg_id);
  EXPECT_EQ(pd->flags() & kvapi::PDF_ERROR, 0u);
  EXPECT_EQ(config_->record().pd_map_v3().at(1).flags() & kvapi::PDF_ERROR, 0u);
  EXPECT_TRUE(new_members().empty()) << "set up by the gpu thread at the kick";
}

class PdEditGateTest : public kalvo::testing::ServiceHarness {};

TEST_F(PdEditGateTest, RefusedBeforeTheServiceStarted) {
  start(false);
  kvapi::PhysicalDriveEditRequest request;
  request.set_pd_id(0);
  request.set_attr("marker");
  request.set_val("offline");
  kvapi::PhysicalDriveEditReply reply;
  const grpc::Status status = call(&Stub::PhysicalDriveEdit, request, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Service not activated");
}

}  // namespace
}  // namespace kalvo
