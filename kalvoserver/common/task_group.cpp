#include "common/task_group.h"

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

}  // namespace kalvo
