/*
 * Runs the check manager against an emulated GPU, a real stored configuration and a clock set by
 * hand, and compares its task, its stored record and the events it adds. A test builds drive
 * groups, starts a task by request or schedule, writes the GPU's side of the shared page and ticks
 * the manager as the worker would. The manager and the configuration are process-wide, so dropping
 * and rebuilding the process globals stands for a restart. Stored settings therefore have to be
 * written before the manager is first asked for.
 */
#include "drives/cc_manager.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "common/process_globals.h"
#include "drives/hotspare_manager.h"
#include "drives/kalvo_config.h"
#include "drives/testing/dg_test_support.h"
#include "gpu/gpu_api.h"
#include "gpu/gpu_diag.h"
#include "gpu/ipc_page_access.h"
#include "gpu/testing/engine_double.h"
#include "gpu_fixture.h"
#include "log_capture.h"

namespace kalvo {
namespace {

namespace pg = platform::gpu;
using testing::LogCapture;
using testing::TestDrive;

constexpr std::int64_t kStart = 1780000000;  // 2026-05-28 20:26:40 UTC
// The code sits in the top byte of a raw event and the position in the bits below, so a test ORs a
// position onto one of these two.
constexpr std::uint64_t kFound = std::uint64_t{kvapi::CCE_FOUND_INCONSISTENT} << 56;
constexpr std::uint64_t kRepaired = std::uint64_t{kvapi::CCE_REPAIRED} << 56;

struct Event {
  std::int32_t code;
  std::map<std::string, std::string> keys;
  bool operator==(const Event&) const = default;
};

// Lets a failed comparison print the event code and keys in readable form.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  out << e.code << " {";
  for (const auto& [k, v] : e.keys) out << k << "=" << v << " ";
  return out << "}";
}

// The keys of an event that names only its group; tests add further keys to a copy.
std::map<std::string, std::string> dg(int id) { return {{"dg_id", std::to_string(id)}}; }

// The manager on a fresh system root with the event store, an emulated GPU for
// its event list, an IPCPage the test writes the GPU's side of, and a clock
// the test sets.
class CcManagerTest : public testing::EmulatedGpuTest {
 protected:
  // The conf directory has to exist before the process globals come up, since the configuration is
  // kept below this root.
  void SetUp() override {
    EmulatedGpuTest::SetUp();
    std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
    globals_.emplace();
    page_ = std::make_unique<IPCPage>();
    ipc::reset_at_start(*page_);
    device_ = std::make_unique<testing::SeamEngineDevice>();
  }
  // The groups go before the globals and the base fixture's GPU. The page stays until the fixture
  // itself is destroyed, because the drives were given its raw pointer.
  void TearDown() override {
    dgs_.clear();
    device_.reset();
    globals_.reset();
    EmulatedGpuTest::TearDown();
  }

  // Asks for the process-wide manager and installs the test clock on it. After the globals are
  // rebuilt the manager is a new one, so it has to be fetched through here again to get the clock.
  std::shared_ptr<CCManager> manager() {
    auto m = get_cc_manager();
    EXPECT_TRUE(m);
    m->set_clock([this] { return now_; });
    return m;
  }
  // Looks the record up on each call; a reference kept across a rebuild of the globals would point
  // into the dropped store.
  kvapi::CCConfig& stored() { return *get_config()->record().mutable_cc_conf(); }

  // A healthy group of `members` test drives with instances of its own.
  std::shared_ptr<KalvoDriveGroup> add_group(int id, kvapi::DriveGroupMode mode, int members,
                                             std::uint64_t size = 1 << 20) {
    PhysicalDriveList list;
    for (int i = 0; i < members; ++i) {
      // The number runs on across groups, so no two drives of a test share a GUID or an instance.
      const int n = next_drive_++;
      auto pd = std::make_shared<TestDrive>(testing::test_drive_config(n, "kalvo.fake:" + std::to_string(n)),
                                            page_.get());
      pd->set_instance(n);
      pd->join_dg(id, false);
      list.push_back(pd);
    }
    auto group = create_drive_group(id, mode, size, std::move(list), page_.get(), KernelInterface(),
                                    kvapi::DGF_SKIP_HEAD_STRIPE, 1, kNoProgress, kvapi::DGIT_DEFAULT,
                                    kvapi::RBS_HIGH, false);
    dgs_[id] = group;
    return group;
  }
  VirtualDrive* add_vd(KalvoDriveGroup& group, int vd_id, std::uint64_t blocks) {
    kvapi::VirtualDriveConfig r;
    r.set_dg_id(group.id);
    r.set_vd_id(vd_id);
    // Each new drive begins where the group's used space ends, so consecutive calls lay them out
    // one behind the other.
    r.set_block_offset(group.used);
    r.set_block_num(blocks);
    r.set_nqn("nqn.2024-01.com.kalvotech:SER0001000000000000000" + std::to_string(vd_id));
    r.set_model("SER0001");
    r.set_serial("00000000000000A" + std::to_string(vd_id));
    r.set_fw_rev("0.01");
    VirtualDrive* vd = group.create_vd(r);
    EXPECT_NE(vd, nullptr);
    return vd;
  }

