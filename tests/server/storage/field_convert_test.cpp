/*
 * Checks the conversion of a stored value from one field type to another, both the result code and
 * every byte of the target. A table of allowed pairs written as text is held against the converter
 * for each combination of types. Tables of raw source and expected target bytes then run through
 * one helper that starts from a dirty target, so padding is checked along with the value. Money
 * gets tests of its own for rounding, range and the way to ten-byte floats and back. A nil target
 * asks only whether the pair is allowed.
 */
#include "server/storage/field_convert.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/engine_dates.h"
#include "foundation/extended_float.h"
#include "platform/byte_order.h"
#include "tests/server/storage/value_bytes.h"

namespace {

using qbtest::Bytes;
using qbtest::Ext;
using qbtest::F10;
using qbtest::F4;
using qbtest::F8;
using qbtest::I64;
using qbtest::U16;
using qbtest::U32;
using qbtest::U64;
// Adds neither a length byte nor a terminator; a caller that wants a terminator writes it into the
// string with an explicit size.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Two little-endian bytes for each character and no terminator, which is why the cases append {0,
// 0} themselves.
Bytes Wide(const std::u16string& s) {
  Bytes b(2 * s.size());
  for (size_t i = 0; i < s.size(); ++i) platform::StoreU16LE(b.data() + 2 * i, s[i]);
  return b;
}
// Takes the first part by value, so appending to it leaves the caller's bytes alone.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every engine field type.
std::vector<int32_t> AllTypes() {
  std::vector<int32_t> types;
  // The valid numbers form two runs, 0 to 24 and 45 to 50. The numbers between them belong to no
  // type and are tested as refused elsewhere.
  for (int32_t t = 0; t <= 24; ++t) types.push_back(t);
  for (int32_t t = 45; t <= 50; ++t) types.push_back(t);
  return types;
}

// A field length that suits |type|.
int32_t LengthOf(int32_t type) {
  // Indexed by the type number, so the order of the 25 entries must follow the types from 0 to 24.
  static const int32_t kFixed[] = {1, 1, 2, 1, 2, 4, 1, 2, 4, 4, 4, 8, 10, 8, 8, 4, 4, 8,
                                   4, 4, 4, 4, 4, 4, 4};
  if (type <= 24) return kFixed[type];
  // Both lengths hold five characters: 12 bytes are five wide ones and their terminator, 6 bytes
  // are five with a length byte or a terminator. The function expects a type from AllTypes;
  // another number above 24 would get 6, and a negative one would index before the table.
  return type == qbfldWideZStr ? 12 : 6;
}

// The allowed pairs, one line per source type: "source: targets".
const char* const kPairs[] = {
    "0: 0 1 2 3 4 5 6 7 8 46 47 48 49 50",
    "1: 1 2 46 47 48 49 50",
    "2: 1 2 46 47 48 49 50",
    "3: 3 4 5 7 8 9 10 11 12 13 14",
    "4: 4 5 8 9 10 11 12 13 14",
    "5: 5 9 10 11 12 13 14",
    "6: 6 7 8 10 11 12 13 14",
    "7: 7 8 10 11 12 13 14",
    "8: 8 10 11 12 13 14",
    "9: 5 9 10 11 12 13 14",
    "10: 10 11 12 14",
    "11: 11 12 14",
    "12: 12 14",
    "13: 13",
    "14: 12 14",
    "15: 15 17",
    "16: 16 17",
    "17: 15 16 17",
    "18: 18 19 20 21 22 23 24",
    "19: 18 19 20 21 22 23 24",
    "20: 18 19 20 21 22 23 24",
    "21: 18 19 20 21 22 23 24",
    "22: 18 19 20 21 22 23 24",
    "23: 18 19 20 21 22 23 24",
    "24: 18 19 20 21 22 23 24",
    "45: 18 19 20 21 22 23 24 45",
    "46: 1 2 46 47 48 49 50",
    "47: 1 2 46 47 48 49 50",
    "48: 1 2 46 47 48 49 50",
    "49: 1 2 46 47 48 49 50",
    "50: 1 2 46 47 48 49 50",
};

bool Allowed(int32_t source, int32_t target) {
  for (const char* line : kPairs) {
    std::istringstream in(line);
    int32_t s = 0;
    char colon = 0;
    in >> s >> colon;
    if (s != source) continue;
    int32_t t = 0;
    // The read fails at the end of the line, which ends the search.
    while (in >> t) {
      if (t == target) return true;
    }
    // A source type has a single line, so a target missing from it is not allowed and the other
    // lines need no look.
    return false;
  }
  return false;
}

// Runs all 31 by 31 combinations, so a pair added to or dropped from the converter fails here
// until the text table agrees. The yes-or-no query, the call without buffers and the real
// conversion must give the same verdict.
TEST(FieldConvert, ThePairTableDecidesEveryPair) {
  for (const int32_t s : AllTypes()) {
    for (const int32_t t : AllTypes()) {
      const bool allowed = Allowed(s, t);
      EXPECT_EQ(qbFieldTypesConvert(s, t), allowed) << s << " -> " << t;
      // Without buffers the call judges the pair alone, and lengths of 0 do no harm.
      EXPECT_EQ(qbConvertFieldValue(nullptr, nullptr, s, t, 0, 0),
                allowed ? kqbResSuccess : kqbResInvalidFieldTransform)
          << s << " -> " << t;
      // With a target: an allowed pair converts a blank value, a refused one
      // writes nothing.
      const Bytes source(static_cast<size_t>(LengthOf(s)), 0);
      // 0xEE is a mark: a refused conversion that wrote anything, even a zero, would show.
      Bytes target(static_cast<size_t>(LengthOf(t)), 0xEE);
      const TqbResult r =
          qbConvertFieldValue(source.data(), target.data(), s, t, LengthOf(s), LengthOf(t));
      if (allowed) {
        EXPECT_EQ(r, kqbResSuccess) << s << " -> " << t;
      } else {
        EXPECT_EQ(r, kqbResInvalidFieldTransform) << s << " -> " << t;
        EXPECT_EQ(target, Bytes(target.size(), 0xEE)) << s << " -> " << t;
      }
    }
  }
}

TEST(FieldConvert, UnknownTypesAndLengthsThatDoNotFitAreRefused) {
  // Just outside both runs of type numbers, and two numbers far from them.
  for (const int32_t bad : {-1, 25, 44, 51, 255}) {
    EXPECT_EQ(qbConvertFieldValue(nullptr, nullptr, bad, qbfldInt32, 4, 4),
              kqbResInvalidFieldType);
    EXPECT_EQ(qbConvertFieldValue(nullptr, nullptr, qbfldInt32, bad, 4, 4),
              kqbResInvalidFieldType);
    // The plain query has no result code for an unknown type; it answers false, even for a type
    // paired with itself.
    EXPECT_FALSE(qbFieldTypesConvert(bad, bad));
  }
  struct Case {
    int32_t source_type, target_type, source_length, target_length;
  };
  // Larger than the lengths in the cases, so a length wrongly accepted would not make the test
  // itself read outside its buffer.
  const Bytes source(64, 1);
  // Types of fixed size need exactly their size: an Int16 source of 4 bytes is refused like an
  // Int32 target of 2. Strings may vary in width but need room for the length byte or the
  // terminator, so 0 is too short for a byte string and 1 for a wide one, whose terminator takes 2
  // bytes. A negative length is refused for plain bytes.
  for (const Case& c : std::vector<Case>{{qbfldInt16, qbfldInt32, 2, 2},
                                         {qbfldInt16, qbfldInt32, 4, 4},
                                         {qbfldFloat8, qbfldFloat10, 8, 8},
                                         {qbfldLenStr, qbfldLenStr, 0, 5},
                                         {qbfldZStr, qbfldZStr, 5, 0},
                                         {qbfldWideZStr, qbfldWideZStr, 4, 1},
                                         {qbfldBytes, qbfldBytes, -1, 4}}) {
    Bytes target(64, 0xEE);
    EXPECT_EQ(qbConvertFieldValue(source.data(), target.data(), c.source_type, c.target_type,
                                  c.source_length, c.target_length),
              kqbResInvalidFieldType)
        << c.source_type << " " << c.source_length << " -> " << c.target_type << " "
        << c.target_length;
    // The check comes before the first write, so a refused call leaves the target as it was.
    EXPECT_EQ(target, Bytes(64, 0xEE));
    // Without a target the lengths are not looked at.
    EXPECT_EQ(qbConvertFieldValue(nullptr, nullptr, c.source_type, c.target_type,
                                  c.source_length, c.target_length),
              kqbResSuccess);
  }
}

// One conversion with its exact result. The source length passed to the converter is the size of
// the source bytes, so padding or a missing terminator in a row is part of the case.
struct ValueCase {
  const char* what;
  int32_t source_type;
  Bytes source;
  int32_t target_type;
  // Must equal the size of the expected bytes; it is stated separately so that a row with a
  // miscounted result is noticed.
  int32_t target_length;
  Bytes expected;
};

// Converts each row into a target of its own. A fatal check leaves only this helper, so the rows
// behind a malformed one are skipped while the calling test goes on.
void RunValueCases(const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) {
    // The target starts dirty: every byte of its width must be written.
    Bytes target(static_cast<size_t>(c.target_length), 0xEE);
    ASSERT_EQ(c.expected.size(), target.size()) << c.what;
    EXPECT_EQ(qbConvertFieldValue(c.source.data(), target.data(), c.source_type, c.target_type,
                                  static_cast<int32_t>(c.source.size()), c.target_length),
              kqbResSuccess)
        << c.what;
    // Compares the full width, so leftovers of the old content behind a short string fail the row
    // as much as a wrong character does.
    EXPECT_EQ(target, c.expected) << c.what;
  }
}

