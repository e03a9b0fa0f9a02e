/*
 * Converts GUIDs between text and fields, checking the whole text before any field is read.
 */
#include "win/guid.h"

#include <cctype>

#include <fmt/format.h>

namespace kalvo::win {

std::optional<GUID> parse_guid(std::string_view t) {
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Once this passes, each slice given to std::stoul below is pure hexadecimal, so it cannot
    // throw or accept a sign or space.
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  }
  auto field = [&](std::size_t at, std::size_t digits) {
    return static_cast<std::uint32_t>(std::stoul(std::string(t.substr(at, digits)), nullptr, 16));
  };
  GUID g;
  g.Data1 = field(0, 8);
  g.Data2 = static_cast<std::uint16_t>(field(9, 4));
  g.Data3 = static_cast<std::uint16_t>(field(14, 4));
  // The fourth group fills two bytes and the last group six: "BB22-A3EF..." gives 0xBB, 0x22,
  // 0xA3, 0xEF and so on, in text order.
  g.Data4[0] = static_cast<std::uint8_t>(field(19, 2));
  g.Data4[1] = static_cast<std::uint8_t>(field(21, 2));
  for (std::size_t i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(field(24 + 2 * i, 2));
  return g;
}

std::string guid_text(const GUID& g, bool lower) {
  // The outer doubled braces are fmt's escape for literal ones.
  std::string s = fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                              g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                              g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  if (lower)
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace kalvo::win
