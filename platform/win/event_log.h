// The Windows event log, shaped like RegisterEventSourceW, ReportEventW and
// DeregisterEventSource. Entries are appended, one JSON object a line, to the
// machine's application log <sysroot>/C/Windows/System32/winevt/Logs/Application.log.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

namespace kalvo::win {

constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x1;
constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x2;
constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x4;

// RegisterEventSourceW on the local machine. Fault "RegisterEventSourceW" fails it.
HANDLE register_event_source_w(const char16_t* server, std::u16string_view source);

// ReportEventW without a user or raw data.
BOOL report_event_w(HANDLE source, std::uint16_t type, std::uint16_t category, DWORD event_id,
                    const std::vector<std::u16string>& strings);

BOOL deregister_event_source(HANDLE source);

struct EventLogEntry {
  std::string source;
  std::uint16_t type = 0;
  std::uint16_t category = 0;
  DWORD event_id = 0;
  std::vector<std::string> strings;
};

// The application log's entries, oldest first (for tests and kalvo-sim).
std::vector<EventLogEntry> read_application_log();

}  // namespace kalvo::win