  // What the GPU reports of the check of `dg_id`.
  void gpu_at(int dg_id, std::uint64_t cur, std::uint64_t end) {
    page_->bg_cur_pos = cur;
    page_->bg_end_pos = end;
    page_->bg_dg_id = static_cast<std::int16_t>(dg_id);
  }
  // One batch of events posted by the GPU.
  void post(const std::vector<std::uint64_t>& entries) {
    const auto n = static_cast<std::uint32_t>(entries.size());
    if (n > 0) {
      ASSERT_EQ(gpu().memcpy_to_symbol(pg::DeviceVar::cc_event_list, entries.data(), n * 8ull, 0),
                pg::CudaError::success);
    }
    ASSERT_EQ(gpu().memcpy_to_symbol(pg::DeviceVar::cc_event_nr, &n, 4, 0), pg::CudaError::success);
    page_->cc_events_pending = 1;
  }
  std::uint32_t device_event_count() {
    // Starts at a value no test posts, so a copy that writes nothing cannot pass for a cleared
    // list.
    std::uint32_t n = 99;
    pg::Stream stream = nullptr;
    EXPECT_EQ(gpu().stream_create(&stream), pg::CudaError::success);
    EXPECT_EQ(gpu().memcpy_from_symbol_async(&n, pg::DeviceVar::cc_event_nr, 4, 0, stream), pg::CudaError::success);
    // The copy is asynchronous: `n` holds the device's value only after this wait.
    EXPECT_EQ(gpu().stream_synchronize(stream), pg::CudaError::success);
    gpu().stream_destroy(stream);
    return n;
  }
  bool tick(CCManager& m) { return m.schedule(dgs_, *page_, *device_); }

  // The check events stored since the last call.
  std::vector<Event> new_events() {
    std::vector<Event> out;
    const auto rows = testing::stored_events();
    for (std::size_t i = seen_; i < rows.size(); ++i) {
      const int code = rows[i].event_type;
      if ((code >= 20011 && code <= 20030) || code == 30006 || code == 30007) out.push_back({code, rows[i].keys});
    }
    // Counts all rows read, including those of other kinds filtered out above, so the next call
    // starts right behind them.
    seen_ = rows.size();
    return out;
  }
  std::vector<std::uint32_t> sub_task_dgs(const CCManager& m) {
    std::vector<std::uint32_t> ids;
    for (const auto& s : m.task().sub_tasks()) ids.push_back(s.dg_id());
    return ids;
  }

