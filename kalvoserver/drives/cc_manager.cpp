/*
 * Walks a consistency check over drive groups one at a time. Starting a task makes one sub-task
 * per selected group; a worker then calls schedule repeatedly, which reads the GPU's position and
 * event list, ends the current sub-task and moves to the next. A true result means the task
 * changed, and the groups have to be staged again and relaunched. Settings and the task are held
 * in members and copied to the configuration, from which the constructor picks up a task that was
 * still running.
 */
#include "drives/cc_manager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "common/enum_text.h"
#include "common/event_db.h"
#include "common/process_globals.h"
#include "drives/cc_schedule.h"
#include "drives/dg_geometry.h"
#include "drives/kalvo_config.h"
#include "gpu/gpu_diag.h"
#include "gpu/ipc_page_access.h"

namespace kalvo {

namespace {

// The check events.
constexpr int kEvAbortedManually = 20011;
constexpr int kEvAbortedDgDeleted = 20012;
constexpr int kEvAbortedDgInactive = 20014;
constexpr int kEvAbortedStopOnError = 20021;
constexpr int kEvAbortedInconsistent = 20022;
constexpr int kEvStarted = 20027;
constexpr int kEvDgFixed = 20028;  // +1: found
constexpr int kEvCompleted = 20030;
constexpr int kEvVdFixed = 30006;  // +1: found

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::system_now().time_since_epoch()).count();
}

// A partially degraded group is still checked; any other state ends its sub-task with the inactive
// event.
bool checkable(kvapi::DriveGroupState state) {
  return state == kvapi::DGS_OPTIMAL || state == kvapi::DGS_PARTIALLY_DEGRADED;
}

// No check runs without a policy: the GPU would never check the group.
kvapi::CCPolicy task_policy(kvapi::CCPolicy policy) {
  return policy == kvapi::CCP_NONE ? kvapi::CCP_STOP_ON_ERROR : policy;
}

// A null map entry counts as a deleted group, just like an absent id.
KalvoDriveGroup* find_dg(const DgMap& dgs, std::uint32_t dg_id) {
  auto it = dgs.find(static_cast<int>(dg_id));
  return it == dgs.end() || !it->second ? nullptr : it->second.get();
}

// Without an event database the event is dropped and the check goes on.
void add_event(int code, const std::map<std::string, std::string>& keys) {
  if (auto db = get_event_db()) db->add_event(static_cast<std::uint64_t>(code), keys);
}

std::map<std::string, std::string> dg_keys(std::uint32_t dg_id) { return {{"dg_id", std::to_string(dg_id)}}; }

std::string range_text(std::uint64_t first, std::uint64_t last) {
  return std::to_string(first) + "~" + std::to_string(last);
}

}  // namespace

// A stored policy of none is replaced both here and in the configuration. A task stored as running
// continues at its cur_idx with the next schedule call.
CCManager::CCManager(Clock clock) : clock_(clock ? std::move(clock) : Clock(system_seconds)) {
  auto config = get_config();
  kvapi::CCConfig stored = config ? config->record().cc_conf() : kvapi::CCConfig{};
  schedule_mode_ = stored.schedule_mode();
  base_epoch_ = stored.base_epoch();
  policy_ = stored.policy();
  if (policy_ == kvapi::CCP_NONE) {
    policy_ = kvapi::CCP_STOP_ON_ERROR;
    write_conf([](kvapi::CCConfig& conf) { conf.set_policy(kvapi::CCP_STOP_ON_ERROR); });
  }
  for (std::uint32_t dg_id : stored.excluded_dgs()) excluded_.insert(static_cast<std::int32_t>(dg_id));
  task_ = stored.cur_task();
  if (task_.running()) task_.set_policy(task_policy(task_.policy()));
  spdlog::debug("CCManager initialized");
}

void CCManager::set_clock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(system_seconds); }

