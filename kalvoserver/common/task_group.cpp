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
    if (v != 0) r = v;
  }
  tasks_.clear();
  return r;
}

namespace {

// What the jobs of one run_within share with it; a job that outlives the
// wait keeps it alive.
struct BoundedRun {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::vector<std::optional<std::int32_t>> results;  // under mutex
  std::size_t running = 0;                           // under mutex
};

}  // namespace

std::vector<std::optional<std::int32_t>> run_within(std::vector<TaskGroup::Job> jobs, std::uint64_t bound_ms) {
  auto run = std::make_shared<BoundedRun>();
  run->results.resize(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    {
      std::lock_guard lock(run->mutex);
      ++run->running;
    }
    try {
      std::thread([run, i, job = std::move(jobs[i])]() mutable {
        std::int32_t result;
        try {
          result = job();
        } catch (...) {
          result = TaskGroup::kJobThrew;
        }
        job = nullptr;  // its captures go before the wait hears of the end
        std::lock_guard lock(run->mutex);
        run->results[i] = result;
        --run->running;
        run->done_cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(run->mutex);
      run->results[i] = TaskGroup::kThreadStartFailed;
      --run->running;
    }
  }
  std::unique_lock lock(run->mutex);
  run->done_cv.wait_for(lock, std::chrono::milliseconds(bound_ms), [&run] { return run->running == 0; });
  return run->results;
}

}  // namespace kalvo
