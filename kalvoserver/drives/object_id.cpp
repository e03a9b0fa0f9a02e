/*
 * Makes ids from the time since a fixed local epoch, a few pseudo-random bits and an object kind,
 * and draws separate random values. A mutex covers the whole of id generation: the last time used,
 * the wait for a new millisecond and the reseeding of the C library generator, whose state the
 * process shares.
 */
#include "drives/object_id.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>

#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "win/handles.h"
#include "win/perf_counter.h"

namespace kalvo {

std::int64_t compute_id_epoch() {
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = 0;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

namespace {

// Made before main and kept for the whole process.
const std::int64_t id_epoch = compute_id_epoch();
std::mutex id_mutex;
std::uint64_t last_id_ms = 0;

std::uint64_t ms_since_id_epoch() {
  const auto now = platform::system_now().time_since_epoch();
  // The clock value is first brought to units of 100 ns, so dividing by 10000 gives milliseconds.
  const std::int64_t ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(now).count();
  return static_cast<std::uint64_t>((ticks - id_epoch * 10000000) / 10000);
}

// The C library generator seeded from the sub-second part of the performance
// counter, in nanoseconds.
int counter_seeded_rand() {
  std::int64_t frequency = 0, counter = 0;
  if (!win::query_performance_frequency(&frequency))
    spdlog::error("QueryPerformanceFrequency failed: {}", win::get_last_error());
  if (!win::query_performance_counter(&counter))
    spdlog::error("QueryPerformanceCounter failed: {}", win::get_last_error());
  std::int64_t ns = 0;
  if (frequency > 0) {
    const auto f = static_cast<unsigned __int128>(frequency);
    // Dropping the whole seconds first leaves less than one second of counts. The 128-bit type
    // keeps the product with 1000000000 from overflowing.
    const auto c = static_cast<unsigned __int128>(counter % frequency);
    ns = static_cast<std::int64_t>((c * 1000000000u + f / 2) / f);
    if (ns >= 1000000000) ns -= 1000000000;
  }
  std::srand(static_cast<unsigned>(ns));
  return std::rand();
}

}  // namespace

std::uint64_t generate_id(std::uint32_t kind) {
  std::lock_guard lock(id_mutex);
  std::uint64_t ms = ms_since_id_epoch();
  // The lock is held while sleeping, so other callers queue up behind this one.
  while (ms == last_id_ms) {
    platform::sleep_ms(1);
    ms = ms_since_id_epoch();
  }
  last_id_ms = ms;
  const auto r = static_cast<std::uint64_t>(counter_seeded_rand());
  // With ms 1, r 0x1FF and kind 2 the parts are 0x400000, 0x3FC0 and 2, giving 0x403FC2. The mask
  // drops the ninth bit of r.
  return ms << 22 | ((r << 6) & 0x3FFF) | (kind & 0x3F);
}

std::uint64_t random_u64() {
  std::random_device device;
  std::mt19937_64 generator(device());
  std::uniform_int_distribution<std::uint64_t> range(1ull << 61, 1ull << 62);
  return range(generator);
}

}  // namespace kalvo
