// The worker thread: the once-a-second step of the running service. It takes
// over what the GPU kernels report in the IPCPage, replaces failed members by
// hot spares, drives the consistency-check scheduler, checks the drives' SMART
// freshness, trims the event store and relaunches the kernels when a step
// changed something they must see.
#include <chrono>

#include <spdlog/spdlog.h>

#include "service/kalvo_service.h"
#include "clock/clock.h"
#include "common/enum_text.h"
#include "common/event_catalogue.h"
#include "common/event_db.h"
#include "drives/cc_manager.h"
#include "drives/drive_group.h"
#include "drives/hotspare_manager.h"
#include "drives/kalvo_config.h"
#include "gpu/gpu_device.h"
#include "gpu/ipc_page.h"
#include "gpu/ipc_page_access.h"

namespace kalvo {

namespace {

// Counted in passes of the loop, each at least kWorkerTickMs apart, so 8 is about every 8 seconds
// and the 32 below about every 32 seconds.
constexpr std::uint64_t kTrimEveryTicks = 8;
constexpr std::uint64_t kSmartEveryTicks = 32;
constexpr int kEventsKept = 1000;
constexpr std::int64_t kWorkerTickMs = 1000;
constexpr std::uint64_t kRecordRetryMs = 2;

std::int64_t whole_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::steady_now().time_since_epoch()).count();
}

}  // namespace

// Both arguments are whole seconds, so the gap must reach 4 counts: with a last step at 100, 103
// still gives false and 104 gives true.
bool worker_waits_for_mutex(std::int64_t last_step_s, std::int64_t now_s) { return now_s - last_step_s > 3; }

// Each pass only tries the service mutex and skips its step when another thread holds it, so the
// worker normally never queues behind a long request. Once worker_waits_for_mutex() says the last
// step is too old, it blocks for the mutex instead, so steady contention cannot starve the
// periodic work.
void KalvoService::worker_thread() {
  // However the loop ends: a forced exit waits for this.
  struct ExitMark {
    KalvoService& service;
    ~ExitMark() {
      {
        // The flag changes under the mutex its waiter uses, so a waiter cannot test it, miss the
        // change and then sleep through the notification.
        std::lock_guard<std::mutex> lock(service.worker_wait_mutex_);
        service.worker_exited_ = true;
      }
      service.worker_exit_cv_.notify_all();
    }
  } exit_mark{*this};
  spdlog::info("worker thread: started");
  if (gpu_) gpu_->select_device();
  std::int64_t last = whole_seconds_now();
  while (worker_running_) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() && worker_waits_for_mutex(last, whole_seconds_now())) lock.lock();
    if (lock.owns_lock()) {
      // shutdown clears the run flag before it gives the mutex up for the join.
      if (!worker_running_) break;
      // Taken after the mutex is won, so time spent blocked on it does not count towards the next
      // gap.
      last = whole_seconds_now();
      periodic_step();
      lock.unlock();
    }
    // Runs without the service mutex, and also on passes whose step was skipped.
    write_diag_report();
    if (!wait_for_next_tick()) break;
    // Counts passes, including those that did no step; worker_steps_ counts the steps carried out.
    ++worker_ticks_;
  }
}

// Returns true when the next pass is due and false when the thread must end. The deadline is fixed
// once, so serving a record request does not postpone the tick: a request handled 300 ms in leaves
// about 700 ms to wait.
bool KalvoService::wait_for_next_tick() {
  const auto tick = platform::steady_now() + std::chrono::milliseconds(kWorkerTickMs);
  for (;;) {
    {
      std::unique_lock<std::mutex> wait_lock(worker_wait_mutex_);
      for (;;) {
        if (!worker_running_) return false;
        // Tested before the time left, so a request already pending at the deadline is served
        // before the tick.
        if (lost_record_asked_) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tick - platform::steady_now());
        // The cast drops fractions, so with less than 1 ms left the tick counts as reached and no
        // zero-length wait is made.
        if (left.count() <= 0) return true;
        platform::wait_ms(worker_wake_cv_, wait_lock, static_cast<std::uint64_t>(left.count()));
      }
      // Cleared before the record is stored: a request that arrives during keep_record() sets it
      // again and gets another round. The wait mutex is released before the service mutex is
      // tried, so the two are not held together here.
      lost_record_asked_ = false;
    }
    // A completion waits for a loss only the engine's table knows, or for a
    // member it failed: the record is stored now, however long the service mutex is held (a
    // relaunch that holds it stores the record from its drain; a shutdown
    // that waits for this thread is never waited for here).
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    // Retries instead of blocking, because a shutdown may hold the mutex while it joins this
    // thread; blocking would then deadlock. The run flag is looked at before each retry.
    while (!lock.owns_lock()) {
      if (!worker_running_) return false;
      platform::sleep_ms(kRecordRetryMs);
      lock.try_lock();
    }
    // The flag may have been cleared between the last look and winning the mutex.
    if (!worker_running_) return false;
    if (keep_record()) kick_gpu_thread(false);
  }
}

