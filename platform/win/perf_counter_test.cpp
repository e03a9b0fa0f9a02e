/*
 * Checks that a sleep at time scale 0 still moves the counter: sleep_ms(3000) must add at least 3
 * * 10,000,000 = 30,000,000 ticks. The saved scale is put back before the expectations.
 */
#include "win/perf_counter.h"

#include <gtest/gtest.h>

#include "clock/clock.h"

namespace kalvo::win {
namespace {

TEST(PerfCounter, CountsMachineTimeAtItsFrequency) {
  const double saved = platform::time_scale();
  platform::set_time_scale(0);
  std::int64_t frequency = 0, before = 0, after = 0;
  ASSERT_TRUE(query_performance_frequency(&frequency));
  ASSERT_TRUE(query_performance_counter(&before));
  platform::sleep_ms(3000);
  ASSERT_TRUE(query_performance_counter(&after));
  platform::set_time_scale(saved);
  EXPECT_EQ(frequency, 10'000'000);
  EXPECT_GE(after - before, 3 * frequency);
}

}  // namespace
}  // namespace kalvo::win
