// A rebuild run by the emulated GPU's kernels, followed the way the service's
// worker follows it, from recovery back to optimal.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "common/event_catalogue.h"
#include "common/process_globals.h"
#include "drives/drive_group.h"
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

bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class DgRebuildTest : public testing::EmulatedGpuTest {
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
    dg_.reset();
    drives_.clear();
    ipc_.reset();
    device_.reset();
    platform::set_time_scale(saved_scale_);
    globals_.reset();
    EmulatedGpuTest::TearDown();
  }

  // The worker's progress step for a group in recovery.
  void follow_rebuild(const ipc::BackgroundOperation& op) {
    for (int i = 0; i < op.rebuild_count; ++i) {
      auto pd = dg_->get_pd(op.rebuild_insts[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(pd);
      if (op.cur_pos == op.end_pos) {
        pd->finish_rebuild();
      } else {
        pd->update_rebuild_progress(op.cur_pos);
      }
    }
    if (op.cur_pos == op.end_pos) dg_->update_state();
  }

  std::optional<ProcessGlobals> globals_;
  std::unique_ptr<testing::SeamEngineDevice> device_;
  std::unique_ptr<testing::MappedIpcPage> ipc_;
  std::unique_ptr<testing::GpuThreadDouble> thread_;
  std::vector<std::shared_ptr<testing::TestDrive>> drives_;
  std::shared_ptr<KalvoDriveGroup> dg_;
  double saved_scale_ = 1;
};

TEST_F(DgRebuildTest, FromRecoveryToOptimal) {
  constexpr std::uint64_t kSize = 3000000;
  IPCPage& page = ipc_->page();
  drives_ = testing::make_test_drives(4, &page);
  drives_[3]->set_instance(3);
  PhysicalDriveList members = testing::join_all({drives_[0], drives_[1], drives_[2]}, 0);
  dg_ = create_drive_group(0, kvapi::DGM_RAID5, kSize, members, &page, KernelInterface(), kvapi::DGF_SKIP_HEAD_STRIPE,
                           1, kNoProgress, kvapi::DGIT_DEFAULT, kvapi::RBS_HIGH, false);
  // Member 1 failed and is replaced in place by drive 3, to be rebuilt.
  drives_[1]->set_marker(kvapi::PDM_BAD);
  dg_->update_state();
  ASSERT_EQ(dg_->state, kvapi::DGS_DEGRADED);
  ASSERT_EQ(dg_->replace_pd(drives_[1], drives_[3]), 0);
  dg_->update_state();
  ASSERT_EQ(dg_->state, kvapi::DGS_RECOVERY);
  EXPECT_EQ(ipc::rebuild_pos(page, 3), 0u);

  pg::emu::change_scenario([](nlohmann::json& s) { s["progress_rate"] = 20000000; });
  thread_ = std::make_unique<testing::GpuThreadDouble>(*device_, *ipc_);
  ASSERT_TRUE(thread_->kick());
  ipc::BackgroundOperation op;
  ASSERT_TRUE(eventually([&] {
    op = ipc::read_background(page);
    if (!op.running()) return false;
    if (!op.complete() && op.rebuild_count == 1) follow_rebuild(op);
    return op.complete();
  }));
  EXPECT_EQ(op.dg_id, 0);
  ASSERT_EQ(op.rebuild_count, 1);
  EXPECT_EQ(op.rebuild_insts[0], 3);
  EXPECT_EQ(op.end_pos, kSize);
  follow_rebuild(op);

  EXPECT_EQ(dg_->state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(drives_[3]->state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(drives_[3]->flags() & kvapi::PDF_DEGRADED, 0u);
  EXPECT_EQ(ipc::rebuild_pos(page, 3), ~0ull);
  EXPECT_EQ(ipc::staged_entry(page, 0).state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(ipc::staged_entry(page, 0).members[1].pd_inst, 3) << "the replacement keeps the failed member's place";

  const auto events = testing::stored_events();
  std::vector<std::int32_t> dg_codes;
  for (const auto& e : events) {
    if (e.keys.count("dg_id") != 0 && e.keys.count("st_old") != 0) dg_codes.push_back(e.event_type);
  }
  const std::vector<std::int32_t> expected{
      static_cast<std::int32_t>(dg_state_event_code(kvapi::DGS_OPTIMAL)),
      static_cast<std::int32_t>(dg_state_event_code(kvapi::DGS_DEGRADED)),
      static_cast<std::int32_t>(dg_state_event_code(kvapi::DGS_RECOVERY)),
      static_cast<std::int32_t>(dg_state_event_code(kvapi::DGS_OPTIMAL))};
  EXPECT_EQ(dg_codes, expected);
  EXPECT_EQ(events.back().keys.at("st_old"), "recovery");

  pg::emu::change_scenario([](nlohmann::json& s) { s.erase("progress_rate"); });
  ASSERT_TRUE(thread_->kick());
}

}  // namespace
}  // namespace kalvo
