/*
 * These tests write small YAML texts into a temporary system root and read them back through the
 * real file path, then compare the resulting record and the captured log lines. A table covers
 * single files, each with a fresh record; the later tests reuse one record across several reads to
 * show which values are replaced, appended or kept. Most checks rest on two rules: a missing key
 * gives a default, while a present value of the wrong kind rejects the file.
 */
#include "led/led_config_file.h"

#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kalvo::testing::SysrootTest;
using ::testing::ElementsAre;

using StateMap = std::map<std::int32_t, std::uint32_t>;

// The schema's map, ordered, to compare whole with a table.
StateMap ordered(const google::protobuf::Map<std::int32_t, std::uint32_t>& values) {
  // A protobuf map has no defined iteration order, so it is copied into a sorted one that can be
  // compared as a whole.
  return StateMap(values.begin(), values.end());
}

class LedConfigFileTest : public SysrootTest {
 protected:
  // Writes the text as C:\led\<name> and reads it into `config`.
  std::int32_t parse(LedConfig& config, const std::string& text, bool quiet = true,
                     const std::string& name = "x.yaml") {
    // The text is written under the temporary root, while the parser is given the matching Windows
    // path, so the path translation is exercised too.
    sysroot_.write(sysroot_.c("led/" + name), text);
    return parse_led_config_file(config, "C:\\led\\" + name, quiet);
  }

  static std::vector<std::uint32_t> step_ms(const LedConfig& c, LedPattern p) {
    std::vector<std::uint32_t> out;
    // The pattern must be present, because at() on a protobuf map aborts the program when the key
    // is missing.
    for (const auto& s : c.special_pattern().at(p).pattern_steps()) out.push_back(s.ms());
    return out;
  }
};

