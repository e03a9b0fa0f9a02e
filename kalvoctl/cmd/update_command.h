// kalvoctl update mount_dependency: the command-tree leaf over the update
// package.
#pragma once

#include "cmd/leaf.h"
#include "internal/subcmd/update/mount_dependency.h"

namespace kalvoctl::cmd {

// One result line per mount point added, then one per drop-in removed.
void PrintUpdateMountDependency(kvoutput::Output& output, const kvoutput::CommandInfo& command,
                                const update::UpdateMountDependencyResult& result);

void SetupUpdateMountDependencyCommand(LeafCommand& leaf);

}  // namespace kalvoctl::cmd
