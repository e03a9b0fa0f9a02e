// The interactive create commands: everything is asked for through terminal
// prompts; the outcome is reported by result lines only, in every format.
#pragma once

#include "cmd/leaf.h"

namespace kalvoctl::icreate {

void SetupIcreatePhysicalDrive(cmd::LeafCommand& leaf);
void SetupIcreateDriveGroup(cmd::LeafCommand& leaf);
void SetupIcreateVirtualDrive(cmd::LeafCommand& leaf);

}  // namespace kalvoctl::icreate
