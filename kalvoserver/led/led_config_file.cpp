/*
 * Loads a YAML file as one document and converts its keys in a fixed order, storing each value in
 * the LedConfig as soon as it is read. The key readers turn a missing key into a default but let
 * yaml-cpp's exceptions through when a present value does not convert. parse_led_config_file
 * catches them all in one place and returns -5, so a rejected file leaves the fields read before
 * the failure in the record. Special patterns are built completely in a separate list before they
 * replace anything.
 */
#include "led/led_config_file.h"

#include <spdlog/spdlog.h>

#include "device/file_util.h"

namespace kalvo {

namespace {

constexpr std::int32_t kPeriodMs = 1000;  // one cycle of a special pattern
// Step lengths lie on this grid, which divides the 1000 ms cycle into eight phases.
constexpr std::int32_t kPatternPhaseMs = 125;

void report_missing(bool quiet, const char* key) {
  if (!quiet) spdlog::warn("Missing LED config key \"{}\"", key);
}

// doc[a][b][c], or an invalid node after reporting the first missing level.
YAML::Node nested(const YAML::Node& doc, bool quiet, const char* a, const char* b, const char* c) {
  const YAML::Node first = doc[a];
  // Each level is tested before it is indexed, because yaml-cpp throws when a lookup is made on an
  // invalid node. The Undefined node stands in for the missing level and tests false in turn, so
  // one message covers a gap at any depth.
  const YAML::Node second = first ? first[b] : YAML::Node(YAML::NodeType::Undefined);
  const YAML::Node third = second ? second[c] : YAML::Node(YAML::NodeType::Undefined);
  if (!third && !quiet) spdlog::warn("Missing LED config key \"[{}][{}][{}]\"", a, b, c);
  return third;
}

// (ms + 124) / 125 * 125, in 32-bit signed arithmetic that wraps as the
// processor does.
std::int32_t round_up_to_phase(std::int32_t ms) {
  // Examples: 100 gives 125, 130 gives 250, 0 stays 0, and -300 gives -125 because the division
  // truncates toward zero. The sum is formed in 64 bits since adding 124 to a value near the
  // 32-bit maximum would be undefined overflow.
  const std::int64_t rounded = (static_cast<std::int64_t>(ms) + (kPatternPhaseMs - 1)) / kPatternPhaseMs * kPatternPhaseMs;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(rounded));
}

// The steps of one pattern entry, or an empty list when the entry is dropped.
std::vector<LedPatternStep> pattern_steps(const std::string& name, const YAML::Node& list) {
  std::vector<LedPatternStep> steps;
  std::uint32_t total = 0;
  for (std::size_t index = 0; index < list.size(); ++index) {
    const YAML::Node step = list[index];
    // A step is a map with exactly one key, the indicator, whose value holds state and duration.
    // Returning an empty list also discards the steps already collected, so a pattern is never
    // stored in part.
    if (!step.IsMap() || step.size() != 1) {
      spdlog::warn("Unknown format of \"{}\" special pattern", name);
      return {};
    }
    const auto entry = step.begin();
    const YAML::Node value = entry->second;
    // A scalar has size 0 and is dropped here with a warning. A map of two entries passes this
    // test but throws when value[0] is converted, and that rejects the whole file.
    if (value.size() != 2) {
      spdlog::warn("Unmatched arg number of \"{}\" special pattern step{}", name, index);
      return {};
    }
    LedPatternStep s;
    s.set_type(led_type_from_text(entry->first.as<std::string>()));
    s.set_stat(led_state_from_text(value[0].as<std::string>()));
    const std::int32_t ms = round_up_to_phase(value[1].as<std::int32_t>());
    s.set_ms(static_cast<std::uint32_t>(ms));
    total += static_cast<std::uint32_t>(ms);
    // The sum uses the rounded lengths: 500 and 501 give 500 + 625 = 1125 and are dropped, while
    // exactly 1000 is allowed. A single step of -300 is rounded to -125, which is 4294967171 as
    // unsigned and so exceeds the limit too.
    if (total > static_cast<std::uint32_t>(kPeriodMs)) {
      spdlog::warn("\"{}\" special pattern period exceed {}ms", name, kPeriodMs);
      return {};
    }
    steps.push_back(s);
  }
  return steps;
}

}  // namespace

YAML::Node load_yaml_file(const std::string& path) {
  std::string text;
  // The read failure is thrown as a YAML exception so that the caller's single handler covers
  // missing and malformed files alike.
  if (read_whole_file(path, text, false) != 0) throw YAML::BadFile(path);
  return YAML::Load(text);
}

std::string read_led_key_string(const YAML::Node& doc, bool quiet, const char* key) {
  const YAML::Node v = doc[key];
  // Only an absent key takes the default. A key written with a null value is present and converts
  // to the text "null".
  if (!v) {
    report_missing(quiet, key);
    return "";
  }
  return v.as<std::string>();
}

bool read_led_key_bool(const YAML::Node& doc, bool quiet, const char* key) {
  const YAML::Node v = doc[key];
  if (!v) {
    report_missing(quiet, key);
    return false;
  }
  return v.as<bool>();
}

std::uint32_t read_led_key_uint(const YAML::Node& doc, bool quiet, const char* key) {
  const YAML::Node v = doc[key];
  if (!v) {
    report_missing(quiet, key);
    return 0;
  }
  return v.as<std::uint32_t>();
}

