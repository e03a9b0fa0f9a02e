// GUIDs as Windows lays them out (16 bytes: a 32-bit, two 16-bit and eight
// byte fields) and writes them ("{952826E2-F467-4F78-BB22-A3EFC86C4A1D}").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvo::win {

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend bool operator==(const GUID&, const GUID&) = default;
  friend auto operator<=>(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16);

// Reads the braced or bare 8-4-4-4-12 hexadecimal form, either case.
std::optional<GUID> parse_guid(std::string_view text);

// The braced form, upper case unless `lower`.
std::string guid_text(const GUID& guid, bool lower = false);

// A GUID known at compile time; throws (so fails to compile in a constant
// expression) when the text is malformed.
consteval GUID make_guid(std::string_view text);

// ---- implementation of make_guid -------------------------------------------

namespace detail {
consteval std::uint32_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  throw "not a hexadecimal digit";
}
consteval std::uint32_t hex_field(std::string_view s, std::size_t at, std::size_t digits) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < digits; ++i) v = (v << 4) | hex_digit(s[at + i]);
  return v;
}
}  // namespace detail

consteval GUID make_guid(std::string_view t) {
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') throw "malformed GUID";
  GUID g;
  g.Data1 = detail::hex_field(t, 0, 8);
  g.Data2 = static_cast<std::uint16_t>(detail::hex_field(t, 9, 4));
  g.Data3 = static_cast<std::uint16_t>(detail::hex_field(t, 14, 4));
  g.Data4[0] = static_cast<std::uint8_t>(detail::hex_field(t, 19, 2));
  g.Data4[1] = static_cast<std::uint8_t>(detail::hex_field(t, 21, 2));
  for (std::size_t i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(detail::hex_field(t, 24 + 2 * i, 2));
  return g;
}

}  // namespace kalvo::win
