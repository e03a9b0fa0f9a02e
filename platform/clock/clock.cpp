/*
 * Keeps machine time as the host's clock plus one offset shared by the whole process. A shortened
 * sleep, or a wait that runs out, adds the part it did not really wait, and both clock readers add
 * that offset to the host's time.
 */
#include "clock/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace kalvo::platform {

namespace {

// The text must be a number from 0 to 1 with nothing after it: "0.5" gives 0.5, while "0.5x" and
// "2" fall back to 1.
double initial_scale() {
  const char* env = std::getenv("KALVO_TIME_SCALE");
  if (!env || !*env) return 1.0;
  char* end = nullptr;
  double v = std::strtod(env, &end);
  return (end && *end == '\0' && v >= 0.0 && v <= 1.0) ? v : 1.0;
}

std::atomic<double>& scale() {
  static std::atomic<double> s{initial_scale()};
  return s;
}

// Machine time skipped by sped-up sleeps, in nanoseconds.
std::atomic<std::int64_t> skipped_ns{0};

}  // namespace

void set_time_scale(double s) { scale().store(s < 0 ? 0 : s > 1 ? 1 : s); }
double time_scale() { return scale().load(); }

void sleep_ms(std::uint64_t ms) {
  const double s = scale().load();
  const auto asked = std::chrono::nanoseconds(static_cast<std::int64_t>(ms) * 1000000);
  const auto real = std::chrono::nanoseconds(static_cast<std::int64_t>(asked.count() * s));
  // At scale 0.25 a 1000 ms sleep adds 750 ms here and then sleeps 250 ms, so other threads see
  // the jump before the sleep ends.
  skipped_ns.fetch_add((asked - real).count());
  if (real.count() > 0) std::this_thread::sleep_for(real);
}

bool wait_scaled_ms(std::uint64_t ms, const std::function<bool(std::chrono::nanoseconds)>& wait_real) {
  const double s = scale().load();
  const auto asked = std::chrono::nanoseconds(static_cast<std::int64_t>(ms) * 1000000);
  auto real = std::chrono::nanoseconds(static_cast<std::int64_t>(asked.count() * s));
  // At scale 0 a 500 ms wait still takes 1 ms and skips 499 if it runs out; a wake before that
  // skips nothing.
  real = std::max(real, std::min<std::chrono::nanoseconds>(asked, std::chrono::milliseconds(1)));
  if (wait_real(real)) return true;
  skipped_ns.fetch_add((asked - real).count());
  return false;
}

bool wait_ms(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t ms) {
  return wait_scaled_ms(ms, [&](std::chrono::nanoseconds real) {
    return cv.wait_for(lock, real) == std::cv_status::no_timeout;
  });
}

std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skipped_ns.load());
}

std::chrono::system_clock::time_point system_now() {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(skipped_ns.load()));
}

}  // namespace kalvo::platform
