#include "bus/bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "clock/clock.h"

namespace kalvo::platform::bus {
namespace {

// Hardware idling for a doorbell waits in real time and leaves the machine's
// clock alone, however far a test speeds that clock up.
TEST(Bus, AnIdleWaitLastsRealTimeAndMovesNoMachineTime) {
  const double saved = time_scale();
  set_time_scale(0);
  const auto real_start = std::chrono::steady_clock::now();
  const auto machine_start = steady_now();
  EXPECT_FALSE(idle_until_activity(activity(), std::chrono::milliseconds(50)));
  const auto real = std::chrono::steady_clock::now() - real_start;
  const auto machine = steady_now() - machine_start;
  EXPECT_GE(real, std::chrono::milliseconds(50));
  EXPECT_LT(machine - real, std::chrono::milliseconds(10)) << "the idle wait moved the machine clock on";
  set_time_scale(saved);
}

TEST(Bus, AnIdleWaitEndsAtTheNextActivityAndNotBeforeIt) {
  const std::uint64_t before = activity();
  signal();
  EXPECT_TRUE(idle_until_activity(before, std::chrono::hours(1))) << "activity since `seen` ends it at once";
  const std::uint64_t seen = activity();
  auto waiting = std::async(std::launch::async, [seen] { return idle_until_activity(seen, std::chrono::hours(1)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  std::uint32_t doorbell = 0;
  write_doorbell(&doorbell, 7);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the doorbell did not wake it";
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(doorbell, 7u);
}

// A doorbell rung by another process of the machine (here a forked one)
// wakes an agent idling in this one at once.
TEST(Bus, ADoorbellRungInAnotherProcessWakesAnIdleAgent) {
  const std::uint64_t seen = activity();
  auto waiting = std::async(std::launch::async, [seen] { return idle_until_activity(seen, std::chrono::hours(1)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  const pid_t child = ::fork();
  if (child == 0) {
    std::uint32_t doorbell = 0;
    write_doorbell(&doorbell, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const bool woken = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!woken) signal();  // let the waiter end before the test does
  EXPECT_TRUE(woken) << "the other process's doorbell did not wake the agent";
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace kalvo::platform::bus
