// The gpu thread's handshake, the worker's steps, the diagnostic report and
// the hot-plug handlers of a started service on a fresh simulated machine with
// the emulated GPU. Drive groups are made of test drives that share the
// service's IPCPage, so the emulated kernels report on them.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "clock/clock.h"
#include "common/enum_text.h"
#include "common/event_db.h"
#include "common/scrambler.h"
#include "device/install_paths.h"
#include "device/kernel_interface.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/testing/dg_test_support.h"
#include "drives/testing/test_drive.h"
#include "gpu/emulated_scenario.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_run.h"
#include "gpu/ipc_page_access.h"
#include "gpu/kernels/engine_state.h"
#include "eventually.h"
#include "log_capture.h"
#include "machine/disks.h"
#include "machine/faults.h"
#include "machine/state.h"
#include "service/kalvo_service.h"
#include "service/testing/service_harness.h"
#include "win/paths.h"

namespace kalvo {
namespace {

using kalvo::testing::eventually;
using kalvo::testing::LogCapture;
using kalvo::testing::TestDrive;
using kalvo::testing::vd_record;
namespace emu = platform::gpu::emu;

// The state is read anew on each call, so a result is a snapshot. Call it again after a kick to
// see what the kick changed.
nlohmann::json driver_section(const char* name) { return machine::read_state()["kdriver"][name]; }

// Locking rule for the tests: add_group, add_vd and config_epoch take the service mutex
// themselves, and std::mutex is not recursive, so a test must not hold it when calling them. The
// version counters are read without it. Tests that hold the mutex call service_->kick_gpu_thread
// directly instead of kick().
class ServiceThreadsTest : public kalvo::testing::ServiceHarness {
 protected:
  void TearDown() override {
    // A parked launcher after an assertion lets the stop go on.
    if (service_ && service_->is_ready()) {
      ipc::clear_assert_flags(ipc());
      release_parked_runs();
    }
    // The base teardown comes last because the lines above still use the service and its IPC page.
    ServiceHarness::TearDown();
  }

  // Test drives "kalvo.fake:<i>" with PD id and instance i, in `pds` and the
  // store; `dg_id` -1 leaves them unconfigured.
  std::vector<std::shared_ptr<TestDrive>> add_drives(int first, int count) {
    // Takes no lock itself: the caller holds the service mutex, as add_group does.
    std::vector<std::shared_ptr<TestDrive>> drives;
    for (int i = first; i < first + count; ++i) {
      const std::string guid = "kalvo.fake:" + std::to_string(i);
      // One number serves as PD id, instance and guid suffix. A scenario entry such as failed_pds
      // {1} therefore means drive "kalvo.fake:1", which the log calls PD1(Inst:1).
      auto pd = std::make_shared<TestDrive>(kalvo::testing::test_drive_config(i, guid), &ipc());
      pd->set_instance(i);
      pd->set_geometry(4, 1 << 22);
      pd->update_state(kPdDerive);
      config_->add_pd(guid, kvapi::PDT_FAKE, 0, i, 0, 0, 100 + i);
      // The map and the returned vector share one drive object, so a state change made through
      // either is seen through both. Reusing an index would replace the earlier drive in the map,
      // so groups need separate ranges: after (0, 0, 2) took 0 and 1, the next group starts at 2.
      pds()[guid] = pd;
      drives.push_back(pd);
    }
    return drives;
  }

  // A started group of `count` new drives from instance `first`.
  std::shared_ptr<KalvoDriveGroup> add_group(int id, int first, int count, kvapi::DriveGroupMode mode = kvapi::DGM_RAID1,
                                             std::uint32_t flags = kvapi::DGF_SKIP_HEAD_STRIPE,
                                             std::uint64_t size = 1 << 20) {
    // One lock covers making the drives, the group and its entry in dgs(), so a thread that takes
    // the service mutex sees either none of it or all of it.
    std::lock_guard<std::mutex> lock(service_mutex());
    PhysicalDriveList members;
    for (const auto& pd : add_drives(first, count)) {
      pd->join_dg(id, false);
      members.push_back(pd);
    }
    auto dg = create_drive_group(id, mode, size, members, &ipc(), *kernel(), flags, 7, kNoProgress,
                                 kvapi::DGIT_DEFAULT, kvapi::RBS_HIGH, false);
    // EXPECT rather than ASSERT, since the fatal form returns void and cannot be used in a
    // function that returns a value. A group that failed to start is still entered and returned.
    EXPECT_EQ(dg->start(), 0);
    dg->update_state();
    dgs()[id] = dg;
    return dg;
  }