// Single characters and strings follow different rules. The char 0x80 becomes the wide char 0x0080
// by adding a zero byte, but in a wide string it goes through the code page and becomes U+20AC.
// The other way, the wide char U+20AC is 256 or more and narrows to 0, while the same character in
// a wide string becomes 0x80 again.
TEST(FieldConvert, BooleansCharactersAndStrings) {
  const Bytes euro = Wide(u"\u20AC");
  // Rows on room count the overhead first. A 4-byte target for "Hello" keeps 3 characters behind
  // the length byte, or 3 before the terminator. A zero-terminated source of 4 bytes without its 0
  // yields "ABC", because the last byte is kept for the terminator. A length byte of 200 in a
  // 4-byte source counts as 3. Where not even one character fits, the target becomes an empty
  // string and the call still succeeds.
  RunValueCases({
      {"Boolean to Boolean keeps the byte", qbfldBool, {2}, qbfldBool, 1, {2}},
      {"True to char", qbfldBool, {2}, qbfldAnsiChar, 1, Text("Y")},
      {"False to char", qbfldBool, {0}, qbfldAnsiChar, 1, Text("N")},
      {"True to wide char", qbfldBool, {1}, qbfldWideChar, 2, Wide(u"Y")},
      {"Boolean to unsigned 8", qbfldBool, {2}, qbfldUInt8, 1, {2}},
      {"Boolean to signed 8", qbfldBool, {0xFF}, qbfldInt8, 1, {0xFF}},
      {"Boolean zero-extended to 16", qbfldBool, {0xFF}, qbfldInt16, 2, {0xFF, 0}},
      {"Boolean zero-extended to 32", qbfldBool, {0xFF}, qbfldInt32, 4, {0xFF, 0, 0, 0}},
      {"Boolean to len str", qbfldBool, {1}, qbfldLenStrLocale, 4, {1, 'Y', 0, 0}},
      {"Boolean to z str", qbfldBool, {0}, qbfldZStr, 3, {'N', 0, 0}},
      {"Boolean to wide z str", qbfldBool, {1}, qbfldWideZStr, 4, Cat(Wide(u"Y"), {0, 0})},
      {"Boolean into a len str without room", qbfldBool, {1}, qbfldLenStr, 1, {0}},
      {"char to char", qbfldAnsiChar, {0x80}, qbfldAnsiChar, 1, {0x80}},
      {"char zero-extended to wide char", qbfldAnsiChar, {0x80}, qbfldWideChar, 2, {0x80, 0}},
      {"char through the code page to wide z str", qbfldAnsiChar, {0x80}, qbfldWideZStr, 4,
       Cat(euro, {0, 0})},
      {"char to len str", qbfldAnsiChar, {'x'}, qbfldLenStr, 3, {1, 'x', 0}},
      {"char to z str", qbfldAnsiChar, {'x'}, qbfldZStrLocale, 2, {'x', 0}},
      {"wide char below 256 narrowed", qbfldWideChar, U16(0xE9), qbfldAnsiChar, 1, {0xE9}},
      {"wide char from 256 narrowed to 0", qbfldWideChar, euro, qbfldAnsiChar, 1, {0}},
      {"wide char to wide char", qbfldWideChar, euro, qbfldWideChar, 2, euro},
      {"wide char narrowed into len str", qbfldWideChar, euro, qbfldLenStr, 3, {1, 0, 0}},
      {"wide char narrowed into z str", qbfldWideChar, U16(0xE9), qbfldZStr, 2, {0xE9, 0}},
      {"wide char to wide z str", qbfldWideChar, euro, qbfldWideZStr, 4, Cat(euro, {0, 0})},
      {"len str first character", qbfldLenStr, {5, 'H', 'e', 'l', 'l', 'o'}, qbfldAnsiChar, 1,
       Text("H")},
      {"empty len str first character", qbfldLenStr, {0, 'H', 'e'}, qbfldAnsiChar, 1, {0}},
      {"len str first character zero-extended", qbfldLenStrLocale, {1, 0x80}, qbfldWideChar, 2,
       {0x80, 0}},
      {"len str cut to the target", qbfldLenStr, {5, 'H', 'e', 'l', 'l', 'o'}, qbfldLenStr, 4,
       {3, 'H', 'e', 'l'}},
      {"len str into a longer target, zeros behind", qbfldLenStr, {2, 'H', 'i', 'x'},
       qbfldLenStrLocale, 6, {2, 'H', 'i', 0, 0, 0}},
      {"len str damaged length byte clamped", qbfldLenStr, {200, 'a', 'b', 'c'}, qbfldLenStr, 8,
       {3, 'a', 'b', 'c', 0, 0, 0, 0}},
      {"len str to z str", qbfldLenStr, {5, 'H', 'e', 'l', 'l', 'o'}, qbfldZStr, 4,
       {'H', 'e', 'l', 0}},
      {"len str through the code page to wide z str", qbfldLenStr, {2, 0x80, 'a'},
       qbfldWideZStr, 8, Cat(Cat(euro, Wide(u"a")), {0, 0, 0, 0})},
      {"len str to a wide z str without room", qbfldLenStr, {2, 'a', 'b'}, qbfldWideZStr, 2,
       {0, 0}},
      {"z str first character", qbfldZStrLocale, Text(std::string("Hi\0", 3)), qbfldAnsiChar, 1, Text("H")},
      {"z str first character zero-extended", qbfldZStr, {0xE9, 0}, qbfldWideChar, 2,
       {0xE9, 0}},
      {"z str to len str stops at its 0", qbfldZStr, {'a', 'b', 0, 'x', 'y'}, qbfldLenStr, 6,
       {2, 'a', 'b', 0, 0, 0}},
      {"z str without terminator: the field's room", qbfldZStr, Text("ABCD"), qbfldLenStr, 10,
       {3, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0}},
      {"z str to z str cut", qbfldZStrLocale, Text(std::string("abcdef\0", 7)), qbfldZStr, 4,
       {'a', 'b', 'c', 0}},
      {"z str through the code page", qbfldZStr, {'a', 0x80, 0, 'q'}, qbfldWideZStr, 8,
       Cat(Cat(Wide(u"a"), euro), {0, 0, 0, 0})},
      {"wide z str first character narrowed", qbfldWideZStr, Cat(euro, {0, 0}), qbfldAnsiChar,
       1, {0}},
      {"wide z str first character", qbfldWideZStr, Cat(euro, {0, 0}), qbfldWideChar, 2, euro},
      {"wide z str through the code page to len str", qbfldWideZStr,
       Cat(Cat(euro, Wide(u"ab")), {0, 0}), qbfldLenStr, 3, {2, 0x80, 'a'}},
      {"wide z str without an ANSI equivalent", qbfldWideZStr, Cat(Wide(u"\u0416z"), {0, 0}),
       qbfldZStr, 3, {'?', 'z', 0}},
      {"wide z str stops at its 0", qbfldWideZStr, Cat(Wide(std::u16string(u"a\0b", 3)), {0, 0}),
       qbfldZStr, 4, {'a', 0, 0, 0}},
      {"10 wide characters into 5", qbfldWideZStr, Cat(Wide(u"0123456789"), {0, 0}),
       qbfldWideZStr, 12, Cat(Wide(u"01234"), {0, 0})},
      {"bytes cut", qbfldBytes, {1, 2, 3, 4}, qbfldBytes, 2, {1, 2}},
      {"bytes zero-filled", qbfldBytes, {1, 2}, qbfldBytes, 4, {1, 2, 0, 0}},
  });
}

