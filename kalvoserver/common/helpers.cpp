#include "common/helpers.h"

#include "win/perf_counter.h"

namespace kalvo {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// The usual counter frequency, 100 ns per tick.
constexpr std::int64_t kHundredNanosecondTicks = 10'000'000;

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
  if (frequency == kHundredNanosecondTicks) return counter * 100;
  return (counter % frequency) * kNanosecondsPerSecond / frequency +
         (counter / frequency) * kNanosecondsPerSecond;
}

std::int64_t monotonic_seconds() {
  std::int64_t counter = 0, frequency = 0;
  win::query_performance_counter(&counter);
  win::query_performance_frequency(&frequency);
  return ticks_to_nanoseconds(counter, frequency) / kNanosecondsPerSecond;
}

}  // namespace kalvo
