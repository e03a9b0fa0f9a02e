// The record of edit physical_drive, its JSON form and its printer; the SED
// key file reader of edit config.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/kvoutput/result.h"

namespace kalvoctl::edit {

using kvoutput::CommandInfo;
using kvoutput::FailedIdStatus;
using kvoutput::Json;
using kvoutput::Output;

// Lists without entries are null.
struct EditPhysicalDriveResult {
  std::vector<std::uint32_t> SuccessfulPdIds;
  std::vector<FailedIdStatus> FailedPdIds;
};
void to_json(Json& json, const EditPhysicalDriveResult& result);
void PrintEditPhysicalDriveResult(Output& output, const CommandInfo& command, const EditPhysicalDriveResult& result);

// The keys of a SED key file ("<NQN/WWID>, <KEY>" lines; blanks removed, empty
// lines skipped, a later line of the same drive wins). Returns the empty text,
// or the error: "Invalid GUID: ..." or a format error naming the file and the
// line number, never the line.
std::string ReadSedKeyFile(const std::string& text, const std::string& file_name,
                           std::map<std::string, std::string>& keys);

}  // namespace kalvoctl::edit