TEST(FieldConvert, ALengthByteNeverExceeds255) {
  const std::string long_text(300, 'q');
  // 300 characters and a terminator fill the 301 bytes. The target has room for all 300 behind its
  // length byte, so the limit that bites is the byte itself.
  Bytes source = Text(long_text);
  source.push_back(0);
  Bytes target(301, 0xEE);
  ASSERT_EQ(qbConvertFieldValue(source.data(), target.data(), qbfldZStr, qbfldLenStr, 301, 301),
            kqbResSuccess);
  // Stored unchecked, 300 would wrap to 44 and the field would seem to hold a much shorter text.
  EXPECT_EQ(target[0], 255);
  EXPECT_EQ(target[255], 'q');
  // The text ends at index 255 and the rest is zeroed, although the source had more characters to
  // give.
  EXPECT_EQ(target[256], 0);
  EXPECT_EQ(target[300], 0);
}

// Widening follows the source type: 0xFF becomes 255 from unsigned 8 and -1 from signed 8. Money
// counts ten-thousandths, so 255 is stored as 2550000, and 0xFFFFFFFF from an unsigned 32-bit
// field as 42949672950000, a product that needs 64-bit arithmetic.
TEST(FieldConvert, IntegersKeepTheirValue) {
  // One row cannot keep its value: 16777217 is 2^24 + 1, and a 4-byte float with its 24 bits of
  // precision holds 16777216 instead.
  RunValueCases({
      {"u8 to u8", qbfldUInt8, {0xFF}, qbfldUInt8, 1, {0xFF}},
      {"u8 zero-extended to i16", qbfldUInt8, {0xFF}, qbfldInt16, 2, {0xFF, 0}},
      {"u8 to auto-number", qbfldUInt8, {0xFF}, qbfldAutoNumber, 4, U32(255)},
      {"u8 to money", qbfldUInt8, {0xFF}, qbfldMoney8, 8, I64(2550000)},
      {"u16 to i32", qbfldUInt16, U16(0xFFFF), qbfldInt32, 4, U32(0xFFFF)},
      {"u16 to 8-byte integer", qbfldUInt16, U16(0xFFFF), qbfldComp8, 8, I64(65535)},
      {"u32 to auto-number", qbfldUInt32, U32(0xFFFFFFFF), qbfldAutoNumber, 4, U32(0xFFFFFFFF)},
      {"u32 to 8-byte integer unsigned", qbfldUInt32, U32(0xFFFFFFFF), qbfldComp8, 8,
       I64(4294967295)},
      {"u32 to money unsigned", qbfldUInt32, U32(0xFFFFFFFF), qbfldMoney8, 8,
       I64(42949672950000)},
      {"u32 to double unsigned", qbfldUInt32, U32(0xFFFFFFFF), qbfldFloat8, 8,
       F8(4294967295.0)},
      {"u32 to float unsigned", qbfldUInt32, U32(0x80000000), qbfldFloat4, 4,
       F4(2147483648.0f)},
      {"u32 to 10-byte float unsigned", qbfldUInt32, U32(0xFFFFFFFF), qbfldFloat10, 10,
       F10(4294967295.0)},
      {"auto-number to money unsigned", qbfldAutoNumber, U32(0x80000000), qbfldMoney8, 8,
       I64(21474836480000)},
      {"auto-number to u32", qbfldAutoNumber, U32(0xFFFFFFFE), qbfldUInt32, 4, U32(0xFFFFFFFE)},
      {"i8 sign-extended to i16", qbfldInt8, {0xFF}, qbfldInt16, 2, {0xFF, 0xFF}},
      {"i8 sign-extended to i32", qbfldInt8, {0x80}, qbfldInt32, 4, U32(0xFFFFFF80)},
      {"i8 to 8-byte integer", qbfldInt8, {0xFF}, qbfldComp8, 8, I64(-1)},
      {"i8 to money", qbfldInt8, {0xFF}, qbfldMoney8, 8, I64(-10000)},
      {"i16 to i32", qbfldInt16, U16(0xFFFE), qbfldInt32, 4, U32(0xFFFFFFFE)},
      {"i16 to double", qbfldInt16, U16(0x8000), qbfldFloat8, 8, F8(-32768.0)},
      {"i32 to money", qbfldInt32, U32(0x80000000), qbfldMoney8, 8, I64(-21474836480000)},
      {"i32 to 10-byte float", qbfldInt32, U32(0xFFFFFFFF), qbfldFloat10, 10, F10(-1.0)},
      {"i32 to float", qbfldInt32, U32(16777217), qbfldFloat4, 4, F4(16777216.0f)},
      {"8-byte integer copied", qbfldComp8, I64(-5), qbfldComp8, 8, I64(-5)},
  });
}