// Without a configuration the change is skipped silently, and the members then hold the only copy.
void CCManager::write_conf(const std::function<void(kvapi::CCConfig&)>& change) const {
  // Taken afresh each time: a reloaded store leaves nothing dangling.
  if (auto config = get_config()) change(*config->record().mutable_cc_conf());
}

// Copies the whole task, so it belongs after the last change of a step; later changes stay out of
// the configuration until the next call.
void CCManager::store_task() const {
  write_conf([this](kvapi::CCConfig& conf) { *conf.mutable_cur_task() = task_; });
}

// ---- settings ------------------------------------------------------------------

void CCManager::set_schedule_mode(kvapi::CCScheduleMode mode, std::uint64_t base_epoch) {
  schedule_mode_ = mode;
  base_epoch_ = base_epoch;
  write_conf([&](kvapi::CCConfig& conf) {
    conf.set_schedule_mode(mode);
    conf.set_base_epoch(base_epoch);
  });
}

// Takes effect with the next task, because start_task copies the policy into the task and a
// running one keeps its copy.
int CCManager::set_policy(kvapi::CCPolicy policy) {
  if (!kvapi::CCPolicy_IsValid(policy)) return -22;
  policy_ = policy;
  write_conf([policy](kvapi::CCConfig& conf) { conf.set_policy(policy); });
  return 0;
}

// Replaces the whole set. A running task keeps its sub-tasks, since exclusions are looked at only
// when a task starts without a list of groups.
void CCManager::set_excluded_dgs(const DgIdSet& dg_ids) {
  excluded_ = dg_ids;
  write_conf([this](kvapi::CCConfig& conf) {
    conf.clear_excluded_dgs();
    for (std::int32_t dg_id : excluded_) conf.add_excluded_dgs(static_cast<std::uint32_t>(dg_id));
  });
}

std::int64_t CCManager::get_next_run_time() const { return cc_next_run_time(schedule_mode_, base_epoch_, now()); }

bool CCManager::get_dg_cc_error(int dg_id) const {
  auto config = get_config();
  // The negative test comes before the cast below, which would turn -1 into 4294967295.
  if (!config || dg_id < 0) return false;
  const auto& errors = config->record().cc_conf().dg_cc_error();
  auto it = errors.find(static_cast<std::uint32_t>(dg_id));
  return it != errors.end() && it->second;
}

void CCManager::set_dg_cc_error(int dg_id, bool error) const {
  if (dg_id < 0) return;
  write_conf([&](kvapi::CCConfig& conf) { (*conf.mutable_dg_cc_error())[static_cast<std::uint32_t>(dg_id)] = error; });
}

void CCManager::clear_dg_cc_error(int dg_id) { set_dg_cc_error(dg_id, false); }

void CCManager::save_task() { store_task(); }

// Answers only for the group at cur_idx; the other groups of the task get nothing until their
// turn. The position is kept in sectors and handed out in rows.
std::optional<RunningCheck> CCManager::running_check(int dg_id) {
  if (!task_.running() || task_.cur_idx() >= static_cast<std::uint32_t>(task_.sub_tasks_size())) return std::nullopt;
  const kvapi::CCSubTask& sub = task_.sub_tasks(static_cast<int>(task_.cur_idx()));
  if (dg_id < 0 || sub.dg_id() != static_cast<std::uint32_t>(dg_id)) return std::nullopt;
  return RunningCheck{static_cast<std::uint8_t>(task_.policy()), progress_sects_to_rows(sub.cur_pos())};
}

// ---- starting and stopping tasks ---------------------------------------------------

