#include "gpu/gpu_run.h"

#include <array>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "gpu/device_tables.h"
#include "gpu/emulated_scenario.h"
#include "gpu/gpu_api.h"
#include "gpu/gpu_diag.h"
#include "gpu/ipc_page_access.h"
#include "gpu/testing/engine_double.h"
#include "eventually.h"
#include "gpu_fixture.h"
#include "log_capture.h"
#include "machine/faults.h"

namespace kalvo {
namespace {

namespace pg = platform::gpu;
using testing::eventually;
using testing::GpuThreadDouble;
using testing::LogCapture;
using testing::MappedIpcPage;
using testing::SeamEngineDevice;

constexpr std::uint16_t kOptimal = 2, kRecovery = 5, kInit = 7, kResync = 8;

// Copies of device variables beside running grids: on a stream of their own,
// as a copy on the default stream would wait for the grids to end.
void symbol_copy(bool to_device, void* host, pg::DeviceVar var, std::size_t count, std::size_t offset) {
  pg::GpuApi& gpu = pg::gpu_api();
  pg::Stream s = nullptr;
  ASSERT_EQ(gpu.stream_create(&s), pg::CudaError::success);
  const pg::CudaError e = to_device ? gpu.memcpy_to_symbol_async(var, host, count, offset, s)
                                    : gpu.memcpy_from_symbol_async(host, var, count, offset, s);
  EXPECT_EQ(e, pg::CudaError::success);
  EXPECT_EQ(gpu.stream_synchronize(s), pg::CudaError::success);
  gpu.stream_destroy(s);
}

// A device with scripted clocks, for the thermal guard.
class ScriptedClockDevice final : public EngineDevice {
 public:
  std::vector<unsigned> clocks;
  std::vector<unsigned> locked;
  int select_device() override { return 0; }
  unsigned read_clock() override {
    const unsigned c = clocks.front();
    clocks.erase(clocks.begin());
    return c;
  }
  void set_locked_clocks(unsigned mhz) override { locked.push_back(mhz); }
  int multiprocessor_count() const override { return 22; }
  std::uint8_t* event_buffer() override { return nullptr; }
};

TEST(GpuRun, PrimaryBlockCount) {
  EXPECT_EQ(primary_block_count(142), 18);
  EXPECT_EQ(primary_block_count(22), 18);
  EXPECT_EQ(primary_block_count(20), 16);
  EXPECT_EQ(primary_block_count(4), 0);
  EXPECT_EQ(primary_block_count(3), -1);
}

TEST(GpuRun, WatchdogReportsAStuckWarpAtItsReportingPoints) {
  std::vector<std::int64_t> reported;
  for (std::int64_t e = 0; e <= 12000; ++e)
    if (e >= 3 && is_reporting_point(e)) reported.push_back(e);
  const std::vector<std::int64_t> expected{3,    10,   20,   30,   40,   50,   60,   600,
                                           1200, 1800, 2400, 3000, 3600, 7200, 10800};
  EXPECT_EQ(reported, expected);

  // 16 primary blocks: block 16 is neither stamped nor watched.
  IPCPage page{};
  const std::int32_t t0 = 1000000;
  page.primary_heartbeat[0][2] = t0;
  page.secondary_heartbeat[3][31] = t0 - 7;
  page.primary_heartbeat[16][0] = t0 - 100;
  LogCapture log;
  warp_watchdog(page, t0 + 10, 16);
  EXPECT_TRUE(log.contains(spdlog::level::err, "GPU Kernel 1 Block 0 Warp 2 no response over 10 seconds"));
  EXPECT_FALSE(log.contains("GPU Kernel 2 Block 3 Warp 31"));  // 17 seconds: no reporting point
  EXPECT_FALSE(log.contains("Block 16"));
  EXPECT_EQ(page.primary_heartbeat[0][0], t0 + 10);  // a cleared slot is stamped
  EXPECT_EQ(page.primary_heartbeat[15][5], t0 + 10);
  EXPECT_EQ(page.primary_heartbeat[16][1], 0);
  EXPECT_EQ(page.secondary_heartbeat[3][30], t0 + 10);
  EXPECT_EQ(page.primary_heartbeat[0][2], t0);  // an aging slot keeps its time
}

TEST(GpuRun, ThermalGuardOnlyLowersTheLimit) {
  reset_clock_limit();
  ScriptedClockDevice device;
  device.clocks = {2100, 2085, 1500, 464, 0};
  LogCapture log;
  for (int i = 0; i < 5; ++i) thermal_guard(device);
  EXPECT_EQ(device.locked, (std::vector<unsigned>{2085, 1485}));
  EXPECT_EQ(clock_limit_mhz(), 1485u);
  EXPECT_EQ(log.count("GPU Thermal Throttled: Under clock to"), 2u);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "GPU Thermal Throttled: Under clock to 1485 MHz"));
  reset_clock_limit();
}

