// The describe commands: one drive group, virtual drive or physical drive
// (service objects, or md objects by their ids), the LED or SED configuration,
// and the consistency-check schedule and task.
#pragma once

#include "cmd/leaf.h"

namespace kalvoctl::describe {

void SetupDescribeDriveGroup(cmd::LeafCommand& leaf);
void SetupDescribeVirtualDrive(cmd::LeafCommand& leaf);
void SetupDescribePhysicalDrive(cmd::LeafCommand& leaf);
void SetupDescribeConfig(cmd::LeafCommand& leaf);
void SetupDescribeConsistencyCheck(cmd::LeafCommand& leaf);

// The product prefix of the NQNs md-mode virtual drives show.
inline constexpr const char* kMDNqnPrefix = "nqn.2023-01.com.morvane:kalvo";

}  // namespace kalvoctl::describe
