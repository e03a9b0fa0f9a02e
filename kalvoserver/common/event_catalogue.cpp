/*
 * Turns a JSON catalogue of events into lookup tables, fills placeholders in message texts and
 * maps drive and group states to event codes. Loading takes the catalogue file or, if that cannot
 * be read, the built-in text, and passes it to the parser. Each entry is validated in full before
 * it is stored, and one bad entry rejects the whole catalogue through an exception that does not
 * leave the parser.
 */
#include "common/event_catalogue.h"

#include <charconv>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "device/file_util.h"

namespace kalvo {

namespace {

using nlohmann::json;

// A catalogue entry that breaks the format; caught by parse_event_catalogue.
struct CatalogueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The returned reference points into entry and is valid only as long as the parsed document lives.
const json& member(const json& entry, const std::string& key, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end()) throw CatalogueError(key + ": missing \"" + name + "\"");
  return *it;
}

// The whole name must be decimal digits that fit 32 bits: "1a", "-1", the empty name and
// "4294967296" are all refused.
std::uint32_t version_number(const std::string& key, const std::string& name) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty())
    throw CatalogueError(key + ": message version \"" + name + "\" is not a number");
  return v;
}

void add_entry(const std::string& key, const json& entry, EventCatalogue& out) {
  if (!entry.is_object()) throw CatalogueError(key + ": not an object");
  const json& code_value = member(entry, key, "code");
  // A negative or fractional number is refused here, so the 64-bit read below cannot change the
  // value.
  if (!code_value.is_number_unsigned()) throw CatalogueError(key + ": \"code\" is not an unsigned number");
  const json& severity_value = member(entry, key, "severity");
  if (!severity_value.is_string()) throw CatalogueError(key + ": \"severity\" is not a text");
  const json& messages = member(entry, key, "messages");
  if (!messages.is_object()) throw CatalogueError(key + ": \"messages\" is not an object");

  const std::uint64_t code = code_value.get<std::uint64_t>();
  const std::string severity_text = severity_value.get<std::string>();
  kvapi::EventJsonEntity entity;
  entity.set_code(code);
  entity.set_severity(severity_text);
  // Versions are compared as numbers, so "10" beats "9" although it sorts before it as text.
  std::uint32_t highest = 0;
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (!it->is_string()) throw CatalogueError(key + ": message \"" + it.key() + "\" is not a text");
    highest = std::max(highest, version_number(key, it.key()));
    (*entity.mutable_messages())[it.key()] = it->get<std::string>();
  }
  // The number is turned back into text for the lookup. An entry with no messages looks for "0"
  // and fails, and so does one whose only version is "01", because the search is for "1".
  auto chosen = entity.messages().find(std::to_string(highest));
  if (chosen == entity.messages().end())
    throw CatalogueError(key + ": no message under version " + std::to_string(highest));

  // Two entries with the same code share this slot, and the later one replaces the earlier.
  out.event_types[code] = EventTypeInfo{static_cast<std::uint32_t>(severity_from_text(severity_text)),
                                         highest, chosen->second};
  // Moving leaves entity and chosen unusable, so this has to stay the last step.
  out.event_catalogue[key] = std::move(entity);
}

}  // namespace

bool parse_event_catalogue(const std::string& text, EventCatalogue& out) {
  EventCatalogue parsed;
  try {
    // Exceptions are on and comments are not accepted, so malformed text ends in the handler below
    // together with the format errors of add_entry.
    json root = json::parse(text, nullptr, true, false);
    if (!root.is_object()) throw CatalogueError("the catalogue is not a JSON object");
    for (auto it = root.begin(); it != root.end(); ++it) add_entry(it.key(), *it, parsed);
  } catch (const std::exception& e) {
    spdlog::error("Parsing L10N json file failed: {}", e.what());
    return false;
  }
  // The caller's catalogue changes only here, after every entry passed; on failure it keeps its
  // former content.
  out = std::move(parsed);
  return true;
}

bool load_event_catalogue(EventCatalogue& out) {
  std::string text;
  if (read_whole_file(kEventCatalogueFile, text, false) != 0) {
    spdlog::info("No L10N file found, using built-in EN-US");
    text.assign(kBuiltinEventCatalogue, kBuiltinEventCatalogueSize);
  }
  // A file that was read but does not parse gives false; the built-in text is not tried in that
  // case.
  return parse_event_catalogue(text, out);
}

std::string render_event_message(const std::string& message,
                                 const std::map<std::string, std::string>& keys) {
  // One pass, leftmost first: "${" opens a placeholder that the first "}"
  // after a non-empty name closes; "${}" and an unclosed "${" stay as text.
  std::string out;
  // copied marks the end of the text already written to out, from the place where the next search
  // starts.
  std::size_t copied = 0, from = 0;
  for (;;) {
    const std::size_t open = message.find("${", from);
    if (open == std::string::npos) break;
    const std::size_t close = message.find('}', open + 2);
    if (close == std::string::npos) break;
    if (close == open + 2) {
      // Only the search moves on; copied stays, so the skipped "${}" is written later as ordinary
      // text.
      from = open + 1;
      continue;
    }
    out.append(message, copied, open - copied);
    auto value = keys.find(message.substr(open + 2, close - open - 2));
    out += value == keys.end() ? "???" : value->second;
    // The search resumes behind the placeholder in message, so a value that itself contains "${"
    // is not expanded again.
    copied = from = close + 1;
  }
  out.append(message, copied, std::string::npos);
  return out;
}

// PDS_HOTSPARE has no case and gives -1, as an unnamed number does, so callers must be ready for a
// state without an event.
std::int64_t pd_state_event_code(kvapi::PhysicalDriveState state) {
  switch (state) {
    case kvapi::PDS_ONLINE: return 10004;
    case kvapi::PDS_FAILED: return 10001;
    case kvapi::PDS_OFFLINE: return 10002;
    case kvapi::PDS_REBUILD: return 10005;
    case kvapi::PDS_MISSING: return 10003;
    case kvapi::PDS_UNCONFIGURED_GOOD: return 10006;
    case kvapi::PDS_UNCONFIGURED_BAD: return 10000;
    default: return -1;
  }
}

// Codes do not follow the order of the enum, so they cannot be computed from the state's number.
std::int64_t dg_state_event_code(kvapi::DriveGroupState state) {
  switch (state) {
    case kvapi::DGS_OFFLINE: return 20001;
    case kvapi::DGS_OPTIMAL: return 20005;
    case kvapi::DGS_DEGRADED: return 20002;
    case kvapi::DGS_PARTIALLY_DEGRADED: return 20004;
    case kvapi::DGS_RECOVERY: return 20006;
    case kvapi::DGS_FAILED: return 20000;
    case kvapi::DGS_INIT: return 20007;
    case kvapi::DGS_RESYNC: return 20008;
    case kvapi::DGS_RESCUE: return 20003;
    default: return -1;
  }
}

}  // namespace kalvo