  VirtualDrive* add_vd(KalvoDriveGroup& dg, int vd_id) {
    std::lock_guard<std::mutex> lock(service_mutex());
    // The requested 4 << 20 goes through the group's own alignment first, so the VD's real size
    // may differ from it. The pointer is borrowed from the group, and tests that need the VD check
    // it for null.
    return dg.create_vd(vd_record(dg, vd_id, dg.align_vd_size(4 << 20)));
  }

  // The two halves of the handshake: a kick raises the requested version by one, and it is
  // acknowledged when the applied version has caught up.
  std::uint64_t requested() { return ipc::requested_version(ipc()); }
  std::uint64_t applied() { return ipc::applied_version(ipc()); }
  std::uint64_t config_epoch() {
    std::lock_guard<std::mutex> lock(service_mutex());
    return config_->record().config_epoch();
  }

  LogCapture log_;
};

// ---- the handshake ----------------------------------------------------------

TEST_F(ServiceThreadsTest, AKickWithoutGroupsSavesAndIsAcknowledged) {
  start();
  ASSERT_EQ(init_status_, 0);
  const std::uint64_t epoch = config_epoch();
  // Both baselines are read after start() and compared as differences, so whatever starting
  // requested or saved does not count.
  const std::uint64_t before = requested();
  kick();
  EXPECT_EQ(requested(), before + 1);
  EXPECT_EQ(applied(), requested());
  EXPECT_GT(config_epoch(), epoch) << "the preparation saves the configuration";
  EXPECT_TRUE(log_.contains(spdlog::level::info, "No active DGs")) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "kick gpu thread End"));
}

TEST_F(ServiceThreadsTest, OnlyAGroupNewToTheGpuIsResetAndGivenQueues) {
  start();
  auto dg0 = add_group(0, 0, 2);
  kick();
  EXPECT_EQ(driver_section("drive_groups")["0"]["resets"], 1);
  EXPECT_EQ(ipc::active_member_count(ipc(), 0), 2);
  auto dg1 = add_group(1, 2, 2);
  kick();
  EXPECT_EQ(driver_section("drive_groups")["1"]["resets"], 1) << "new to the GPU";
  // The second kick is the telling one: group 1 goes from no reset to one while group 0, known
  // since the first kick, stays at one. The third kick shows the same for group 1.
  EXPECT_EQ(driver_section("drive_groups")["0"]["resets"], 1) << "active already: not reset again";
  kick();
  EXPECT_EQ(driver_section("drive_groups")["1"]["resets"], 1);
}

TEST_F(ServiceThreadsTest, TheRestartKickStartsVdsOfActiveGroupsAndStopsThoseOfInactiveOnes) {
  start();
  auto dg = add_group(0, 0, 2);
  VirtualDrive* vd = add_vd(*dg, 0);
  ASSERT_NE(vd, nullptr);
  kick();
  EXPECT_TRUE(vd->started);
  EXPECT_TRUE(driver_section("virtual_drives").contains(std::to_string(vd->vd_key)));
  kick();
  // The driver's entry is found by the VD's key, not by its id within the group. The first kick
  // started the VD and only the second resumed it, hence exactly one.
  EXPECT_EQ(driver_section("virtual_drives")[std::to_string(vd->vd_key)]["resumes"], 1) << "resumed, not restarted";
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    dg->flags |= kvapi::DGF_RESCUE;  // an offline state is no active state
    // Both members have to go: with one mirror left, a RAID1 group could still serve its data and
    // would stay active.
    dg->members[0]->hot_removed();
    dg->members[1]->hot_removed();
  }
  kick();
  EXPECT_FALSE(vd->started) << log_.dump();
}

