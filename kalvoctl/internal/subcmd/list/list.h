// The list commands: NVMe drives, physical drives, drive groups, virtual
// drives (service objects merged with the md objects) and events.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "cmd/leaf.h"

namespace kalvoctl::list {

void SetupListNVMeDrive(cmd::LeafCommand& leaf);
void SetupListPhysicalDrive(cmd::LeafCommand& leaf);
void SetupListDriveGroup(cmd::LeafCommand& leaf);
void SetupListVirtualDrive(cmd::LeafCommand& leaf);
void SetupListEvent(cmd::LeafCommand& leaf);

// "2023-11-01 00:00:00" (hour of one or two digits) read as UTC; nullopt when
// it does not read or names no calendar date.
std::optional<std::int64_t> ParseUtcDateTime(const std::string& text);

}  // namespace kalvoctl::list