class GpuRunTest : public testing::EmulatedGpuTest {
 protected:
  void SetUp() override {
    EmulatedGpuTest::SetUp();
    saved_scale_ = platform::time_scale();
    // 500 ms ticks take 25 ms; the grids poll every 10 ms of real time, so a
    // healthy warp's slot never ages by a second of machine time.
    platform::set_time_scale(0.05);
    fill_nvme_qps();
    DmaPoolRecord record{};
    std::array<std::int64_t, kAddrOffsEntries> offs;
    offs.fill(-1);
    ASSERT_EQ(init_device_tables(record, offs), 0);
    device_ = std::make_unique<SeamEngineDevice>();
    ipc_ = std::make_unique<MappedIpcPage>();
  }
  void TearDown() override {
    thread_.reset();
    pg::reset_gpu_api();  // parked grids end with the GPU, before the page goes
    if (ipc_) ipc_->gpu_gone();
    ipc_.reset();
    device_.reset();
    platform::set_time_scale(saved_scale_);
    EmulatedGpuTest::TearDown();
  }

  IPCPage& page() { return ipc_->page(); }
  void start_thread() { thread_ = std::make_unique<GpuThreadDouble>(*device_, *ipc_); }

  // Stages DG `dg` active with two members (instances 2 and 3).
  void stage(int dg, std::uint16_t state, std::uint64_t size, std::uint8_t cc_policy = 0,
             std::uint8_t member_state = 1) {
    const DGMember members[2] = {{2, member_state, 1, 0xC9, 1}, {3, 1, 1, 0xC9, 1}};
    ipc::StagedDG s;
    s.mode = 1;
    s.state = state;
    s.size = size;
    s.progress = 0;
    s.cc_policy = cc_policy;
    s.rebuild_speed = 4;
    s.members = members;
    ASSERT_TRUE(ipc::stage_active_dg(page(), dg, s));
  }

  bool grids_running() {
    // A running grid clears its heartbeat slots; the launch stamped them.
    return eventually([&] {
      return ipc::heartbeat(page(), ipc::Grid::primary, 17, 5) == 0 &&
             ipc::heartbeat(page(), ipc::Grid::secondary, 3, 31) == 0;
    });
  }

  std::unique_ptr<SeamEngineDevice> device_;
  std::unique_ptr<MappedIpcPage> ipc_;
  std::unique_ptr<GpuThreadDouble> thread_;
  double saved_scale_ = 1;
};

TEST_F(GpuRunTest, ARefusedLaunchStillAcknowledges) {
  struct Case {
    int cpu_count;
    bool active;
    const char* text;
  };
  for (const Case& c : {Case{129, true, "cpunr(129) > NVMeMaxDGQNR(128)"}, Case{64, false, "No active DGs"}}) {
    SCOPED_TRACE(c.text);
    if (c.active) {
      stage(0, kOptimal, 1 << 20);
    } else {
      ipc::stage_inactive_dg(page(), 0, 1, 1 << 20);
    }
    ipc::copy_staged_to_active(page());
    LogCapture log;
    std::mutex m;
    std::condition_variable wake, ack;
    bool waiting = false, acked = false;
    std::thread waiter([&] {
      std::unique_lock lock(m);
      waiting = true;
      acked = ack.wait_for(lock, std::chrono::seconds(20)) == std::cv_status::no_timeout;
    });
    // Once `waiting` is seen under the mutex the waiter is inside its wait.
    for (;;) {
      std::unique_lock lock(m);
      if (!waiting) continue;
      run_gpu_kernels(*device_, lock, wake, ack, ipc_->desc(), c.cpu_count, 65, {}, {});
      break;
    }
    waiter.join();
    EXPECT_TRUE(acked);
    EXPECT_TRUE(log.contains(c.text)) << log.dump();
    EXPECT_EQ(pg::gpu_api().stream_query(nullptr), pg::CudaError::success);
  }
}

