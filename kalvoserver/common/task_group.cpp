/*
 * Runs jobs on threads of their own in two ways. TaskGroup keeps each thread with a future and
 * joins them all, so its wait lasts as long as the slowest job. BoundedJobs detaches its threads
 * and shares a Run with them through a shared_ptr, so a wait can give up at a bound while late
 * jobs still have a place to store their results.
 */
#include "common/task_group.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <system_error>

namespace kalvo {

TaskGroup::~TaskGroup() { wait_all(); }

void TaskGroup::add(Job job) {
  std::lock_guard lock(mutex_);
  std::promise<std::int32_t> promise;
  Task task{promise.get_future(), {}};
  try {
    task.thread = std::thread([job = std::move(job), promise = std::move(promise)]() mutable {
      std::int32_t result;
      try {
        // An exception leaving a thread function would end the process, so it becomes a status
        // here.
        result = job();
      } catch (...) {
        result = kJobThrew;
      }
      promise.set_value(result);
    });
  } catch (const std::system_error&) {
    // The lambda (and with it the promise) was never started; report the task
    // as failed instead of bringing the caller down.
    std::promise<std::int32_t> failed;
    // The first promise went into the lambda and was destroyed with it, so its future would throw
    // on get(); a fresh promise carries the status instead.
    task.result = failed.get_future();
    failed.set_value(kThreadStartFailed);
  }
  tasks_.push_back(std::move(task));
}

std::int32_t TaskGroup::wait_all() {
  std::lock_guard lock(mutex_);
  std::int32_t r = 0;
  for (Task& task : tasks_) {
    std::int32_t v = task.result.get();
    if (task.thread.joinable()) task.thread.join();
    // Overwritten by each later failure: results 0, -5, 0, -12 give -12.
    if (v != 0) r = v;
  }
  tasks_.clear();
  return r;
}

// What the jobs of one bounded run share with its waiter; a job that
// outlives the wait keeps it alive.
struct BoundedJobs::Run {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::vector<std::optional<std::int32_t>> results;  // under mutex
  std::vector<std::function<void()>> when_ended;     // under mutex
  std::size_t running = 0;                           // under mutex
};

BoundedJobs::BoundedJobs(std::vector<TaskGroup::Job> jobs) : run_(std::make_shared<Run>()) {
  run_->results.resize(jobs.size());
  run_->when_ended.resize(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    {
      std::lock_guard lock(run_->mutex);
      // Counted before the thread starts, so a quick job cannot lower the count before it was
      // raised.
      ++run_->running;
    }
    try {
      std::thread([run = run_, i, job = std::move(jobs[i])]() mutable {
        std::int32_t result;
        try {
          result = job();
        } catch (...) {
          result = TaskGroup::kJobThrew;
        }
        job = nullptr;  // its captures go before the wait hears of the end
        std::function<void()> then;
        {
          std::lock_guard lock(run->mutex);
          run->results[i] = result;
          --run->running;
          // Taken under the same lock that publishes the result, so when_ended() either stores its
          // action in time for this line or sees the result and runs the action itself.
          then = std::move(run->when_ended[i]);
          run->done_cv.notify_all();
        }
        // Called without the lock, so the action may take locks of its own or use the run again. A
        // waiter can therefore see the result before the action has finished.
        if (then) then();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(run_->mutex);
      run_->results[i] = TaskGroup::kThreadStartFailed;
      // No notification is needed, as nobody can be waiting while the constructor still runs.
      --run_->running;
    }
  }
}

std::vector<std::optional<std::int32_t>> BoundedJobs::wait_within(std::uint64_t bound_ms) {
  std::unique_lock lock(run_->mutex);
  run_->done_cv.wait_for(lock, std::chrono::milliseconds(bound_ms), [this] { return run_->running == 0; });
  // A copy made under the lock; late jobs go on writing to the shared results, not to the
  // caller's.
  return run_->results;
}

void BoundedJobs::when_ended(std::size_t i, std::function<void()> then) {
  {
    std::lock_guard lock(run_->mutex);
    if (!run_->results.at(i).has_value()) {
      run_->when_ended[i] = std::move(then);
      return;
    }
  }
  then();
}

std::vector<std::optional<std::int32_t>> run_within(std::vector<TaskGroup::Job> jobs, std::uint64_t bound_ms) {
  return BoundedJobs(std::move(jobs)).wait_within(bound_ms);
}

}  // namespace kalvo
