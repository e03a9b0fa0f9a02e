// The consistency-check requests through gRPC: settings, describe, and
// manual tasks that run the check on the device code of real NVMe members.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "drives/cc_manager.h"
#include "drives/drive_group.h"
#include "device/install_paths.h"
#include "drives/kalvo_config.h"
#include "log_capture.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Code = grpc::StatusCode;

// 2027-01-15 08:20:34 UTC: the manager's clock in these cases.
constexpr std::int64_t kNow = 1800000000 + 20 * 60 + 34;

class CCRequestsTest : public kalvo::testing::StorageHarness {
 protected:
  // Six drives with 32 MiB of data each: a check runs through in moments.
  CCRequestsTest() : StorageHarness(6, 96ull << 20) {}

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    StorageHarness::SetUp();
    // The check's member commands have deadlines in machine time, while the
    // simulated drives serve them in real time: machine time runs at its real
    // pace here, or a loaded machine fails members that are only slow.
    platform::set_time_scale(1);
    // The check task moves on only when a case follows it (follow_check), so
    // a running task stays running while the case looks at it.
    stop_worker();
    std::lock_guard<std::mutex> lock(service_mutex());
    get_cc_manager()->set_clock([] { return kNow; });
  }

  kvapi::CCDescribeReply describe() {
    kvapi::CCDescribeReply reply;
    EXPECT_TRUE(call(&Stub::CCDescribe, kvapi::Void(), reply).ok());
    return reply;
  }
  grpc::Status start_task(const std::vector<std::uint32_t>& ids, kvapi::CCPolicy policy = kvapi::CCP_NONE) {
    kvapi::CCStartManualTaskRequest request;
    for (std::uint32_t id : ids) request.add_dg_ids(id);
    request.set_policy(policy);
    kvapi::Void reply;
    return call(&Stub::CCStartManualTask, request, reply);
  }
  grpc::Status stop_task() {
    kvapi::Void reply;
    return call(&Stub::CCStopCurrentTask, kvapi::Void(), reply);
  }
  grpc::Status set_excluded(const std::vector<std::uint32_t>& ids) {
    kvapi::CCSetExcludedDGsRequest request;
    for (std::uint32_t id : ids) request.add_dg_ids(id);
    kvapi::Void reply;
    return call(&Stub::CCSetExcludedDGs, request, reply);
  }
  grpc::Status set_mode(kvapi::CCScheduleMode mode, std::int64_t base) {
    kvapi::CCSetScheduleModeRequest request;
    request.set_mode(mode);
    request.set_base_epoch(static_cast<std::uint64_t>(base));
    kvapi::Void reply;
    return call(&Stub::CCSetScheduleMode, request, reply);
  }
  grpc::Status set_policy(kvapi::CCPolicy policy) {
    kvapi::CCSetPolicyRequest request;
    request.set_policy(policy);
    kvapi::Void reply;
    return call(&Stub::CCSetPolicy, request, reply);
  }
  // The check settings of the configuration file as it is stored now.
  kvapi::CCConfig stored_cc_conf() {
    auto reloaded = load_config(get_config_path(), config_->record().kalvo_ver());
    EXPECT_TRUE(reloaded);
    return reloaded ? reloaded->record().cc_conf() : kvapi::CCConfig{};
  }
  static std::vector<std::uint32_t> sub_task_dgs(const kvapi::CCTask& task) {
    std::vector<std::uint32_t> ids;
    for (const auto& sub : task.sub_tasks()) ids.push_back(sub.dg_id());
    return ids;
  }
  kvapi::DriveGroupAbstract listed_dg(int dg_id) {
    kvapi::DriveGroupListRequest request;
    request.add_dg_ids(dg_id);
    kvapi::DriveGroupListReply reply;
    EXPECT_TRUE(call(&Stub::DriveGroupList, request, reply).ok());
    return reply.drive_groups_size() == 1 ? reply.drive_groups(0) : kvapi::DriveGroupAbstract{};
  }
  // The worker's check step, taken by the case: follows the GPU's progress
  // and findings, saves and relaunches the kernels when the task changed.
  void follow_check() {
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(service_mutex());
      changed = get_cc_manager()->schedule(dgs(), ipc_page(), gpu());
      if (changed) config_->save(pds());
    }
    if (changed) kick();
  }
  // Follows the running task until it ends; the positions every describe
  // showed on the way, in order.
  std::vector<std::uint64_t> follow_to_the_end(kvapi::CCDescribeReply& last) {
    std::vector<std::uint64_t> positions;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (last = describe(); last.cur_task().running(); last = describe()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the check did not end: " << last.DebugString();
        break;
      }
      if (last.cur_task().sub_tasks_size() > 0) positions.push_back(last.cur_task().sub_tasks(0).cur_pos());
      follow_check();
    }
    return positions;
  }
};

