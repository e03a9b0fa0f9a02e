// Runs independent jobs in parallel, one thread per job, and collects one result
// for all of them: the last non-zero job result in insertion order.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kalvo {

class TaskGroup {
 public:
  using Job = std::function<std::int32_t()>;

  // The status of a job whose thread could not be started (no resources).
  static constexpr std::int32_t kThreadStartFailed = -11;
  // The status of a job that ended by an exception.
  static constexpr std::int32_t kJobThrew = -5;

  TaskGroup() = default;
  // Waits for and joins every task still in the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the job on a new thread at once; it may finish before add returns.
  // When no thread can be started the job does not run and counts as a task
  // that returned kThreadStartFailed. A job must not add to its own group.
  void add(Job job);

  // Waits for every task in insertion order and joins it; returns the last
  // non-zero result (0 when all returned 0 or the group was empty). The group is
  // empty afterwards and can be used again. Blocks concurrent add calls.
  std::int32_t wait_all();

 private:
  struct Task {
    std::future<std::int32_t> result;
    std::thread thread;  // not joinable when the start failed
  };

  std::mutex mutex_;
  std::vector<Task> tasks_;
};

// Runs each job on a thread of its own, all at once, and waits for them at
// most `bound_ms` (real time: the bound is for a device that does not answer,
// and device I/O is not sped up). The result of each job in order, or
// nothing for one still running at the bound: that job goes on alone, with
// what it captured, and its thread ends with it. A job whose thread could
// not be started counts as one that returned TaskGroup::kThreadStartFailed.
// A job's captures are released in its own thread before it counts as done.
std::vector<std::optional<std::int32_t>> run_within(std::vector<TaskGroup::Job> jobs, std::uint64_t bound_ms);

// run_within for callers that must act once a job left running at the bound
// has ended (give back what the job held). Not copyable; the jobs and their
// actions outlive the object.
class BoundedJobs {
 public:
  // Starts every job at once, as run_within does.
  explicit BoundedJobs(std::vector<TaskGroup::Job> jobs);
  BoundedJobs(const BoundedJobs&) = delete;
  BoundedJobs& operator=(const BoundedJobs&) = delete;

  // Waits as run_within does; the jobs still running at the bound are the
  // late ones.
  std::vector<std::optional<std::int32_t>> wait_within(std::uint64_t bound_ms);
  // For a late job `i`: `then` runs on the job's own thread once the job has
  // ended and let its captures go, or here at once when it has ended since
  // the wait. At most once per job.
  void when_ended(std::size_t i, std::function<void()> then);

 private:
  struct Run;
  std::shared_ptr<Run> run_;
};

}  // namespace kalvo