bool CCManager::start_task(const DgMap& dgs, kvapi::CCPolicy policy, const Selection& selection) {
  task_.clear_sub_tasks();
  for (const auto& [dg_id, dg] : dgs) {
    if (!dg) continue;
    if (dg->mode == kvapi::DGM_RAID0) {
      spdlog::debug("DG{}: CC cannot run on RAID0", dg_id);
      continue;
    }
    if (!selection.picks(dg_id)) {
      spdlog::debug(fmt::runtime(selection.skip_text), dg_id);
      continue;
    }
    kvapi::CCSubTask* sub = task_.add_sub_tasks();
    sub->set_dg_id(static_cast<std::uint32_t>(dg_id));
    sub->set_end_pos(dg->get_pd_used_sects());
  }
  if (task_.sub_tasks_size() == 0) return false;
  spdlog::info("Scheduling new CC task");
  const std::int64_t at = now();
  task_.set_running(true);
  task_.set_started_epoch(at);
  task_.set_end_epoch(0);
  task_.set_policy(task_policy(policy));
  task_.set_cur_idx(0);
  task_.mutable_sub_tasks(0)->set_started_epoch(at);
  // Stored only after the first sub-task has its start time, which stop_current_task needs to
  // recognise it as begun.
  store_task();
  add_event(kEvStarted, dg_keys(task_.sub_tasks(0).dg_id()));
  return true;
}

// An empty set means every group that is not excluded, while a group named explicitly is checked
// even if it is excluded. Returns -16 while a task runs and -2 when no group qualifies.
int CCManager::start_manual_task(const DgIdSet& dg_ids, kvapi::CCPolicy policy, const DgMap& dgs) {
  if (task_.running()) return -16;
  if (policy == kvapi::CCP_NONE) policy = policy_;
  const Selection selection =
      dg_ids.empty() ? Selection{[this](int id) { return !excluded_.count(id); }, "DG{}: excluded from CC"}
                     : Selection{[&dg_ids](int id) { return dg_ids.count(id) > 0; }, "DG{}: not included in manual CC"};
  return start_task(dgs, policy, selection) ? 0 : -2;
}

// Only a sub-task with a start but no end time gets the abort event: earlier ones have reported
// their end and later ones never began. The list is emptied after the loop, which still needs the
// group ids.
int CCManager::stop_current_task() {
  if (!task_.running()) return -2;
  task_.set_running(false);
  for (kvapi::CCSubTask& sub : *task_.mutable_sub_tasks())
    if (sub.started_epoch() > 0 && sub.end_epoch() == 0) finish(sub, true, kEvAbortedManually);
  task_.clear_sub_tasks();
  task_.set_end_epoch(now());
  store_task();
  return 0;
}

// ---- the worker's step ------------------------------------------------------------

bool CCManager::schedule(const DgMap& dgs, IPCPage* ipc, std::shared_ptr<GPUDevice> gpu) {
  if (ipc == nullptr || !gpu) return false;
  GpuDeviceEngine device(*gpu);
  return schedule(dgs, *ipc, device);
}

// One worker step. An idle manager starts a scheduled task when it is due. A running one handles
// events first, then a deleted group, then an uncheckable state, then the end position, so
// findings are recorded before a sub-task can complete. Mere progress returns false.
bool CCManager::schedule(const DgMap& dgs, IPCPage& ipc, EngineDevice& device) {
  if (!task_.running()) {
    if (!cc_start_due(schedule_mode_, base_epoch_, now()) || dgs.empty()) return false;
    return start_task(dgs, policy_, {[this](int id) { return !excluded_.count(id); }, "DG{}: excluded from CC"});
  }
  if (task_.cur_idx() >= static_cast<std::uint32_t>(task_.sub_tasks_size())) {
    // A stored task that names no sub-task to check cannot go on.
    spdlog::error("CC task has no sub-task {}; ended", task_.cur_idx());
    end_task();
    return true;
  }
  // The position is read before the events: the GPU never shows a position
  // past a row whose findings are not posted yet, so a check seen at its end
  // here has every finding in the list handled just below.
  const ipc::BackgroundOperation bg = ipc::read_background(ipc);
  if (handle_events(dgs, ipc, device)) return true;

  kvapi::CCSubTask& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  KalvoDriveGroup* dg = find_dg(dgs, sub.dg_id());
  if (dg == nullptr) {
    finish(sub, true, kEvAbortedDgDeleted);
    advance(dgs);
    return true;
  }
  if (!checkable(dg->state)) {
    finish_inactive(sub, *dg);
    advance(dgs);
    return true;
  }
  // The GPU may still show no operation or another group's, for instance between advance and the
  // relaunch. Its positions then say nothing about this sub-task, so the step waits.
  if (bg.dg_id < 0 || static_cast<std::uint32_t>(bg.dg_id) != sub.dg_id()) return false;
  // A sub-task keeps its positions in sectors; the end is taken afresh, so a
  // task stored with an end of another reckoning still ends at 100 %.
  sub.set_cur_pos(progress_rows_to_sects(bg.cur_pos));
  sub.set_end_pos(dg->get_pd_used_sects());
  spdlog::debug("DG{}: CC progress {}/{}", bg.dg_id, bg.cur_pos, bg.end_pos);
  // The GPU's own rows decide the end, not the sector figures set above: 1024 of 1024 completes,
  // 1023 does not.
  if (bg.end_pos != bg.cur_pos) return false;
  finish(sub, false, kEvCompleted);
  // A full walk clears the group's error mark even if blocks were repaired on the way;
  // nr_cc_errors still keeps their number.
  set_dg_cc_error(dg->id, false);
  advance(dgs);
  return true;
}