TEST_F(CCRequestsTest, SettingsAreSavedAndDescribed) {
  struct Case {
    kvapi::CCScheduleMode mode;
    std::int64_t base;
    std::int64_t next;
  };
  const std::int64_t yesterday = kNow - 86400 + 5 * 60;
  const Case cases[] = {
      {kvapi::CCS_OFF, yesterday, 0},
      {kvapi::CCS_CONTINUOUSLY, yesterday, 0},
      {kvapi::CCS_HOURLY, yesterday, 1800000000 + 3600},  // the next full hour
      {kvapi::CCS_HOURLY, kNow + 7217, kNow + 7217},      // the base while it lies ahead
      {kvapi::CCS_DAILY, yesterday, 1800000000 + 86400},  // 08:00 has come today
      {static_cast<kvapi::CCScheduleMode>(9), yesterday, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " base " << c.base);
    ASSERT_TRUE(set_mode(c.mode, c.base).ok());
    const kvapi::CCDescribeReply reply = describe();
    EXPECT_EQ(reply.schedule_mode(), c.mode);
    EXPECT_EQ(reply.schedule_base_epoch(), c.base);
    EXPECT_EQ(reply.next_schedule_epoch(), c.next);
    const kvapi::CCConfig stored = stored_cc_conf();
    EXPECT_EQ(stored.schedule_mode(), c.mode);
    EXPECT_EQ(stored.base_epoch(), static_cast<std::uint64_t>(c.base));
  }

  EXPECT_EQ(describe().cc_policy(), kvapi::CCP_STOP_ON_ERROR) << "the default";
  ASSERT_TRUE(set_policy(kvapi::CCP_AUTO_FIX).ok());
  EXPECT_EQ(describe().cc_policy(), kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(stored_cc_conf().policy(), kvapi::CCP_AUTO_FIX);
  const std::string file = config_file();
  const grpc::Status refused = set_policy(static_cast<kvapi::CCPolicy>(7));
  EXPECT_EQ(refused.error_code(), Code::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "Invalid CC policy: 7");
  EXPECT_EQ(describe().cc_policy(), kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(config_file(), file) << "a refusal saves nothing";

  ASSERT_TRUE(set_excluded({3, 1, 3, 9}).ok());
  const kvapi::CCDescribeReply excluded = describe();
  EXPECT_EQ(std::vector<std::uint32_t>(excluded.excluded_dgs().begin(), excluded.excluded_dgs().end()),
            (std::vector<std::uint32_t>{1, 3, 9}));
  EXPECT_EQ(stored_cc_conf().excluded_dgs_size(), 3);
  ASSERT_TRUE(set_excluded({}).ok());
  EXPECT_EQ(describe().excluded_dgs_size(), 0);
  EXPECT_EQ(stored_cc_conf().excluded_dgs_size(), 0);
  EXPECT_FALSE(describe().cur_task().running());
}

// One table of starts, stops and describes over a RAID 5, a RAID 0 and a
// RAID 1 group: which groups a task takes, the refusals, kicks and saves.
TEST_F(CCRequestsTest, ManualTasksStartStopAndDescribe) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID5, {0, 1, 2}), 0);
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID0, {3}), 1);
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {4, 5}), 2);
  constexpr char kBusy[] = "Failed to start manual CC: Another CC task is running.";
  constexpr char kNoDgs[] = "Failed to start manual CC: No suitable DGs for CC.";
  constexpr char kIdle[] = "Failed to stop current CC: No running CC task.";
  enum class Do { kStart, kStop };
  struct Case {
    const char* what;
    Do action;
    std::vector<std::uint32_t> ids;
    kvapi::CCPolicy policy;
    std::vector<std::uint32_t> excluded;
    Code code;
    const char* text;
    std::vector<std::uint32_t> checked;  // the sub-tasks' groups afterwards
    bool running;
  };
  const Case cases[] = {
      {"stop while idle", Do::kStop, {}, kvapi::CCP_NONE, {}, Code::NOT_FOUND, kIdle, {}, false},
      {"no such group", Do::kStart, {9}, kvapi::CCP_NONE, {}, Code::NOT_FOUND, kNoDgs, {}, false},
      {"RAID 0 only", Do::kStart, {1}, kvapi::CCP_NONE, {}, Code::NOT_FOUND, kNoDgs, {}, false},
      {"all excluded or RAID 0", Do::kStart, {}, kvapi::CCP_NONE, {0, 2}, Code::NOT_FOUND, kNoDgs, {}, false},
      {"a list overrides the exclusion", Do::kStart, {2, 1, 2}, kvapi::CCP_NONE, {0, 2}, Code::OK, "", {2}, true},
      {"a second start", Do::kStart, {0}, kvapi::CCP_AUTO_FIX, {0, 2}, Code::ALREADY_EXISTS, kBusy, {2}, true},
      {"stop", Do::kStop, {}, kvapi::CCP_NONE, {0, 2}, Code::OK, "", {}, false},
      {"every group not excluded", Do::kStart, {}, kvapi::CCP_AUTO_FIX, {}, Code::OK, "", {0, 2}, true},
      {"stop again", Do::kStop, {}, kvapi::CCP_NONE, {}, Code::OK, "", {}, false},
  };
  std::size_t started = 0, stopped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(set_excluded(c.excluded).ok());
    const kvapi::CCTask before = describe().cur_task();
    const std::string file = config_file();
    const std::uint64_t kicks_before = kicks();
    LogCapture log;
    const grpc::Status status = c.action == Do::kStart ? start_task(c.ids, c.policy) : stop_task();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    const kvapi::CCTask task = describe().cur_task();
    EXPECT_EQ(task.running(), c.running);
    EXPECT_EQ(sub_task_dgs(task), c.checked);
    if (c.code != Code::OK) {
      EXPECT_TRUE(log.contains(spdlog::level::err, c.text)) << log.dump();
      EXPECT_EQ(kicks(), kicks_before) << "a refusal kicks nothing";
      EXPECT_EQ(config_file(), file) << "a refusal saves nothing";
      EXPECT_EQ(task.SerializeAsString(), before.SerializeAsString()) << "a refusal leaves the task alone";
      continue;
    }
    EXPECT_EQ(kicks(), kicks_before + 1);
    kvapi::CCTask shown = task;  // the describe adds the groups' uuids, which are not stored
    for (auto& sub : *shown.mutable_sub_tasks()) sub.clear_dg_uuid();
    EXPECT_EQ(stored_cc_conf().cur_task().SerializeAsString(), shown.SerializeAsString()) << "saved";
    if (c.action == Do::kStop) {
      ++stopped;
      EXPECT_EQ(task.end_epoch(), kNow);
      for (int dg_id : {0, 2}) EXPECT_FALSE(listed_dg(dg_id).cc_running()) << "DG" << dg_id;
      continue;
    }
    ++started;
    EXPECT_EQ(task.started_epoch(), kNow);
    EXPECT_EQ(task.end_epoch(), 0);
    EXPECT_EQ(task.policy(), c.policy == kvapi::CCP_NONE ? kvapi::CCP_STOP_ON_ERROR : c.policy);
    EXPECT_EQ(task.cur_idx(), 0u);
    std::lock_guard<std::mutex> lock(service_mutex());
    for (const auto& sub : task.sub_tasks()) EXPECT_EQ(sub.dg_uuid(), dgs().at(sub.dg_id())->uuid);
    // The kick handed the first group's check to the GPU.
    EXPECT_NE(ipc_page()->active_dgs[c.checked.front()].cc_policy, 0);
  }
  EXPECT_EQ(events_of(20027).size(), started) << "one start event per task";
  EXPECT_EQ(events_of(20011).size(), stopped) << "each stop aborts the running check";
}