TEST_F(LedConfigFileTest, ValuesAndConversionsOfOneFile) {
  struct Case {
    const char* name;
    std::string yaml;
    std::int32_t status;
    // Matched as a part of a line, so a case can give just the beginning of a message whose end
    // comes from the YAML library.
    const char* log;  // a line that must appear, or null
    // May be empty. It also runs for rejected files, to look at what was stored before the
    // failure.
    std::function<void(const LedConfig&)> check;
  };
  // The failing cases fall into two groups. A faulty step, such as a list in place of a map, a
  // single value or too long a period, drops its own pattern with a warning and the status stays
  // 0. A wrong kind of node higher up, or a value that does not convert, ends the whole read with
  // -5. For the period, 500 and 501 become 500 and 625, together 1125 ms.
  const Case cases[] = {
      {"all top-level keys", R"(
vendor: Morvane
product: KS-2200
enabled_cmd: ipmitool raw 0x30 0xce 0x00
init_all_led: Yes
slot_id_offset: 0x10
use_conf_addr: off
use_conf_pattern: n
led_bdf: [0x400100, 0x10000010000, 010]
reset_pattern_before_set: Locate
)",
       0, nullptr,
       [](const LedConfig& c) {
         EXPECT_TRUE(c.auto_import());
         EXPECT_EQ(c.vendor(), "Morvane");
         EXPECT_EQ(c.product(), "KS-2200");
         EXPECT_EQ(c.enabled_cmd(), "ipmitool raw 0x30 0xce 0x00");
         EXPECT_TRUE(c.init_all_led());
         EXPECT_EQ(c.slot_id_offset(), 16u);
         EXPECT_FALSE(c.use_conf_addr());
         // 010 is read as octal and gives 8. 0x10000010000 has bit 16 and bit 40 set; bit 16 stays
         // in the low 24 bits, and bit 40 moves down to bit 16 of the domain.
         EXPECT_THAT(c.led_bdf(), ElementsAre(0x400100u, 1u << 16, 8u));
         EXPECT_THAT(c.led_domain(), ElementsAre(0u, 1u << 16, 0u));
         EXPECT_EQ(c.reset_pattern_before_set(), "Locate");
         EXPECT_TRUE(c.pwr_state().empty()) << "led_state is read only with use_conf_addr";
       }},
      {"null texts read as the word null", "vendor: V\nenabled_cmd: ~\nreset_pattern_before_set:\n", 0, nullptr,
       [](const LedConfig& c) {
         // The key is present with a null value, so the default for a missing key, an empty text,
         // does not apply.
         EXPECT_EQ(c.enabled_cmd(), "null");
         EXPECT_EQ(c.reset_pattern_before_set(), "null");
       }},
      {"negative offset", "vendor: V\nslot_id_offset: -1\n", -5, "Failed to parse C:\\led\\x.yaml: ",
       [](const LedConfig& c) { EXPECT_EQ(c.vendor(), "V") << "fields read before the failure stay"; }},
      {"flag that is no boolean", "init_all_led: maybe\n", -5, "Failed to parse", nullptr},
      {"slot list given as a scalar", "led_bdf: 5\n", -5, "Failed to parse", nullptr},
      {"syntax error", "vendor: [unclosed\n", -5, "Failed to parse", nullptr},
      {"indicator values and patterns when enabled", R"(
use_conf_addr: true
use_conf_pattern: true
led_state:
  pwr: {off: 3, on: 1, blink: 2}
  attn: {off: 0xc0, on: 0x40, blink: 0x80}
led_pattern:
  normal: {pwr: on, attn: off}
  failure: {pwr: Off, attn: ON}
  rebuild: {pwr: Blink, attn: bLINK}
  locate: {pwr: blink, attn: blink}
  hotspare: {pwr: ON, attn: On}
)",
       0, nullptr,
       [](const LedConfig& c) {
         // The keys are the numeric states, 0 for off, 1 for on and 2 for blink, whatever order
         // the file lists them in.
         EXPECT_EQ(ordered(c.pwr_state()), (StateMap{{0, 3}, {1, 1}, {2, 2}}));
         EXPECT_EQ(ordered(c.attn_state()), (StateMap{{0, 0xc0}, {1, 0x40}, {2, 0x80}}));
         EXPECT_EQ(c.pattern().at(LP_NORMAL).pwr(), LS_ON);
         EXPECT_EQ(c.pattern().at(LP_FAILURE).attn(), LS_ON);
         EXPECT_EQ(c.pattern().at(LP_REBUILD).pwr(), LS_BLINK);
         EXPECT_EQ(c.pattern().at(LP_REBUILD).attn(), LS_OFF) << "bLINK is not a spelling of blink";
         EXPECT_EQ(c.pattern().at(LP_HOTSPARE).attn(), LS_ON);
       }},
      {"special patterns round up to 125 ms", R"(
special_pattern:
  locate:
    - pwr: [on, 100]
    - PWR: [off, 130]
    - attn: [blink, 600]
  hotspare:
    - pwr: [on, 0]
  blinky:
    - bogus: [on, 250]
)",
       0, nullptr,
       [](const LedConfig& c) {
         // The lengths 100, 130 and 600 round up to 125, 250 and 625. They add up to exactly 1000
         // ms, the longest period accepted.
         EXPECT_EQ(step_ms(c, LP_LOCATE), (std::vector<std::uint32_t>{125, 250, 625}));
         const auto& steps = c.special_pattern().at(LP_LOCATE).pattern_steps();
         // The second step is written "PWR" in the file, so the upper-case spelling is accepted as
         // well.
         EXPECT_EQ(steps[1].type(), LT_PWR);
         EXPECT_EQ(steps[2].type(), LT_ATTN);
         EXPECT_EQ(steps[2].stat(), LS_BLINK);
         // A step of length 0 stays 0 after rounding and is kept; only an empty list of steps is
         // skipped.
         EXPECT_EQ(step_ms(c, LP_HOTSPARE), (std::vector<std::uint32_t>{0}));
         ASSERT_EQ(c.special_pattern().count(LP_NORMAL), 1u) << "an unknown name counts as normal";
         // An unknown indicator name does not drop the step; it is stored with the unknown type.
         EXPECT_EQ(c.special_pattern().at(LP_NORMAL).pattern_steps(0).type(), LT_UNKNOWN);
       }},
      {"a period above one second drops the pattern", "special_pattern:\n  locate:\n    - pwr: [on, 500]\n"
                                                      "    - pwr: [off, 501]\n",
       0, "\"locate\" special pattern period exceed 1000ms",
       [](const LedConfig& c) { EXPECT_TRUE(c.special_pattern().empty()); }},
      {"a negative step drops the pattern", "special_pattern:\n  locate:\n    - pwr: [on, -300]\n", 0,
       "\"locate\" special pattern period exceed 1000ms",
       [](const LedConfig& c) { EXPECT_TRUE(c.special_pattern().empty()); }},
      {"a step as a list of three", "special_pattern:\n  rebuild:\n    - [pwr, on, 250]\n", 0,
       "Unknown format of \"rebuild\" special pattern",
       [](const LedConfig& c) { EXPECT_TRUE(c.special_pattern().empty()); }},
      {"a step with one value", "special_pattern:\n  rebuild:\n    - pwr: [on, 250]\n    - attn: [on]\n", 0,
       "Unmatched arg number of \"rebuild\" special pattern step1",
       [](const LedConfig& c) { EXPECT_TRUE(c.special_pattern().empty()); }},
      {"steps as a scalar add nothing", "special_pattern:\n  rebuild: soon\n", 0, nullptr,
       [](const LedConfig& c) { EXPECT_TRUE(c.special_pattern().empty()); }},
      {"null special_pattern adds nothing", "special_pattern:\n", 0, nullptr, nullptr},
      {"special_pattern as a list", "special_pattern: [a, b]\n", -5, "Failed to parse", nullptr},
      {"steps as a map", "special_pattern:\n  locate: {pwr: [on, 250]}\n", -5, "Failed to parse", nullptr},
      {"step values that cannot be indexed", "special_pattern:\n  locate:\n    - pwr: {a: 1, b: 2}\n", -5,
       "Failed to parse", nullptr},
      {"step duration that is no number", "special_pattern:\n  locate:\n    - pwr: [on, long]\n", -5,
       "Failed to parse", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture and record are created anew for each case, so neither messages nor values can carry
    // over from the case before.
    LogCapture log;
    LedConfig config;
    EXPECT_EQ(parse(config, c.yaml), c.status);
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.dump();
    }
    if (c.check) c.check(config);
  }
}

