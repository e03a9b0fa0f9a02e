// UTF-8 and UTF-16 text as Windows converts it with code page CP_UTF8: a byte
// sequence that is not UTF-8, or a lone surrogate, becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kalvo::win {

std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);

// Case-insensitive comparison of ASCII letters, as Windows compares device
// paths; other characters must match exactly.
bool equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b);

}  // namespace kalvo::win
