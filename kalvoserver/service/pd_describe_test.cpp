// PhysicalDriveDescribe through a gRPC channel, and the SMART page layout.
#include <string>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "drives/kalvo_config.h"
#include "service/pd_summary.h"
#include "service/testing/service_harness.h"

namespace kalvo {
namespace {

using Stub = kvapi::ApiCalls;

// Every field of the page gets bytes of its own: byte i of a field at offset
// o is o + i (mod 256), so a field read from the wrong place shows.
TEST(SmartLogLayout, EachFieldFromItsOwnBytes) {
  SmartLog log;
  log.valid = true;
  // The cast wraps at 256, so the pattern repeats if the page is longer than that.
  for (std::size_t i = 0; i < log.page.size(); ++i) log.page[i] = static_cast<std::uint8_t>(i);
  // Differs from what the page would give: bytes 1 and 2 hold 0x0201 = 513, so a result of 37
  // shows that the separate field was used.
  log.temperature = 37;
  kvapi::NVMeSMARTLog out;
  fill_smart_log(out, log);
  // Builds the expected value from the pattern alone, independently of the page and of the code
  // under test: u64(32) is 0x2726252423222120.
  auto u64 = [](unsigned first) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t((first + i) & 0xFF) << (8 * i);
    return v;
  };
  // Keeps the low four bytes, so u32(192) is 0xC3C2C1C0.
  auto u32 = [&](unsigned first) { return static_cast<std::uint32_t>(u64(first)); };
  EXPECT_EQ(out.critical_warning(), 0u);
  EXPECT_EQ(out.temperature(), 37u);
  EXPECT_EQ(out.available_spare(), 3u);
  EXPECT_EQ(out.spare_thresh(), 4u);
  EXPECT_EQ(out.percent_used(), 5u);
  EXPECT_EQ(out.endurance_group_critical_warning_summary(), 6u);
  EXPECT_EQ(out.data_units_read_low(), u64(32));
  EXPECT_EQ(out.data_units_read_high(), u64(40));
  // From this counter on, one half of each is checked, low or high. The bytes of the two halves
  // differ, so swapped setters would show in either.
  EXPECT_EQ(out.data_units_written_low(), u64(48));
  EXPECT_EQ(out.host_reads_low(), u64(64));
  EXPECT_EQ(out.host_writes_high(), u64(88));
  EXPECT_EQ(out.controller_busy_time_low(), u64(96));
  EXPECT_EQ(out.power_cycles_high(), u64(120));
  EXPECT_EQ(out.power_on_hours_low(), u64(128));
  EXPECT_EQ(out.unsafe_shutdown_high(), u64(152));
  EXPECT_EQ(out.media_errors_low(), u64(160));
  EXPECT_EQ(out.number_of_error_log_entries_high(), u64(184));
  EXPECT_EQ(out.warning_composite_temperature_time(), u32(192));
  EXPECT_EQ(out.critical_composite_temperature_time(), u32(196));
  EXPECT_EQ(out.thermal_temperature_1_transition_count(), u32(216));
  EXPECT_EQ(out.thermal_temperature_2_transition_count(), u32(220));
  EXPECT_EQ(out.thermal_temperature_1_total_time(), u32(224));
  EXPECT_EQ(out.thermal_temperature_2_total_time(), u32(228));

  kvapi::NVMeSMARTLog none;
  // A serialized size of 0 covers all fields at once: none was set to anything but its default.
  fill_smart_log(none, SmartLog{});
  EXPECT_EQ(none.ByteSizeLong(), 0u) << "no page read: all zeros";
}

class PdDescribeTest : public kalvo::testing::ServiceHarness {
 protected:
  PdDescribeTest() : ServiceHarness(2, 256ull << 20) {}