TEST_F(GpuRunTest, AFailedLaunchStepAcknowledgesTheKick) {
  struct Case {
    const char* call;
    const char* match;
    const char* text;
  };
  stage(0, kOptimal, 1 << 20);
  start_thread();
  for (const Case& c : {Case{"cudaStreamCreate", "", "Failed to create stream 1"},
                        Case{"cudaMalloc", "65536", "Failed to init cuPrintf"},
                        Case{"cudaFuncSetAttribute", "gpu_k2", "Set grid attribute Error: "},
                        Case{"cudaLaunchKernel", "gpu_nvme_main", "Launch primary grid Error: "}}) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    machine::add_fault(machine::Fault{c.call, c.match, "fail", 1, 1, 0});
    const int before = thread_->finished_runs();
    ASSERT_TRUE(thread_->kick());
    EXPECT_TRUE(eventually([&] { return thread_->finished_runs() == before + 1; }));
    EXPECT_TRUE(log.contains(spdlog::level::err, c.text)) << log.dump();
    machine::clear_faults();
  }
  // A launch after the failures runs.
  ASSERT_TRUE(thread_->kick());
  EXPECT_TRUE(grids_running());
}

TEST_F(GpuRunTest, AFailedSecondaryGridKeepsTheRunUntilTheNextKickEndsThePrimary) {
  stage(0, kOptimal, 1 << 20);
  start_thread();
  LogCapture log;
  machine::add_fault(machine::Fault{"cudaLaunchKernel", "gpu_k2", "fail", 1, 1, 0});
  ASSERT_TRUE(thread_->kick());
  EXPECT_TRUE(log.contains(spdlog::level::err, "Launch secondary grid Error: ")) << log.dump();
  machine::clear_faults();
  // The primary grid runs alone and the run stays with it, its watchdog
  // silent about the grid that never started.
  EXPECT_TRUE(eventually([&] { return ipc::heartbeat(page(), ipc::Grid::primary, 17, 5) == 0; }));
  // Past the watchdog's first reporting point (3 s of machine time).
  const auto from = platform::system_now();
  ASSERT_TRUE(eventually([&] { return platform::system_now() - from > std::chrono::seconds(5); }));
  EXPECT_EQ(thread_->finished_runs(), 0);
  EXPECT_NE(ipc::heartbeat(page(), ipc::Grid::secondary, 3, 31), 0);
  EXPECT_FALSE(log.contains("GPU Kernel 2")) << log.dump();
  // The next kick ends the primary grid and launches both.
  ASSERT_TRUE(thread_->kick());
  EXPECT_EQ(thread_->finished_runs(), 1);
  EXPECT_TRUE(grids_running());
}

TEST_F(GpuRunTest, AVersionBumpEndsBothGridsAndTheRelaunchCopiesOnlyChangedDescriptors) {
  stage(1, kOptimal, 1 << 20);
  start_thread();
  ASSERT_TRUE(thread_->kick());
  ASSERT_TRUE(grids_running());
  EXPECT_EQ(ipc::active_member_count(page(), 1), 2);
  EXPECT_EQ(page().primary_block_count, 18);
  EXPECT_EQ(thread_->finished_runs(), 0);

  nvme_qps()[pd_qp_index(2, 1)].qid = 1;
  nvme_qps()[pd_qp_index(3, 1)].qid = 1;  // changed, but not handed to the launch
  thread_->add_changed_qps({pd_qp_index(2, 1)});
  ipc::set_heartbeat(page(), ipc::Grid::primary, 17, 5, 7);  // the relaunch stamps it again
  ASSERT_TRUE(thread_->kick());
  EXPECT_EQ(thread_->finished_runs(), 1);  // the first run returned: both grids ended
  ASSERT_TRUE(grids_running());

  auto device_qid = [&](int i) {
    std::uint16_t qid = 0;
    symbol_copy(false, &qid, pg::DeviceVar::nvme_qps, 2, 128 * i + 96);
    return qid;
  };
  EXPECT_EQ(device_qid(pd_qp_index(2, 1)), 1);
  EXPECT_EQ(device_qid(pd_qp_index(3, 1)), 0xFFFF);
}

TEST_F(GpuRunTest, AnOptimalGroupRunsNoOperation) {
  stage(0, kOptimal, 1 << 20);
  start_thread();
  ASSERT_TRUE(thread_->kick());
  ASSERT_TRUE(grids_running());
  EXPECT_FALSE(ipc::read_background(page()).running());
}

TEST_F(GpuRunTest, AHungWarpIsReported) {
  pg::emu::change_scenario([](nlohmann::json& s) { s["hung_warp"] = {{"grid", 2}, {"block", 1}, {"warp", 7}}; });
  stage(0, kOptimal, 1 << 20);
  LogCapture log;
  start_thread();
  ASSERT_TRUE(thread_->kick());
  EXPECT_TRUE(eventually([&] { return log.contains("GPU Kernel 2 Block 1 Warp 7 no response over 10 seconds"); }));
  EXPECT_TRUE(log.contains(spdlog::level::err, "GPU Kernel 2 Block 1 Warp 7 no response over 3 seconds"));
}

