/*
 * Checks that sped-up sleeps and waits move machine time on while little real time passes, and
 * that the scale stays within 0 and 1. The scale belongs to the whole process, so each test saves
 * it first and puts it back at its end.
 */
#include "clock/clock.h"

#include <gtest/gtest.h>

namespace kalvo::platform {
namespace {

TEST(Clock, SpedUpSleepsLetMachineTimePass) {
  const double saved = time_scale();
  set_time_scale(0);
  const auto real_start = std::chrono::steady_clock::now();
  const auto machine_start = steady_now();
  sleep_ms(20000);
  EXPECT_GE(steady_now() - machine_start, std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(2));
  set_time_scale(saved);
}

TEST(Clock, SpedUpWaitsLetMachineTimePassOnlyAtTheDeadline) {
  const double saved = time_scale();
  set_time_scale(0);
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  const auto machine_start = steady_now();
  EXPECT_FALSE(wait_ms(cv, lock, 500));
  // The wait really lasts about 1 ms even at scale 0, so the skipped part is 499 ms, not 500.
  EXPECT_GE(steady_now() - machine_start, std::chrono::milliseconds(499));
  EXPECT_TRUE(lock.owns_lock());
  set_time_scale(saved);
}

TEST(Clock, ScaleIsClamped) {
  const double saved = time_scale();
  set_time_scale(-4);
  EXPECT_EQ(time_scale(), 0.0);
  set_time_scale(9);
  EXPECT_EQ(time_scale(), 1.0);
  set_time_scale(saved);
}

}  // namespace
}  // namespace kalvo::platform
