/*
 * Translates enum values to texts and back through constant tables, and answers state questions
 * through constant lists. The public functions are thin: each picks a table or list and, for
 * translations, a fallback, then hands over to text_of, value_of or is_one_of. A number or word
 * that no table holds ends in the fallback, or in false for the predicates, so no caller has to
 * handle an error. Several tables serve both directions, and a changed spelling there alters what
 * is printed and what is accepted at once.
 */
#include "common/enum_text.h"

#include <algorithm>
#include <span>

#include "device/disk_table.h"

namespace kalvo {

namespace {

using namespace kvapi;

// The device layer repeats the drive types it reports (it sits below the API
// schema); they must stay the schema's values.
static_assert(kDriveTypeNvmePci == PDT_NVME_PCI);
static_assert(kDriveTypeScsi == PDT_SCSI);

// One table row. The same shape serves both lookup directions, and a value may fill several rows
// when it has several accepted spellings.
template <typename Enum>
struct Named {
  Enum value;
  std::string_view text;
};

// Scans in table order and returns the first row with the value. Callers name Enum explicitly,
// because it cannot be deduced from an array that still has to convert to a span.
template <typename Enum>
std::string text_of(std::span<const Named<Enum>> table, Enum value, std::string_view otherwise) {
  for (const Named<Enum>& entry : table)
    if (entry.value == value) return std::string(entry.text);
  return std::string(otherwise);
}

// Works on A to Z alone and ignores the locale, so bytes of a multi-byte character pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives plain equality the signature that value_of takes as its matches argument.
bool equals_exactly(std::string_view a, std::string_view b) { return a == b; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The size check must come first: std::equal reads as many characters from b as a has. It also
  // rules out prefixes, so "goo" does not match "good".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// The reverse of text_of: the first row whose text satisfies matches gives the value. The
// comparison is a parameter because some words are read in any case and others only as spelled.
template <typename Enum>
Enum value_of(std::span<const Named<Enum>> table, std::string_view text, Enum otherwise,
              bool (*matches)(std::string_view, std::string_view)) {
  for (const Named<Enum>& entry : table)
    if (matches(text, entry.text)) return entry.value;
  return otherwise;
}

constexpr Named<DriveGroupMode> kRaidModes[] = {
    {DGM_RAID0, "RAID0"}, {DGM_RAID1, "RAID1"}, {DGM_RAID10, "RAID10"},
    {DGM_RAID5, "RAID5"}, {DGM_RAID6, "RAID6"},
};

constexpr Named<DriveGroupState> kDgStates[] = {
    {DGS_OFFLINE, "offline"},   {DGS_OPTIMAL, "optimal"},
    {DGS_DEGRADED, "degraded"}, {DGS_PARTIALLY_DEGRADED, "partially degraded"},
    {DGS_RECOVERY, "recovery"}, {DGS_FAILED, "failed"},
    {DGS_INIT, "init"},         {DGS_RESYNC, "resync"},
    {DGS_RESCUE, "rescue"},
};

constexpr Named<PhysicalDriveState> kPdStates[] = {
    {PDS_ONLINE, "online"},
    {PDS_HOTSPARE, "hotspare"},
    {PDS_FAILED, "failed"},
    {PDS_OFFLINE, "offline"},
    {PDS_REBUILD, "rebuild"},
    {PDS_MISSING, "missing"},
    {PDS_UNCONFIGURED_GOOD, "unconfigured good"},
    {PDS_UNCONFIGURED_BAD, "unconfigured bad"},
};

constexpr Named<PhysicalDriveType> kPdTypes[] = {
    {PDT_NVME_PCI, "NVME_PCI"},
    {PDT_NVME_FABRIC, "NVME_FABRIC"},
    {PDT_SCSI, "SCSI"},
    {PDT_FAKE, "FAKE"},
    {PDT_GENERIC_BLK, "GENERIC_BLK"},
    {PDT_NVME_FABRIC_NS, "NVME_FABRIC_NS"},
};

// The values are not consecutive (1, 4 and 16), so a number between them, such as 2, has no text.
constexpr Named<RebuildSpeed> kRebuildSpeeds[] = {
    {RBS_LOW, "low"},
    {RBS_NORMAL, "normal"},
    {RBS_HIGH, "high"},
};

// Also the words led_pattern_from_text accepts, in any case.
constexpr Named<LedPattern> kLedPatterns[] = {
    {LP_NORMAL, "normal"}, {LP_FAILURE, "failure"},   {LP_REBUILD, "rebuild"},
    {LP_LOCATE, "locate"}, {LP_HOTSPARE, "hotspare"},
};

// Output spellings only. Reading goes through kLedStateWords, which accepts more forms of ON and
// BLINK.
constexpr Named<LedState> kLedStates[] = {
    {LS_OFF, "OFF"},
    {LS_ON, "ON"},
    {LS_BLINK, "BLINK"},
};

// Also the words led_type_from_text accepts, in any case.
constexpr Named<LedType> kLedTypes[] = {
    {LT_PWR, "PWR"},
    {LT_ATTN, "ATTN"},
};

// Read with exact comparison, so "Warning" is not found here and ends as EVS_INFO.
constexpr Named<EventSeverity> kSeverityWords[] = {
    {EVS_INFO, "info"},         {EVS_WARN, "warning"}, {EVS_ERROR, "error"},
    {EVS_CRITICAL, "critical"}, {EVS_FATAL, "fatal"},
};

// LED files spell a state in one of these three ways only.
constexpr Named<LedState> kLedStateWords[] = {
    {LS_ON, "on"},       {LS_ON, "ON"},       {LS_ON, "On"},
    {LS_BLINK, "blink"}, {LS_BLINK, "BLINK"}, {LS_BLINK, "Blink"},
};

// Stored in lower case, but compared without regard to case, so "ONLINE" finds the second row.
constexpr Named<PhysicalDriveMarker> kMarkerWords[] = {
    {PDM_OFFLINE, "offline"},
    {PDM_ONLINE, "online"},
    {PDM_BAD, "bad"},
    {PDM_GOOD, "good"},
};

// The array length N is deduced from the list, so a state can be added to a list without touching
// a count.
template <typename Enum, std::size_t N>
bool is_one_of(const Enum (&values)[N], Enum value) {
  return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

// DGS_OFFLINE and DGS_FAILED are left out, and a state missing from this list counts as inactive.
// A new serving state has to be added here as well as to kDgStates.
constexpr DriveGroupState kActiveDgStates[] = {
    DGS_OPTIMAL, DGS_DEGRADED, DGS_PARTIALLY_DEGRADED, DGS_RECOVERY, DGS_INIT,
    DGS_RESYNC,  DGS_RESCUE,
};

constexpr PhysicalDriveState kOnlineOrRebuild[] = {PDS_ONLINE, PDS_REBUILD};

// Wider than kOnlineOrRebuild: a hot spare and an unconfigured good drive are healthy without
// being online.
constexpr PhysicalDriveState kHealthyPdStates[] = {
    PDS_ONLINE,
    PDS_HOTSPARE,
    PDS_REBUILD,
    PDS_UNCONFIGURED_GOOD,
};

}  // namespace

std::string raid_mode_text(DriveGroupMode mode) {
  return text_of<DriveGroupMode>(kRaidModes, mode, "UNKNOWN");
}

std::string dg_state_text(DriveGroupState state) {
  return text_of<DriveGroupState>(kDgStates, state, "unknown");
}

std::string pd_state_text(PhysicalDriveState state) {
  return text_of<PhysicalDriveState>(kPdStates, state, "unknown");
}

std::string pd_type_text(PhysicalDriveType type) {
  return text_of<PhysicalDriveType>(kPdTypes, type, "UNKNOWN");
}

std::string rebuild_speed_text(RebuildSpeed speed) {
  // The fallback differs from the "unknown" of the other texts.
  return text_of<RebuildSpeed>(kRebuildSpeeds, speed, "(null)");
}

std::string led_pattern_text(LedPattern pattern) {
  return text_of<LedPattern>(kLedPatterns, pattern, "unknown");
}

std::string led_state_text(LedState state) {
  return text_of<LedState>(kLedStates, state, "UNKNOWN");
}

std::string led_type_text(LedType type) { return text_of<LedType>(kLedTypes, type, "UNKNOWN"); }

EventSeverity severity_from_text(std::string_view text) {
  return value_of<EventSeverity>(kSeverityWords, text, EVS_INFO, equals_exactly);
}

LedPattern led_pattern_from_text(std::string_view text) {
  return value_of<LedPattern>(kLedPatterns, text, LP_NORMAL, equals_ignoring_ascii_case);
}

LedState led_state_from_text(std::string_view text) {
  // "off" has no row of its own; it yields LS_OFF through the fallback, just as a misspelled word
  // does.
  return value_of<LedState>(kLedStateWords, text, LS_OFF, equals_exactly);
}

LedType led_type_from_text(std::string_view text) {
  // The fallback is a value that kLedTypes does not name, so a caller can tell a bad word from
  // LT_PWR, which a zero default would not allow.
  return value_of<LedType>(kLedTypes, text, LT_UNKNOWN, equals_ignoring_ascii_case);
}

PhysicalDriveMarker pd_marker_from_text(std::string_view text) {
  return value_of<PhysicalDriveMarker>(kMarkerWords, text, PDM_UNKNOWN, equals_ignoring_ascii_case);
}

bool dg_state_is_active(DriveGroupState state) { return is_one_of(kActiveDgStates, state); }

bool pd_is_online_or_rebuild(PhysicalDriveState state) {
  return is_one_of(kOnlineOrRebuild, state);
}

bool pd_state_is_healthy(PhysicalDriveState state) { return is_one_of(kHealthyPdStates, state); }

}  // namespace kalvo