TEST_F(ServiceThreadsTest, TheShutdownKickDestroysQueuedGroupsAndTouchesNoVd) {
  start();
  auto dg = add_group(0, 0, 2);
  VirtualDrive* vd = add_vd(*dg, 0);
  auto doomed = add_group(2, 4, 2);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // Leaving the map and entering the queue happen under one lock. The test's own pointer keeps
    // the group object alive, so the driver entry can only vanish through the queue and not
    // through the object's destruction.
    dgs().erase(2);
    dg_destroy_queue().push_back(2);
  }
  kick(true);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "gpu thread: exited"));
  EXPECT_TRUE(dg_destroy_queue().empty());
  EXPECT_FALSE(driver_section("drive_groups").contains("2"));
  EXPECT_TRUE(driver_section("drive_groups").contains("0"));
  EXPECT_FALSE(vd->started) << "a shutdown kick starts no VD";
  const std::uint64_t now = requested();
  kick();
  EXPECT_EQ(requested(), now) << "no thread runs: the kick returns at once";
}

TEST_F(ServiceThreadsTest, ManyKickersAreEachAcknowledged) {
  start();
  add_group(0, 0, 2);
  const std::uint64_t before = requested();
  constexpr int kThreads = 8, kKicks = 40;
  std::atomic<int> late{0};
  std::vector<std::thread> kickers;
  for (int t = 0; t < kThreads; ++t) {
    kickers.emplace_back([&] {
      for (int i = 0; i < kKicks; ++i) {
        // Taken before the lock, so the 20 seconds include the time spent queueing behind the
        // other kickers.
        const auto start = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(service_mutex());
        service_->kick_gpu_thread(false);
        // Checked while the service mutex is still held, so no other kicker can raise the
        // requested version between the kick and this comparison.
        if (ipc::applied_version(ipc()) != ipc::requested_version(ipc())) ++late;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) ++late;
      }
    });
  }
  for (auto& k : kickers) k.join();
  EXPECT_EQ(late.load(), 0);
  // 8 threads with 40 kicks each make 320 requests. The exact count shows that kicks are not
  // merged, and that the worker adds none of its own to a healthy group.
  EXPECT_EQ(requested(), before + kThreads * kKicks);
  EXPECT_EQ(applied(), requested());
}

// ---- the GPU assertion and the report ---------------------------------------

