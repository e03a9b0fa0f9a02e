// The LED configuration file: a YAML document naming the PCI ports that carry
// drive slots, the register values that light the indicators, the indicator
// states of each pattern, the patterns stepped in time, and the IPMI command
// that hands the enclosure's LED control to the host. Read into a LedConfig.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "led/led_schema.h"

namespace kalvo {

// Reads the file into `config`: 0, or -5 when the file is rejected (unreadable,
// not YAML, a value that does not convert, a special_pattern that is not a map,
// steps given as a map, a step value that cannot be indexed); what was stored
// before the failure stays. Missing keys take their defaults and are reported
// as warnings unless `quiet`. Reading a second file into the same record
// replaces texts, flags and the offset, appends slots, replaces the indicator
// tables the file enables and the special patterns it defines.
std::int32_t parse_led_config_file(LedConfig& config, const std::string& path, bool quiet);

// The value of a top-level key, or its default ("", false, no entries) when the
// key is missing. Throws YAML::Exception when the value does not convert.
std::string read_led_key_string(const YAML::Node& doc, bool quiet, const char* key);
bool read_led_key_bool(const YAML::Node& doc, bool quiet, const char* key);
std::uint32_t read_led_key_uint(const YAML::Node& doc, bool quiet, const char* key);
std::vector<std::uint64_t> read_led_key_u64_list(const YAML::Node& doc, bool quiet, const char* key);

// The value at doc[a][b][c], or 0 / "" when one of the levels is missing.
std::uint32_t read_led_key_uint3(const YAML::Node& doc, bool quiet, const char* a, const char* b, const char* c);
std::string read_led_key_string3(const YAML::Node& doc, bool quiet, const char* a, const char* b, const char* c);

// Adds the patterns of a special_pattern map. A faulty pattern is dropped alone
// with a warning; the other failures above throw YAML::Exception.
void parse_special_patterns(LedConfig& config, const YAML::Node& patterns);

// Loads a YAML document from a Windows path; throws YAML::BadFile when the file
// cannot be read.
YAML::Node load_yaml_file(const std::string& path);

}  // namespace kalvo