// A manual task checks a RAID 5 on the device code: through to its end on
// consistent members; stopped at the first finding, which the group's lists
// then show, on a member written behind the group's back; repaired with
// auto-fix, which clears the finding.
TEST_F(CCRequestsTest, AManualCheckRunsOnTheDeviceToItsEnd) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID5, {0, 1, 2}), 0);
  ASSERT_TRUE(start_task({0}).ok());
  EXPECT_TRUE(listed_dg(0).cc_running());
  kvapi::CCDescribeReply last;
  const std::vector<std::uint64_t> positions = follow_to_the_end(last);
  for (std::size_t i = 1; i < positions.size(); ++i) EXPECT_GE(positions[i], positions[i - 1]);
  ASSERT_EQ(last.cur_task().sub_tasks_size(), 1);
  const kvapi::CCSubTask& clean = last.cur_task().sub_tasks(0);
  EXPECT_FALSE(clean.aborted());
  EXPECT_EQ(clean.cur_pos(), clean.end_pos()) << "a finished check shows 100%";
  EXPECT_EQ(clean.end_epoch(), kNow);
  EXPECT_EQ(last.cur_task().end_epoch(), kNow);
  EXPECT_EQ(events_of(20030).size(), 1u) << "completed";
  const kvapi::DriveGroupAbstract after_clean = listed_dg(0);
  EXPECT_FALSE(after_clean.cc_running());
  EXPECT_FALSE(after_clean.cc_error());

  // One member's block changed under the group: its row's parity no longer holds.
  write_image(1, 1 << 20, std::string(4096, '\x5a'));
  ASSERT_TRUE(start_task({0}, kvapi::CCP_STOP_ON_ERROR).ok());
  follow_to_the_end(last);
  ASSERT_EQ(last.cur_task().sub_tasks_size(), 1);
  EXPECT_TRUE(last.cur_task().sub_tasks(0).aborted());
  EXPECT_EQ(events_of(20021).size(), 1u) << "aborted on the finding";
  EXPECT_EQ(events_of(20029).size(), 1u) << "the inconsistency found (no VD holds it)";
  EXPECT_TRUE(listed_dg(0).cc_error());
  kvapi::DriveGroupDescribeRequest request;
  request.set_dg_id(0);
  kvapi::DriveGroupDescribeReply info;
  ASSERT_TRUE(call(&Stub::DriveGroupDescribe, request, info).ok());
  EXPECT_TRUE(info.drive_group().cc_error());

  ASSERT_TRUE(start_task({0}, kvapi::CCP_AUTO_FIX).ok());
  follow_to_the_end(last);
  ASSERT_EQ(last.cur_task().sub_tasks_size(), 1);
  EXPECT_FALSE(last.cur_task().sub_tasks(0).aborted());
  EXPECT_EQ(events_of(20028).size(), 1u) << "the row repaired";
  EXPECT_FALSE(listed_dg(0).cc_error()) << "a check through to its end clears the finding";
}

}  // namespace
}  // namespace kalvo
