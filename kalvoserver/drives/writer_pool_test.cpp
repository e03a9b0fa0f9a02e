// The writers' threads: a task never waits behind a running one, and threads
// that finished are used again.
#include "drives/writer_pool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

constexpr auto kGenerous = std::chrono::seconds(30);

// Counts the tasks raise and the test waits on, and a gate that holds the
// tasks sent through it until the test opens it. The gate is opened, and the
// held tasks waited out, before the counts go, whatever the test found.
class WriterPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
    wait_for(left_, held_);
  }

  std::function<void()> counted() {
    return [this] { add(ran_); };
  }
  std::function<void()> held() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++held_;
    }
    return [this] {
      add(ran_);
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return open_; });
      ++left_;
      cv_.notify_all();
    };
  }
  bool ran(int n) { return wait_for(ran_, n); }

 private:
  void add(int& count) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count;
    cv_.notify_all();
  }
  bool wait_for(const int& count, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGenerous, [&] { return count >= n; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int ran_ = 0, held_ = 0, left_ = 0;
  bool open_ = false;
};

TEST_F(WriterPoolTest, TasksBehindHeldOnesRunAtOnce) {
  WriterPool pool;
  // One thread waits for work when the held tasks come, sent at once.
  ASSERT_TRUE(pool.run(counted()));
  ASSERT_TRUE(ran(1));
  ASSERT_TRUE(pool.wait_until_waiting(1, kGenerous));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.run(held()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.run(counted()));
  EXPECT_TRUE(ran(9)) << "a task waited for a thread that never ends";
}

TEST_F(WriterPoolTest, FinishedThreadsServeTheNextRounds) {
  WriterPool pool;
  // Four tasks held together take four threads.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.run(held()));
  ASSERT_TRUE(ran(4));
  EXPECT_EQ(pool.threads_started(), 4u);
  TearDown();  // opens the gate and waits the held tasks out
  for (int round = 1; round <= 5; ++round) {
    ASSERT_TRUE(pool.wait_until_waiting(4, kGenerous));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.run(counted()));
    ASSERT_TRUE(ran(4 + 4 * round));
  }
  EXPECT_EQ(pool.threads_started(), 4u) << "threads were started again instead of used again";
}

}  // namespace
}  // namespace kalvo
