// The worker's hot-spare replacement and consistency-check steps on a started
// service whose drive groups are made of the machine's NVMe drives, so the
// emulated GPU's device code really rebuilds and checks them.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "drives/cc_manager.h"
#include "drives/drive_group.h"
#include "drives/hotspare_manager.h"
#include "drives/kalvo_config.h"
#include "eventually.h"
#include "gpu/emulated_scenario.h"
#include "kdriver/vd_io.h"
#include "log_capture.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::eventually;
using kalvo::testing::LogCapture;
namespace emu = platform::gpu::emu;

constexpr std::uint64_t kBlock = 4096;
constexpr double kDataPathTimeScale = 1;

// Six drives with 32 MiB of data area each: small enough for a whole rebuild
// or check to run in a test.
class WorkerStepsTest : public kalvo::testing::StorageHarness {
 protected:
  WorkerStepsTest() : StorageHarness(6, 96ull << 20) {}

  void SetUp() override {
    StorageHarness::SetUp();
    // Member commands have deadlines in machine time, while the simulated
    // drives serve them in real time: machine time runs at its real pace
    // here, or a loaded machine fails members that are only slow.
    platform::set_time_scale(kDataPathTimeScale);
  }

  std::shared_ptr<KalvoPhysicalDrive> pd(int pd_id) {
    std::lock_guard<std::mutex> lock(service_mutex());
    return pd_by_id(pd_id);
  }
  void make_spare(int pd_id, const HotspareManager::DgIdSet& dg_ids) {
    std::lock_guard<std::mutex> lock(service_mutex());
    hotspare_manager().set_pd_dgs(pd_by_id(pd_id), dg_ids);
    ASSERT_EQ(pd_by_id(pd_id)->state(), kvapi::PDS_HOTSPARE);
  }
  // The GPU reports these PDs' instances failed too. The service mutex is held
  // until it reports all of them, so the worker sees them in one step.
  void gpu_fails(const std::vector<int>& pd_ids) {
    std::vector<int> instances;
    for (int id : pd_ids) instances.push_back(pd(id)->instance());
    std::lock_guard<std::mutex> lock(service_mutex());
    emu::change_scenario([&](nlohmann::json& s) {
      for (int inst : instances) s["failed_pds"].push_back(inst);
    });
    ASSERT_TRUE(eventually([&] {
      for (int inst : instances)
        if (ipc::pd_state(ipc(), inst) != kvapi::PDS_FAILED) return false;
      return true;
    }));
  }
  std::vector<int> member_ids(int dg_id) {
    std::lock_guard<std::mutex> lock(service_mutex());
    std::vector<int> ids;
    for (const auto& m : dgs().at(dg_id)->members) ids.push_back(m->pd_id());
    return ids;
  }
  kvapi::DriveGroupState dg_state(int dg_id) {
    std::lock_guard<std::mutex> lock(service_mutex());
    return dgs().at(dg_id)->state;
  }
  bool dg_reaches(int dg_id, kvapi::DriveGroupState state) {
    return eventually([&] { return dg_state(dg_id) == state; }, std::chrono::seconds(60));
  }
  // Waits until the worker ran `n` more steps.
  void steps_pass(std::uint64_t n) {
    const std::uint64_t steps = service_->worker_steps();
    ASSERT_TRUE(eventually([&] { return service_->worker_steps() >= steps + n; }));
  }

  // Bytes of VD 0 of `dg_id` through the kernel driver's disk path.
  std::vector<std::uint8_t> read_vd(int dg_id, std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> bytes(length);
    std::uint64_t moved = 0;
    EXPECT_EQ(kdriver::virtual_disk_io(static_cast<std::uint32_t>(dg_id) << 16, bytes.data(), offset, length, true,
                                       &moved),
              0u);
    EXPECT_EQ(moved, length);
    return bytes;
  }
  void write_vd(int dg_id, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    std::uint64_t moved = 0;
    ASSERT_EQ(kdriver::virtual_disk_io(static_cast<std::uint32_t>(dg_id) << 16, bytes.data(), offset, bytes.size(),
                                       false, &moved),
              0u);
    ASSERT_EQ(moved, bytes.size());
  }
  static std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
  }

  LogCapture log_;
};

