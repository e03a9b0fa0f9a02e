// Conversions between Windows wide text (UTF-16) and UTF-8, as
// WideCharToMultiByte and MultiByteToWideChar do them with CP_UTF8. Broken
// sequences become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kalvo::win {

std::string wide_to_utf8(std::u16string_view wide);
std::u16string utf8_to_wide(std::string_view text);

}  // namespace kalvo::win
