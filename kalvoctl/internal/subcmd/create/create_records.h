// The records of the create commands, their JSON forms and their printers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/kvoutput/result.h"

namespace kalvoctl::create {

using kvoutput::CommandInfo;
using kvoutput::Json;
using kvoutput::Output;

// The outcome for one requested device; a request for three devices yields a vector of three,
// written in JSON as an array.
struct PhysicalDriveCreateResult {
  std::string RequestedDevice;
  std::string Guid;  // shown by the printer only
  // Zero means the drive was created; the printer and the overall status both go by this, not by
  // the message.
  std::int32_t ErrorCode = 0;
  // May hold text on success too, so a filled message alone does not mean failure.
  std::string ErrorMessage;
  // Meaningful only when ErrorCode is 0; JSON carries it in either case.
  std::int32_t PdId = 0;
};
void to_json(Json& json, const PhysicalDriveCreateResult& result);

struct DriveGroupCreateResult {
  std::uint32_t DgId = 0;
};
void to_json(Json& json, const DriveGroupCreateResult& result);

// The pair is needed to name the drive, as in DG0/VD4.
struct VirtualDriveCreateResult {
  std::uint32_t DgId = 0;
  std::uint32_t VdId = 0;
};
void to_json(Json& json, const VirtualDriveCreateResult& result);

void PrintPhysicalDriveCreateResult(Output& output, const CommandInfo& command,
                                    const std::vector<PhysicalDriveCreateResult>& results);
void PrintDriveGroupCreateResult(Output& output, const CommandInfo& command, const DriveGroupCreateResult& result);
void PrintVirtualDriveCreateResult(Output& output, const CommandInfo& command, const VirtualDriveCreateResult& result);

}  // namespace kalvoctl::create