// Must be called with mutex_ held, as it walks and changes the drive and group maps.
void KalvoService::periodic_step() {
  note_gpu_assertion();
  // Every step runs every time; one kick covers all their changes.
  retry_unstored_config();
  bool changed = keep_record();
  // The call stands left of the ||; with `changed` first, an earlier change would short-circuit
  // the step away.
  changed = poll_rebuild_progress() || changed;
  changed = replace_failed_pds() || changed;
  changed = run_cc_step() || changed;
  changed = poll_smart() || changed;
  if (changed) kick_gpu_thread(false);
  if (worker_ticks_ % kTrimEveryTicks == 0 && event_db_ && event_db_->count_events() > kEventsKept)
    event_db_->purge_events(0, -1);
  ++worker_steps_;
}

// Acts once per service run: assertion_noted_ is set before the events are written, so later steps
// return at once. The groups' own state is left as it was; only an event with the old state is
// added, for groups that were active.
void KalvoService::note_gpu_assertion() {
  if (assertion_noted_ || !gpu_asserted()) return;
  assertion_noted_ = true;
  spdlog::error("GPU engine stopped on an assertion: no drive group is served until the service is restarted");
  for (const auto& [dg_id, dg] : dgs_) {
    if (!dg_state_is_active(dg->state) || !event_db_) continue;
    event_db_->add_event(dg_state_event_code(kvapi::DGS_OFFLINE),
                         {{"dg_id", std::to_string(dg_id)}, {"st_old", dg_state_text(dg->state)}});
  }
}

bool KalvoService::check_gpu_pd_state() {
  bool changed = false;
  for (auto& [guid, pd] : pds_) {
    if (pd->dg_id() < 0 || !pd_is_online_or_rebuild(pd->state())) continue;
    const int inst = pd->instance();
    // The instance indexes the per-drive states in the IPC page, so only 0 to kIpcPdCount - 1 may
    // be read.
    if (inst < 0 || inst >= kIpcPdCount) {
      spdlog::warn("DG{}/PD{}: instance {} has no GPU state, skipped", pd->dg_id(), pd->pd_id(), inst);
      continue;
    }
    const std::int32_t gpu_state = ipc::pd_state(*ipc_, inst);
    if (gpu_state == kvapi::PDS_FAILED) {
      spdlog::warn("DG{}/PD{}(Inst:{}) failed reported by GPU", pd->dg_id(), pd->pd_id(), inst);
      // Zero means the marker changed nothing, so nothing is stored and no change is reported.
      if (pd->set_marker(kvapi::PDM_BAD) != 0) {
        auto dg = dgs_.find(pd->dg_id());
        if (dg != dgs_.end()) dg->second->update_state();
        config_->update_pd(*pd);
        store_config("Worker: ");
        changed = true;
      }
    } else if (gpu_state == kvapi::PDS_MISSING) {
      spdlog::warn("DG{}/PD{}(Inst:{}) missing reported by GPU", pd->dg_id(), pd->pd_id(), inst);
      const int r = pd->hot_removed();
      if (r < 0) {
        spdlog::warn("PD{}(Inst:{}): hot-remove failed: {}", pd->pd_id(), inst, r);
        continue;
      }
      spdlog::info("PD{}(Inst:{}): hot-removed", pd->pd_id(), inst);
      removed_pds_.push_back(pd);
      config_->update_pd(*pd);
      store_config("Worker: ");
      changed = true;
    }
  }
  return changed;
}

