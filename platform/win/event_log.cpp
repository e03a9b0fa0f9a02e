/*
 * Writes and reads an application log kept as one JSON object a line. Registering a source yields
 * a handle that holds just the source's name; reporting looks that name up, builds the line and
 * appends it, opening and closing the file for each report. Reading parses the same lines back and
 * does not need a handle.
 */
#include "win/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "machine/faults.h"
#include "win/handles.h"
#include "win/paths.h"
#include "win/text.h"

namespace kalvo::win {

namespace {

struct EventSource : HandleObject {
  std::string name;
};

std::filesystem::path application_log() {
  return sysroot() / "C" / "Windows" / "System32" / "winevt" / "Logs" / "Application.log";
}

}  // namespace

HANDLE register_event_source_w(const char16_t* server, std::u16string_view source) {
  // Null and an empty string both mean the local machine; a named server is refused.
  if ((server && *server) || source.empty()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD err = machine::take_fault("RegisterEventSourceW", to_utf8(source))) {
    set_last_error(err);
    return nullptr;
  }
  auto obj = std::make_shared<EventSource>();
  obj->name = to_utf8(source);
  return register_handle(obj);
}

BOOL report_event_w(HANDLE source, std::uint16_t type, std::uint16_t category, DWORD event_id,
                    const std::vector<std::u16string>& strings) {
  // The cast also rejects an open handle of another kind, such as a file.
  auto obj = std::dynamic_pointer_cast<EventSource>(lookup_handle(source));
  if (!obj) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  nlohmann::json texts = nlohmann::json::array();
  for (const auto& s : strings) texts.push_back(to_utf8(s));
  nlohmann::json j = {
      {"source", obj->name}, {"type", type}, {"category", category}, {"event_id", event_id}, {"strings", texts}};
  std::string line = j.dump() + "\n";
  std::error_code ec;
  // A failure here is ignored, because the open below then fails and supplies the error.
  std::filesystem::create_directories(application_log().parent_path(), ec);
  // O_APPEND puts the write at the current end of the file, so processes that share the log do not
  // overwrite each other's entries.
  int fd = ::open(application_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_last_error(error_from_errno(errno));
    return 0;
  }
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  // Catches both a short write and the -1 of a failed one; either is reported as a full disk.
  if (n != static_cast<ssize_t>(line.size())) {
    set_last_error(ERROR_DISK_FULL);
    return 0;
  }
  return 1;
}

BOOL deregister_event_source(HANDLE source) {
  // Checked before closing, so this call cannot close a handle of another kind.
  if (!std::dynamic_pointer_cast<EventSource>(lookup_handle(source))) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  return close_handle(source);
}

std::vector<EventLogEntry> read_application_log() {
  std::vector<EventLogEntry> out;
  std::ifstream in(application_log());
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that does not parse gives a discarded value. That is not an
    // object, so the next line skips it and reading goes on.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    EventLogEntry e;
    e.source = j.value("source", "");
    e.type = j.value("type", std::uint16_t{0});
    e.category = j.value("category", std::uint16_t{0});
    e.event_id = j.value("event_id", DWORD{0});
    if (j.contains("strings") && j["strings"].is_array())
      for (const auto& s : j["strings"])
        if (s.is_string()) e.strings.push_back(s.get<std::string>());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kalvo::win
