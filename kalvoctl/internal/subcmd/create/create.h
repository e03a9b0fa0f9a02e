// The create commands: physical drives from devices, a drive group from
// physical drives, a virtual drive on a drive group.
#pragma once

#include "cmd/leaf.h"

namespace kalvoctl::create {

void SetupCreatePhysicalDrive(cmd::LeafCommand& leaf);
void SetupCreateDriveGroup(cmd::LeafCommand& leaf);
void SetupCreateVirtualDrive(cmd::LeafCommand& leaf);

}  // namespace kalvoctl::create
