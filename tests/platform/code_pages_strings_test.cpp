/*
 * Pins the conversions between ANSI bytes and UTF-16, for single characters and for strings. Each
 * byte survives the trip to UTF-16 and back, while a UTF-16 unit with no byte of its own comes
 * back as a question mark.
 */
#include "platform/code_pages.h"

#include <gtest/gtest.h>

namespace {

TEST(AnsiWideStrings, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    char16_t w = platform::AnsiCharToWide(static_cast<unsigned char>(b));
    EXPECT_EQ(static_cast<unsigned char>(platform::WideCharToAnsi(w)), b) << b;
  }
}

TEST(AnsiWideStrings, MapsTheWindows1252Row80) {
  struct Pair {
    unsigned char ansi;
    char16_t wide;
  };
  const Pair pairs[] = {{0x80, 0x20AC}, {0x81, 0x0081}, {0x85, 0x2026}, {0x8A, 0x0160},
                        {0x8D, 0x008D}, {0x93, 0x201C}, {0x99, 0x2122}, {0x9F, 0x0178},
                        {0x7F, 0x007F}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF}};
  for (const Pair& p : pairs) {
    EXPECT_EQ(platform::AnsiCharToWide(p.ansi), p.wide) << int(p.ansi);
  }
  // Code points the code page lacks.
  for (char16_t w : {char16_t(0x0080), char16_t(0x009F), char16_t(0x0100), char16_t(0x2502),
                     char16_t(0xD800), char16_t(0xFFFF)}) {
    EXPECT_EQ(platform::WideCharToAnsi(w), '?') << int(w);
  }
}

TEST(AnsiWideStrings, StringsConvertWithOneQuestionMarkPerSurrogatePair) {
  // U+1F600 takes two UTF-16 units but gives one '?', and the unpaired 0xD800 gives its own, so
  // five units become four bytes.
  EXPECT_EQ(platform::WideToAnsi(u"a\U0001F600b\xD800"), "a?b?");
  // The literal is split so that the 5 does not join the hex escape.
  EXPECT_EQ(platform::WideToAnsi(u"\u20ac5"), "\x80" "5");
  EXPECT_EQ(platform::AnsiToWide("\x80\xE9x"), u"\u20ac\u00e9x");
  EXPECT_EQ(platform::AnsiToWide(""), u"");
}

}  // namespace
