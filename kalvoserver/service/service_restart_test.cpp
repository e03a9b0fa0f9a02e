// A service stopped and started again on the same machine and stored
// configuration: the stop takes the groups out of the kernel driver and
// stores them clean, the start restores them with their virtual drives, and
// what was written before reads back after, also with a member gone. A
// service killed before its stop leaves its groups in the driver: the next
// start takes them over from the stored configuration.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "devices/hotplug.h"
#include "device/install_paths.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "kdriver/vd_io.h"
#include "machine/state.h"
#include "eventually.h"
#include "log_capture.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;

constexpr std::uint64_t kAt = 256 * 4096;

class ServiceRestartTest : public kalvo::testing::StorageHarness {
 protected:
  ServiceRestartTest() : StorageHarness(3, 96ull << 20) {}

  void SetUp() override {
    StorageHarness::SetUp();
    // The data path runs in machine time too: slow enough here for the
    // driver's command timeout and the kernels' heartbeats under load.
    platform::set_time_scale(0.25);
    ASSERT_EQ(must_create_dg(kvapi::DGM_RAID5, {0, 1, 2}), 0);
    ASSERT_TRUE(create_vd(0, 8ull << 20).ok());
    kick();
    data_.resize(1ull << 20);
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
    ASSERT_EQ(vd_io(data_.data(), data_.size(), false), 0u);
  }

  // VD 0 of DG 0 through the kernel driver's disk path, at kAt.
  win::DWORD vd_io(std::uint8_t* bytes, std::uint64_t length, bool read) {
    std::uint64_t moved = 0;
    const win::DWORD e = kdriver::virtual_disk_io(0, bytes, kAt, length, read, &moved);
    if (e == 0) {
      EXPECT_EQ(moved, length);
    }
    return e;
  }
  std::vector<std::uint8_t> read_back() {
    std::vector<std::uint8_t> bytes(data_.size());
    EXPECT_EQ(vd_io(bytes.data(), bytes.size(), true), 0u);
    return bytes;
  }
  std::uint32_t stored_flags() {
    auto stored = load_config(get_config_path(), config_->record().kalvo_ver());
    EXPECT_TRUE(stored);
    return stored ? stored->record().dg_map().at(0).flags() : ~0u;
  }

  // True while the kernel driver holds the object of `key` in `section`
  // ("drive_groups": the DG id; "virtual_drives": dg_id << 16 | vd_id).
  static bool driver_holds(const char* section, int key) {
    const nlohmann::json state = machine::read_state();
    return state.contains("kdriver") && state["kdriver"].contains(section) &&
           state["kdriver"][section].contains(std::to_string(key));
  }

  std::vector<std::uint8_t> data_;
  LogCapture log_;
};

TEST_F(ServiceRestartTest, TheStopStoresTheGroupCleanAndTheStartRestoresItWithItsData) {
  stop();
  EXPECT_EQ(stored_flags() & kvapi::DGF_DIRTY, 0u) << "stopped cleanly: no resync at the next start";
  restart();
  ASSERT_EQ(init_status_, 0) << log_.dump();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    ASSERT_EQ(dgs().count(0), 1u);
    KalvoDriveGroup& dg = *dgs().at(0);
    EXPECT_EQ(dg.state, kvapi::DGS_OPTIMAL);
    EXPECT_EQ(dg.members.size(), 3u);
    ASSERT_NE(dg.find_vd(0), nullptr);
    EXPECT_TRUE(dg.find_vd(0)->started);
  }
  EXPECT_EQ(read_back(), data_);
}

TEST_F(ServiceRestartTest, AMemberAbsentAtTheStartComesUpMissingAndTheGroupServesDegraded) {
  stop();
  platform::remove_nvme_controller(machine_.nvme[1].bdf);
  restart();
  ASSERT_EQ(init_status_, 0) << log_.dump();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(pd_by_id(pd_ids_[1])->state(), kvapi::PDS_MISSING);
    EXPECT_EQ(dgs().at(0)->state, kvapi::DGS_DEGRADED);
  }
  EXPECT_TRUE(log_.contains(spdlog::level::info, fmt::format("PD{} is missing during init", pd_ids_[1])))
      << log_.dump();
  EXPECT_EQ(read_back(), data_);
}

TEST_F(ServiceRestartTest, AStartAfterAKillTakesOverTheGroupLeftInTheDriverAndResyncsIt) {
  abandon();
  ASSERT_TRUE(driver_holds("drive_groups", 0)) << "a killed service stops nothing in the driver";
  ASSERT_TRUE(driver_holds("virtual_drives", vd_key(0, 0)));
  EXPECT_NE(stored_flags() & kvapi::DGF_DIRTY, 0u) << "not stopped: stored dirty";
  restart();
  ASSERT_EQ(init_status_, 0) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "DG0: the kernel driver still holds DG0")) << log_.dump();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    ASSERT_EQ(dgs().count(0), 1u);
    ASSERT_NE(dgs().at(0)->find_vd(0), nullptr);
    EXPECT_TRUE(dgs().at(0)->find_vd(0)->started);
  }
  EXPECT_EQ(read_back(), data_);
  // The group was written until the kill: it is resynchronised, and the
  // stop after that stores it clean again.
  ASSERT_TRUE(kalvo::testing::eventually([&] {
    std::lock_guard<std::mutex> lock(service_mutex());
    return dgs().at(0)->state == kvapi::DGS_OPTIMAL && dgs().at(0)->progress == kNoProgress;
  })) << log_.dump();
  EXPECT_EQ(read_back(), data_);
  stop();
  EXPECT_FALSE(driver_holds("drive_groups", 0));
  EXPECT_EQ(stored_flags() & kvapi::DGF_DIRTY, 0u);
}

// The kill came after a virtual drive was started in the driver but before
// the configuration that holds it was stored: the stored configuration wins,
// the drive is gone from the driver, and its id can be used again.
TEST_F(ServiceRestartTest, AVirtualDriveTheStoreLostIsTakenOutOfTheDriver) {
  int vd_id = -1;
  ASSERT_TRUE(create_vd(0, 4ull << 20, &vd_id).ok());
  ASSERT_EQ(vd_id, 1);
  kick();
  ASSERT_TRUE(driver_holds("virtual_drives", vd_key(0, 1)));
  abandon();
  config_->erase_vd(0, 1);
  ASSERT_EQ(config_->save(), 0);
  restart();
  ASSERT_EQ(init_status_, 0) << log_.dump();
  EXPECT_FALSE(driver_holds("virtual_drives", vd_key(0, 1)));
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(dgs().at(0)->vds.size(), 1u);
  }
  EXPECT_EQ(read_back(), data_);
  ASSERT_TRUE(create_vd(0, 4ull << 20, &vd_id).ok()) << log_.dump();
  EXPECT_EQ(vd_id, 1);
  kick();
  EXPECT_TRUE(driver_holds("virtual_drives", vd_key(0, 1)));
}

}  // namespace
}  // namespace kalvo
