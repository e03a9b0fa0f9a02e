// Epoch seconds as the machine's local time, as event lines and schedules show
// them: "2024-03-01 02:00:00 +0800 CST".
#pragma once

#include <cstdint>
#include <string>

namespace kalvoctl::kvoutput {

std::string LocalTimeText(std::int64_t epoch);

}  // namespace kalvoctl::kvoutput
