// The delete commands: drive groups (service and md), virtual drives,
// physical drives, the LED configuration or SED keys, and events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cmd/leaf.h"

namespace kalvoctl::del {

void SetupDeleteDriveGroup(cmd::LeafCommand& leaf);
void SetupDeleteVirtualDrive(cmd::LeafCommand& leaf);
void SetupDeletePhysicalDrive(cmd::LeafCommand& leaf);
void SetupDeleteConfig(cmd::LeafCommand& leaf);
void SetupDeleteEvent(cmd::LeafCommand& leaf);

// "2022/05/20": the Unix seconds of that date's local midnight; fields out of
// their usual ranges roll over as a normalised date does. nullopt when the
// text is not three "/"-separated signed 32-bit decimals.
std::optional<std::int64_t> LocalMidnight(const std::string& date);

// The word a user types to confirm the removal of every SED key.
inline constexpr const char* kConfirmationWord = "AVPYSCLQACOFCCFK";

}  // namespace kalvoctl::del