std::string gunzip(const std::string& data) {
  z_stream z{};
  // For zlib, 15 is the largest window and the added 16 makes it accept a gzip wrapper only.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // One byte more than the pools need, so output that is too long shows up as a wrong size or an
  // unfinished stream instead of passing as a full match.
  std::string out(kDiagPoolsBytes + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // All the input and all the room are given at once, so a single finishing call is enough. Any
  // result but Z_STREAM_END means cut-off, damaged or overlong data.
  const int r = inflate(&z, Z_FINISH);
  EXPECT_EQ(r, Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::vector<std::filesystem::path> reports() {
  std::vector<std::filesystem::path> found;
  const std::filesystem::path dir = win::map_path(get_log_dir()).value_or("");
  // Iterating a missing directory would throw, so a log directory that was never made counts as
  // holding no reports.
  if (!std::filesystem::exists(dir)) return found;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("diagReport-", 0) == 0) found.push_back(e.path());
  // Directory order is unspecified, so a caller may take element 0 only after checking that there
  // is exactly one.
  return found;
}

TEST_F(ServiceThreadsTest, AfterAnAssertionKicksReturnAtOnceAndOneReportIsWritten) {
  start();
  std::filesystem::create_directories(win::map_path(get_log_dir()).value());  // the service logs there
  add_group(0, 0, 2);
  kick();
  emu::change_scenario([](nlohmann::json& s) { s["assert"] = "raid cmd pool overflow"; });
  // The assertion has to be in the IPC page before the next kick, or that kick would still run a
  // normal handshake.
  ASSERT_TRUE(eventually([&] { return ipc::gpu_assert(ipc()) != 0; }));
  const std::uint64_t before = requested();
  const auto t0 = std::chrono::steady_clock::now();
  kick();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(requested(), before) << "no handshake after an assertion";
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "GPU asserted")) << log_.dump();

  // The worker writes the report on its next tick, once. It compresses 134 MiB
  // of pools, which takes well over half a minute under a thread sanitizer.
  ASSERT_TRUE(eventually([&] { return ipc::gpu_assert_handled(ipc()); }, std::chrono::seconds(180)));
  ASSERT_EQ(reports().size(), 1u) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::err, "GPU assertion occured"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Diagnostic report created: "));
  const std::filesystem::path file = reports()[0];
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(content.size(), 8u);
  std::uint64_t stamp = 0;
  // The first eight bytes hold the stamp in little-endian order, so the loop starts with the
  // highest byte. Bytes 01 02 followed by zeros give 2 after i = 1 and 2 << 8 | 1 = 513 after i =
  // 0. Without the cast to an unsigned byte, a negative char would be sign-extended and overwrite
  // the upper bits.
  for (int i = 7; i >= 0; --i) stamp = stamp << 8 | static_cast<std::uint8_t>(content[i]);
  const std::time_t t = static_cast<std::time_t>(stamp);
  std::tm local{};
  localtime_r(&t, &local);
  char name[32];
  // The header's stamp, in local time, also names the file. The name takes 26 characters and its
  // terminator, which fits the 32 bytes.
  std::strftime(name, sizeof name, "diagReport-%Y%m%d-%H%M%S", &local);
  EXPECT_EQ(file.filename().string(), name);
  std::string body = content.substr(8);
  // The stamp is the seed here too, so the header must be decoded first. It is not scrambled
  // itself, which is why it is cut off before this call. What comes out is the gzip stream.
  xorshift_scramble(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), stamp);
  const std::string pools = gunzip(body);
  ASSERT_EQ(pools.size(), kDiagPoolsBytes);
  std::string expected(kDiagPoolsBytes, '\0');
  // Reads the pools a second time, after the report was made. The comparison holds because the
  // engine is idle and leaves them unchanged in between.
  ASSERT_EQ(read_diag_pools(reinterpret_cast<std::uint8_t*>(expected.data())), 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, more than a hundred
  // megabytes each, on a mismatch.
  EXPECT_TRUE(pools == expected) << "the file holds the pools";
  // What the idle engine left there: no RAID command in use, and every row
  // job slot marked free (not the zeros of pools nobody writes).
  std::uint32_t used = ~0u;
  // The variable starts as all ones, so a zero afterwards must have come from the pools.
  std::memcpy(&used, pools.data(), 4);
  EXPECT_EQ(used, 0u);
  for (std::uint32_t j = 0; j < kernels::kRowJobs; ++j) {
    kernels::RowJob job;
    std::memcpy(&job, pools.data() + kDiagPjobPoolAt + j * sizeof job, sizeof job);
    // The fatal form stops at the first wrong slot instead of reporting a failure for each row
    // job.
    ASSERT_EQ(job.owner, kernels::kNoSlot) << "row job " << j;
  }

  write_diag_report();
  EXPECT_EQ(reports().size(), 1u) << "never a second report";
}

TEST_F(ServiceThreadsTest, AFailedPoolReadWritesNoReportButMarksItHandled) {
  start();
  machine::Fault fault;
  fault.call = "cudaMemcpyFromSymbolAsync";
  fault.match = "raid_cmd_pool";
  fault.error = 1;
  // Added before the flag is raised, so the worker cannot reach the pool read while the fault is
  // not yet in place.
  machine::add_fault(fault);
  // The worker polls this field from another thread, so it is written through an atomic view with
  // release order.
  std::atomic_ref<std::int32_t>(ipc().gpu_assert).store(1, std::memory_order_release);  // as the kernels would report it
  ASSERT_TRUE(eventually([&] { return ipc::gpu_assert_handled(ipc()); })) << "the worker's next tick";
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get diag report")) << log_.dump();
  EXPECT_TRUE(reports().empty());
}

TEST_F(ServiceThreadsTest, WithoutAnAssertionTheReportWriterDoesNothing) {
  start();
  for (int i = 0; i < 3; ++i) write_diag_report();
  const std::uint64_t ticks = service_->worker_ticks();
  // Waits for at least three more ticks, so the worker has had its own chances to write a report
  // besides the three direct calls.
  ASSERT_TRUE(eventually([&] { return service_->worker_ticks() > ticks + 2; }));
  EXPECT_FALSE(ipc::gpu_assert_handled(ipc()));
  EXPECT_TRUE(reports().empty());
}

// ---- the worker's steps -----------------------------------------------------

TEST(WorkerMutexRule, ABusyMutexIsWaitedForOnlyAfterMoreThanThreeSeconds) {
  EXPECT_FALSE(worker_waits_for_mutex(100, 100));
  // The boundary belongs to skipping: 103 - 100 is exactly three seconds, which is not more than
  // three, while 104 gives four and the worker waits.
  EXPECT_FALSE(worker_waits_for_mutex(100, 103));
  EXPECT_TRUE(worker_waits_for_mutex(100, 104));
}