TEST(FieldConvert, FloatsWidenAndMoneyKeepsFourDecimals) {
  // The exact halves separate rounding to even from rounding away from zero: 0.03125 x 10000 is
  // 312.5 and goes down to 312, while 0.09375 x 10000 is 937.5 and goes up to 938. The row with
  // 9.2e14 yields 9.2e18, just under the limit of a signed 64-bit number at about 9.22e18.
  RunValueCases({
      {"float copied", qbfldFloat4, F4(0.1f), qbfldFloat4, 4, F4(0.1f)},
      {"float widened", qbfldFloat4, F4(0.1f), qbfldFloat8, 8, F8(static_cast<double>(0.1f))},
      {"float to 10 bytes", qbfldFloat4, F4(-0.1f), qbfldFloat10, 10,
       F10(static_cast<double>(-0.1f))},
      {"double to 10 bytes", qbfldFloat8, F8(0.1), qbfldFloat10, 10, F10(0.1)},
      {"10 bytes copied", qbfldFloat10, Ext(false, 16383, 0x8000000000000001), qbfldFloat10, 10,
       Ext(false, 16383, 0x8000000000000001)},
      {"12.5 keeps its decimals", qbfldFloat4, F4(12.5f), qbfldMoney8, 8, I64(125000)},
      {"13.5 keeps its decimals", qbfldFloat4, F4(13.5f), qbfldMoney8, 8, I64(135000)},
      {"0.1f to money", qbfldFloat4, F4(0.1f), qbfldMoney8, 8, I64(1000)},
      {"1.23456 to money", qbfldFloat8, F8(1.23456), qbfldMoney8, 8, I64(12346)},
      {"-1.23454 to money", qbfldFloat8, F8(-1.23454), qbfldMoney8, 8, I64(-12345)},
      // x 10000 exactly half a unit: halves to even.
      {"1/32 to money, half down to even", qbfldFloat8, F8(0.03125), qbfldMoney8, 8, I64(312)},
      {"3/32 to money, half up to even", qbfldFloat8, F8(0.09375), qbfldMoney8, 8, I64(938)},
      {"-1/32 to money", qbfldFloat4, F4(-0.03125f), qbfldMoney8, 8, I64(-312)},
      {"tiny to money", qbfldFloat8, F8(1e-300), qbfldMoney8, 8, I64(0)},
      {"denormal to money", qbfldFloat8, F8(std::numeric_limits<double>::denorm_min()),
       qbfldMoney8, 8, I64(0)},
      {"large double to money", qbfldFloat8, F8(9.2e14), qbfldMoney8, 8,
       I64(9200000000000000000)},
      {"10 bytes 1/32 to money", qbfldFloat10, F10(0.03125), qbfldMoney8, 8, I64(312)},
  });
}

