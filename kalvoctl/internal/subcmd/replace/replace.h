// replace physical_drive: a new device in the place of a member drive.
#pragma once

#include "cmd/leaf.h"

namespace kalvoctl::replace {

void SetupReplacePhysicalDrive(cmd::LeafCommand& leaf);

}  // namespace kalvoctl::replace
