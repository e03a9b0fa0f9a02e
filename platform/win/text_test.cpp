/*
 * Checks the UTF-8 and UTF-16 conversions in both directions, with whole text and with broken
 * sequences.
 */
#include "win/text.h"

#include <gtest/gtest.h>

namespace kalvo::win {
namespace {

TEST(WideText, RoundTripsAndReplacesBrokenSequences) {
  const std::string text = "Morvane \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBE";  // é, €, a floppy disk
  const std::u16string wide = to_utf16(text);
  EXPECT_EQ(wide, u"Morvane \u00e9 \u20ac \U0001F4BE");
  EXPECT_EQ(to_utf8(wide), text);
  EXPECT_EQ(to_utf16("a\xC3"), u"a\uFFFD") << "a cut sequence";
  // The literal is split because `\xFFb` would be read as one hex escape.
  EXPECT_EQ(to_utf16("\xFF" "b"), u"\uFFFDb");
  EXPECT_EQ(to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD") << "a lone surrogate";
}

}  // namespace
}  // namespace kalvo::win