  // Optional so that a test can drop and rebuild it in place; the system root, and with it the
  // saved file, outlives that.
  std::optional<ProcessGlobals> globals_;
  std::unique_ptr<IPCPage> page_;
  std::unique_ptr<testing::SeamEngineDevice> device_;
  // Declared after the page, so that the drives are destroyed before the page they point to.
  DgMap dgs_;
  std::int64_t now_ = kStart;
  int next_drive_ = 0;
  std::size_t seen_ = 0;
};

// The policy is corrected in the manager and in the store alike, while the other values come
// through as stored. The two excluded ids are added out of order and compare as a set.
TEST_F(CcManagerTest, LoadsItsSettingsAndAStoredNonePolicyAsStopOnError) {
  {
    auto& conf = stored();
    conf.set_schedule_mode(kvapi::CCS_WEEKLY);
    conf.set_base_epoch(1234);
    conf.set_policy(kvapi::CCP_NONE);
    conf.add_excluded_dgs(3);
    conf.add_excluded_dgs(1);
    conf.mutable_cur_task()->set_end_epoch(77);
  }
  LogCapture log;
  auto m = manager();
  EXPECT_EQ(m->schedule_mode(), kvapi::CCS_WEEKLY);
  EXPECT_EQ(m->base_epoch(), 1234u);
  EXPECT_EQ(m->policy(), kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(stored().policy(), kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(m->excluded(), (CCManager::DgIdSet{1, 3}));
  EXPECT_EQ(m->task().end_epoch(), 77);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "CCManager initialized"));
  EXPECT_EQ(get_cc_manager(), m);
  EXPECT_EQ(consistency_checks(), m) << "the drive groups ask this manager";

  globals_.reset();  // the process cleaner drops it
  EXPECT_EQ(consistency_checks(), nullptr);
  globals_.emplace();
  // `m` still holds the old manager, so the new one cannot get the same address and the comparison
  // means something.
  EXPECT_NE(get_cc_manager(), m);
}

// Each setter is checked against the stored record, not only against the manager's own copy.
TEST_F(CcManagerTest, SettersWriteThroughToTheStore) {
  auto m = manager();
  m->set_schedule_mode(kvapi::CCS_DAILY, 555);
  EXPECT_EQ(stored().schedule_mode(), kvapi::CCS_DAILY);
  EXPECT_EQ(stored().base_epoch(), 555u);
  m->set_excluded_dgs({3, 0, 2});
  // The ids come from an ordered set, so {3, 0, 2} is stored as 0, 2, 3.
  EXPECT_EQ(std::vector<std::uint32_t>(stored().excluded_dgs().begin(), stored().excluded_dgs().end()),
            (std::vector<std::uint32_t>{0, 2, 3}));
  m->set_excluded_dgs({});
  EXPECT_TRUE(stored().excluded_dgs().empty());

  EXPECT_EQ(m->set_policy(kvapi::CCP_AUTO_FIX), 0);
  EXPECT_EQ(stored().policy(), kvapi::CCP_AUTO_FIX);
  // A value outside the enum is refused with -22, and both the manager and the store keep the
  // previous policy.
  EXPECT_EQ(m->set_policy(static_cast<kvapi::CCPolicy>(7)), -22);
  EXPECT_EQ(m->policy(), kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(stored().policy(), kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(m->set_policy(kvapi::CCP_NONE), 0);
  EXPECT_EQ(stored().policy(), kvapi::CCP_NONE) << "kept as set";

  EXPECT_FALSE(m->get_dg_cc_error(2));
  (*stored().mutable_dg_cc_error())[2] = true;
  // The flag was put straight into the record, so the manager has to read it from there and not
  // from a copy of its own.
  EXPECT_TRUE(m->get_dg_cc_error(2));
  m->clear_dg_cc_error(2);
  m->clear_dg_cc_error(1);
  EXPECT_FALSE(m->get_dg_cc_error(2));
  EXPECT_EQ(stored().dg_cc_error().size(), 2u) << "clearing makes the entry";

  // A reloaded store: the manager writes into the new record.
  ASSERT_EQ(get_config()->save(), 0);
  m->set_policy(kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(get_config()->record().cc_conf().policy(), kvapi::CCP_AUTO_FIX);
}

// Which groups a task checks, by who starts it.
TEST_F(CcManagerTest, TaskSelection) {
  add_group(0, kvapi::DGM_RAID0, 2);
  add_group(1, kvapi::DGM_RAID1, 2);
  add_group(2, kvapi::DGM_RAID5, 3);
  add_group(3, kvapi::DGM_RAID6, 4);
  struct Case {
    const char* name;
    std::optional<CCManager::DgIdSet> manual;  // none: the schedule starts it
    CCManager::DgIdSet excluded;
    int result;
    std::vector<std::uint32_t> checked;
  };
  const Case cases[] = {
      {"scheduled skips RAID 0 and the excluded", std::nullopt, {2}, 0, {1, 3}},
      {"manual, no set: as scheduled", CCManager::DgIdSet{}, {2}, 0, {1, 3}},
      {"manual names an excluded group", CCManager::DgIdSet{2}, {2}, 0, {2}},
      {"manual ignores unknown ids", CCManager::DgIdSet{9, 3, -4}, {}, 0, {3}},
      {"manual names only RAID 0", CCManager::DgIdSet{0}, {}, -2, {}},
      {"manual, everything excluded", CCManager::DgIdSet{}, {1, 2, 3}, -2, {}},
      {"scheduled, everything excluded", std::nullopt, {1, 2, 3}, -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New globals for each case, so that no task or setting of the case before is left; the groups
    // in `dgs_` are kept.
    globals_.reset();
    globals_.emplace();
    auto m = manager();
    m->set_excluded_dgs(c.excluded);
    // Continuous mode with base 0 is due at any time, so the scheduled cases start on the first
    // tick.
    m->set_schedule_mode(kvapi::CCS_CONTINUOUSLY, 0);
    new_events();
    LogCapture log;
    int result;
    if (c.manual) {
      result = m->start_manual_task(*c.manual, kvapi::CCP_NONE, dgs_);
    } else {
      // A tick reports only whether something changed; it is mapped to the manual call's codes so
      // that both kinds share one table.
      result = tick(*m) ? 0 : -2;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sub_task_dgs(*m), c.checked);
    // Expected in every case, even where the manual set does not name group 0: the RAID 0 refusal
    // does not depend on the selection.
    EXPECT_TRUE(log.contains(spdlog::level::debug, "DG0: CC cannot run on RAID0")) << log.dump();
    if (c.result != 0) {
      EXPECT_FALSE(m->task().running());
      EXPECT_TRUE(new_events().empty());
      continue;
    }
    const kvapi::CCTask& t = m->task();
    EXPECT_TRUE(t.running());
    EXPECT_EQ(t.started_epoch(), kStart);
    EXPECT_EQ(t.cur_idx(), 0u);
    EXPECT_EQ(t.policy(), kvapi::CCP_STOP_ON_ERROR);
    EXPECT_EQ(t.sub_tasks(0).started_epoch(), kStart);
    // The end is counted in used sectors of one member, not in blocks of the group.
    EXPECT_EQ(t.sub_tasks(0).end_pos(), dgs_.at(static_cast<int>(c.checked[0]))->get_pd_used_sects());
    // Later sub-tasks get their start time only when their turn comes.
    for (int i = 1; i < t.sub_tasks_size(); ++i) EXPECT_EQ(t.sub_tasks(i).started_epoch(), 0);
    EXPECT_EQ(stored().cur_task().SerializeAsString(), t.SerializeAsString());
    // Only the first group has its start event by now, however many groups the task lists.
    EXPECT_EQ(new_events(), (std::vector<Event>{{20027, dg(static_cast<int>(c.checked[0]))}}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Scheduling new CC task"));
    EXPECT_EQ(m->start_manual_task({}, kvapi::CCP_NONE, dgs_), -16);
  }
}

TEST_F(CcManagerTest, ManualPolicies) {
  add_group(1, kvapi::DGM_RAID1, 2);
  struct Case {
    kvapi::CCPolicy manager, asked, runs;
  };
  const Case cases[] = {
      {kvapi::CCP_AUTO_FIX, kvapi::CCP_NONE, kvapi::CCP_AUTO_FIX},
      {kvapi::CCP_AUTO_FIX, kvapi::CCP_STOP_ON_ERROR, kvapi::CCP_STOP_ON_ERROR},
      {kvapi::CCP_NONE, kvapi::CCP_NONE, kvapi::CCP_STOP_ON_ERROR},  // never a task that checks nothing
  };
  // The manager is the same in all cases, so each one must stop its task, or the next start would
  // return -16.
  for (const Case& c : cases) {
    auto m = manager();
    ASSERT_EQ(m->set_policy(c.manager), 0);
    ASSERT_EQ(m->start_manual_task({1}, c.asked, dgs_), 0);
    EXPECT_EQ(m->task().policy(), c.runs);
    const std::optional<RunningCheck> check = m->running_check(1);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->policy, c.runs);
    ASSERT_EQ(m->stop_current_task(), 0);
  }
}

// The schedule compares wall-clock fields in local time, so the zone is pinned to UTC for the test
// and released at its end.
TEST_F(CcManagerTest, ScheduledStarts) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  add_group(1, kvapi::DGM_RAID1, 2);
  auto m = manager();
  DgMap none;
  m->set_schedule_mode(kvapi::CCS_OFF, 0);
  EXPECT_FALSE(tick(*m));
  m->set_schedule_mode(kvapi::CCS_DAILY, static_cast<std::uint64_t>(kStart + 86400));  // tomorrow, same minute
  EXPECT_FALSE(tick(*m)) << "the base lies ahead";
  m->set_schedule_mode(kvapi::CCS_DAILY, static_cast<std::uint64_t>(kStart - 86400));
  EXPECT_FALSE(m->schedule(none, *page_, *device_)) << "no group";
  now_ = kStart - 60;
  EXPECT_FALSE(tick(*m)) << "the minute before";
  // 20:26:59, the last second of the minute that matches the base; the seconds take no part in the
  // comparison.
  now_ = kStart + 19;  // the same minute
  EXPECT_TRUE(tick(*m));
  EXPECT_TRUE(m->task().running());
  // The hour has reached the base's hour, so the day moves on by one; the 26 minutes 40 seconds
  // past the hour, 1600 seconds, are dropped.
  EXPECT_EQ(m->get_next_run_time(), kStart - 1600 + 86400) << "tomorrow 20:00";
  ::unsetenv("TZ");
  ::tzset();
}

// A task of three groups worked off: progress, completion, a deleted group and
// one that left the optimal state, each ending its sub-task with its event.
TEST_F(CcManagerTest, SubTasksEndOneAfterTheOther) {
  add_group(0, kvapi::DGM_RAID1, 2);
  auto g1 = add_group(1, kvapi::DGM_RAID5, 3);
  add_group(2, kvapi::DGM_RAID10, 4);
  auto g3 = add_group(3, kvapi::DGM_RAID6, 4);
  auto m = manager();
  ASSERT_EQ(m->start_manual_task({}, kvapi::CCP_AUTO_FIX, dgs_), 0);
  EXPECT_EQ(new_events(), (std::vector<Event>{{20027, dg(0)}}));
  (*stored().mutable_dg_cc_error())[0] = true;

  EXPECT_FALSE(tick(*m)) << "the GPU reports nothing yet";
  gpu_at(2, 10, 100);
  EXPECT_FALSE(tick(*m)) << "another group's operation";
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), 0u);
  // The GPU counts rows of one 4096-byte block per member; the sub-task
  // shows sectors of a member, as its end does, and hands the GPU rows back.
  const std::uint64_t end = m->task().sub_tasks(0).end_pos();
  // One 4096-byte block is 8 sectors of 512 bytes, so 40 rows are shown as sector 320 and go back
  // to the GPU as row 40.
  ASSERT_EQ(end % 8, 0u);
  gpu_at(0, 40, end / 8);
  EXPECT_FALSE(tick(*m));
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), 320u);
  ASSERT_TRUE(m->running_check(0));
  EXPECT_EQ(m->running_check(0)->position, 40u);
  EXPECT_EQ(m->running_check(0)->policy, kvapi::CCP_AUTO_FIX);
  EXPECT_FALSE(m->running_check(1));

  now_ += 10;
  gpu_at(0, end / 8, end / 8);
  EXPECT_TRUE(tick(*m));
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), end) << "a finished check shows 100%";
  // The flag was set by hand above; a check that runs to its end clears it.
  EXPECT_FALSE(m->get_dg_cc_error(0));
  EXPECT_EQ(m->task().cur_idx(), 1u);
  EXPECT_EQ(m->task().sub_tasks(0).end_epoch(), kStart + 10);
  EXPECT_FALSE(m->task().sub_tasks(0).aborted());
  // The next sub-task starts in the same tick that ended the one before.
  EXPECT_EQ(m->task().sub_tasks(1).started_epoch(), kStart + 10);
  EXPECT_EQ(new_events(), (std::vector<Event>{{20030, dg(0)}, {20027, dg(1)}}));
  EXPECT_EQ(stored().cur_task().cur_idx(), 1u);

  // Group 1 loses a member; the next group, 2, is deleted meanwhile.
  g1->members[0]->set_marker(kvapi::PDM_BAD);
  // One bad member of a three-member RAID 5 leaves the group degraded, which is enough to end its
  // check.
  g1->update_state();
  ASSERT_EQ(g1->state, kvapi::DGS_DEGRADED);
  dgs_.erase(2);
  // A single tick passes two groups: 1 is aborted as degraded, 2 is started and at once aborted as
  // gone, and 3 is started and stays current.
  EXPECT_TRUE(tick(*m));
  auto dg_st = dg(1);
  dg_st["dg_st"] = "degraded";
  EXPECT_EQ(new_events(), (std::vector<Event>{{20014, dg_st}, {20027, dg(2)}, {20012, dg(2)}, {20027, dg(3)}}));
  EXPECT_EQ(m->task().cur_idx(), 3u);
  EXPECT_TRUE(m->task().sub_tasks(1).aborted());
  EXPECT_TRUE(m->task().sub_tasks(2).aborted());

  // The last one is deleted while it runs: the task ends.
  LogCapture log;
  // The test's own pointer goes first, so that erasing the map entry drops the last reference held
  // here.
  g3.reset();
  dgs_.erase(3);
  EXPECT_TRUE(tick(*m));
  EXPECT_EQ(new_events(), (std::vector<Event>{{20012, dg(3)}}));
  EXPECT_FALSE(m->task().running());
  // The clock has not moved since the first sub-task ended, hence the same time.
  EXPECT_EQ(m->task().end_epoch(), kStart + 10);
  EXPECT_FALSE(stored().cur_task().running());
  EXPECT_TRUE(log.contains(spdlog::level::info, "CC task finished"));
  EXPECT_FALSE(tick(*m)) << "mode off: nothing starts";
}

