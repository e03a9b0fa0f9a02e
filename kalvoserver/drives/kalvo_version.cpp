/*
 * Turns version text into one 64-bit integer and back, so that versions can be compared as plain
 * numbers. The text passes through a regular expression, its digit groups become saturated
 * integers, and the packing step checks their ranges before it shifts. Text of the wrong form
 * comes back as -1, but a major, minor or patch out of range ends the process.
 */
#include "drives/kalvo_version.h"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kalvo {

void bug_check(std::string_view function, int line) {
  spdlog::critical("BUGCHECK FAILED: {} : {}", function, line);
  spdlog::default_logger()->flush();
  std::exit(999);
}

std::uint64_t kalvo_version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                            std::uint64_t build) {
  if (major >= 256) bug_check("kalvo_version", 35);
  if (minor >= 256) bug_check("kalvo_version", 36);
  if (patch >= 65536) bug_check("kalvo_version", 37);
  if (build >= 65536) bug_check("kalvo_version", 38);
  // The checks keep the fields from overlapping: 1.2.3-4 packs to 0x10200030004.
  return major << 40 | minor << 32 | patch << 16 | build;
}

std::string version_text(std::uint64_t version) {
  return fmt::format("{}.{}.{}-{}", version >> 40, (version >> 32) & 0xFF, (version >> 16) & 0xFFFF,
                     version & 0xFFFF);
}

namespace {

// A decimal group of the version text, saturated so that an absurdly long
// number still reaches the range checks instead of wrapping.
std::uint64_t number(const std::string& digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The value was at most 0xFFFFFFFF before this step, so times ten plus nine still fits in 64
    // bits.
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFull;
  }
  return value;
}

}  // namespace

std::int64_t parse_version_text(std::string_view text) {
  // The greedy fourth group runs to the last hyphen followed by a digit, so 1.2.3-4-5 has build 5.
  static const std::regex form(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$)");
  std::smatch m;
  const std::string s(text);
  if (!std::regex_match(s, m, form)) {
    spdlog::error("Faile to parse Kalvo version string: {}", s);
    return -1;
  }
  spdlog::debug("Kalvo running version: {}.{}.{}{}-{}", m[1].str(), m[2].str(), m[3].str(), m[4].str(),
                m[5].str());
  std::uint64_t build = number(m[5].str());
  if (build > 65535) {
    spdlog::warn("Local build number {} detected; Build number set to {}", m[5].str(), 65535);
    build = 65535;
  }
  return static_cast<std::int64_t>(kalvo_version(number(m[1].str()), number(m[2].str()), number(m[3].str()), build));
}

std::string_view running_version_text() { return KALVO_VERSION_TEXT; }

std::int64_t get_running_version() { return parse_version_text(running_version_text()); }

}  // namespace kalvo