// ---- hot-spare replacement --------------------------------------------------

TEST_F(WorkerStepsTest, AGlobalSpareRebuildsAFailedRaid5MemberWithTheDataIntact) {
  const int dg_id = must_create_dg(kvapi::DGM_RAID5, {0, 1, 2});
  ASSERT_EQ(dg_id, 0);
  ASSERT_TRUE(create_vd(dg_id, 16ull << 20).ok());
  kick();
  // Stripes spread over every member, written while the group is optimal.
  const std::vector<std::uint8_t> data = pattern(2ull << 20, 7);
  const std::uint64_t at = 64 * kBlock;
  write_vd(dg_id, at, data);
  make_spare(3, {kGlobalSpareList});

  gpu_fails({1});
  ASSERT_TRUE(eventually([&] { return member_ids(dg_id) == std::vector<int>{0, 3, 2}; })) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::info, "DG0: replace failed PD1 with PD3")) << log_.dump();
  ASSERT_TRUE(dg_reaches(dg_id, kvapi::DGS_OPTIMAL)) << kvapi::DriveGroupState_Name(dg_state(dg_id)) << log_.dump();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(pd_by_id(3)->state(), kvapi::PDS_ONLINE);
    EXPECT_EQ(pd_by_id(3)->dg_id(), dg_id);
    EXPECT_EQ(pd_by_id(1)->dg_id(), -1) << "the replaced member left the group";
    EXPECT_TRUE(hotspare_manager().spare_pds().empty()) << "the spare is a spare no more";
    EXPECT_TRUE(new_members().empty()) << "the kick set the new member up";
    EXPECT_EQ(config_->record().dg_map().at(dg_id).physical_drives_map().at(1), pd_by_id(3)->guid())
        << "stored with its new member";
    EXPECT_TRUE(get_config()->record().hotspares().at(kGlobalSpareList).pd_guids().empty());
  }
  EXPECT_EQ(read_vd(dg_id, at, data.size()), data);

  // The rebuilt member now carries the stripes alone where another one fails.
  gpu_fails({0});
  ASSERT_TRUE(eventually([&] { return !pd_is_online_or_rebuild(pd(0)->state()); })) << log_.dump();
  EXPECT_EQ(read_vd(dg_id, at, data.size()), data);
}

TEST_F(WorkerStepsTest, ADedicatedSpareIsPreferredToAGlobalOne) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {2, 3}), 1);
  kick();
  make_spare(4, {kGlobalSpareList});
  make_spare(5, {1});
  gpu_fails({0, 2});
  ASSERT_TRUE(eventually([&] { return member_ids(0)[0] != 0 && member_ids(1)[0] != 2; })) << log_.dump();
  EXPECT_EQ(member_ids(0), (std::vector<int>{4, 1})) << "DG0 has no dedicated spare: the global one";
  EXPECT_EQ(member_ids(1), (std::vector<int>{5, 3})) << "DG1's own spare, though the global one sorts first";
  EXPECT_TRUE(dg_reaches(0, kvapi::DGS_OPTIMAL));
  EXPECT_TRUE(dg_reaches(1, kvapi::DGS_OPTIMAL));
}

TEST_F(WorkerStepsTest, OneSpareReplacesTheFirstOfTwoFailedMembers) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID6, {0, 1, 2, 3}), 0);
  kick();
  make_spare(5, {kGlobalSpareList});
  gpu_fails({1, 2});
  ASSERT_TRUE(eventually([&] { return member_ids(0) == std::vector<int>{0, 5, 2, 3}; })) << log_.dump();
  ASSERT_TRUE(eventually([&] { return dg_state(0) != kvapi::DGS_RECOVERY; }, std::chrono::seconds(60)));
  steps_pass(3);
  EXPECT_EQ(member_ids(0), (std::vector<int>{0, 5, 2, 3}));
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(pd_by_id(5)->state(), kvapi::PDS_ONLINE);
  EXPECT_FALSE(pd_is_online_or_rebuild(pd_by_id(2)->state())) << "no spare left for the second";
  EXPECT_EQ(dgs().at(0)->state, kvapi::DGS_PARTIALLY_DEGRADED);
}

