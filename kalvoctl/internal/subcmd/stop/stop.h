// stop consistency_check current_task: aborts the running consistency check.
#pragma once

#include "cmd/leaf.h"

namespace kalvoctl::stop {

void SetupStopConsistencyCheck(cmd::LeafCommand& leaf);

}  // namespace kalvoctl::stop
