/*
 * Reads the platform's steady clock as a count of 100-nanosecond ticks and reports the fixed rate
 * that turns them into seconds; both calls return 0 on a null pointer.
 */
#include "win/perf_counter.h"

#include <chrono>

#include "clock/clock.h"

namespace kalvo::win {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
using Tick = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;

}  // namespace

BOOL query_performance_counter(std::int64_t* count) {
  if (!count) return 0;
  *count = std::chrono::duration_cast<Tick>(platform::steady_now().time_since_epoch()).count();
  return 1;
}

BOOL query_performance_frequency(std::int64_t* frequency) {
  if (!frequency) return 0;
  *frequency = kTicksPerSecond;
  return 1;
}

}  // namespace kalvo::win