// The list of groups is fixed when the task starts, and a group's state is looked at again when
// its turn comes. Group 1 therefore gets its start event and then the abort, all in the tick that
// completes group 0.
TEST_F(CcManagerTest, AGroupNotCheckableWhenTheTaskStartsIsSkippedOnTheWay) {
  auto g0 = add_group(0, kvapi::DGM_RAID1, 2);
  auto g1 = add_group(1, kvapi::DGM_RAID1, 2);
  auto m = manager();
  ASSERT_EQ(m->start_manual_task({}, kvapi::CCP_NONE, dgs_), 0);
  for (const auto& pd : g1->members) pd->set_marker(kvapi::PDM_OFFLINE);
  g1->update_state();
  gpu_at(0, 5, 5);
  EXPECT_TRUE(tick(*m));
  auto dg_st = dg(1);
  dg_st["dg_st"] = dg_state_text(g1->state);
  EXPECT_EQ(new_events(), (std::vector<Event>{{20027, dg(0)}, {20030, dg(0)}, {20027, dg(1)}, {20014, dg_st}}));
  EXPECT_FALSE(m->task().running());
}

// The three sub-tasks stand for the three situations at a stop: 0 is finished, 1 is running and 2
// has not started. Only 1 gets an abort event, and then the whole list is emptied.
TEST_F(CcManagerTest, StopAbortsOnlyTheStartedUnfinishedSubTask) {
  for (int id : {0, 1, 2}) add_group(id, kvapi::DGM_RAID1, 2);
  auto m = manager();
  EXPECT_EQ(m->stop_current_task(), -2);
  ASSERT_EQ(m->start_manual_task({}, kvapi::CCP_NONE, dgs_), 0);
  gpu_at(0, 7, 7);
  ASSERT_TRUE(tick(*m));
  ASSERT_EQ(m->task().cur_idx(), 1u);
  new_events();
  now_ += 30;
  EXPECT_EQ(m->stop_current_task(), 0);
  EXPECT_EQ(new_events(), (std::vector<Event>{{20011, dg(1)}}));
  EXPECT_FALSE(m->task().running());
  EXPECT_EQ(m->task().sub_tasks_size(), 0);
  EXPECT_EQ(m->task().end_epoch(), kStart + 30);
  EXPECT_EQ(stored().cur_task().SerializeAsString(), m->task().SerializeAsString());
  EXPECT_FALSE(m->running_check(1));
  EXPECT_EQ(m->stop_current_task(), -2);
}

