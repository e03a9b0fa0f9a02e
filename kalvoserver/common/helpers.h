// Small pure helpers shared by the whole service: a text splitter and a
// monotonic seconds clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

// Appends to `out` the pieces of `text` between runs of any of the
// `delimiters` characters, in order; leading, trailing and repeated delimiters
// give no empty pieces. When the text holds no piece at all (it is empty or only
// delimiters) the whole text is appended as the one element.
void split_string(std::string_view text, std::string_view delimiters,
                  std::vector<std::string>& out);
// The same pieces as a new list.
std::vector<std::string> split_string(std::string_view text, std::string_view delimiters);

// Whole seconds of the performance counter, truncated. Only the difference of
// two readings means anything.
std::int64_t monotonic_seconds();

// A counter reading in nanoseconds for `frequency` ticks per second, exact for
// any counter and frequency; a time beyond what 64 bits hold gives the largest
// (or smallest) one. 0 when the frequency is not positive.
std::int64_t ticks_to_nanoseconds(std::int64_t counter, std::int64_t frequency);

}  // namespace kalvo
