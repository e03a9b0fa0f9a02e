/*
 * Turns the result of a drive batch into JSON and text, and reads SED key files into a map for the
 * config edit. The reader stops at the first bad line and leaves the entries before it in keys, so
 * a caller must drop the map on an error.
 */
#include "internal/subcmd/edit/edit_records.h"

#include <algorithm>

#include "pkg/common/grammar.h"

namespace kalvoctl::edit {

void to_json(Json& json, const EditPhysicalDriveResult& r) {
  // Null turns into an array at the first push_back, so it stays null without failures.
  Json failed = nullptr;
  for (const auto& f : r.FailedPdIds) failed.push_back(f);
  json = Json{{"SuccessfulPdIds", r.SuccessfulPdIds.empty() ? Json(nullptr) : Json(r.SuccessfulPdIds)},
              {"FailedPdIds", failed}};
}

void PrintEditPhysicalDriveResult(Output& output, const CommandInfo& command, const EditPhysicalDriveResult& r) {
  kvoutput::PrintIdResults(output, command, r.SuccessfulPdIds, r.FailedPdIds, "PD");
}

std::string ReadSedKeyFile(const std::string& text, const std::string& file_name,
                           std::map<std::string, std::string>& keys) {
  std::size_t start = 0;
  // A text ending in a newline yields one more empty line, which is skipped. Skipped lines are
  // counted, so number matches the file.
  for (int number = 1; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    if (line.empty()) continue;
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos)
      return kvoutput::Sprintf("invalid format at line %d of %s (expected <NQN/WWID>,<KEY>)", number, file_name);
    const std::string id = line.substr(0, comma);
    if (!common::IsValidGUID(id)) return kvoutput::Sprintf("Invalid GUID: %s", id);
    keys[id] = line.substr(comma + 1);
  }
  return "";
}

}  // namespace kalvoctl::edit
