// The records of the list commands, their JSON forms and their printers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/kvoutput/result.h"
#include "internal/kvoutput/states.h"
#include "internal/subcmd/common/record_parts.h"

namespace kalvoctl::list {

using kvoutput::Json;

// Plain data records with default values, one for each kind of listed object, which the to_json
// overloads turn into JSON and the printers into text. Sizes stay plain numbers here and are
// formatted only by the printers, so both forms start from the same values.
struct NVMeDrive {
  std::string DevPath;
  std::string Model;
  std::string NQN;
  std::int32_t Nsid = 0;
  std::uint64_t Capacity = 0;
  std::string Numa;
  std::string Address;
};
void to_json(Json& json, const NVMeDrive& drive);

struct PhysicalDrive {
  std::uint32_t PdId = 0;
  // Text, unlike the numeric DgId of DriveGroup and VirtualDrive, and shown in the table exactly
  // as it stands here.
  std::string DgId;
  std::string Devpath;
  std::string Guid;
  std::string Model;
  std::uint64_t Capacity = 0;
  std::string SlotId;
  kvoutput::StateTexts State;
  std::string Numa;
};
void to_json(Json& json, const PhysicalDrive& drive);

struct DriveGroup {
  std::int32_t DgId = 0;
  std::string Mode;
  std::int32_t VdNum = 0;
  // Has no key of its own in to_json, which hands it to AppendJson; the table reads Capacity, Free
  // and Used from it.
  subcmd::GroupSpace Space;
  kvoutput::StateTexts State;
};
void to_json(Json& json, const DriveGroup& group);

struct VirtualDrive {
  std::int32_t VdId = 0;
  std::int32_t DgId = 0;
  std::uint64_t Size = 0;
  std::string DevPath;
  // Finished text with no separate status or progress, so the table prints it unchanged.
  std::string State;
  bool Exported = false;
};
void to_json(Json& json, const VirtualDrive& drive);

struct EventInfo {
  std::uint64_t Id = 0;
  std::uint64_t Epoch = 0;
  std::string Severity;
  std::uint64_t MessageVersion = 0;
  std::uint64_t EventType = 0;
  // The complete line for the text output, where the other members are not printed.
  std::string Message;
};
void to_json(Json& json, const EventInfo& event);

using kvoutput::CommandInfo;
using kvoutput::Output;

// Tables in the default format; an empty list writes its "No ... can be
// listed" line on standard error instead.
void PrintListNVMeDriveResult(Output& output, const CommandInfo& command, const std::vector<NVMeDrive>& drives);
void PrintListPhysicalDriveResult(Output& output, const CommandInfo& command,
                                  const std::vector<PhysicalDrive>& drives);
void PrintListDriveGroupResult(Output& output, const CommandInfo& command, const std::vector<DriveGroup>& groups);
void PrintListVirtualDriveResult(Output& output, const CommandInfo& command,
                                 const std::vector<VirtualDrive>& drives);
// One line per event on standard output.
void PrintListEventResult(Output& output, const CommandInfo& command, const std::vector<EventInfo>& events);

}  // namespace kalvoctl::list