TEST(FieldConvert, MoneyFromTheFullTenBytePrecision) {
  // 2^49 + 2^-14 (exactly representable in 64 bits, not in 53): x 10000 is
  // 5629499534213120000 + 0.6103515625, which rounds up; a double would
  // have lost the fraction.
  const Bytes source = Ext(false, 16383 + 49, 0x8000000000000000ull | 1);
  // The leading mantissa bit stands for 2^49 and the lowest one, 63 places further down, for
  // 2^-14.
  Bytes target(8);
  ASSERT_EQ(qbConvertFieldValue(source.data(), target.data(), qbfldFloat10, qbfldMoney8, 10, 8),
            kqbResSuccess);
  // Going through a double would leave exactly 2^49 and give a result ending in 0 instead of 1.
  EXPECT_EQ(platform::LoadI64LE(target.data()), 5629499534213120001);
}

TEST(FieldConvert, FloatsOutsideMoneyAnswerOutOfBounds) {
  // Values without a money equivalent: NaN, infinity, an invalid ten-byte pattern, and numbers too
  // large once scaled. 1e15 x 10000 is 1e19, above the limit of about 9.22e18. 922337203685477.6
  // is the close one: the largest money value is 922337203685477.5807.
  const std::vector<std::pair<int32_t, Bytes>> sources = {
      {qbfldFloat8, F8(std::numeric_limits<double>::quiet_NaN())},
      {qbfldFloat8, F8(std::numeric_limits<double>::infinity())},
      {qbfldFloat8, F8(-std::numeric_limits<double>::infinity())},
      {qbfldFloat8, F8(1e15)},
      {qbfldFloat8, F8(-1e15)},
      {qbfldFloat8, F8(922337203685477.6)},
      {qbfldFloat4, F4(1e30f)},
      {qbfldFloat4, F4(std::numeric_limits<float>::quiet_NaN())},
      {qbfldFloat10, Ext(false, 0x7FFF, 0x8000000000000000)},  // infinity
      {qbfldFloat10, Ext(true, 0x7FFF, 0xC000000000000000)},   // NaN
      {qbfldFloat10, Ext(false, 16383, 1)},                    // unnormal
      {qbfldFloat10, Ext(false, 16383 + 60, 0x8000000000000000)},
  };
  for (const auto& [type, source] : sources) {
    Bytes target(8, 0xEE);
    EXPECT_EQ(qbConvertFieldValue(source.data(), target.data(), type, qbfldMoney8,
                                  static_cast<int32_t>(source.size()), 8),
              kqbResValueOutOfBounds);
    // The range is checked before the store, so a caller keeps its old target when it gets this
    // answer.
    EXPECT_EQ(target, Bytes(8, 0xEE));
    // The pair itself is allowed.
    EXPECT_EQ(qbConvertFieldValue(nullptr, nullptr, type, qbfldMoney8, 0, 0), kqbResSuccess);
  }
  // The ends of the range still convert: -2^63 exactly.
  const Bytes lowest = Ext(true, 16383 + 49, 0xD1B71758E219652Cull);
  Bytes target(8);
  const TqbResult r =
      qbConvertFieldValue(lowest.data(), target.data(), qbfldFloat10, qbfldMoney8, 10, 8);
  EXPECT_EQ(r, kqbResSuccess);
  EXPECT_EQ(platform::LoadI64LE(target.data()), std::numeric_limits<int64_t>::min());
}

