/*
 * Turns a command's outcome into what the user and scripts read. OutputCommandResult first writes
 * the result line to standard error through PrintCommandResult, then puts the JSON object or the
 * printer's text on standard output. Both streams are flushed, and scripts can parse standard
 * output without meeting the result line.
 */
#include "internal/kvoutput/result.h"

#include <cctype>

namespace kalvoctl::kvoutput {

// Capitalises each word of the parent's name. An underscore starts a new word but a digit does
// not: "drive_group" would give "Drive_Group", and "a1b" gives "A1b".
std::string CommandInfo::VerbText() const {
  std::string text = parent_name;
  bool word_start = true;
  for (char& c : text) {
    bool letter = std::isalpha(static_cast<unsigned char>(c));
    if (letter && word_start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    word_start = !letter && !std::isdigit(static_cast<unsigned char>(c));
  }
  return text;
}

std::string CommandInfo::ObjectText() const {
  std::string text = name;
  int replaced = 0;
  for (char& c : text) {
    if (c == '_' && replaced < 3) {
      c = ' ';
      ++replaced;
    }
  }
  return text;
}

std::string DumpJson(const Json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw.
  const std::string raw = value.dump(4, ' ', false, Json::error_handler_t::replace);
  // <, > and & only occur inside strings in JSON text.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string CommandResultJson(const Status& status, const Json& result) {
  Json object;
  object["ErrorCode"] = status.code();
  object["ErrorMessage"] = status.message();
  object["Result"] = result;
  return DumpJson(object);
}

void OutputCommandResult(Output& output, const CommandInfo& command, const Status& status,
                         const Json* result, const Printer& printer) {
  PrintCommandResult(output, command, status);
  // The object is written for failures too, with a null result if there is none, so a script can
  // rely on finding it.
  if (output.json()) {
    output.out << CommandResultJson(status, result ? *result : Json(nullptr)) << '\n';
  } else if (result && printer) {
    printer(output, command);
  }
  output.out.flush();
}

Status PrintCommandResult(Output& output, const CommandInfo& command, const Status& status,
                          const std::string& name) {
  std::string line = command.VerbText() + " " + command.ObjectText();
  if (!name.empty()) line += " " + name;
  if (status.ok()) line += " successfully.";
  else line += " failed: " + status.message();
  output.err << line << '\n';
  output.err.flush();
  return status;
}

void to_json(Json& json, const FailedIdStatus& status) {
  json = Json{{"Id", status.Id}, {"ErrorCode", status.ErrorCode}, {"ErrorMessage", status.ErrorMessage}};
}

void PrintIdResults(Output& output, const CommandInfo& command, const std::vector<std::uint32_t>& successful,
                    const std::vector<FailedIdStatus>& failed, const std::string& name_prefix) {
  // The prefix is joined directly to the id, so "DG0/VD" and 2 give "DG0/VD2".
  for (std::uint32_t id : successful) PrintCommandResult(output, command, Status(), name_prefix + std::to_string(id));
  for (const FailedIdStatus& f : failed)
    PrintCommandResult(output, command, Status(f.ErrorCode, f.ErrorMessage), name_prefix + std::to_string(f.Id));
}

}  // namespace kalvoctl::kvoutput