// How a batch of events ends a sub-task, or not.
TEST_F(CcManagerTest, EventBatchesAndTheErrorBudget) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint64_t>> batches;
    int end_code;  // 0: the sub-task goes on
    std::uint32_t errors;
  };
  // All entries carry the same position; repeats count against the budget like any other event.
  auto repaired = [](int n) { return std::vector<std::uint64_t>(static_cast<std::size_t>(n), kRepaired | 8); };
  const Case cases[] = {
      {"62 then 3, last repaired: over the budget", {repaired(62), repaired(3)}, 20022, 65},
      {"61 then 3: exactly the budget", {repaired(61), repaired(3)}, 0, 64},
      {"last found inconsistent", {{kRepaired | 1, kFound | 2}}, 20021, 2},
      {"found, then repaired last", {{kFound | 1, kRepaired | 2}}, 0, 2},
      {"70 in one batch: over the budget at once", {repaired(70), {kFound | 3}}, 20022, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    globals_.reset();
    globals_.emplace();
    dgs_.clear();
    add_group(1, kvapi::DGM_RAID1, 2);
    // A second group keeps the task going, so that the ended sub-task can still be read and its
    // successor's start event seen.
    add_group(2, kvapi::DGM_RAID1, 2);
    auto m = manager();
    ASSERT_EQ(m->start_manual_task({}, kvapi::CCP_NONE, dgs_), 0);
    // Far from the end, so that only the events can end the sub-task.
    gpu_at(1, 10, 1000);
    bool ended = false;
    for (const auto& batch : c.batches) {
      // The 70 events end the sub-task in one tick, so the batch behind them is not posted.
      if (ended) break;
      post(batch);
      // Discards older events, so that after the loop only those of the last tick remain.
      new_events();
      ended = tick(*m);
      EXPECT_FALSE(ipc::cc_events_pending(*page_));
      EXPECT_EQ(device_event_count(), 0u) << "the list is cleared";
    }
    const kvapi::CCSubTask& sub = m->task().sub_tasks(0);
    EXPECT_EQ(sub.nr_cc_errors(), c.errors);
    EXPECT_EQ(ended, c.end_code != 0);
    EXPECT_EQ(sub.aborted(), c.end_code != 0);
    // Running over the budget marks the group too, even when every finding was repaired.
    EXPECT_EQ(m->get_dg_cc_error(1), c.end_code != 0);
    if (c.end_code == 0) continue;
    const auto events = new_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], (Event{c.end_code, dg(1)}));
    EXPECT_EQ(events.back(), (Event{20027, dg(2)}));
    EXPECT_EQ(m->task().cur_idx(), 1u);
  }
}