TEST_F(LedConfigFileTest, MissingKeysAreReportedOnlyWhenNotQuiet) {
  LogCapture log;
  LedConfig config;
  EXPECT_EQ(parse(config, "vendor: V\nproduct: P\n", false), 0);
  // These six keys are always looked up, so each is reported once; the count below makes sure
  // nothing else is.
  for (const char* key : {"enabled_cmd", "init_all_led", "slot_id_offset", "use_conf_addr", "use_conf_pattern",
                          "led_bdf"})
    EXPECT_TRUE(log.contains(spdlog::level::warn, fmt::format("Missing LED config key \"{}\"", key))) << key;
  // Vendor and product are given. The two led_ tables are not looked up because their flags
  // default to false, and the last two keys are optional, so their absence is silent.
  for (const char* key : {"vendor", "product", "led_state", "led_pattern", "special_pattern",
                          "reset_pattern_before_set"})
    EXPECT_FALSE(log.contains(fmt::format("Missing LED config key \"{}\"", key))) << key;
  EXPECT_EQ(log.count("Missing LED config key"), 6u);

  log.clear();
  EXPECT_EQ(parse(config, "use_conf_addr: true\nled_state:\n  pwr: {off: 3, on: 1, blink: 2}\n", false), 0);
  // The whole "attn" level is missing, yet each of its three values is reported by its full path.
  for (const char* s : {"off", "on", "blink"})
    EXPECT_TRUE(log.contains(fmt::format("Missing LED config key \"[led_state][attn][{}]\"", s))) << s;
  // Missing values are still stored as 0, so the table has an entry for each state.
  EXPECT_EQ(ordered(config.attn_state()), (StateMap{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(config.pwr_state().at(LS_OFF), 3u);

  log.clear();
  EXPECT_EQ(parse(config, "vendor: V\n", true), 0);
  EXPECT_EQ(log.count("Missing LED config key"), 0u);
}

TEST_F(LedConfigFileTest, ASecondFileReadsOverTheFirst) {
  LedConfig config;
  // The first file fills each kind of field, so the checks below can show what the second one does
  // to it. Its locate steps use up the full 1000 ms.
  ASSERT_EQ(parse(config, R"(
vendor: Morvane
enabled_cmd: raw 6 1
init_all_led: true
slot_id_offset: 2
use_conf_addr: true
led_state:
  pwr: {off: 3, on: 1, blink: 2}
  attn: {off: 0xc0, on: 0x40, blink: 0x80}
led_bdf: [0x400100]
special_pattern:
  locate: [{pwr: [on, 500]}, {pwr: [off, 500]}]
  rebuild: [{attn: [on, 250]}]
)", true, "default.yaml"), 0);
  // This file leaves out most keys, and its rebuild pattern is too long on purpose: 900 rounds up
  // to 1000, so the second step brings the period to 2000 ms.
  ASSERT_EQ(parse(config, R"(
vendor: Morvane
product: KS-2200
led_bdf: [0x400101, 0x400102]
special_pattern:
  locate: [{attn: [blink, 1000]}]
  rebuild: [{attn: [on, 900]}, {attn: [off, 900]}]
)", false, "KS-2200.yaml"), 0);
  EXPECT_EQ(config.product(), "KS-2200");
  EXPECT_EQ(config.enabled_cmd(), "") << "a key the second file lacks takes its default";
  EXPECT_FALSE(config.init_all_led());
  EXPECT_EQ(config.slot_id_offset(), 0u);
  // Slots are the one kind of value that accumulates: the first file's entry stays in front of the
  // two new ones.
  EXPECT_THAT(config.led_bdf(), ElementsAre(0x400100u, 0x400101u, 0x400102u));
  // The second file has no use_conf_addr, so the flag goes back to false but the tables are left
  // as they were.
  EXPECT_EQ(config.pwr_state().at(LS_ON), 1u) << "the indicator values of the file that enabled them";
  EXPECT_EQ(step_ms(config, LP_LOCATE), (std::vector<std::uint32_t>{1000})) << "the product's steps win";
  // The faulty pattern is dropped before its entry is looked up, so the 250 ms step of the first
  // file survives.
  EXPECT_EQ(step_ms(config, LP_REBUILD), (std::vector<std::uint32_t>{250})) << "a dropped one keeps the default's";
}

TEST_F(LedConfigFileTest, AMissingFileIsRejected) {
  LogCapture log;
  LedConfig config;
  // A file that cannot be read takes the same route as a malformed one, with an error line even
  // though quiet is set, since quiet silences only missing keys.
  EXPECT_EQ(parse_led_config_file(config, "C:\\led\\none.yaml", true), -5);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to parse C:\\led\\none.yaml: bad file")) << log.dump();
  // The flag is set before the file is opened, so it is true even though nothing was read.
  EXPECT_TRUE(config.auto_import());
}

}  // namespace
}  // namespace kalvo
