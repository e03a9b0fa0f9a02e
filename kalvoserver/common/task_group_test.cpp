#include "common/task_group.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

// Where a job waits until the test lets it go on.
struct Gate {
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void open_up() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};

std::int32_t run_all(const std::vector<std::int32_t>& results) {
  TaskGroup group;
  for (std::int32_t r : results) group.add([r] { return r; });
  return group.wait_all();
}

TEST(TaskGroup, ReturnsTheLastNonZeroResultInInsertionOrder) {
  struct Case {
    std::vector<std::int32_t> results;
    std::int32_t want;
  };
  const Case cases[] = {
      {{}, 0}, {{0, 0, 0}, 0}, {{0, -5, 0, -12}, -12}, {{-5, 0, 0}, -5}, {{3, -1}, -1}, {{-1, 3}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(run_all(c.results), c.want);
}

TEST(TaskGroup, InsertionOrderDecidesNotFinishingOrder) {
  // The first job finishes last; the later job's failure must still lose to
  // nothing but a later one.
  TaskGroup group;
  std::mutex m;
  std::condition_variable cv;
  bool second_done = false;
  group.add([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return second_done; });
    return -7;
  });
  group.add([&] {
    std::lock_guard lock(m);
    second_done = true;
    cv.notify_all();
    return -9;
  });
  EXPECT_EQ(group.wait_all(), -9);
}

TEST(TaskGroup, IsEmptyAndReusableAfterWaiting) {
  TaskGroup group;
  group.add([] { return -4; });
  EXPECT_EQ(group.wait_all(), -4);
  EXPECT_EQ(group.wait_all(), 0);
  group.add([] { return 0; });
  group.add([] { return 2; });
  EXPECT_EQ(group.wait_all(), 2);
}

TEST(TaskGroup, AJobFinishedBeforeAddReturnsStillCounts) {
  TaskGroup group;
  std::atomic<bool> ran{false};
  group.add([&] {
    ran = true;
    return -22;
  });
  while (!ran) std::this_thread::yield();
  EXPECT_EQ(group.wait_all(), -22);
}

TEST(TaskGroup, JobsRunInParallel) {
  // Every job waits for all the others to have started: only parallel threads
  // can finish this.
  constexpr int kJobs = 8;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  TaskGroup group;
  for (int i = 0; i < kJobs; ++i)
    group.add([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return started == kJobs; });
      return 0;
    });
  EXPECT_EQ(group.wait_all(), 0);
}

TEST(TaskGroup, DestructorJoinsAndAThrowingJobIsAFailure) {
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) group.add([&] { return ++finished, 0; });
  }
  EXPECT_EQ(finished.load(), 4);
  TaskGroup group;
  group.add([]() -> std::int32_t { throw std::runtime_error("boom"); });
  EXPECT_EQ(group.wait_all(), TaskGroup::kJobThrew);
}

// A job that does not end within the bound is left running: the others'
// results come back, its own is missing, and what it captured stays alive
// for it until it ends, then is let go in its own thread.
TEST(RunWithin, AHungJobCostsTheBoundAndGoesOnAlone) {
  auto gate = std::make_shared<Gate>();
  std::vector<TaskGroup::Job> jobs;
  jobs.push_back([] { return 0; });
  jobs.push_back([gate] {
    gate->wait();
    return 7;
  });
  jobs.push_back([]() -> std::int32_t { throw std::runtime_error("boom"); });
  jobs.push_back([] { return -5; });
  const auto results = run_within(std::move(jobs), 100);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], 0);
  EXPECT_FALSE(results[1].has_value());
  EXPECT_EQ(results[2], TaskGroup::kJobThrew);
  EXPECT_EQ(results[3], -5);
  EXPECT_GE(gate.use_count(), 2) << "the hung job lost what it captured";
  gate->open_up();
  // The job lets its capture go once it ends.
  for (int i = 0; i < 5000 && gate.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(gate.use_count(), 1);
}

TEST(RunWithin, JobsThatEndInTimeAreAllWaitedFor) {
  std::vector<TaskGroup::Job> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back([i] { return i; });
  const auto results = run_within(std::move(jobs), 60000);
  ASSERT_EQ(results.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(run_within({}, 60000).empty());
}

// What a caller hands to a late job runs once that job has ended, after its
// captures are gone, on the job's own thread; a job that ended between the
// wait and the hand-over has it run at once by the caller.
TEST(BoundedJobs, AnActionForALateJobRunsOnceItHasEnded) {
  auto gate = std::make_shared<Gate>();
  auto captured = std::make_shared<int>(0);
  std::vector<TaskGroup::Job> jobs;
  jobs.push_back([gate, captured] {
    gate->wait();
    return 0;
  });
  BoundedJobs run(std::move(jobs));
  ASSERT_FALSE(run.wait_within(50)[0].has_value());

  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    bool ran = false;
    long captures_left = -1;
    std::thread::id thread;
  };
  auto seen = std::make_shared<Seen>();
  std::weak_ptr<int> weak = captured;
  captured.reset();
  run.when_ended(0, [seen, weak] {
    std::lock_guard lock(seen->mutex);
    seen->ran = true;
    seen->captures_left = weak.use_count();
    seen->thread = std::this_thread::get_id();
    seen->cv.notify_all();
  });
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_FALSE(seen->ran) << "ran before the job ended";
  }
  gate->open_up();
  std::unique_lock lock(seen->mutex);
  ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen->ran; }));
  EXPECT_EQ(seen->captures_left, 0) << "the job still held its captures";
  EXPECT_NE(seen->thread, std::this_thread::get_id());
}

TEST(BoundedJobs, AnActionForAJobThatHasEndedSinceRunsAtOnce) {
  std::vector<TaskGroup::Job> jobs;
  std::promise<void> waited;
  std::shared_future<void> waited_future = waited.get_future().share();
  jobs.push_back([waited_future] {
    waited_future.wait();
    return 3;
  });
  BoundedJobs run(std::move(jobs));
  ASSERT_FALSE(run.wait_within(20)[0].has_value());
  waited.set_value();
  // The job ends now; its result shows in a second wait.
  ASSERT_EQ(run.wait_within(30000)[0], 3);
  bool ran = false;
  run.when_ended(0, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kalvo
