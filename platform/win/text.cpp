/*
 * Converts between UTF-8 and UTF-16 one code point at a time and compares UTF-16 text ignoring
 * ASCII case. Malformed input never stops a conversion: each bad byte or lone surrogate becomes
 * U+FFFD and decoding goes on after it.
 */
#include "win/text.h"

namespace kalvo::win {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `at` and moves past it; malformed input yields
// U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at);
  if (b < 0x80) {
    ++at;
    return b;
  }
  // Continuation bytes the lead byte announces; 0 marks a stray continuation byte or an invalid
  // lead.
  int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
  // Checked before the loop below so that it cannot read past the end of a cut-off sequence.
  if (extra == 0 || s.size() - at <= static_cast<std::size_t>(extra)) {
    ++at;
    return kReplacement;
  }
  // Keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 extra bytes.
  char32_t cp = b & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    unsigned char c = byte(at + i);
    if ((c & 0xC0) != 0x80) {
      // Skips only the lead byte, so E2 41 gives U+FFFD and then "A".
      ++at;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 would decode to 0), values beyond Unicode and encoded
  // surrogates.
  if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += extra + 1;
  return cp;
}

// Does not check for surrogates; to_utf8 replaces them first. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t cp = next_code_point(utf8, at);
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (cp >> 10));
      out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      // The low surrogate is already used up by the pair.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    append_utf8(out, u);
  }
  return out;
}

// Only A to Z fold, so accented letters must match exactly.
bool equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace kalvo::win
