/*
 * Runs a thread that waits with the shared mutex and reads the log page with it released, so check
 * and hold are not blocked by a slow drive. smart_started_at marks a read in progress, which lets
 * check tell an idle worker from a running or hung read. start leaves reading held, so resume must
 * follow before the first read.
 */
#include "drives/smart_worker.h"

#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "common/helpers.h"
#include "device/nvme_passthru.h"

namespace kalvo {

SmartWorker::SmartWorker(std::int32_t pd_id) : state_(std::make_shared<SmartWorkerState>()) {
  state_->pd_id = pd_id;
}

SmartWorker::~SmartWorker() { stop(); }

void SmartWorker::start() {
  {
    std::lock_guard lock(state_->mutex);
    state_->smart_paused = true;
    state_->smart_running = true;
  }
  thread_ = std::thread(run, state_);
}

void SmartWorker::stop() {
  std::unique_lock lock(state_->mutex);
  // A repeated call returns here, so the destructor does nothing after an explicit stop.
  if (!state_->smart_running) return;
  state_->smart_running = false;
  lock.unlock();
  state_->wake.notify_all();
  lock.lock();
  // The deadline is fixed once, so early wakeups use up the remaining time instead of restarting
  // it.
  const auto deadline = platform::steady_now() + std::chrono::milliseconds(kStopWaitMs);
  while (!state_->thread_ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::steady_now());
    if (left.count() <= 0) break;
    platform::wait_ms(state_->ended, lock, static_cast<std::uint64_t>(left.count()));
  }
  const bool ended = state_->thread_ended;
  lock.unlock();
  if (!thread_.joinable()) return;
  if (ended) {
    thread_.join();
  } else {
    spdlog::error("PD{}: SMART worker thread did not stop in time, leaving it behind", state_->pd_id);
    thread_.detach();
  }
}

void SmartWorker::hold() {
  std::lock_guard lock(state_->mutex);
  state_->smart_paused = true;
}

void SmartWorker::resume() {
  std::lock_guard lock(state_->mutex);
  state_->smart_paused = false;
}

void SmartWorker::set_devpath(const std::string& devpath) {
  std::lock_guard lock(state_->mutex);
  state_->devpath = devpath;
}

SmartWorker::Check SmartWorker::check(SmartLog& published) {
  std::lock_guard lock(state_->mutex);
  if (state_->smart_started_at == 0) {
    // Without a valid snapshot the caller's copy stays as it was; a failed read also keeps the
    // previous snapshot.
    if (state_->smart_snapshot.valid) published = state_->smart_snapshot;
    return Check::kPublished;
  }
  if (monotonic_seconds() - state_->smart_started_at < kHungReadSeconds) return Check::kReadRunning;
  return Check::kReadHung;
}

void SmartWorker::run(std::shared_ptr<SmartWorkerState> s) {
  spdlog::debug("PD{}: SMART worker thread started", s->pd_id);
  std::unique_lock lock(s->mutex);
  std::uint8_t counter = 0;
  while (s->smart_running) {
    // The counter wraps from 255 to 0, and 256 is a multiple of 32, so the rhythm holds. It also
    // advances while held, so the first read after resume can be up to 32 turns away.
    if (!s->smart_paused && counter % 32 == 0) {
      // A clock reading of 0 would mean "no read running".
      s->smart_started_at = static_cast<std::int32_t>(std::max<std::int64_t>(monotonic_seconds(), 1));
      // Copied under the lock because set_devpath may change the path during the unlocked read.
      const std::string devpath = s->devpath;
      lock.unlock();
      spdlog::trace("PD{}: Getting SMART log...", s->pd_id);
      SmartLog read;
      const int rc = nvme_get_smart_by_path(devpath, read.page.data());
      spdlog::trace("PD{}: Got SMART log: err={}", s->pd_id, rc);
      lock.lock();
      s->smart_started_at = 0;
      // Checked again since stop may have run during the read; a late result is then dropped.
      if (s->smart_running && rc == 0) {
        read.valid = true;
        read.temperature = smart_temperature(read.page.data());
        s->smart_snapshot = read;
      }
      if (!s->smart_running) break;
    }
    platform::wait_ms(s->wake, lock, 1000);
    ++counter;
  }
  spdlog::debug("PD{}: SMART worker thread ended", s->pd_id);
  s->thread_ended = true;
  lock.unlock();
  s->ended.notify_all();
}

}  // namespace kalvo