TEST_F(WorkerStepsTest, WithoutAFittingSpareNothingChanges) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID5, {0, 1, 2}), 0);
  kick();
  // A spare dedicated to another group does not serve this one.
  make_spare(3, {2});
  gpu_fails({1});
  ASSERT_TRUE(dg_reaches(0, kvapi::DGS_DEGRADED)) << log_.dump();
  const std::uint64_t kicked = kicks();
  steps_pass(5);
  EXPECT_EQ(member_ids(0), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(kicks(), kicked) << "no change, no kick";
  EXPECT_EQ(pd(3)->state(), kvapi::PDS_HOTSPARE);
  EXPECT_EQ(log_.count("replace failed"), 0u);
}

// ---- consistency checks -----------------------------------------------------

class WorkerCcTest : public WorkerStepsTest {
 protected:
  void SetUp() override {
    WorkerStepsTest::SetUp();
    ASSERT_EQ(must_create_dg(kvapi::DGM_RAID5, {0, 1, 2}), 0);
    ASSERT_TRUE(create_vd(0, 8ull << 20).ok());
    kick();
    cc_ = get_cc_manager();
    ASSERT_TRUE(cc_);
    std::lock_guard<std::mutex> lock(service_mutex());
    cc_->set_clock([this] { return now_.load(); });
  }
  void TearDown() override {
    if (cc_) {
      std::lock_guard<std::mutex> lock(service_mutex());
      cc_->set_clock({});
    }
    WorkerStepsTest::TearDown();
  }
  bool task_running() {
    std::lock_guard<std::mutex> lock(service_mutex());
    return cc_->task().running();
  }

  // Whole minutes.
  static constexpr std::int64_t kBase = 1'700'049'600;
  std::atomic<std::int64_t> now_{kBase - 600};
  std::shared_ptr<CCManager> cc_;
};

TEST_F(WorkerCcTest, AManualTaskRunsTheCheckToItsEnd) {
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    ASSERT_EQ(cc_->start_manual_task({0}, kvapi::CCP_NONE, dgs()), 0);
    service_->kick_gpu_thread(false);
  }
  EXPECT_EQ(events_of(20027).size(), 1u);
  ASSERT_TRUE(eventually([&] { return !task_running(); }, std::chrono::seconds(60))) << log_.dump();
  const auto done = events_of(20030);
  ASSERT_EQ(done.size(), 1u) << log_.dump();
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_FALSE(cc_->get_dg_cc_error(0));
  // The manager keeps its task in the process-wide store.
  const kvapi::CCTask& stored = get_config()->record().cc_conf().cur_task();
  EXPECT_FALSE(stored.running()) << "the ended task is stored";
  ASSERT_EQ(stored.sub_tasks_size(), 1);
  EXPECT_GT(stored.sub_tasks(0).cur_pos(), 0u) << "the GPU's progress was followed";
}

TEST_F(WorkerCcTest, AnHourlyScheduleStartsACheckOnlyInItsMinute) {
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    cc_->set_schedule_mode(kvapi::CCS_HOURLY, kBase);
  }
  steps_pass(5);
  EXPECT_TRUE(events_of(20027).empty()) << "before the base nothing is due";
  const std::uint64_t kicked = kicks();
  now_ = kBase + 3600 + 30;
  ASSERT_TRUE(eventually([&] { return !events_of(20027).empty(); })) << log_.dump();
  // The minute passes while the check runs: no second start follows.
  now_ = kBase + 3600 + 120;
  ASSERT_TRUE(eventually([&] { return !events_of(20030).empty(); }, std::chrono::seconds(60))) << log_.dump();
  EXPECT_GT(kicks(), kicked) << "the started task reached the GPU through a kick";
  ASSERT_TRUE(eventually([&] { return !task_running(); }));
  steps_pass(3);
  EXPECT_FALSE(task_running());
}

}  // namespace
}  // namespace kalvo