// Once more than three seconds of machine time have passed since its last
// step, the worker stops skipping ticks and waits for the busy mutex; the
// moment it is free the step runs, before the worker's next tick.
TEST_F(ServiceThreadsTest, AHeldMutexDelaysTheStepWhichRunsOnceItIsFree) {
  start();
  // A first step gives the worker a last-step time from which the three seconds can be counted.
  ASSERT_TRUE(eventually([&] { return service_->worker_steps() > 0; }));
  std::uint64_t steps = 0, ticks = 0;
  std::unique_lock<std::mutex> hold_wait;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // Read with the mutex held, so no step can be running and the count stays put until the mutex
    // is given up.
    steps = service_->worker_steps();
    platform::sleep_ms(5000);  // machine time, past the three seconds
    // A worker that skipped on would tick every 10 ms of real time; the waiting
    // one ticks at most once more.
    const std::uint64_t held_at = service_->worker_ticks();
    // This is meant to time out, so it costs the full second. A worker ticking every 10 ms would
    // exceed the five extra ticks after about 60 ms.
    EXPECT_FALSE(eventually([&] { return service_->worker_ticks() > held_at + 5; }, std::chrono::seconds(1)))
        << "the worker ticks on instead of waiting for the mutex";
    // With the wait between ticks held too, only a worker already waiting
    // for the mutex can step once it is given up.
    hold_wait = std::unique_lock<std::mutex>(worker_wait_mutex());
    ticks = service_->worker_ticks();
  }
  EXPECT_TRUE(eventually([&] { return service_->worker_steps() > steps; }, std::chrono::seconds(20)))
      << "the step did not run when the mutex was given up";
  // An unchanged tick count with a higher step count shows that the step was made by the tick that
  // was already waiting.
  EXPECT_EQ(service_->worker_ticks(), ticks) << "the step waited for a tick";
  hold_wait.unlock();
}

TEST_F(ServiceThreadsTest, AFailureTheGpuReportsMarksTheMemberBadWithOneKick) {
  start();
  auto dg = add_group(0, 0, 2);
  kick();
  const std::uint64_t before = requested();
  const std::uint64_t epoch = config_epoch();
  emu::change_scenario([](nlohmann::json& s) { s["failed_pds"] = {1}; });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(service_mutex());
    return !pd_is_online_or_rebuild(pds()["kalvo.fake:1"]->state());
  })) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "DG0/PD1(Inst:1) failed reported by GPU"));
  const std::uint64_t steps = service_->worker_steps();
  // The scenario goes on reporting the failure, so these further steps give a repeated report the
  // chance to cause a second kick.
  ASSERT_TRUE(eventually([&] { return service_->worker_steps() > steps + 3; }));
  EXPECT_EQ(requested(), before + 1) << "one kick for the change";
  EXPECT_GT(config_epoch(), epoch);
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_NE(dg->state, kvapi::DGS_OPTIMAL);
}

TEST_F(ServiceThreadsTest, AMissingMemberTheGpuReportsIsHotRemoved) {
  start();
  add_group(0, 0, 2);
  kick();
  emu::change_scenario([](nlohmann::json& s) { s["missing_pds"] = {0}; });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(service_mutex());
    return pds()["kalvo.fake:0"]->state() == kvapi::PDS_MISSING;
  })) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::info, "PD0(Inst:0): hot-removed"));
  // The scenario still lists instance 0 as missing, so the single log line comes from the worker
  // passing over a member that is already missing.
  EXPECT_EQ(log_.count("missing reported by GPU"), 1u) << "a missing member is not looked at again";
}

TEST_F(ServiceThreadsTest, AResyncTheGpuCompletesFinishesTheGroup) {
  start();
  // Set before the group exists, so its resync runs at this rate from the start and ends within
  // the wait below.
  emu::change_scenario([](nlohmann::json& s) { s["progress_rate"] = 200000000; });
  auto dg = add_group(1, 0, 2, kvapi::DGM_RAID1, kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_RESYNC, 1 << 16);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // Makes sure the group really begins in resync, or the wait for the optimal state would
    // succeed without any work done.
    ASSERT_EQ(dg->state, kvapi::DGS_RESYNC);
  }
  kick();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(service_mutex());
    return dg->state == kvapi::DGS_OPTIMAL;
  })) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "DG1: resync 65536/65536")) << log_.dump();
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(dg->flags & kvapi::DGF_RESYNC, 0u);
}

