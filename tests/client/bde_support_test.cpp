/*
 * Checks the small text and memory helpers of the BDE layer, most of all at their edges: null or
 * empty text, a full string, a character that does not occur, an array without a terminator and a
 * range of no bytes.
 */
#include "client/bde_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(BdeSupport, PathNames) {
  // A colon, backslash or slash makes a path; a dot does so only when dot_counts is set. Null and
  // empty text are no path even then.
  struct Case {
    const char* text;
    bool dot_counts;
    bool path;
  } cases[] = {
      {"C:", false, true},
      {"data\\cards", false, true},
      {"/home/cards", false, true},  // '/' is a separator on this system
      {"cards", false, false},
      {"cards.qbd", false, false},
      {"cards.qbd", true, true},
      {"", true, false},
      {nullptr, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qbIsPathName(c.text, c.dot_counts), c.path) << (c.text ? c.text : "(nil)");
  }
}

TEST(BdeSupport, AddBackslashAppendsTheSeparatorOnce) {
  EXPECT_EQ(qbAddBackslash("/data/x"), "/data/x/");
  EXPECT_EQ(qbAddBackslash("/data/x/"), "/data/x/");
  // A backslash at the end counts as a separator too, so no slash is added.
  EXPECT_EQ(qbAddBackslash("C:\\data\\"), "C:\\data\\");
  EXPECT_EQ(qbAddBackslash(""), "/");
}

TEST(BdeSupport, ShortStringHelpers) {
  std::string s = "AB";
  qbAppendChar(s, 'C');
  EXPECT_EQ(s, "ABC");
  // At 255 characters the string is full, and a further character is dropped.
  std::string full(255, 'x');
  qbAppendChar(full, 'y');
  EXPECT_EQ(full, std::string(255, 'x'));

  EXPECT_EQ(qbStripChar("\"C:\\a b\"", '"'), "C:\\a b");
  EXPECT_EQ(qbStripChar("aaa", 'a'), "");

  // The cut writes a NUL into the text itself, so this must be a writable array and not a literal.
  char text[] = "PATH:/data;more";
  qbCutAtChar(text, ';');
  EXPECT_STREQ(text, "PATH:/data");
  qbCutAtChar(text, '#');
  EXPECT_STREQ(text, "PATH:/data");
  qbCutAtChar(nullptr, ';');
}

TEST(BdeSupport, FixedTextFields) {
  char field[6];
  std::memset(field, 'x', sizeof field);
  qbPutText(field, "ABCDEFGH");
  EXPECT_EQ(std::string(field, 6), std::string("ABCDE\0", 6));
  qbPutText(field, "");
  EXPECT_EQ(field[0], '\0');
  const char full[4] = {'a', 'b', 'c', 'd'};
  // The array has no NUL, so only the size passed in ends the text.
  EXPECT_EQ(qbTextWithin(full, sizeof full), "abcd");
  EXPECT_EQ(qbTextWithin("ab\0cd", 5), "ab");

  EXPECT_TRUE(qbSameTextNoCase("Cards", "cARDS"));
  EXPECT_FALSE(qbSameTextNoCase("Card", "Cards"));
  EXPECT_FALSE(qbSameTextNoCase("\xE9", "\xC9")) << "only a-z fold";
  EXPECT_TRUE(qbSameTextNoCase("", ""));
}

TEST(BdeSupport, ZeroFillAndAllZero) {
  unsigned char bytes[6] = {1, 2, 3, 4, 5, 6};
  // A range of no bytes counts as all zero, whatever the pointer leads to.
  EXPECT_TRUE(qbIsAllZero(bytes, 0));
  qbZeroFill(bytes, 5);
  EXPECT_TRUE(qbIsAllZero(bytes, 5));
  EXPECT_FALSE(qbIsAllZero(bytes, 6));
  EXPECT_EQ(bytes[5], 6);
}

TEST(BdeSupport, NativeErrorCode) {
  // The setter returns its argument, so a caller can record a code and return it in one
  // expression.
  EXPECT_EQ(qbSetNativeError(0x2C07), 0x2C07);
  EXPECT_EQ(qbNativeErrorCode(), 0x2C07);
}

}  // namespace