// Reports the posted findings of the current group. True means the sub-task was ended here; false
// lets schedule go on with the same step.
bool CCManager::handle_events(const DgMap& dgs, IPCPage& ipc, EngineDevice& device) {
  kvapi::CCSubTask& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  const std::uint32_t budget = sub.nr_cc_errors();
  const ipc::BackgroundOperation bg = ipc::read_background(ipc);
  if (bg.dg_id < 0 || static_cast<std::uint32_t>(bg.dg_id) != sub.dg_id() || !ipc::cc_events_pending(ipc))
    return false;
  KalvoDriveGroup* dg = find_dg(dgs, sub.dg_id());
  if (dg == nullptr) return false;

  std::uint32_t count = 0;
  const std::uint64_t* entries = nullptr;
  if (fetch_event_list(device, &count, &entries) != 0) {
    spdlog::error("DG{}: Failed to fetch event list", bg.dg_id);
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) add_check_event(*dg, entries[i]);
  // Repaired entries count too, and the sum runs over the whole sub-task: 3 from earlier steps and
  // 2 in this list make 5.
  sub.set_nr_cc_errors(budget + count);

  bool ended = false;
  const bool last_found = decode_cc_event(entries[count - 1]).kind == kvapi::CCE_FOUND_INCONSISTENT;
  // A last entry of the found kind ends the sub-task whatever the count, and also picks the event
  // code when both conditions hold. A count equal to kCcErrorBudget is still allowed.
  if (last_found || sub.nr_cc_errors() > kCcErrorBudget) {
    finish(sub, true, last_found ? kEvAbortedStopOnError : kEvAbortedInconsistent);
    set_dg_cc_error(dg->id, true);
    advance(dgs);
    ended = true;
  }
  // Done for an ended sub-task as well, so that no later step reports these entries again. The
  // list is emptied before the flag is dropped.
  clear_event_list(device, count);
  ipc::clear_cc_events_pending(ipc);
  return ended;
}

