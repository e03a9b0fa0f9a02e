/*
 * Turns the LED enums into text and back, and cuts text into pieces at delimiter characters. A
 * value or word outside the known set gives a fixed fallback rather than an error, so a caller
 * that must notice bad input has to check for it. Both pattern functions use one name table, so
 * the text of a named pattern reads back as the same pattern.
 */
#include "led/led_schema.h"

#include <algorithm>
#include <cctype>

namespace kalvo::led_schema {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast keeps bytes above 0x7F from reaching tolower as negative numbers, which is
           // undefined.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Indexed by the enum value, so the order must follow LedPattern and LP_NORMAL must be 0.
constexpr const char* kPatternNames[] = {"normal", "failure", "rebuild", "locate", "hotspare"};

}  // namespace

std::string led_pattern_text(LedPattern pattern) {
  return pattern >= LP_NORMAL && pattern <= LP_HOTSPARE ? kPatternNames[pattern] : "unknown";
}

std::string led_state_text(LedState state) {
  switch (state) {
    case LS_OFF: return "OFF";
    case LS_ON: return "ON";
    case LS_BLINK: return "BLINK";
  }
  return "UNKNOWN";
}

std::string led_type_text(LedType type) {
  switch (type) {
    case LT_PWR: return "PWR";
    case LT_ATTN: return "ATTN";
    case LT_UNKNOWN: break;
  }
  return "UNKNOWN";
}

LedPattern led_pattern_from_text(std::string_view text) {
  for (int p = LP_NORMAL; p <= LP_HOTSPARE; ++p)
    if (equals_ignoring_case(text, kPatternNames[p])) return static_cast<LedPattern>(p);
  return LP_NORMAL;
}

LedState led_state_from_text(std::string_view text) {
  if (text == "on" || text == "ON" || text == "On") return LS_ON;
  if (text == "blink" || text == "BLINK" || text == "Blink") return LS_BLINK;
  return LS_OFF;
}

LedType led_type_from_text(std::string_view text) {
  if (equals_ignoring_case(text, "pwr")) return LT_PWR;
  if (equals_ignoring_case(text, "attn")) return LT_ATTN;
  return LT_UNKNOWN;
}

// A run of delimiters gives no empty pieces: "a,,b" cut at "," yields "a" and "b".
std::vector<std::string> split_string(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = text.find_first_not_of(delimiters, at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = text.size();
    pieces.emplace_back(text.substr(start, end - start));
    at = end;
  }
  // The result has at least one piece: "" gives "", and ",," gives ",," itself.
  if (pieces.empty()) pieces.emplace_back(text);
  return pieces;
}

}  // namespace kalvo::led_schema
