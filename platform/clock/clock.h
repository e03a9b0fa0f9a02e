// The clock and sleep every waiting loop uses. Tests speed time up: with a scale
// below 1 a sleep takes that fraction of the asked time, and the clock moves on by
// the whole asked time, so loops that count seconds see them pass at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kalvo::platform {

// Sleeps `ms` milliseconds of machine time.
void sleep_ms(std::uint64_t ms);

// Monotonic machine time.
std::chrono::steady_clock::time_point steady_now();

// Wall-clock machine time.
std::chrono::system_clock::time_point system_now();

// Waits on `cv` (releasing `lock`) for at most `ms` milliseconds of machine
// time: true when woken before the deadline (a wake may be spurious), false
// when the time is up. Sped up like sleep_ms, but the real wait is at least
// 1 ms so that a loop around it never spins and others can take the lock.
bool wait_ms(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t ms);

// The same wait done by `wait_real`, which waits at most the real time it is
// given and returns true when woken before it ran out: for waits on something
// other than a condition variable (a futex shared between processes).
bool wait_scaled_ms(std::uint64_t ms, const std::function<bool(std::chrono::nanoseconds)>& wait_real);

// The fraction of each sleep that is really slept: 1 (default) is real time, 0
// skips sleeps entirely. $KALVO_TIME_SCALE sets the start value.
void set_time_scale(double scale);
double time_scale();

}  // namespace kalvo::platform
