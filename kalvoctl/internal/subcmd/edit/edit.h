// The edit commands: one setting of a drive group or of physical drives, and
// the SED keys of the service's configuration.
#pragma once

#include "cmd/leaf.h"

namespace kalvoctl::edit {

void SetupEditDriveGroup(cmd::LeafCommand& leaf);
void SetupEditPhysicalDrive(cmd::LeafCommand& leaf);
void SetupEditConfig(cmd::LeafCommand& leaf);

}  // namespace kalvoctl::edit