TEST_F(GpuRunTest, DriveFaultsAndDmaErrorsAreReported) {
  pg::emu::change_scenario([](nlohmann::json& s) {
    s["failed_pds"] = {3};
    s["missing_pds"] = {9};  // not a member: not reported
    s["dma_errors"] = {{"4", 2}};
  });
  stage(0, kOptimal, 1 << 20);
  ipc::write_pd_slot(page(), 9, 1, ~0ull);
  LogCapture log;
  start_thread();
  ASSERT_TRUE(thread_->kick());
  EXPECT_TRUE(eventually([&] { return log.count("PDInst[4] have 2 DMA errors") >= 2; }));
  EXPECT_EQ(ipc::pd_state(page(), 3), 3);
  EXPECT_EQ(ipc::pd_state(page(), 9), 1);
}

TEST_F(GpuRunTest, AnAssertionParksTheLoopAndAKickDoesNotHang) {
  stage(0, kOptimal, 1 << 20);
  start_thread();
  ASSERT_TRUE(thread_->kick());
  ASSERT_TRUE(grids_running());
  LogCapture log;
  pg::emu::change_scenario([](nlohmann::json& s) { s["assert"] = "raid command pool exhausted"; });
  ASSERT_TRUE(eventually([&] { return ipc::gpu_assert(page()) != 0; }));
  // The monitor leaves its loop, clears the operation and parks without
  // holding the gpu lock.
  ASSERT_TRUE(eventually([&] { return ipc::read_background(page()).dg_id == -1; }));
  ASSERT_TRUE(eventually([&] {
    std::unique_lock lock(thread_->gpu_mutex(), std::try_to_lock);
    return lock.owns_lock();
  }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(thread_->kick());
  // At once, not after an acknowledgement that never comes; the bound leaves
  // room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(thread_->finished_runs(), 0);

  read_assert_info();
  EXPECT_TRUE(log.contains(spdlog::level::err, "raid command pool exhausted")) << log.dump();
  log.clear();
  read_assert_info();  // read once only
  // The monitor may still log the same device line as a warning of its own
  // (a cursor of its own); only the assertion read must not repeat.
  EXPECT_FALSE(log.contains(spdlog::level::err, "raid command pool exhausted")) << log.dump();

  std::vector<std::uint8_t> pools(kDiagPoolsBytes, 0xEE);
  std::uint32_t used = 17;
  symbol_copy(true, &used, pg::DeviceVar::raid_pool_used, 4, 0);
  std::uint8_t marks[2] = {0x5A, 0xA5};
  symbol_copy(true, marks, pg::DeviceVar::pjob_pool, 2, 136314904 - 2);
  ASSERT_EQ(read_diag_pools(pools.data()), 0);
  EXPECT_EQ(pools[0], 17);
  EXPECT_EQ(pools[4], 0xEE);  // not written
  EXPECT_EQ(pools[kDiagRaidCmdPoolAt], 0);
  EXPECT_EQ(pools[kDiagPoolsBytes - 2], 0x5A);
  EXPECT_EQ(pools[kDiagPoolsBytes - 1], 0xA5);

  ipc::set_gpu_assert_handled(page());
  EXPECT_FALSE(thread_->kick());
}

// The GPU asserts while a kick is in its handshake: the run leaves its watch
// and parks, and the waiting kicker is answered at once with a failed kick
// instead of waiting for an acknowledgement that never comes.
TEST_F(GpuRunTest, AnAssertionInsideTheHandshakeAnswersTheWaitingKick) {
  stage(0, kOptimal, 1 << 20);
  start_thread();
  ASSERT_TRUE(thread_->kick());
  ASSERT_TRUE(grids_running());
  const auto start = std::chrono::steady_clock::now();
  const auto end = thread_->kick_with(
      [&] {
        pg::emu::change_scenario([](nlohmann::json& s) { s["assert"] = "raid command pool exhausted"; });
        ASSERT_TRUE(eventually([&] { return ipc::gpu_assert(page()) != 0; }));
      },
      std::chrono::seconds(20));
  EXPECT_EQ(end, GpuThreadDouble::KickEnd::asserted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(thread_->finished_runs(), 0) << "the run parked";
}

}  // namespace
}  // namespace kalvo