std::vector<std::uint64_t> read_led_key_u64_list(const YAML::Node& doc, bool quiet, const char* key) {
  const YAML::Node v = doc[key];
  if (!v) {
    report_missing(quiet, key);
    return {};
  }
  // The entries need 64 bits because the part above bit 23 can exceed what is left of a 32-bit
  // value. A scalar in place of the list throws.
  return v.as<std::vector<std::uint64_t>>();
}

std::uint32_t read_led_key_uint3(const YAML::Node& doc, bool quiet, const char* a, const char* b, const char* c) {
  const YAML::Node v = nested(doc, quiet, a, b, c);
  return v ? v.as<std::uint32_t>() : 0;
}

std::string read_led_key_string3(const YAML::Node& doc, bool quiet, const char* a, const char* b, const char* c) {
  const YAML::Node v = nested(doc, quiet, a, b, c);
  return v ? v.as<std::string>() : "";
}

void parse_special_patterns(LedConfig& config, const YAML::Node& patterns) {
  if (patterns.IsNull()) return;
  if (!patterns.IsMap()) throw YAML::TypedBadConversion<std::map<std::string, YAML::Node>>(patterns.Mark());
  for (const auto& entry : patterns) {
    const std::string name = entry.first.as<std::string>();
    const YAML::Node list = entry.second;
    if (list.IsMap()) throw YAML::TypedBadConversion<std::vector<YAML::Node>>(list.Mark());
    if (!list.IsSequence()) continue;  // a plain scalar gives no steps
    std::vector<LedPatternStep> steps = pattern_steps(name, list);
    // This skips dropped patterns and empty lists before the map is touched, since the lookup
    // below would create an empty entry for them.
    if (steps.empty()) continue;
    LedPatternSteps& target = (*config.mutable_special_pattern())[led_pattern_from_text(name)];
    // Clearing the entry makes a later definition replace an earlier one, from a previous file or
    // from another name that maps to the same pattern. Without it the steps would be appended.
    target = LedPatternSteps();
    for (const LedPatternStep& s : steps) *target.add_pattern_steps() = s;
  }
}

std::int32_t parse_led_config_file(LedConfig& config, const std::string& path, bool quiet) {
  // Set before the file is opened, so it holds even when reading fails.
  config.set_auto_import(true);
  try {
    const YAML::Node doc = load_yaml_file(path);
    config.set_vendor(read_led_key_string(doc, quiet, "vendor"));
    config.set_product(read_led_key_string(doc, quiet, "product"));
    config.set_enabled_cmd(read_led_key_string(doc, quiet, "enabled_cmd"));
    config.set_init_all_led(read_led_key_bool(doc, quiet, "init_all_led"));
    config.set_slot_id_offset(read_led_key_uint(doc, quiet, "slot_id_offset"));
    config.set_use_conf_addr(read_led_key_bool(doc, quiet, "use_conf_addr"));
    config.set_use_conf_pattern(read_led_key_bool(doc, quiet, "use_conf_pattern"));
    // Both lists grow together, so entries at the same index belong to one port. For example,
    // 0x10000010000 splits into the low 24 bits 0x010000 and the domain 0x10000.
    for (std::uint64_t n : read_led_key_u64_list(doc, quiet, "led_bdf")) {
      config.add_led_bdf(static_cast<std::uint32_t>(n & 0xFFFFFF));
      config.add_led_domain(static_cast<std::uint32_t>(n >> 24));
    }
    // When the flag is off the tables are not touched, so values from a file read earlier into the
    // same record remain.
    if (config.use_conf_addr()) {
      static const char* const kStates[] = {"off", "on", "blink"};
      // The names are indexed by the enum value, so their order must follow LS_OFF to LS_BLINK;
      // the same holds for kPatterns and the LP_ values below.
      for (int s = LS_OFF; s <= LS_BLINK; ++s)
        (*config.mutable_pwr_state())[s] = read_led_key_uint3(doc, quiet, "led_state", "pwr", kStates[s]);
      for (int s = LS_OFF; s <= LS_BLINK; ++s)
        (*config.mutable_attn_state())[s] = read_led_key_uint3(doc, quiet, "led_state", "attn", kStates[s]);
    }
    if (config.use_conf_pattern()) {
      static const char* const kPatterns[] = {"normal", "failure", "rebuild", "locate", "hotspare"};
      for (int p = LP_NORMAL; p <= LP_HOTSPARE; ++p) {
        LedPairState pair;
        pair.set_pwr(led_state_from_text(read_led_key_string3(doc, quiet, "led_pattern", kPatterns[p], "pwr")));
        pair.set_attn(led_state_from_text(read_led_key_string3(doc, quiet, "led_pattern", kPatterns[p], "attn")));
        (*config.mutable_pattern())[p] = pair;
      }
    }
    // This key and the next are optional and are looked up directly, so their absence is not
    // reported even when quiet is false.
    if (const YAML::Node special = doc["special_pattern"]) parse_special_patterns(config, special);
    const YAML::Node reset = doc["reset_pattern_before_set"];
    config.set_reset_pattern_before_set(reset ? reset.as<std::string>() : "");
  } catch (const YAML::Exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -5;
  }
  return 0;
}

}  // namespace kalvo