void CCManager::add_check_event(KalvoDriveGroup& dg, std::uint64_t raw) {
  const CcEventEntry entry = decode_cc_event(raw);
  const bool found = entry.kind == kvapi::CCE_FOUND_INCONSISTENT;
  std::map<std::string, std::string> keys = dg_keys(static_cast<std::uint32_t>(dg.id));
  const VirtualDrive* vd = nullptr;
  // Parity modes report a stripe row: the range of its data blocks.
  if (dg.mode == kvapi::DGM_RAID5 || dg.mode == kvapi::DGM_RAID6) {
    // With four data disks, offset 100 covers blocks 400 to 403; in a virtual drive starting at
    // block 4 these are 396 to 399. The lower bound of 1 keeps a width of 0 from wrapping the last
    // block.
    const std::uint64_t width = static_cast<std::uint64_t>(std::max(dg.get_data_disks(), 1));
    const std::uint64_t first = entry.offset * width;
    const std::uint64_t last = first + width - 1;
    vd = dg.find_vd_by_offset(first);
    keys["dg_offset"] = range_text(first, last);
    if (vd) keys["vd_offset"] = range_text(first - vd->block_offset, last - vd->block_offset);
  } else {
    vd = dg.find_vd_by_offset(entry.offset);
    keys["dg_offset"] = std::to_string(entry.offset);
    if (vd) keys["vd_offset"] = std::to_string(entry.offset - vd->block_offset);
  }
  if (vd) keys["vd_id"] = std::to_string(vd->vd_id);
  // Gives 30006 for fixed and 30007 for found inside a virtual drive, 20028 and 20029 where no
  // virtual drive matches.
  add_event((vd ? kEvVdFixed : kEvDgFixed) + (found ? 1 : 0), keys);
}

// ---- ending sub-tasks -----------------------------------------------------------------

void CCManager::finish(kvapi::CCSubTask& sub, bool aborted, int code, std::map<std::string, std::string> keys) {
  sub.set_end_epoch(now());
  sub.set_aborted(aborted);
  add_event(code, keys.empty() ? dg_keys(sub.dg_id()) : keys);
}

void CCManager::finish_inactive(kvapi::CCSubTask& sub, const KalvoDriveGroup& dg) {
  auto keys = dg_keys(sub.dg_id());
  keys["dg_st"] = dg_state_text(dg.state);
  finish(sub, true, kEvAbortedDgInactive, std::move(keys));
}

// Starts the next sub-task whose group exists and is checkable. A group passed over still gets a
// started and an aborted event. From index 0, with the group at 1 deleted and the one at 2
// optimal, cur_idx becomes 2. When none is left the task ends.
void CCManager::advance(const DgMap& dgs) {
  for (int i = static_cast<int>(task_.cur_idx()) + 1; i < task_.sub_tasks_size(); ++i) {
    kvapi::CCSubTask& sub = *task_.mutable_sub_tasks(i);
    sub.set_started_epoch(now());
    add_event(kEvStarted, dg_keys(sub.dg_id()));
    KalvoDriveGroup* dg = find_dg(dgs, sub.dg_id());
    if (dg == nullptr) {
      finish(sub, true, kEvAbortedDgDeleted);
      continue;
    }
    if (checkable(dg->state)) {
      task_.set_running(true);
      task_.set_cur_idx(static_cast<std::uint32_t>(i));
      store_task();
      return;
    }
    finish_inactive(sub, *dg);
  }
  end_task();
}

// Unlike stop_current_task, this keeps the sub-tasks, so their results can be read until the next
// start.
void CCManager::end_task() {
  task_.set_running(false);
  task_.set_end_epoch(now());
  store_task();
  spdlog::info("CC task finished");
}

// ---- the process-wide manager ----------------------------------------------------------

namespace {

std::shared_ptr<CCManager>& manager_slot() {
  static std::shared_ptr<CCManager> manager;
  return manager;
}

}  // namespace

// A null result is not remembered, so a call made after the configuration exists can still create
// the manager. The lock covers both test and creation, which keeps two threads from making one
// each.
std::shared_ptr<CCManager> get_cc_manager() {
  std::lock_guard lock(singleton_mutex());
  std::shared_ptr<CCManager>& manager = manager_slot();
  if (manager) return manager;
  if (!get_config()) return nullptr;
  manager = std::make_shared<CCManager>();
  set_consistency_checks(manager);
  // The reset withdraws the manager from the consistency-check hook and empties the slot, so the
  // next call builds a new one from the configuration of that time.
  add_singleton_reset([] {
    set_consistency_checks(nullptr);
    manager_slot().reset();
  });
  return manager;
}

}  // namespace kalvo