TEST(FieldConvert, MoneyToTenBytesAndBack) {
  Bytes ext(10);
  // 2.5 is 1.25 x 2^1, hence the exponent 16383 + 1 and the mantissa 0xA000000000000000, which is
  // 1.25 x 2^63.
  ASSERT_EQ(qbConvertFieldValue(I64(25000).data(), ext.data(), qbfldMoney8, qbfldFloat10, 8, 10),
            kqbResSuccess);
  EXPECT_EQ(ext, Ext(false, 16384, 0xA000000000000000));  // 2.5 exactly
  ASSERT_EQ(qbConvertFieldValue(I64(123456).data(), ext.data(), qbfldMoney8, qbfldFloat10, 8, 10),
            kqbResSuccess);
  // 12.3456 has no exact binary form. The ten-byte quotient must be close enough that narrowing it
  // gives the same double as the literal.
  EXPECT_EQ(qbExtendedToDouble(ext.data()), 12.3456);
  ASSERT_EQ(qbConvertFieldValue(I64(0).data(), ext.data(), qbfldMoney8, qbfldFloat10, 8, 10),
            kqbResSuccess);
  // Zero has no leading bit to normalize, so it is stored as ten zero bytes with neither exponent
  // nor sign.
  EXPECT_EQ(ext, Bytes(10, 0));

  // 64 bits of precision carry every money value there and back unchanged.
  std::mt19937_64 random(7);
  std::vector<int64_t> values = {1,
                                 -1,
                                 9999,
                                 -10001,
                                 std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max() - 1};
  for (int i = 0; i < 2000; ++i) {
    // Shifting by 0 to 62 bits spreads the values over all magnitudes; unshifted 64-bit random
    // numbers would nearly all be huge. The shift keeps the sign, so negative amounts stay in the
    // mix.
    values.push_back(static_cast<int64_t>(random()) >> (random() % 63));
  }
  // The largest amounts are below 2^50, where neighbouring ten-byte floats lie 2^-14 apart. A
  // quotient rounded to the nearest is off by at most 2^-15, which times 10000 is about 0.31
  // units. That is less than half a unit, so rounding on the way back restores the number.
  for (const int64_t money : values) {
    Bytes back(8);
    ASSERT_EQ(qbConvertFieldValue(I64(money).data(), ext.data(), qbfldMoney8, qbfldFloat10, 8, 10),
              kqbResSuccess);
    // Reads the ten bytes just written, so the first conversion has to have succeeded, which is
    // why both are fatal checks.
    ASSERT_EQ(qbConvertFieldValue(ext.data(), back.data(), qbfldFloat10, qbfldMoney8, 10, 8),
              kqbResSuccess)
        << money;
    EXPECT_EQ(platform::LoadI64LE(back.data()), money);
  }
}