TEST_F(ServiceThreadsTest, TheEventStoreIsTrimmedToTheNewestThousand) {
  start();
  auto db = get_event_db();
  // One event above the limit is enough to need a trim, whatever starting the service has already
  // stored.
  for (int i = 0; i < 1001; ++i) db->add_event(10009, {{"pd_id", "0"}});
  ASSERT_TRUE(eventually([&] { return db->count_events() <= 1000; })) << db->count_events();
  // The wait accepts any count up to 1000, so this line catches a trim that removes too much.
  EXPECT_EQ(db->count_events(), 1000);
}

// ---- hot plug ---------------------------------------------------------------

TEST(HotPlugText, TrimsTrailingCharacters) {
  EXPECT_EQ(trim_copy("nqn.x \t\r\n"), "nqn.x");
  EXPECT_EQ(trim_copy(" \t"), "");
  // Only the end is trimmed: the leading blank stays.
  EXPECT_EQ(trim_copy(" a b "), " a b");
  std::string s = "nqn.y   ";
  rtrim(s, " ");
  EXPECT_EQ(s, "nqn.y");
  s = "    ";
  rtrim(s, " ");
  EXPECT_EQ(s, "");
  s = "x\t";
  rtrim(s, " ");
  EXPECT_EQ(s, "x\t") << "only the given characters";
}

TEST_F(ServiceThreadsTest, DriverEventsForDrivesOfTheService) {
  start();
  auto dg = add_group(0, 0, 2);
  kick();
  const std::string member = "kalvo.fake:1";
  auto pd = pds()[member];
  // One driver event and what must hold after it. The state is that of the member "kalvo.fake:1",
  // even in the step that names another drive.
  struct Step {
    std::uint32_t code;
    std::string name;
    kvapi::PhysicalDriveState state;  // of the member afterwards
    int kicks;
    const char* line;  // a line the step logs
  };
  // The order matters, as each step starts from the state the one before left: removed, removed
  // again, added, added again. Only the two real changes kick. The first name carries trailing
  // blanks, which the handler has to strip to find the drive.
  const std::vector<Step> steps = {
      {1, member + "   ", kvapi::PDS_MISSING, 1, "KalvoService::handle_pd_removed: guid 'kalvo.fake:1'"},
      {1, member, kvapi::PDS_MISSING, 0, "PD1: already missing"},
      {0, member, kvapi::PDS_REBUILD, 1, "KalvoService::handle_pd_added"},
      {0, member, kvapi::PDS_REBUILD, 0, "PD1: ignore hotplug event in state"},
      {2, member, kvapi::PDS_REBUILD, 0, "KalvoService::handle_pd_reset"},
      {3, member, kvapi::PDS_REBUILD, 0, "KalvoService::handle_pd_error"},
      {7, member, kvapi::PDS_REBUILD, 0, nullptr},
      {0, "kalvo.fake:99", kvapi::PDS_REBUILD, 0, "Got PD added event of unknown NVMe: kalvo.fake:99"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.code) + " " + s.name);
    // Cleared for each step, so a matching line cannot be left over from an earlier one.
    log_.clear();
    const std::uint64_t before = requested();
    service_->handle_pd_error(s.code, s.name);
    EXPECT_EQ(requested(), before + s.kicks);
    std::lock_guard<std::mutex> lock(service_mutex());
    if (s.state == kvapi::PDS_REBUILD) {
      // The GPU thread runs on, so a rebuild may have moved the member further by the time it is
      // read. Such steps therefore check only that it is no longer missing.
      EXPECT_NE(pd->state(), kvapi::PDS_MISSING);
    } else {
      EXPECT_EQ(pd->state(), s.state);
    }
    if (s.line) {
      EXPECT_TRUE(log_.contains(s.line)) << log_.dump();
    }
  }
  auto codes = kalvo::testing::stored_event_codes();
  // Each code is stored once although the removal and the arrival were both sent twice: the
  // repeated events leave no entry.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 10010), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 10009), 1);
}

