// The consistency-check manager: decides when checks run and on which drive
// groups, keeps the one current check task (a list of sub-tasks, one per
// group, checked one after the other), tells the drive groups which of them
// the GPU checks and with which policy, follows the GPU's progress and
// findings through the IPCPage and the event list, adds the check events and
// keeps its settings and the task in the stored configuration's `cc_conf`, so
// that a check goes on after a restart.
//
// One manager per process (get_cc_manager). It has no lock of its own: every
// call but get_cc_manager runs with the service mutex held (the worker's
// tick, the check requests, the drive groups' staging). Every change is
// written into the stored record at once; saving the file is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "drives/consistency_checks.h"
#include "drives/drive_group.h"
#include "gpu/engine_device.h"
#include "gpu/ipc_page.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

class GPUDevice;

// Events a sub-task may receive; the next one ends it.
constexpr std::uint32_t kCcErrorBudget = 64;

class CCManager : public ConsistencyChecks {
 public:
  using DgIdSet = std::set<std::int32_t>;
  // Wall-clock seconds since 1970.
  using Clock = std::function<std::int64_t()>;

  // Takes its settings and task from the stored configuration (empty when
  // there is none); a stored policy of CCP_NONE becomes CCP_STOP_ON_ERROR.
  explicit CCManager(Clock clock = {});
  CCManager(const CCManager&) = delete;
  CCManager& operator=(const CCManager&) = delete;

  // The worker's step, once a second: starts a scheduled task when one is due,
  // or follows the running one. True when the task changed (the caller saves
  // the configuration and relaunches the kernels). `ipc` is the service's host
  // copy of the IPCPage.
  bool schedule(const DgMap& dgs, IPCPage* ipc, std::shared_ptr<GPUDevice> gpu);
  // The same on any engine device (tests).
  bool schedule(const DgMap& dgs, IPCPage& ipc, EngineDevice& device);

  // Starts a task over the groups `dg_ids` of `dgs` (ids of no group are
  // ignored), or over every group not excluded when `dg_ids` is empty; RAID 0
  // groups are never checked. CCP_NONE takes the manager's policy. 0; -16
  // while a task runs; -2 when no group qualifies.
  int start_manual_task(const DgIdSet& dg_ids, kvapi::CCPolicy policy, const DgMap& dgs);
  // Ends the running task: its started, unfinished sub-task is aborted and
  // every sub-task dropped. 0; -2 when no task runs.
  int stop_current_task();

  void set_schedule_mode(kvapi::CCScheduleMode mode, std::uint64_t base_epoch);
  // 0; -22 for a value that is no CCPolicy (nothing changes). CCP_NONE is kept
  // as set; tasks then run with CCP_STOP_ON_ERROR.
  int set_policy(kvapi::CCPolicy policy);
  void set_excluded_dgs(const DgIdSet& dg_ids);

  // The next scheduled start in seconds since 1970, rounded to the hour; 0
  // when off or continuous; the base while it lies ahead; -1 for an unknown
  // mode.
  std::int64_t get_next_run_time() const;

  // True when the last check of the group ended on inconsistencies.
  bool get_dg_cc_error(int dg_id) const;
  void clear_dg_cc_error(int dg_id) override;
  // Copies the task into the stored record (service shutdown).
  void save_task();

  // The running sub-task's policy and position, when it checks `dg_id`.
  std::optional<RunningCheck> running_check(int dg_id) override;

  kvapi::CCScheduleMode schedule_mode() const { return schedule_mode_; }
  std::uint64_t base_epoch() const { return base_epoch_; }
  kvapi::CCPolicy policy() const { return policy_; }
  const DgIdSet& excluded() const { return excluded_; }
  const kvapi::CCTask& task() const { return task_; }

  void set_clock(Clock clock);

 private:
  // The selection of a task's groups, with the text logged for a group left out.
  struct Selection {
    std::function<bool(int)> picks;
    const char* skip_text;
  };

  std::int64_t now() const { return clock_(); }
  // Applies `change` to the stored record, when there is a store.
  void write_conf(const std::function<void(kvapi::CCConfig&)>& change) const;
  void store_task() const;
  void set_dg_cc_error(int dg_id, bool error) const;

  bool start_task(const DgMap& dgs, kvapi::CCPolicy policy, const Selection& selection);
  // True when the pending events ended the current sub-task.
  bool handle_events(const DgMap& dgs, IPCPage& ipc, EngineDevice& device);
  void add_check_event(KalvoDriveGroup& dg, std::uint64_t raw);
  void finish(kvapi::CCSubTask& sub, bool aborted, int code, std::map<std::string, std::string> keys = {});
  void finish_inactive(kvapi::CCSubTask& sub, const KalvoDriveGroup& dg);
  void advance(const DgMap& dgs);
  void end_task();

  Clock clock_;
  kvapi::CCScheduleMode schedule_mode_ = kvapi::CCS_OFF;
  std::uint64_t base_epoch_ = 0;
  kvapi::CCPolicy policy_ = kvapi::CCP_STOP_ON_ERROR;
  DgIdSet excluded_;
  kvapi::CCTask task_;
};

// The process-wide manager, made on first use under the singleton mutex and
// registered as the drive groups' consistency checks; null when the stored
// configuration cannot be had. Dropped by the process-wide cleaner.
std::shared_ptr<CCManager> get_cc_manager();

}  // namespace kalvo