TEST(FieldConvert, DatesAndTimes) {
  const int32_t day = qbDMYToDayNumber(15, 6, 2024, 0);
  // The table below writes this day number as a literal; checking it first ties the rows to a real
  // calendar date.
  ASSERT_EQ(day, 155029);
  // Date and time is a count of days with the time as a fraction, and day number 0 lies at 584023:
  // 155029 + 584023 = 739052. The fraction is seconds over 86400, so 43200 gives 0.5 and 0.75
  // gives 64800. Converting to a date drops the fraction and converting to a time drops the days.
  // A value one day before the first date gives 0xFFFFFFFF.
  RunValueCases({
      {"date copied", qbfldDate4, U32(155029), qbfldDate4, 4, U32(155029)},
      {"day 0 (1 January 1600) to date and time", qbfldDate4, U32(0), qbfldDateTime8, 8,
       F8(584023.0)},
      {"a date to date and time", qbfldDate4, U32(155029), qbfldDateTime8, 8, F8(739052.0)},
      {"noon to date and time", qbfldTime4, U32(43200), qbfldDateTime8, 8, F8(0.5)},
      {"time copied", qbfldTime4, U32(43200), qbfldTime4, 4, U32(43200)},
      {"date and time to day number", qbfldDateTime8, F8(739052.75), qbfldDate4, 4,
       U32(155029)},
      {"date and time to day 0", qbfldDateTime8, F8(584023.0), qbfldDate4, 4, U32(0)},
      {"date and time to seconds", qbfldDateTime8, F8(739052.75), qbfldTime4, 4, U32(64800)},
      {"date and time copied", qbfldDateTime8, F8(739052.75), qbfldDateTime8, 8,
       F8(739052.75)},
      {"date and time before 1600: no date", qbfldDateTime8, F8(584022.0), qbfldDate4, 4,
       U32(0xFFFFFFFF)},
  });
}

// Success here says only that the pair is permitted. A caller must not take it as a sign that the
// target has been filled.
TEST(FieldConvert, BlobTargetsAreAllowedAndLeftAlone) {
  const Bytes source = {1, 2, 3, 4, 5};
  for (int32_t t = qbfldBlobBinary; t <= qbfldBlobTyped; ++t) {
    // The marked bytes must survive both calls, the one from plain bytes and the one from another
    // BLOB type.
    Bytes target(4, 0xEE);
    EXPECT_EQ(qbConvertFieldValue(source.data(), target.data(), qbfldBytes, t, 5, 4),
              kqbResSuccess);
    EXPECT_EQ(qbConvertFieldValue(source.data(), target.data(), qbfldBlobMemo, t, 4, 4),
              kqbResSuccess);
    EXPECT_EQ(target, Bytes(4, 0xEE));
  }
}

}  // namespace