TEST_F(ServiceThreadsTest, AMemberOfAResyncingGroupComingBackRestartsTheResync) {
  start();
  auto dg = add_group(0, 0, 2);
  kick();
  const std::string member = "kalvo.fake:0";
  // Called without the mutex, unlike handle_pd_added below, which expects its caller to hold it.
  service_->handle_pd_error(1, member);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    dg->state = kvapi::DGS_RESYNC;
    // Any value but zero will do; it makes the reset to 0 visible.
    dg->progress = 500;
    // Hand it over without relaunching, to see what the handler sets.
    ASSERT_TRUE(handle_pd_added(member, true));
    EXPECT_EQ(dg->progress, 0u);
    EXPECT_TRUE(dg->restart_mark);
    // The member waits in this list until a kick. The lock is held from the state change to the
    // end, so the worker cannot step in between.
    EXPECT_EQ(new_members().size(), 1u);
    service_->kick_gpu_thread(false);
    EXPECT_TRUE(new_members().empty()) << "the kick hands the member to the gpu thread";
  }
}

// A drive that arrives for a member whose failure the GPU reported before
// the service took it: the member the kernels knew ends first (its
// controller stopped) and only then is the drive brought back, so the stop
// made for the failure never lands on the member put back. The test holds
// that stop in the driver while the drive arrives: the drive is not brought
// back while it is pending.
TEST_F(ServiceThreadsTest, ADriveBackBeforeItsFailureWasTakenIsBroughtBackAfterItsStop) {
  start();
  stop_worker();  // the arrival, not the worker, takes the GPU's report
  auto dg = add_group(0, 0, 2);
  kick();
  const std::string member = "kalvo.fake:1";
  // A fake member's controller is stopped with the driver's block reset; the
  // first call takes one of the entry's two counts, then waits while it stays.
  const machine::Fault held{"DeviceIoControl:0x4242C", "", "hang", 0, 2, 0};
  machine::add_fault(held);
  auto stop_pending = [&] {
    for (const machine::Fault& f : machine::list_faults())
      if (f.call == held.call) return f.count == 1;
    return false;
  };
  emu::change_scenario([](nlohmann::json& s) { s["failed_pds"] = {1}; });
  ASSERT_TRUE(eventually(stop_pending)) << log_.dump();
  // Withdrawn once the stop is under way, so the GPU does not report the member as failed again
  // after it has come back.
  emu::change_scenario([](nlohmann::json& s) { s["failed_pds"] = nlohmann::json::array(); });

  const std::string stopped = "PDInst[1]: failed in DG0, its controller is stopped";
  const std::string brought_back = "Physical Drive 1 has been hot-plugged";
  // The arrival needs a thread of its own, since it blocks until the held stop ends and only this
  // test can end it.
  std::thread arrival([&] {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_TRUE(handle_pd_added(member, false));
    service_->kick_gpu_thread(false);  // as the disk-arrival handler does
  });
  EXPECT_FALSE(eventually([&] { return log_.contains(brought_back); }, std::chrono::seconds(1)))
      << "the drive was brought back while its stop was pending";
  EXPECT_TRUE(stop_pending());
  // Ends the held driver call. It has to come before the join, which would otherwise wait for an
  // arrival that cannot finish.
  EXPECT_EQ(machine::remove_faults(held.call, held.match), 1u);
  arrival.join();
  std::ptrdiff_t stop_line = -1, back_line = -1;
  // One copy of the log serves both searches, so the two indexes can be compared. Each keeps its
  // first match, and -1 means the line was not found.
  const std::vector<testing::LogLine> lines = log_.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (stop_line < 0 && lines[i].text.find(stopped) != std::string::npos) stop_line = static_cast<std::ptrdiff_t>(i);
    if (back_line < 0 && lines[i].text.find(brought_back) != std::string::npos) back_line = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(stop_line, 0) << log_.dump();
  ASSERT_GE(back_line, 0) << log_.dump();
  EXPECT_LT(stop_line, back_line) << log_.dump();
  std::lock_guard<std::mutex> lock(service_mutex());
  // The member has to be rebuilding, which shows that the late stop did not mark it failed again.
  EXPECT_EQ(pds()[member]->state(), kvapi::PDS_REBUILD);
  EXPECT_TRUE(new_members().empty()) << "the drive is set up by the gpu thread";
}

