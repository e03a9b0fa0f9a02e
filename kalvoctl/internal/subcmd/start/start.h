// start consistency_check manual_task: a consistency check now.
#pragma once

#include "cmd/leaf.h"

namespace kalvoctl::start {

void SetupStartConsistencyCheck(cmd::LeafCommand& leaf);

}  // namespace kalvoctl::start