  // The reply is copied out even when the call fails, leaving info empty, and the status is
  // returned unchecked so that refusals can be tested too.
  grpc::Status describe(int pd_id, kvapi::PhysicalDriveInfo& info) {
    kvapi::PhysicalDriveDescribeRequest request;
    request.set_pd_id(pd_id);
    kvapi::PhysicalDriveDescribeReply reply;
    const grpc::Status status = call(&Stub::PhysicalDriveDescribe, request, reply);
    info = reply.physical_drive();
    return status;
  }
};

TEST_F(PdDescribeTest, NvmeDriveWithSmartAndAttributes) {
  // Set before start() so that the service reads these values. They return below as warning 2,
  // spare 91, threshold 11 and used 7, with 310 kelvin turned into 310 - 273 = 37.
  machine_.nvme[0].smart = machine::Smart{2, 310, 91, 11, 7};
  start(true);
  ASSERT_EQ(init_status_, 0);
  kvapi::PhysicalDriveCreateRequest create;
  // The explicit std::string keeps the braced list to a single element type, which the loop needs
  // to deduce it.
  for (const std::string& name : {machine_.nvme[0].subnqn, std::string("kalvo.fake:1"), std::string("kalvo.fake:2")})
    create.add_nvme_devs(name);
  for (int id : {0, 1, 2}) create.add_pd_ids(id);
  kvapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, create, created).ok());
  for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  {
    // The block releases the mutex before describe() is called; the request handler takes the same
    // mutex and would otherwise wait forever.
    std::lock_guard<std::mutex> lock(service_mutex());
    // Set through the manager because PhysicalDriveEdit refuses to make a fake drive a spare.
    hotspare_manager().set_pd_dgs(pds().at("kalvo.fake:1"), {kGlobalSpareList});
    // Groups 2 and 0 are not created here, and PhysicalDriveEdit would skip such ids. They are
    // given in descending order so that the expected "0, 2" proves the sorting.
    hotspare_manager().set_pd_dgs(pds().at(machine_.nvme[0].subnqn), {2, 0});
    auto fake2 = pds().at("kalvo.fake:2");
    // The bit is added to the flags already there, so the others keep their values.
    fake2->set_flags(fake2->flags() | kvapi::PDF_LOCATING);
  }

  kvapi::PhysicalDriveInfo nvme;
  ASSERT_TRUE(describe(0, nvme).ok());
  EXPECT_EQ(nvme.guid(), machine_.nvme[0].subnqn);
  // The drive belongs to no group, which shows as id -1, an unknown state and positions with all
  // 64 bits set rather than 0, which could be a real position.
  EXPECT_EQ(nvme.dg_id(), -1);
  EXPECT_EQ(nvme.dg_state(), kvapi::DGS_UNKNOWN);
  EXPECT_EQ(nvme.sync_cur_pos(), ~0ull);
  EXPECT_EQ(nvme.sync_end_pos(), ~0ull);
  EXPECT_EQ(nvme.rebuild_end_pos(), ~0ull);
  EXPECT_EQ(nvme.numa_node(), machine_.nvme[0].numa_node);
  EXPECT_EQ(nvme.attrs().at("hotspare"), "0, 2");
  EXPECT_EQ(nvme.attrs().at("locating"), "false");
  EXPECT_EQ(nvme.smart_log().critical_warning(), 2u);
  EXPECT_EQ(nvme.smart_log().temperature(), 37u) << "310 kelvin";
  EXPECT_EQ(nvme.smart_log().available_spare(), 91u);
  EXPECT_EQ(nvme.smart_log().spare_thresh(), 11u);
  EXPECT_EQ(nvme.smart_log().percent_used(), 7u);

  kvapi::PhysicalDriveInfo global, located;
  ASSERT_TRUE(describe(1, global).ok());
  EXPECT_EQ(global.attrs().at("hotspare"), "global");
  EXPECT_EQ(global.numa_node(), -1);
  EXPECT_EQ(global.smart_log().ByteSizeLong(), 0u);
  ASSERT_TRUE(describe(2, located).ok());
  // Looked up with at(), so the attribute must be present, though empty, for a drive that is no
  // spare.
  EXPECT_EQ(located.attrs().at("hotspare"), "");
  EXPECT_EQ(located.attrs().at("locating"), "true");
}

TEST_F(PdDescribeTest, UnknownIdsAndRecordsWithoutADrive) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // Adds only a config record, with no drive behind it in pds(). The returned 4 confirms that
    // the requested id was given.
    ASSERT_EQ(config_->add_pd("kalvo.fake:9", kvapi::PDT_FAKE, 0, 4, 20000, 0, 0), 4);
  }
  // Id 4 has a record but no drive, while 5 and -1 have no record. The caller gets the same code
  // and wording for all three, with the id as it was sent.
  for (int id : {4, 5, -1}) {
    kvapi::PhysicalDriveInfo info;
    const grpc::Status status = describe(id, info);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "PD" + std::to_string(id) + " not found");
  }
}

}  // namespace
}  // namespace kalvo