TEST_F(ServiceThreadsTest, HandlersOfAServiceThatIsNotReadyChangeNothing) {
  start(false);
  service_->handle_pd_error(1, "kalvo.fake:0");
  service_->handle_disk_added("\\\\?\\scsi#disk&ven_nope");
  service_->handle_disk_removed("\\\\?\\scsi#disk&ven_nope");
  EXPECT_TRUE(log_.contains("KalvoService::handle_disk_added: \\\\?\\scsi#disk&ven_nope"));
  // The entry line without the exit line shows that the handler returned early.
  EXPECT_FALSE(log_.contains("KalvoService::handle_disk_added exit"));
  EXPECT_FALSE(log_.contains("KalvoService::handle_pd_removed"));
}

machine::VirtualDisk disk_of(std::uint32_t key) {
  // Looks the disk up in a fresh state each time, so the tests call it again after each arrival
  // instead of keeping the result.
  for (const auto& d : machine::list_virtual_disks(machine::read_state()))
    if (d.key == key) return d;
  // A non-fatal failure, as the function must return a value. The caller goes on with a default
  // disk, but the test is marked as failed.
  ADD_FAILURE() << "no disk " << key;
  return {};
}

TEST_F(ServiceThreadsTest, VdDiskArrivalsConsumeTheMarksOfThatVdOnly) {
  start();
  auto dg0 = add_group(0, 0, 2);
  auto dg1 = add_group(1, 2, 2);
  VirtualDrive* vd00 = add_vd(*dg0, 0);
  // Both VDs have id 0 and differ only in their group, so marks looked up by VD id alone would be
  // mixed up.
  VirtualDrive* vd10 = add_vd(*dg1, 0);
  ASSERT_TRUE(vd00 && vd10);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // The key is group id, then VD id. The checks below show the fields' effect: the first asks
    // for one cleaning attempt, the second for the write cache. The arrival of the disk uses them
    // up, not the kick.
    vd_marks()[{1, 0}] = VdMarks{true, true};
    vd_marks()[{0, 0}] = VdMarks{false, true};  // made with force_clean
  }
  kick();
  ASSERT_TRUE(vd00->started && vd10->started) << log_.dump();
  const std::uint32_t key00 = vd00->vd_key, key10 = vd10->vd_key;
  EXPECT_NE(disk_of(key10).path.find("&ven_kalvo&prod_virtual_drive#"), std::string::npos);

  // Test drives carry no data, so the layout delete through the data path
  // may fail; either way it is tried once.
  auto clean_attempts = [&] { return disk_of(key10).layout_deletes + static_cast<int>(log_.count("Clean VD failed")); };
  service_->handle_disk_added(disk_of(key10).path);
  EXPECT_EQ(clean_attempts(), 1) << log_.dump();
  EXPECT_TRUE(disk_of(key10).write_cache);
  EXPECT_FALSE(disk_of(key00).write_cache) << "DG 1's marks never act on DG 0's VD 0";
  service_->handle_disk_added(disk_of(key10).path);
  EXPECT_EQ(clean_attempts(), 1) << "marks are consumed once";

  service_->handle_disk_added(disk_of(key00).path);
  // This VD's first mark was false, so its disk gets the write cache but no cleaning.
  EXPECT_EQ(disk_of(key00).layout_deletes, 0);
  EXPECT_TRUE(disk_of(key00).write_cache);
  EXPECT_FALSE(log_.contains("Got PD added event of unknown NVMe")) << "the service's own disks are no PDs";

  // A rescued group's disk turns read-only and keeps its marks.
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // Set again because the first arrival used them up; otherwise there would be nothing left for
    // the rescue state to preserve.
    vd_marks()[{1, 0}] = VdMarks{true, true};
    dg1->state = kvapi::DGS_RESCUE;
  }
  service_->handle_disk_added(disk_of(key10).path);
  EXPECT_TRUE(disk_of(key10).read_only);
  // Still 1 from the first arrival, although a cleaning is pending again.
  EXPECT_EQ(clean_attempts(), 1) << "a rescued group's marks stay";
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_TRUE(vd_marks()[std::make_pair(1, 0)].clean_pending);
}

}  // namespace
}  // namespace kalvo
