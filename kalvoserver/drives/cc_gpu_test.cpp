// A consistency check run by the emulated GPU's kernels and followed the way
// the service's worker follows it.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "common/process_globals.h"
#include "drives/cc_manager.h"
#include "drives/kalvo_config.h"
#include "drives/testing/dg_test_support.h"
#include "gpu/device_tables.h"
#include "gpu/emulated_scenario.h"
#include "gpu/gpu_api.h"
#include "gpu/ipc_page_access.h"
#include "gpu/testing/engine_double.h"
#include "gpu_fixture.h"

namespace kalvo {
namespace {

namespace pg = platform::gpu;

class CcGpuTest : public testing::EmulatedGpuTest {
 protected:
  void SetUp() override {
    EmulatedGpuTest::SetUp();
    std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
    globals_.emplace();
    saved_scale_ = platform::time_scale();
    platform::set_time_scale(0.05);
    fill_nvme_qps();
    DmaPoolRecord record{};
    std::array<std::int64_t, kAddrOffsEntries> offs;
    offs.fill(-1);
    ASSERT_EQ(init_device_tables(record, offs), 0);
    device_ = std::make_unique<testing::SeamEngineDevice>();
    ipc_ = std::make_unique<testing::MappedIpcPage>();
  }
  void TearDown() override {
    thread_.reset();
    pg::reset_gpu_api();
    if (ipc_) ipc_->gpu_gone();
    dgs_.clear();
    ipc_.reset();
    device_.reset();
    platform::set_time_scale(saved_scale_);
    globals_.reset();
    EmulatedGpuTest::TearDown();
  }

  std::shared_ptr<KalvoDriveGroup> add_group(int id, kvapi::DriveGroupMode mode, int members, int first_instance,
                                             std::uint64_t size) {
    PhysicalDriveList list;
    for (int i = 0; i < members; ++i) {
      const int n = first_instance + i;
      auto pd = std::make_shared<testing::TestDrive>(
          testing::test_drive_config(n, "kalvo.fake:" + std::to_string(n)), &ipc_->page());
      pd->set_instance(n);
      pd->join_dg(id, false);
      list.push_back(pd);
    }
    auto group = create_drive_group(id, mode, size, std::move(list), &ipc_->page(), KernelInterface(),
                                    kvapi::DGF_SKIP_HEAD_STRIPE, 1, kNoProgress, kvapi::DGIT_DEFAULT,
                                    kvapi::RBS_HIGH, false);
    dgs_[id] = group;
    return group;
  }
  // The groups stage their entries and the kernels are relaunched on them, as
  // the service does when the manager's step reports a change.
  void relaunch() {
    for (auto& [id, group] : dgs_) group->update_state();
    ASSERT_TRUE(thread_->kick());
  }
  // Worker ticks until the step reports a change.
  bool tick_until_change(CCManager& m) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m.schedule(dgs_, ipc_->page(), *device_)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::vector<EventRow> check_events() {
    std::vector<EventRow> out;
    for (auto& e : testing::stored_events())
      if (e.event_type >= 20011 && e.event_type != 20031 && e.keys.count("st_old") == 0) out.push_back(e);
    return out;
  }

