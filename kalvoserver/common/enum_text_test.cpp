/*
 * Pins the enum texts, the parsers and the state predicates to literal numbers and strings.
 * Expected values are written as plain integers, not enum names, so a renumbered schema value
 * fails here even though the code under test would still compile. Two helpers run tables of cases
 * through a function pointer, one for each direction, and the predicates are checked over a whole
 * range of numbers. The last test sends unnamed numbers through protobuf serialization before
 * asking for their texts.
 */
#include "common/enum_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kalvo {
namespace {

using Texts = std::vector<std::pair<int, const char*>>;

// Numbers no table names: below zero, past the last value, the extremes.
const int kStrangers[] = {-1, 99, INT_MAX, INT_MIN};

// Checks the listed numbers first, then the numbers in kStrangers, which must all give the
// fallback. A number is cast to the enum unchecked, which is how a value the schema does not name
// reaches the function.
template <typename Enum>
void expect_texts(std::string (*text)(Enum), const Texts& named, const char* otherwise) {
  // The returned std::string is compared with the literal by content, and the number is printed on
  // failure because the texts alone would not show which row broke.
  for (const auto& [number, want] : named)
    EXPECT_EQ(text(static_cast<Enum>(number)), want) << number;
  for (int number : kStrangers) EXPECT_EQ(text(static_cast<Enum>(number)), otherwise) << number;
}

// Besides the named values, the rows hold numbers just outside them, such as 0 and 6 for the RAID
// modes, to catch a table that grew or shifted by one.
TEST(EnumText, EveryValueHasItsTextAndOtherNumbersTheFallback) {
  expect_texts(raid_mode_text,
               {{1, "RAID0"},
                {2, "RAID1"},
                {3, "RAID10"},
                {4, "RAID5"},
                {5, "RAID6"},
                {0, "UNKNOWN"},
                {6, "UNKNOWN"}},
               "UNKNOWN");
  expect_texts(dg_state_text,
               {{1, "offline"},
                {2, "optimal"},
                {3, "degraded"},
                {4, "partially degraded"},
                {5, "recovery"},
                {6, "failed"},
                {7, "init"},
                {8, "resync"},
                {9, "rescue"},
                {0, "unknown"},
                {10, "unknown"}},
               "unknown");
  // 9 is the first number past the named states and 12 lies further out; both must read as
  // unknown.
  expect_texts(pd_state_text,
               {{1, "online"},
                {2, "hotspare"},
                {3, "failed"},
                {4, "offline"},
                {5, "rebuild"},
                {6, "missing"},
                {7, "unconfigured good"},
                {8, "unconfigured bad"},
                {0, "unknown"},
                {9, "unknown"},
                {12, "unknown"}},
               "unknown");
  expect_texts(pd_type_text,
               {{1, "NVME_PCI"},
                {2, "NVME_FABRIC"},
                {3, "SCSI"},
                {4, "FAKE"},
                {5, "GENERIC_BLK"},
                {6, "NVME_FABRIC_NS"},
                {0, "UNKNOWN"},
                {7, "UNKNOWN"}},
               "UNKNOWN");
  // The named speeds are 1, 4 and 16, so the rows probe their neighbours: 3 and 5 around normal,
  // 15 and 17 around high. Rounding to the nearest speed would fail here.
  expect_texts(rebuild_speed_text,
               {{1, "low"},
                {4, "normal"},
                {16, "high"},
                {0, "(null)"},
                {2, "(null)"},
                {3, "(null)"},
                {5, "(null)"},
                {15, "(null)"},
                {17, "(null)"}},
               "(null)");
  // Here 0 is a named value, unlike in the drive and group states above, where 0 must give the
  // fallback.
  expect_texts(led_pattern_text,
               {{0, "normal"},
                {1, "failure"},
                {2, "rebuild"},
                {3, "locate"},
                {4, "hotspare"},
                {5, "unknown"},
                {6, "unknown"}},
               "unknown");
  expect_texts(led_state_text, {{0, "OFF"}, {1, "ON"}, {2, "BLINK"}, {3, "UNKNOWN"}}, "UNKNOWN");
  expect_texts(led_type_text, {{0, "PWR"}, {1, "ATTN"}, {2, "UNKNOWN"}, {3, "UNKNOWN"}}, "UNKNOWN");
}

// Cases hold std::string, not const char*, so that a text with an embedded NUL keeps its full
// length when it becomes a string_view.
template <typename Enum>
void expect_parses(Enum (*parse)(std::string_view),
                   const std::vector<std::pair<std::string, int>>& cases) {
  for (const auto& [text, want] : cases) EXPECT_EQ(parse(text), want) << "\"" << text << "\"";
}

// A text that only matches when the parser stops at the first NUL.
std::string with_nul(const char* word) { return std::string(word) + std::string(1, '\0'); }

// The fallback is 10, the same number as for "info", so the "info" row cannot tell a match from a
// miss; the rows with 20 to 50 prove the matching. "warn" and "fatal " show that neither a prefix
// nor trailing space is tolerated.
TEST(EnumParse, SeverityIsCaseSensitiveAndDefaultsToInfo) {
  expect_parses(severity_from_text, {{"info", 10},
                                     {"warning", 20},
                                     {"error", 30},
                                     {"critical", 40},
                                     {"fatal", 50},
                                     {"Warning", 10},
                                     {"ERROR", 10},
                                     {"warn", 10},
                                     {"fatal ", 10},
                                     {"", 10},
                                     {with_nul("fatal"), 10}});
}

// Normal is both a word and the fallback, both 0. The word with the two-byte letter must not match
// "hotspare", and the enum's own identifier "LP_LOCATE" is not an accepted spelling.
TEST(EnumParse, LedPatternIgnoresAsciiCaseAndDefaultsToNormal) {
  expect_parses(led_pattern_from_text, {{"NORMAL", 0},
                                        {"failure", 1},
                                        {"Rebuild", 2},
                                        {"lOcAtE", 3},
                                        {"HOTSPARE", 4},
                                        {"none", 0},
                                        {"LP_LOCATE", 0},
                                        {"locate ", 0},
                                        {"", 0},
                                        {"h\xC3\xB6tspare", 0},
                                        {with_nul("locate"), 0}});
}

// Mixed case decides this test: "oN" and "BLink" would pass under a comparison that ignores case,
// but must give 0 here.
TEST(EnumParse, LedStateAcceptsThreeSpellingsOfEachWord) {
  expect_parses(led_state_from_text, {{"on", 1},
                                      {"ON", 1},
                                      {"On", 1},
                                      {"blink", 2},
                                      {"BLINK", 2},
                                      {"Blink", 2},
                                      {"oN", 0},
                                      {"bLINK", 0},
                                      {"BLink", 0},
                                      {"off", 0},
                                      {"OFF", 0},
                                      {" on", 0},
                                      {"", 0},
                                      {with_nul("on"), 0}});
}

// 0 stands for PWR, so a miss has to give 2 and not the zero value.
TEST(EnumParse, LedTypeIgnoresAsciiCaseAndDefaultsToUnknown) {
  expect_parses(led_type_from_text, {{"PWR", 0},
                                     {"pwr", 0},
                                     {"pWr", 0},
                                     {"ATTN", 1},
                                     {"aTtN", 1},
                                     {"power", 2},
                                     {"PWR ", 2},
                                     {"", 2},
                                     {with_nul("ATTN"), 2}});
}

// Rows one character shorter and one longer than "good" check that the length counts, and a space
// on either side shows that nothing is trimmed.
TEST(EnumParse, MarkerComparesTheWholeLowerCasedText) {
  expect_parses(pd_marker_from_text, {{"offline", 1},
                                      {"ONLINE", 2},
                                      {"Bad", 3},
                                      {"GOOD", 4},
                                      {"good ", 0},
                                      {" good", 0},
                                      {"goo", 0},
                                      {"goodd", 0},
                                      {"", 0},
                                      {with_nul("good"), 0}});
}

TEST(StatePredicates, TrueExactlyForTheirStates) {
  // The predicates take different enum types. Wrapping each in a lambda without captures that
  // takes an int lets them share one function pointer type and so one table.
  struct Case {
    const char* name;
    bool (*holds)(int);
    std::set<int> true_for;
  };
  const Case cases[] = {
      {"dg_state_is_active",
       [](int n) { return dg_state_is_active(static_cast<kvapi::DriveGroupState>(n)); },
       {2, 3, 4, 5, 7, 8, 9}},
      {"pd_is_online_or_rebuild",
       [](int n) { return pd_is_online_or_rebuild(static_cast<kvapi::PhysicalDriveState>(n)); },
       {1, 5}},
      {"pd_state_is_healthy",
       [](int n) { return pd_state_is_healthy(static_cast<kvapi::PhysicalDriveState>(n)); },
       {1, 2, 5, 7}},
  };
  for (const Case& c : cases) {
    // Each number from -2 to 12 is tested both ways: it must hold if it is in the set and must not
    // hold otherwise. For the active group states, 1 and 6 are the gaps inside the range.
    for (int n = -2; n <= 12; ++n)
      EXPECT_EQ(c.holds(n), c.true_for.count(n) == 1) << c.name << " " << n;
    EXPECT_FALSE(c.holds(INT_MAX)) << c.name;
  }
}

// 12 and 42 have no name in the schema. Protobuf keeps such numbers in an open enum field, so they
// come back unchanged and the service has to cope with them.
TEST(EnumText, UnknownNumbersFromTheWireKeepTheirNumberAndGetTheUnknownText) {
  kvapi::PhysicalDriveAbstract sent;
  sent.set_state(static_cast<kvapi::PhysicalDriveState>(12));
  sent.set_dg_state(static_cast<kvapi::DriveGroupState>(42));
  kvapi::PhysicalDriveAbstract got;
  // A failed parse stops the test here, since the checks below would only read default values.
  ASSERT_TRUE(got.ParseFromString(sent.SerializeAsString()));
  EXPECT_EQ(got.state(), 12);
  EXPECT_EQ(pd_state_text(got.state()), "unknown");
  EXPECT_FALSE(pd_state_is_healthy(got.state()));
  EXPECT_EQ(got.dg_state(), 42);
  EXPECT_EQ(dg_state_text(got.dg_state()), "unknown");
  EXPECT_FALSE(dg_state_is_active(got.dg_state()));
}

}  // namespace
}  // namespace kalvo
