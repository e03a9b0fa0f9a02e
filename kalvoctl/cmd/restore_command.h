// kalvoctl restore config: the command-tree leaf over the restore package.
#pragma once

#include "cmd/leaf.h"

namespace kalvoctl::cmd {

void SetupRestoreConfigCommand(LeafCommand& leaf);

}  // namespace kalvoctl::cmd
