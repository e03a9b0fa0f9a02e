#include "common/helpers.h"

#include <limits>

#include "win/perf_counter.h"

namespace kalvo {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

}  // namespace

void split_string(std::string_view text, std::string_view delimiters,
                  std::vector<std::string>& out) {
  bool found = false;
  std::size_t start = text.find_first_not_of(delimiters);
  while (start != std::string_view::npos) {
    const std::size_t end = text.find_first_of(delimiters, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    found = true;
    start = end == std::string_view::npos ? end : text.find_first_not_of(delimiters, end);
  }
  if (!found) out.emplace_back(text);
}

std::vector<std::string> split_string(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> pieces;
  split_string(text, delimiters, pieces);
  return pieces;
}

std::int64_t ticks_to_nanoseconds(std::int64_t counter, std::int64_t frequency) {
  if (frequency <= 0) return 0;
  // In 128 bits: counter times 10^9 (or the remainder of a frequency above
  // 9.2 GHz times 10^9) does not fit 64. A time beyond what 64 bits hold
  // stays at the largest one instead of wrapping into the past.
  const __int128 nanoseconds = static_cast<__int128>(counter) * kNanosecondsPerSecond / frequency;
  if (nanoseconds > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (nanoseconds < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(nanoseconds);
}

std::int64_t monotonic_seconds() {
  std::int64_t counter = 0, frequency = 0;
  win::query_performance_counter(&counter);
  win::query_performance_frequency(&frequency);
  return ticks_to_nanoseconds(counter, frequency) / kNanosecondsPerSecond;
}

}  // namespace kalvo
