// set consistency_check: the schedule, the policy and the excluded drive
// groups of the service's consistency checks.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/leaf.h"
#include "internal/kvoutput/status.h"

namespace kalvoctl::set {

void SetupSetConsistencyCheck(cmd::LeafCommand& leaf);

// "2022/05/01" and "13" as local time at that full hour, in Unix seconds; a
// syntax error (code 3) naming the part that does not read.
kvoutput::Status parseBaseTime(const std::string& date, const std::string& hour, std::int64_t& epoch);

}  // namespace kalvoctl::set