// The keys of each event, by mode and by whether a virtual drive holds the block.
TEST_F(CcManagerTest, EventKeys) {
  auto r1 = add_group(0, kvapi::DGM_RAID1, 2);
  auto r5 = add_group(1, kvapi::DGM_RAID5, 5);
  VirtualDrive* vd1 = add_vd(*r1, 0, 100);
  VirtualDrive* vd5 = add_vd(*r5, 0, 1000);
  ASSERT_TRUE(vd1 && vd5);
  const std::uint64_t s1 = vd1->block_offset, s5 = vd5->block_offset;
  ASSERT_EQ(s5, 4u) << "the skipped head stripe";
  auto m = manager();
  ASSERT_EQ(m->start_manual_task({}, kvapi::CCP_AUTO_FIX, dgs_), 0);

  gpu_at(0, 0, 1000);
  // With the virtual drive holding 100 blocks from `s1`, the first event falls inside it at offset
  // 5, the second lies behind it and the third before it. The last one is a repair, so the batch
  // does not end the sub-task.
  post({kRepaired | (s1 + 5), kFound | (s1 + 500), kRepaired | 0});
  new_events();
  EXPECT_FALSE(tick(*m));
  using Keys = std::map<std::string, std::string>;
  EXPECT_EQ(new_events(),
            (std::vector<Event>{
                {30006, Keys{{"dg_id", "0"}, {"dg_offset", std::to_string(s1 + 5)}, {"vd_id", "0"}, {"vd_offset", "5"}}},
                {20029, Keys{{"dg_id", "0"}, {"dg_offset", std::to_string(s1 + 500)}}},
                {20028, Keys{{"dg_id", "0"}, {"dg_offset", "0"}}},
            }));

  // Completes group 0 so that group 1 becomes the current one.
  gpu_at(0, 1000, 1000);
  ASSERT_TRUE(tick(*m));
  new_events();
  gpu_at(1, 0, 1000);
  // Five RAID 5 members hold four data blocks per row, so an event names a range: row 100 is
  // blocks 400 to 403, and less the drive's offset of 4 that is 396 to 399. Row 1000 starts at
  // block 4000, past the drive's 1000 blocks, and row 0 is the skipped head stripe.
  post({kRepaired | 100, kFound | 1000, kRepaired | 0});
  EXPECT_FALSE(tick(*m));
  EXPECT_EQ(new_events(),
            (std::vector<Event>{
                {30006, Keys{{"dg_id", "1"}, {"dg_offset", "400~403"}, {"vd_id", "0"}, {"vd_offset", "396~399"}}},
                {20029, Keys{{"dg_id", "1"}, {"dg_offset", "4000~4003"}}},
                {20028, Keys{{"dg_id", "1"}, {"dg_offset", "0~3"}}},
            }));
}