// Returns true only when an operation completes. Progress on the way is kept in memory alone,
// without storing the configuration or relaunching the kernels. Init and resync have one position
// for the group, while a recovery writes its position to each drive being rebuilt.
bool KalvoService::poll_rebuild_progress() {
  const ipc::BackgroundOperation op = ipc::read_background(*ipc_);
  if (!op.running()) return false;
  auto found = dgs_.find(op.dg_id);
  if (found == dgs_.end()) return false;
  KalvoDriveGroup& dg = *found->second;

  if (dg.state == kvapi::DGS_INIT || dg.state == kvapi::DGS_RESYNC) {
    spdlog::debug("DG{}: {} {}/{}", dg.id, dg.state == kvapi::DGS_INIT ? "init" : "resync", op.cur_pos, op.end_pos);
    // A resync restarted from 0 keeps its position until the GPU starts over.
    if (!dg.restart_mark) dg.progress = op.cur_pos;
    if (!op.complete()) return false;
    dg.finish_recovery();
    dg.update_state();
    config_->update_dg(dg);
    store_config("Worker: ");
    return true;
  }
  if (dg.state != kvapi::DGS_RECOVERY) return false;

  std::vector<std::shared_ptr<KalvoPhysicalDrive>> rebuilt;
  for (int i = 0; i < op.rebuild_count; ++i) {
    const int inst = op.rebuild_insts[i];
    std::shared_ptr<KalvoPhysicalDrive> pd = dg.get_pd(inst);
    if (!pd) {
      spdlog::error("PDInst{}: failed to get rebuild pd", inst);
      continue;
    }
    spdlog::debug("PD{}: rebuild {}/{}", pd->pd_id(), op.cur_pos, op.end_pos);
    if (op.complete()) {
      pd->finish_rebuild();
    } else {
      // All drives of one rebuild share a position: with two drives at 500 of 1000, both record
      // 500 and the function returns false below.
      pd->update_rebuild_progress(op.cur_pos);
    }
    rebuilt.push_back(std::move(pd));
  }
  if (!op.complete()) return false;
  // Comes after every drive has finished, so the group's state is derived from the final member
  // states.
  dg.update_state();
  for (const auto& pd : rebuilt) config_->update_pd(*pd);
  store_config("Worker: ");
  return true;
}

bool KalvoService::replace_failed_pds() {
  bool changed = false;
  for (auto& [dg_id, dg] : dgs_) {
    if (dg->state != kvapi::DGS_DEGRADED && dg->state != kvapi::DGS_PARTIALLY_DEGRADED &&
        dg->state != kvapi::DGS_RECOVERY)
      continue;
    HotspareManager::GuidSet candidates;
    // Asked anew for each group, after replacements in earlier groups have taken their spares out
    // of the manager.
    if (hotspare_manager_.find_candidates(dg_id, dg->get_required_pd_sects(), candidates) < 0) continue;
    changed = replace_members_of(*dg, candidates) || changed;
  }
  return changed;
}

// Gives the first remaining candidate to each member that is neither online nor rebuilding. A
// successful replacement uses the candidate up; after a failed one it stays and is offered to the
// next such member.
bool KalvoService::replace_members_of(KalvoDriveGroup& dg, HotspareManager::GuidSet& candidates) {
  bool changed = false;
  // A copy: each replacement changes the member list.
  const auto members = dg.members;
  for (const auto& member : members) {
    if (candidates.empty()) break;
    if (pd_is_online_or_rebuild(member->state())) continue;
    const auto found = pds_.find(*candidates.begin());
    if (found == pds_.end()) {
      spdlog::warn("DG{}: hot spare {} is no known PD, skipped", dg.id, *candidates.begin());
      candidates.erase(candidates.begin());
      continue;
    }
    const std::shared_ptr<KalvoPhysicalDrive> spare = found->second;
    spdlog::info("DG{}: replace failed PD{} with PD{}", dg.id, member->pd_id(), spare->pd_id());
    if (dg.replace_pd(member, spare) != 0) {
      spdlog::error("Failed to replace PD {} with PD{}", member->pd_id(), spare->pd_id());
      continue;
    }
    new_members_.push_back(spare);
    removed_pds_.push_back(member);
    // A spare that became a member must no longer be offered, so it leaves the saved spare set as
    // well as the local candidates.
    hotspare_manager_.remove_pd(spare->guid());
    hotspare_manager_.save();
    config_->update_pd(*member);
    config_->update_dg(dg);
    store_config("Worker: ");
    candidates.erase(candidates.begin());
    changed = true;
  }
  return changed;
}

bool KalvoService::run_cc_step() {
  if (!cc_manager_ || !cc_manager_->schedule(dgs_, ipc_, gpu_)) return false;
  store_config("Worker: ");
  return true;
}

// Runs on passes 0, 32, 64 and so on, and reports a change if at least one drive's check did.
bool KalvoService::poll_smart() {
  if (worker_ticks_ % kSmartEveryTicks != 0) return false;
  bool removed = false;
  // The check is the left operand, so the remaining drives are still checked after one has
  // returned true.
  for (auto& [guid, pd] : pds_) removed = pd->check_smart() || removed;
  return removed;
}

}  // namespace kalvo
