// The event catalogue: for each event type its code, severity and message
// templates by version. The file "C:/Program Files/Morvane/l10n/en-us.json",
// when it can be read, replaces the built-in catalogue whole.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

// What adding an event needs of its type.
struct EventTypeInfo {
  std::uint32_t severity = 0;         // EventSeverity number
  std::uint32_t message_version = 0;  // the highest version the catalogue has
  std::string message;                // the template of that version
};

struct EventCatalogue {
  std::map<std::uint64_t, EventTypeInfo> event_types;                 // by code
  std::map<std::string, kvapi::EventJsonEntity> event_catalogue;      // by event key
};

// The compact built-in catalogue text.
extern const char kBuiltinEventCatalogue[];
extern const std::size_t kBuiltinEventCatalogueSize;

// Where the catalogue file lives (a Windows path).
constexpr const char* kEventCatalogueFile = "C:/Program Files/Morvane/l10n/en-us.json";

// Reads the catalogue file, or the built-in text when there is none, into `out`.
// False (logged) when the text is not a valid catalogue; there is then no
// fallback to the built-in one.
bool load_event_catalogue(EventCatalogue& out);

// Parses a catalogue text; false (logged) on any error.
bool parse_event_catalogue(const std::string& text, EventCatalogue& out);

// Replaces every "${name}" by the value of key name ("???" when there is none).
// Inserted values are never scanned again.
std::string render_event_message(const std::string& message,
                                 const std::map<std::string, std::string>& keys);

// The state event of a drive's or a drive group's new state, or -1 (no entry).
std::int64_t pd_state_event_code(kvapi::PhysicalDriveState state);
std::int64_t dg_state_event_code(kvapi::DriveGroupState state);

}  // namespace kalvo