TEST_F(CcManagerTest, EventsAreReadOnlyForTheCheckedGroupAndAFailedFetchIsRetried) {
  add_group(0, kvapi::DGM_RAID1, 2);
  auto m = manager();
  ASSERT_EQ(m->start_manual_task({}, kvapi::CCP_NONE, dgs_), 0);
  new_events();
  // Only the flag is raised. While the page names no group or another one, the manager must leave
  // both the flag and the list alone.
  page_->cc_events_pending = 1;
  gpu_at(-1, 0, 0);
  EXPECT_FALSE(tick(*m));
  gpu_at(3, 0, 0);
  EXPECT_FALSE(tick(*m));
  EXPECT_TRUE(ipc::cc_events_pending(*page_)) << "not this task's";

  LogCapture log;
  gpu_at(0, 0, 50);
  post({});  // announced, but the list is empty: the fetch fails
  EXPECT_FALSE(tick(*m));
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Failed to fetch event list")) << log.dump();
  // The flag stays up after the failed fetch; that is what makes the next tick try again.
  EXPECT_TRUE(ipc::cc_events_pending(*page_));
  EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 0u);
  post({kFound | 1});
  // The finding ends the only sub-task, and the task with it.
  EXPECT_TRUE(tick(*m));
  EXPECT_EQ(new_events(), (std::vector<Event>{{20029, {{"dg_id", "0"}, {"dg_offset", "1"}}}, {20021, dg(0)}}));
  EXPECT_FALSE(m->task().running());
}