  std::optional<ProcessGlobals> globals_;
  std::unique_ptr<testing::SeamEngineDevice> device_;
  std::unique_ptr<testing::MappedIpcPage> ipc_;
  std::unique_ptr<testing::GpuThreadDouble> thread_;
  DgMap dgs_;
  double saved_scale_ = 1;
};

// Waits for adaptation to the real check: it scripts a progress rate and check
// events on members without queues, which the kernels no longer fake; a real
// check needs NVMe members (gpu/testing/data_path_rig.h) and a corrupt block.
TEST_F(CcGpuTest, DISABLED_ARaid5GroupOfFiveIsCheckedOnTheGpu) {
  constexpr std::uint64_t kSize = 1 << 20;
  IPCPage& page = ipc_->page();
  auto r5 = add_group(0, kvapi::DGM_RAID5, 5, 0, kSize);
  add_group(1, kvapi::DGM_RAID1, 2, 5, kSize);
  kvapi::VirtualDriveConfig vd;
  vd.set_dg_id(0);
  vd.set_vd_id(0);
  vd.set_block_offset(r5->used);
  vd.set_block_num(1000);
  vd.set_nqn("nqn.2024-01.com.kalvotech:SER00010000000000000000");
  vd.set_model("SER0001");
  vd.set_serial("00000000000000A0");
  vd.set_fw_rev("0.01");
  ASSERT_NE(r5->create_vd(vd), nullptr);
  auto m = get_cc_manager();
  ASSERT_TRUE(m);
  (*get_config()->record().mutable_cc_conf()->mutable_dg_cc_error())[0] = true;

  // A clean check to the end.
  pg::emu::change_scenario([](nlohmann::json& s) { s["progress_rate"] = 100000000; });
  thread_ = std::make_unique<testing::GpuThreadDouble>(*device_, *ipc_);
  ASSERT_EQ(m->start_manual_task({0}, kvapi::CCP_AUTO_FIX, dgs_), 0);
  relaunch();
  EXPECT_EQ(ipc::staged_entry(page, 0).cc_policy, kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(ipc::staged_entry(page, 1).cc_policy, 0) << "only the checked group";
  ASSERT_TRUE(tick_until_change(*m));
  EXPECT_FALSE(m->task().running());
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), kSize) << "the GPU's end position";
  EXPECT_FALSE(m->task().sub_tasks(0).aborted());
  EXPECT_FALSE(m->get_dg_cc_error(0));
  auto events = check_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_type, 20027);
  EXPECT_EQ(events[1].event_type, 20030);
  EXPECT_EQ(events[1].keys, (std::map<std::string, std::string>{{"dg_id", "0"}}));

  // A slow check that finds a repaired row in the drive and an inconsistent
  // one behind it.
  pg::emu::change_scenario([](nlohmann::json& s) {
    s["progress_rate"] = 100;
    s["cc_events"] = {{{"kind", kvapi::CCE_REPAIRED}, {"offset", 100}},
                      {{"kind", kvapi::CCE_FOUND_INCONSISTENT}, {"offset", 1000}}};
  });
  ASSERT_EQ(m->start_manual_task({0}, kvapi::CCP_STOP_ON_ERROR, dgs_), 0);
  relaunch();
  EXPECT_EQ(ipc::staged_entry(page, 0).cc_policy, kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(ipc::staged_entry(page, 0).progress, 0u);
  ASSERT_TRUE(tick_until_change(*m));
  events = check_events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].event_type, 20027);
  EXPECT_EQ(events[3].event_type, 30006);
  EXPECT_EQ(events[3].keys, (std::map<std::string, std::string>{
                                {"dg_id", "0"}, {"dg_offset", "400~403"}, {"vd_id", "0"}, {"vd_offset", "396~399"}}));
  EXPECT_EQ(events[4].event_type, 20029);
  EXPECT_EQ(events[4].keys, (std::map<std::string, std::string>{{"dg_id", "0"}, {"dg_offset", "4000~4003"}}));
  EXPECT_EQ(events[5].event_type, 20021);
  EXPECT_TRUE(m->get_dg_cc_error(0));
  EXPECT_FALSE(m->task().running());
  EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 2u);
  EXPECT_FALSE(ipc::cc_events_pending(page));

  // The next launch stages no check on either group.
  relaunch();
  EXPECT_EQ(ipc::staged_entry(page, 0).cc_policy, 0);
  EXPECT_EQ(ipc::staged_entry(page, 1).cc_policy, 0);
  pg::emu::change_scenario([](nlohmann::json& s) { s.erase("progress_rate"); });
}

}  // namespace
}  // namespace kalvo
