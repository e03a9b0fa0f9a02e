// The records of the delete commands, their JSON forms and their printers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/kvoutput/result.h"

namespace kalvoctl::del {

using kvoutput::CommandInfo;
using kvoutput::FailedIdStatus;
using kvoutput::Json;
using kvoutput::Output;

// Lists are empty lists, never null.
struct DeleteDriveGroupResult {
  std::vector<std::uint32_t> SuccessfulDgIds;
  std::vector<FailedIdStatus> FailedDgIds;
};
void to_json(Json& json, const DeleteDriveGroupResult& result);

struct PhysicalDriveDeleteResult {
  std::vector<std::uint32_t> SuccessfulPdIds;
  std::vector<FailedIdStatus> FailedPdIds;
};
void to_json(Json& json, const PhysicalDriveDeleteResult& result);

struct DeleteVirtualDriveResult {
  std::uint32_t DgId = 0;
  std::vector<std::uint32_t> SuccessfulVdIds;
  std::vector<FailedIdStatus> FailedVdIds;
};
void to_json(Json& json, const DeleteVirtualDriveResult& result);

// What an event deletion took away: the count, the date before which every
// event went (empty without a date) and how many of the newest were kept at
// most (0: none).
struct DeleteEventResult {
  std::uint64_t DeletedEvents = 0;
  std::string DeletedBefore;
  std::int64_t KeptNewest = 0;
};
void to_json(Json& json, const DeleteEventResult& result);

void PrintDeleteDriveGroupResult(Output& output, const CommandInfo& command, const DeleteDriveGroupResult& result);
void PrintPhysicalDriveDeleteResult(Output& output, const CommandInfo& command,
                                    const PhysicalDriveDeleteResult& result);
void PrintDeleteVirtualDriveResult(Output& output, const CommandInfo& command, const DeleteVirtualDriveResult& result);
// One line on standard output: "Deleted 12 events: those before ..., then all
// but the newest 1000."
void PrintDeleteEventResult(Output& output, const CommandInfo& command, const DeleteEventResult& result);

}  // namespace kalvoctl::del