// Spares and a running task are saved, the store is read back from its file
// and the managers are rebuilt: the same lists, the same task and position.
TEST_F(CcManagerTest, SparesAndTaskSurviveARestart) {
  add_group(0, kvapi::DGM_RAID1, 2);
  add_group(1, kvapi::DGM_RAID5, 3);
  PdMap pds;
  for (const char* guid : {"spare.a", "spare.b"}) {
    auto pd = std::make_shared<TestDrive>(testing::test_drive_config(next_drive_++, guid));
    pd->update_state(kPdDerive);
    pds[guid] = pd;
  }
  HotspareManager spares;
  spares.set_pd_dgs(pds.at("spare.a"), {1});
  spares.set_pd_dgs(pds.at("spare.b"), {-1});
  auto m = manager();
  m->set_schedule_mode(kvapi::CCS_HOURLY, 99);
  ASSERT_EQ(m->start_manual_task({}, kvapi::CCP_AUTO_FIX, dgs_), 0);
  gpu_at(0, 9, 9);
  ASSERT_TRUE(tick(*m));
  gpu_at(1, 1234, 5000);
  // Progress alone is not reported as a change, so the caller is not told to save.
  ASSERT_FALSE(tick(*m));
  spares.save();
  // Brings the current position into the stored record before the file is written; without it the
  // restart could not be relied on to resume at row 1234.
  m->save_task();
  ASSERT_EQ(get_config()->save(), 0);
  const std::string task = m->task().SerializeAsString();
  const auto lists = spares.dg_spares();
  // Lets go of the test's reference, so that the old manager ends with the globals.
  m.reset();

  globals_.reset();
  globals_.emplace();
  HotspareManager spares_again;
  spares_again.load(pds);
  EXPECT_EQ(spares_again.dg_spares(), lists);
  auto again = manager();
  EXPECT_EQ(again->task().SerializeAsString(), task);
  EXPECT_EQ(again->schedule_mode(), kvapi::CCS_HOURLY);
  EXPECT_EQ(again->task().cur_idx(), 1u);
  ASSERT_TRUE(again->running_check(1));
  // The position makes the round trip through sectors: 1234 rows are kept as 9872 and divided by 8
  // again.
  EXPECT_EQ(again->running_check(1)->position, 1234u);
  EXPECT_EQ(again->running_check(1)->policy, kvapi::CCP_AUTO_FIX);
}

// Index 2 with a single sub-task points past the list. The manager must not read a sub-task there;
// the next tick ends the task. Group 0 exists, so a missing group cannot be the reason.
TEST_F(CcManagerTest, AStoredTaskPastItsSubTasksEnds) {
  auto* t = stored().mutable_cur_task();
  t->set_running(true);
  t->set_cur_idx(2);
  t->add_sub_tasks()->set_dg_id(0);
  add_group(0, kvapi::DGM_RAID1, 2);
  auto m = manager();
  EXPECT_FALSE(m->running_check(0));
  EXPECT_TRUE(tick(*m));
  EXPECT_FALSE(m->task().running());
  EXPECT_FALSE(stored().cur_task().running());
}

}  // namespace
}  // namespace kalvo
