// The one way a command reports its outcome: a result line on standard error
// ("Create drive group successfully." / "... failed: MESSAGE"), and on standard
// output either the JSON object of the outcome (format "json") or the command's
// own text output (format "default").
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/kvoutput/status.h"

namespace kalvoctl::kvoutput {

using Json = nlohmann::ordered_json;

// Where a command writes and in which format.
struct Output {
  std::ostream& out;  // standard output
  std::ostream& err;  // standard error
  std::string format = "default";
  // Standard output is a terminal: only there do progress marks belong.
  bool terminal = false;

  bool json() const { return format == "json"; }
};

// The command whose outcome is reported: its own name and its parent's.
struct CommandInfo {
  std::string name;         // "physical_drive", "version", "kalvoctl" for the root
  std::string parent_name;  // "create", "kalvoctl"; empty for the root

  // "Create", "Icreate", "Kalvoctl" for commands right under the root; empty
  // for the root.
  std::string VerbText() const;
  // The name with its first three "_" as spaces: "physical drive".
  std::string ObjectText() const;
};

// Writes the default-format output of one command.
using Printer = std::function<void(Output&, const CommandInfo&)>;

// The JSON text of an outcome: keys "ErrorCode", "ErrorMessage", "Result" in
// that order, indented by four spaces, <, > and & escaped; invalid UTF-8 is
// replaced, never thrown.
std::string CommandResultJson(const Status& status, const Json& result);
// A JSON value as that writer writes it.
std::string DumpJson(const Json& value);

// The result line without a name, then the JSON object (json) or the printer's
// output (default, only when there is a result and a printer). `result` null
// means none.
void OutputCommandResult(Output& output, const CommandInfo& command, const Status& status,
                         const Json* result = nullptr, const Printer& printer = {});

// The same with a typed result, turned into JSON by its to_json.
template <class T>
void OutputCommandResult(Output& output, const CommandInfo& command, const Status& status,
                         const T& result,
                         const std::function<void(Output&, const CommandInfo&, const T&)>& printer) {
  Json json = result;
  Printer bound;
  if (printer) bound = [&](Output& o, const CommandInfo& c) { printer(o, c, result); };
  OutputCommandResult(output, command, status, &json, bound);
}

// One result line, with the name when it is not empty; returns `status`.
Status PrintCommandResult(Output& output, const CommandInfo& command, const Status& status,
                          const std::string& name = {});

template <class... Args>
Status PrintSyntaxError(Output& output, const CommandInfo& command, std::string_view format,
                        const Args&... args) {
  return PrintCommandResult(output, command, SyntaxError(format, args...));
}
template <class... Args>
Status PrintOperationCanceled(Output& output, const CommandInfo& command,
                              std::string_view format, const Args&... args) {
  return PrintCommandResult(output, command, Status(kCancelled, Sprintf(format, args...)));
}
template <class... Args>
Status PrintGeneralError(Output& output, const CommandInfo& command, std::string_view format,
                         const Args&... args) {
  return PrintCommandResult(output, command, GeneralError(format, args...));
}

// One failed id of a command on several ids.
struct FailedIdStatus {
  std::uint32_t Id = 0;
  std::uint32_t ErrorCode = 0;
  std::string ErrorMessage;
};
void to_json(Json& json, const FailedIdStatus& status);

// The result lines of a command on several ids: a successful one per id, then
// a failed one per entry with its message, each named by the prefix and the
// id ("PD3", "DG0/VD2").
void PrintIdResults(Output& output, const CommandInfo& command, const std::vector<std::uint32_t>& successful,
                    const std::vector<FailedIdStatus>& failed, const std::string& name_prefix);

}  // namespace kalvoctl::kvoutput
