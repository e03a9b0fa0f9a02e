// The high-resolution performance counter, shaped like QueryPerformanceCounter
// and QueryPerformanceFrequency. It counts machine time (clock/clock.h) at
// 10 MHz, as current Windows does, so sleeps that tests skip move it on too.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace kalvo::win {

// Ticks since an arbitrary start; never goes back.
BOOL query_performance_counter(std::int64_t* count);
// Ticks per second.
BOOL query_performance_frequency(std::int64_t* frequency);

}  // namespace kalvo::win
