/*
 * Runs the splitter and the tick conversion over tables of plain and edge-case inputs, then reads
 * the seconds clock on both sides of a five-second sleep. The clock test changes the platform's
 * time scale, so it puts the old one back before it checks its result.
 */
#include "common/helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "clock/clock.h"

namespace kalvo {
namespace {

using Pieces = std::vector<std::string>;

TEST(SplitString, DropsEmptyPiecesAndKeepsATextWithoutPieces) {
  struct Case {
    std::string text;
    std::string delimiters;
    Pieces want;
  };
  // An empty delimiter set can split nothing, so "abc" comes back whole.
  const Case cases[] = {
      {"a,,b,", ",", {"a", "b"}},
      {",,,", ",", {",,,"}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"abc", "", {"abc"}},
      {"  lead and trail  ", " ", {"lead", "and", "trail"}},
      {"x;y, z", ",; ", {"x", "y", "z"}},
      {"a\tb \t c", " \t", {"a", "b", "c"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_string(c.text, c.delimiters), c.want) << "\"" << c.text << "\"";
}

TEST(SplitString, AppendsToWhatTheListHolds) {
  Pieces out{"kept"};
  split_string("a,b", ",", out);
  // A lone delimiter holds no piece, so the text itself becomes the fourth element.
  split_string(",", ",", out);
  EXPECT_EQ(out, (Pieces{"kept", "a", "b", ","}));
}

TEST(MonotonicSeconds, TickConversionIsExactWithoutOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t counter;
    std::int64_t frequency;
  };
  const Case cases[] = {
      {0, 10'000'000},
      {123, 10'000'000},
      {1, 3},
      {2, 3},
      {kMax, 3'000'000'000},
      {kMax - 1, 2'441'406},
      {kMax, 1'000'000'000},
      {999'999'999'999, 24'000'000},
      {kMax, 10'000'000},                  // beyond 64 bits of nanoseconds: the largest time
      {9'999'999'999, 10'000'000'000},     // a remainder times 10^9 beyond 64 bits
      {-kMax, 2'441'406},                  // and the smallest
  };
  for (const Case& c : cases) {
    // The product stays in 128 bits until it is clamped. 123 ticks at 10,000,000 per second give
    // 12,300 ns; the largest counter at that rate would give 100 times the 64-bit limit and is
    // held there.
    const __int128 exact = static_cast<__int128>(c.counter) * 1'000'000'000 / c.frequency;
    const std::int64_t want =
        static_cast<std::int64_t>(std::clamp<__int128>(exact, std::numeric_limits<std::int64_t>::min(), kMax));
    EXPECT_EQ(ticks_to_nanoseconds(c.counter, c.frequency), want) << c.counter << " / " << c.frequency;
  }
  EXPECT_EQ(ticks_to_nanoseconds(12345, 0), 0);
  EXPECT_EQ(ticks_to_nanoseconds(12345, -10), 0);
}

TEST(MonotonicSeconds, FollowsMachineTime) {
  const double saved = platform::time_scale();
  platform::set_time_scale(0);
  const std::int64_t before = monotonic_seconds();
  platform::sleep_ms(5000);
  // Both readings drop their fraction, yet an advance of five whole seconds still moves them at
  // least 5 apart.
  const std::int64_t after = monotonic_seconds();
  platform::set_time_scale(saved);
  EXPECT_GE(after - before, 5);
}

}  // namespace
}  // namespace kalvo
