// The clock and sleep every waiting loop uses. Tests speed time up: with a scale
// below 1 a sleep takes that fraction of the asked time, and the clock moves on by
// the whole asked time, so loops that count seconds see them pass at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace kalvo::platform {

// Sleeps `ms` milliseconds of machine time.
void sleep_ms(std::uint64_t ms);

// Monotonic machine time.
std::chrono::steady_clock::time_point steady_now();

// Wall-clock machine time.
std::chrono::system_clock::time_point system_now();

// The fraction of each sleep that is really slept: 1 (default) is real time, 0
// skips sleeps entirely. $KALVO_TIME_SCALE sets the start value.
void set_time_scale(double scale);
double time_scale();

}  // namespace kalvo::platform
