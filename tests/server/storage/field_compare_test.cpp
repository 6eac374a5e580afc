/*
 * Checks the three-way compare of stored field values and index keys, whose expected answer is
 * exactly -1, 0 or 1. Small builders turn strings into raw field bytes, including damaged fields
 * with a false length byte or a missing terminator. Single values go to the compare by type and
 * length, in both orders, while the string and reference-key routines take a TqbCompareInfo with
 * length, partial length and direction. For composite keys a fixture defines a table in a
 * dictionary; a test blanks and fills a record, makes a key from it, and compares two such keys
 * under an info drawn from the same dictionary.
 */
#include "server/storage/field_compare.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/exceptions.h"
#include "foundation/extended_float.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "tests/server/storage/value_bytes.h"
#include "tests/test_names.h"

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
// A length-prefixed field of |width| bytes; |length_byte| defaults to the
// text's length.
Bytes LenStr(const std::string& s, size_t width, int length_byte = -1) {
  // Zero fill makes the bytes behind the text predictable. The width must be at least 1, because
  // the length byte is written without a check.
  Bytes b(width, 0);
  // A length byte given by the caller is stored as it is, even when it claims more than the field
  // holds: LenStr("abc", 4, 200) yields 200, 'a', 'b', 'c', which the tests of damaged fields rely
  // on.
  b[0] = static_cast<uint8_t>(length_byte < 0 ? s.size() : static_cast<size_t>(length_byte));
  // Text that does not fit is cut at the field's end, but the length byte still tells the full
  // length of the text.
  for (size_t i = 0; i < s.size() && i + 1 < width; ++i) b[i + 1] = static_cast<uint8_t>(s[i]);
  return b;
}
// A zero-terminated field of |width| bytes (no terminator when s fills it).
Bytes ZStr(const std::string& s, size_t width) {
  Bytes b(width, 0);
  // ZStr("ab", 4) gives 'a', 'b', 0, 0, whereas ZStr("abc", 3) fills the field and leaves no
  // terminator for the compare to find.
  for (size_t i = 0; i < s.size() && i < width; ++i) b[i] = static_cast<uint8_t>(s[i]);
  return b;
}
// The width counts bytes, two for each character, so "ab" in 4 bytes has no terminator and in 6
// bytes has one. Characters are copied by the string's size, which lets a 0 inside the text
// through with whatever stands behind it.
Bytes WideZStr(const std::u16string& s, size_t width) {
  Bytes b(width, 0);
  // Testing the second byte of the pair keeps the two-byte store inside the buffer, also when the
  // width is odd.
  for (size_t i = 0; i < s.size() && 2 * i + 1 < width; ++i) {
    platform::StoreU16LE(b.data() + 2 * i, s[i]);
  }
  return b;
}

// Runs the body and hands back a copy of the server exception it throws, so that a test can look
// at table, number and text after the handler has ended. An empty result means that nothing was
// thrown; an exception of an unrelated type passes through to the test framework.
template <typename F>
std::optional<EqbServerException> RaisedBy(F body) {
  try {
    body();
  } catch (const EqbServerException& e) {
    return e;
  }
  return std::nullopt;
}

// ---- Values -------------------------------------------------------------------

struct ValueCase {
  // Printed when an expectation fails, since the loop over the table has no other way to tell
  // which row it was in.
  const char* what;
  int32_t type;
  // Bytes of the field that the compare may look at. It can be less than the size of the two
  // buffers, as in the row that compares 2 of 3 bytes and finds them equal.
  int32_t length;
  Bytes a;
  Bytes b;
  bool ignore_case;
  // The answer for a against b. The swapped call expects its negation, so a row must hold -1, 0 or
  // 1 and not just a number of the right sign.
  int32_t expected;
};

// Each row gives two raw values of one type. For strings the rows also fix where reading stops: a
// length byte of 200 in a 4-byte field counts as 3, the room behind that byte, so the damaged
// "abc" equals the sound one. With 255 and 9 as lengths both sides shrink to 3, and 'c' against
// 'd' decides.
TEST(FieldCompare, ValuesCompareByTheirEngineType) {
  // A NaN has a fixed place in the order: above infinity, and equal to another NaN whatever its
  // sign. The plain < and == of floating point would answer false for it each time and give no
  // usable sort order.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Some rows tell two plausible methods apart. 'a' (0x61) is above 'B' (0x42) as a byte, but
  // below it by collation or once case is folded. The 10-byte floats 0x8000000000000000 and
  // 0x8000000000000001 with exponent 16383 differ in the last of 64 mantissa bits, so a compare
  // through a 53-bit double would call them equal. A mantissa of 1 with that exponent lacks the
  // leading integer bit and ranks as NaN.
  const std::vector<ValueCase> cases = {
      {"Booleans 2 and 1 are both True", qbfldBool, 1, {2}, {1}, false, 0},
      {"False before True", qbfldBool, 1, {0}, {7}, false, -1},
      {"ANSI char as unsigned bytes", qbfldAnsiChar, 1, {'a'}, {'B'}, false, 1},
      {"ANSI char folds a-z", qbfldAnsiChar, 1, {'a'}, {'B'}, true, -1},
      {"ANSI char folds only a-z", qbfldAnsiChar, 1, {0xE9}, {0xC9}, true, 1},
      {"ANSI char high byte is unsigned", qbfldAnsiChar, 1, {0x80}, {'z'}, false, 1},
      {"wide char by the collation", qbfldWideChar, 2, U16(u'a'), U16(u'B'), false, -1},
      {"wide char: lower case first", qbfldWideChar, 2, U16(u'a'), U16(u'A'), false, -1},
      {"wide char without case", qbfldWideChar, 2, U16(u'a'), U16(u'A'), true, 0},
      {"wide char: accent sorts with base", qbfldWideChar, 2, U16(u'\u00E9'), U16(u'f'), false,
       -1},
      {"unsigned 8", qbfldUInt8, 1, {0xFF}, {1}, false, 1},
      {"unsigned 16 little-endian", qbfldUInt16, 2, {0x00, 0x01}, {0xFF, 0x00}, false, 1},
      {"unsigned 32: 0xFFFFFFFF above 1", qbfldUInt32, 4, U32(0xFFFFFFFF), U32(1), false, 1},
      {"auto-number unsigned", qbfldAutoNumber, 4, U32(0xFFFFFFFF), U32(1), false, 1},
      {"signed 8", qbfldInt8, 1, {0xFF}, {1}, false, -1},
      {"signed 16", qbfldInt16, 2, U16(0xFFFF), U16(1), false, -1},
      {"signed 32: 0xFFFFFFFF below 1", qbfldInt32, 4, U32(0xFFFFFFFF), U32(1), false, -1},
      {"date signed", qbfldDate4, 4, U32(0xFFFFFFFF), U32(0), false, -1},
      {"time signed", qbfldTime4, 4, U32(86399), U32(0xFFFFFFFF), false, 1},
      {"float 4", qbfldFloat4, 4, F4(-1.5f), F4(1.0f), false, -1},
      {"float 4 NaN above numbers", qbfldFloat4, 4, F4(std::numeric_limits<float>::quiet_NaN()), F4(1.0f), false, 1},
      {"float 4 NaN equals NaN", qbfldFloat4, 4, F4(std::numeric_limits<float>::quiet_NaN()), F4(-std::numeric_limits<float>::quiet_NaN()), false, 0},
      {"float 8", qbfldFloat8, 8, F8(2.0), F8(1.0), false, 1},
      {"float 8 -0 equals +0", qbfldFloat8, 8, F8(-0.0), F8(0.0), false, 0},
      {"float 8 NaN above infinity", qbfldFloat8, 8, F8(std::numeric_limits<double>::infinity()), F8(nan), false, -1},
      {"date and time", qbfldDateTime8, 8, F8(739052.25), F8(739052.5), false, -1},
      {"float 10 beyond double precision", qbfldFloat10, 10,
       Ext(false, 16383, 0x8000000000000000), Ext(false, 16383, 0x8000000000000001), false, -1},
      {"float 10 negative", qbfldFloat10, 10, F10(-2.0), F10(-1.0), false, -1},
      {"float 10 sign", qbfldFloat10, 10, F10(-1e300), F10(1e-300), false, -1},
      {"float 10 -0 equals +0", qbfldFloat10, 10, F10(-0.0), F10(0.0), false, 0},
      {"float 10 denormal above 0", qbfldFloat10, 10, Ext(false, 0, 1), F10(0.0), false, 1},
      {"float 10 denormal below smallest normal", qbfldFloat10, 10, Ext(false, 0, ~0ull >> 1),
       Ext(false, 1, 0x8000000000000000), false, -1},
      {"float 10 infinity above all", qbfldFloat10, 10, Ext(false, 0x7FFF, 1ull << 63),
       Ext(false, 0x7FFE, ~0ull), false, 1},
      {"float 10 NaN above numbers", qbfldFloat10, 10, Ext(false, 0x7FFF, 0xC000000000000000),
       F10(1.0), false, 1},
      {"float 10 unnormal counts as NaN", qbfldFloat10, 10, Ext(false, 16383, 1),
       Ext(true, 0x7FFF, 0xC000000000000000), false, 0},
      {"8-byte integer signed", qbfldComp8, 8, U64(0x8000000000000000), U64(1), false, -1},
      {"money signed", qbfldMoney8, 8, U64(1), U64(~0ull), false, 1},
      {"bytes", qbfldBytes, 3, {1, 2, 3}, {1, 2, 4}, false, -1},
      {"bytes over the length only", qbfldBytes, 2, {1, 2, 3}, {1, 2, 4}, false, 0},
      {"bytes unsigned", qbfldBytes, 1, {0x80}, {0x7F}, false, 1},
      {"len str", qbfldLenStr, 6, LenStr("abc", 6), LenStr("abd", 6), false, -1},
      {"len str shorter first", qbfldLenStr, 6, LenStr("ab", 6), LenStr("abc", 6), false, -1},
      {"len str ignores bytes behind its length", qbfldLenStr, 6, LenStr("ab", 6, 2),
       {2, 'a', 'b', 'x', 'y', 'z'}, false, 0},
      {"len str as bytes", qbfldLenStr, 6, LenStr("a", 6), LenStr("B", 6), false, 1},
      {"len str folds a-z", qbfldLenStr, 6, LenStr("ABC", 6), LenStr("abc", 6), true, 0},
      {"len str damaged length byte clamped", qbfldLenStr, 4, LenStr("abc", 4, 200),
       LenStr("abc", 4), false, 0},
      {"len str both damaged", qbfldLenStr, 4, LenStr("abc", 4, 255), LenStr("abd", 4, 9),
       false, -1},
      {"locale len str accent", qbfldLenStrLocale, 6, LenStr("c\xF4te", 6), LenStr("cote", 6),
       false, 1},
      {"locale len str letters", qbfldLenStrLocale, 6, LenStr("a", 6), LenStr("B", 6), false,
       -1},
      {"locale len str case ignored", qbfldLenStrLocale, 6, LenStr("\xC9t\xE9", 6),
       LenStr("\xE9T\xC9", 6), true, 0},
      {"locale len str case counts", qbfldLenStrLocale, 6, LenStr("abc", 6), LenStr("ABC", 6),
       false, -1},
      {"locale len str damaged length", qbfldLenStrLocale, 4, LenStr("abc", 4, 250),
       LenStr("abc", 4), false, 0},
      {"z str", qbfldZStr, 4, ZStr("abc", 4), ZStr("abd", 4), false, -1},
      {"z str stops at its 0", qbfldZStr, 4, {'a', 'b', 0, 'x'}, {'a', 'b', 0, 'y'}, false, 0},
      {"z str shorter first", qbfldZStr, 4, ZStr("ab", 4), ZStr("abc", 4), false, -1},
      {"z str folds a-z", qbfldZStr, 4, ZStr("aBc", 4), ZStr("AbC", 4), true, 0},
      {"z str without terminator stays inside", qbfldZStr, 3, ZStr("abc", 3), ZStr("abc", 3),
       false, 0},
      {"locale z str", qbfldZStrLocale, 5, ZStr("co-op", 5), ZStr("coop", 5), false, 1},
      {"locale z str case ignored", qbfldZStrLocale, 4, ZStr("ABC", 4), ZStr("abc", 4), true,
       0},
      {"locale z str without terminator", qbfldZStrLocale, 3, ZStr("abc", 3), ZStr("abd", 3),
       false, -1},
      {"wide z str", qbfldWideZStr, 6, WideZStr(u"ab", 6), WideZStr(u"ac", 6), false, -1},
      {"wide z str stops at its 0", qbfldWideZStr, 8, WideZStr(std::u16string(u"a\0x", 3), 8),
       WideZStr(std::u16string(u"a\0y", 3), 8), false, 0},
      {"wide z str without terminator", qbfldWideZStr, 4, WideZStr(u"ab", 4),
       WideZStr(u"ab", 4), false, 0},
      {"wide z str case ignored", qbfldWideZStr, 6, WideZStr(u"Ab", 6), WideZStr(u"aB", 6),
       true, 0},
  };
  for (const ValueCase& c : cases) {
    // The vectors hold no more than the listed bytes, so for most string rows a read past the
    // length would leave the buffer.
    EXPECT_EQ(qbCompareFieldValues(c.a.data(), c.b.data(), c.type, c.length, c.ignore_case),
              c.expected)
        << c.what;
    // The swapped call catches a rule applied to one side only, for instance a length byte clamped
    // for the first value but not for the second.
    EXPECT_EQ(qbCompareFieldValues(c.b.data(), c.a.data(), c.type, c.length, c.ignore_case),
              -c.expected)
        << c.what << " (swapped)";
  }
}

// Two kinds of refusal are kept apart: BLOB types exist but have no order, and get message 194 of
// the server table, while numbers that are no field type get message 101 of the general table.
TEST(FieldCompare, BlobAndUnknownTypesAreRefused) {
  const Bytes a = U32(1);
  const Bytes b = U32(2);
  // The loop counts through the BLOB types by number, so it needs them to be consecutive from
  // qbfldBlobBinary to qbfldBlobTyped.
  for (int32_t type = qbfldBlobBinary; type <= qbfldBlobTyped; ++type) {
    const auto e = RaisedBy([&] { qbCompareFieldValues(a.data(), b.data(), type, 4, false); });
    // This has to stop the test, because the lines below dereference the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(e.has_value()) << type;
    // The string table is identified by its address; a message number alone does not tell which
    // table it belongs to.
    EXPECT_EQ(&e->Table(), &qbServerStringTable());
    EXPECT_EQ(e->MessageNumber(), 194);
    EXPECT_STREQ(e->what(), "Cannot compare BLOB fields in a table");
  }
  // 25 and 44 are the two ends of the gap in the type numbers, and 51 is the first number behind
  // the last string type.
  for (const int32_t type : {25, 44, 51, 255, -1}) {
    const auto e = RaisedBy([&] { qbCompareFieldValues(a.data(), b.data(), type, 4, false); });
    ASSERT_TRUE(e.has_value()) << type;
    EXPECT_EQ(&e->Table(), &qbGeneralStringTable());
    EXPECT_EQ(e->MessageNumber(), 101);
    EXPECT_EQ(e->Message(),
              "Unknown field type encountered in a case statement [" + std::to_string(type) + "]");
  }
}

// ---- String routines with a count, a partial length and a direction ------------

TEST(FieldCompare, StringRoutinesUseThePartialLengthAndTheDirection) {
  // A fresh info compares ascending and without a partial length, as the first expectation shows:
  // it sets the key length alone and gets -1 for X against Y.
  TqbCompareInfo info;
  // Length byte plus four characters, the whole width of the two fields.
  info.key_length = 5;
  const Bytes a = LenStr("abcX", 5);
  const Bytes b = LenStr("abcY", 5);
  EXPECT_EQ(qbCompareLenStr(a.data(), b.data(), &info), -1);
  // Three characters cover "abc" and stop before the X and Y that differ, so both routines answer
  // 0.
  info.partial_length = 3;
  EXPECT_EQ(qbCompareLenStr(a.data(), b.data(), &info), 0);
  EXPECT_EQ(qbCompareLenStrLocale(a.data(), b.data(), &info), 0);
  // The fourth character is back in the compare, and the descending direction turns its -1 into 1.
  info.partial_length = 4;
  info.ascending = false;
  EXPECT_EQ(qbCompareLenStr(a.data(), b.data(), &info), 1);
  EXPECT_EQ(qbCompareLenStrLocale(a.data(), b.data(), &info), 1);

  const Bytes z1 = ZStr("abcX", 5);
  const Bytes z2 = ZStr("abcY", 5);
  // Starting over drops the partial length and the descending direction left by the block above;
  // either would change the answers below.
  info = TqbCompareInfo{};
  info.key_length = 5;
  EXPECT_EQ(qbCompareZStr(z1.data(), z2.data(), &info), -1);
  EXPECT_EQ(qbCompareZStrLocale(z1.data(), z2.data(), &info), -1);
  EXPECT_EQ(qbCompareBytes(z1.data(), z2.data(), &info), -1);
  info.partial_length = 3;
  EXPECT_EQ(qbCompareZStr(z1.data(), z2.data(), &info), 0);
  EXPECT_EQ(qbCompareZStrLocale(z1.data(), z2.data(), &info), 0);
  EXPECT_EQ(qbCompareBytes(z1.data(), z2.data(), &info), 0);

  const Bytes w1 = WideZStr(u"abX", 8);
  const Bytes w2 = WideZStr(u"abY", 8);
  info = TqbCompareInfo{};
  // Here the length counts characters, not bytes: the X and Y lie at byte offset 4, so a limit of
  // 4 bytes would end before them and give 0 where 1 is expected.
  info.key_length = 4;
  info.ascending = false;
  EXPECT_EQ(qbCompareWideZStr(w1.data(), w2.data(), &info), 1);
  // Offset 4 is the third character, so this compares X with Y directly, again reversed by the
  // direction.
  EXPECT_EQ(qbCompareWideChar(w1.data() + 4, w2.data() + 4, &info), 1);
  // Two characters leave "ab" on both sides, and a result of 0 has no direction to reverse.
  info.partial_length = 2;
  EXPECT_EQ(qbCompareWideZStr(w1.data(), w2.data(), &info), 0);
}

// A compare that stopped at a fixed number of characters would see only x on both sides and answer
// 0.
TEST(FieldCompare, LongWideStringsCompareWhole) {
  // Longer than any stack buffer of the routine: the difference is at the end.
  std::u16string s1(1000, u'x');
  std::u16string s2 = s1;
  s2.back() = u'y';
  // 1000 characters of two bytes and a two-byte terminator make 2002 bytes.
  const Bytes a = WideZStr(s1, 2002);
  const Bytes b = WideZStr(s2, 2002);
  EXPECT_EQ(qbCompareFieldValues(a.data(), b.data(), qbfldWideZStr, 2002, false), -1);
}

// ---- Reference keys -------------------------------------------------------------

TEST(FieldCompare, ReferenceKeysCompareUnsignedThenByDirection) {
  TqbCompareInfo info;
  info.key_length = 4;
  // Read as a signed number this would be -16 and sort below 0x3020; the expected 1 holds for
  // unsigned values only.
  const Bytes high = U32(0xFFFFFFF0);
  const Bytes low = U32(0x3020);
  EXPECT_EQ(qbCompareRefKeys(high.data(), low.data(), &info), 1);
  EXPECT_EQ(qbCompareRefKeys(low.data(), high.data(), &info), -1);
  EXPECT_EQ(qbCompareRefKeys(low.data(), low.data(), &info), 0);
  // A compare byte by byte would meet 0x00 against 0xFF first and answer -1. The keys have to be
  // loaded as little-endian numbers to get 256 above 255.
  const Bytes little = {0x00, 0x01, 0, 0};  // 256
  const Bytes big = {0xFF, 0x00, 0, 0};     // 255
  EXPECT_EQ(qbCompareRefKeys(little.data(), big.data(), &info), 1);
  info.ascending = false;
  EXPECT_EQ(qbCompareRefKeys(high.data(), low.data(), &info), -1);
  // The same order as the field compare of unsigned 32-bit values.
  EXPECT_EQ(qbCompareFieldValues(high.data(), low.data(), qbfldUInt32, 4, false), 1);
}

// ---- Composite keys ---------------------------------------------------------------

class CompositeKeys : public testing::Test {
 protected:
  CompositeKeys() : dict_(4096) {
    // This name reappears in the text of message 114, which the test of refused indexes compares
    // in full.
    dict_.NameTable("People");
    // The numbers that DefineField returns are what indexes and field writes use from here on. A
    // string length counts characters: 10 makes an 11-byte field with its length byte, 4 wide
    // characters make 10 bytes with the terminator, and 4 in Code make 5 bytes.
    last_ = dict_.DefineField("Last", "", qbfldLenStr, 10, 0, false);
    first_ = dict_.DefineField("First", "", qbfldLenStr, 10, 0, false);
    age_ = dict_.DefineField("Age", "", qbfldInt32, 0, 0, false);
    wide_ = dict_.DefineField("Wide", "", qbfldWideZStr, 4, 0, false);
    zstr_ = dict_.DefineField("Code", "", qbfldZStrLocale, 4, 0, false);
    const std::vector<int32_t> names = {last_, first_};
    // The last two flags are the direction, true for ascending, and whether case is ignored. The
    // two name indexes differ in direction alone, so one set of values can test both.
    by_name_ = dict_.DefineCompositeIndex("ByName", "", 0, names, true, true, false);
    by_name_down_ = dict_.DefineCompositeIndex("ByNameDown", "", 0, names, true, false, false);
    const std::vector<int32_t> last_age = {last_, age_};
    by_last_age_ = dict_.DefineCompositeIndex("ByLastAge", "", 0, last_age, true, true, false);
    const std::vector<int32_t> age_wide_code = {age_, wide_, zstr_};
    by_age_wide_ =
        dict_.DefineCompositeIndex("ByAgeWide", "", 0, age_wide_code, true, true, false);
  }

  // A record with the given values; a null optional leaves the field null.
  Bytes Record(std::optional<std::string> last, std::optional<std::string> first,
               std::optional<int32_t> age = std::nullopt,
               std::optional<std::u16string> wide = std::nullopt,
               std::optional<std::string> code = std::nullopt) const {
    Bytes r(static_cast<size_t>(dict_.RecordByteCount()));
    // Blanking makes every field null, and writing a value clears that state for the field. It
    // must therefore come before the writes.
    dict_.BlankRecord(r.data());
    // The value has to be as wide as the stored field, here 11 bytes. The temporary lives until
    // the call has returned.
    if (last) dict_.WriteFieldValue(last_, r.data(), LenStr(*last, 11).data());
    if (first) dict_.WriteFieldValue(first_, r.data(), LenStr(*first, 11).data());
    if (age) dict_.WriteFieldValue(age_, r.data(), U32(static_cast<uint32_t>(*age)).data());
    if (wide) dict_.WriteFieldValue(wide_, r.data(), WideZStr(*wide, 10).data());
    if (code) dict_.WriteFieldValue(zstr_, r.data(), ZStr(*code, 5).data());
    return r;
  }

  // The key of |index| made from |record|, in a buffer of exactly its length.
  Bytes Key(int32_t index, const Bytes& record) const {
    // The size comes from the dictionary: 23 bytes for the name indexes, which are 11 and 11 for
    // the fields and one byte of null flags behind them.
    Bytes k(static_cast<size_t>(dict_.KeyLengthOfIndex(index)));
    dict_.MakeCompositeKey(index, record.data(), k.data());
    return k;
  }

  // Fills the info the way the dictionary describes the index, so direction and case agree with
  // the key. A field count and partial length of 0 compare the whole key. The info points at the
  // fixture's dictionary and must not outlive it.
  TqbCompareInfo Info(int32_t index, int32_t field_count = 0, int32_t partial = 0) const {
    TqbCompareInfo info;
    info.key_length = dict_.KeyLengthOfIndex(index);
    info.dictionary = &dict_;
    info.index_number = index;
    info.field_count = field_count;
    info.partial_length = partial;
    info.ascending = dict_.IndexRunsAscending(index);
    info.ignore_case = dict_.IndexIgnoresCase(index);
    return info;
  }

  // Takes both keys by reference and so cannot pass a nil key; the null test calls the routine
  // directly for that.
  int32_t Compare(const Bytes& a, const Bytes& b, const TqbCompareInfo& info) const {
    return qbCompareCompositeKeys(a.data(), b.data(), &info);
  }

  // The test framework builds a new fixture for each test, so an index that one test adds is not
  // there in another.
  TqbDataDictionary dict_;
  int32_t last_ = 0, first_ = 0, age_ = 0, wide_ = 0, zstr_ = 0;
  int32_t by_name_ = 0, by_name_down_ = 0, by_last_age_ = 0, by_age_wide_ = 0;
};

TEST_F(CompositeKeys, FieldsCompareInIndexOrderAndDescendingReversesValues) {
  for (const int32_t index : {by_name_, by_name_down_}) {
    const TqbCompareInfo info = Info(index);
    // Expectations are written for ascending order and multiplied by this sign; a 0 stays 0 in
    // both directions.
    const int32_t dir = dict_.IndexRunsAscending(index) ? 1 : -1;
    const Bytes adams_zoe = Key(index, Record("Adams", "Zoe"));
    const Bytes brown_al = Key(index, Record("Brown", "Al"));
    const Bytes brown_bo = Key(index, Record("Brown", "Bo"));
    // The last names decide although "Zoe" is above "Al": a later field counts only when the
    // earlier ones are equal.
    EXPECT_EQ(Compare(adams_zoe, brown_al, info), -dir);
    EXPECT_EQ(Compare(brown_al, brown_bo, info), -dir);
    EXPECT_EQ(Compare(brown_bo, brown_al, info), dir);
    EXPECT_EQ(Compare(brown_bo, Key(index, Record("Brown", "Bo")), info), 0);
  }
}

// The null rule is applied before the direction. A descending index reverses values, yet a null
// stays below them, so the literal -1 and 1 hold for both indexes.
TEST_F(CompositeKeys, NullsSortFirstInBothDirections) {
  for (const int32_t index : {by_name_, by_name_down_}) {
    const TqbCompareInfo info = Info(index);
    const Bytes null_last = Key(index, Record(std::nullopt, "Zoe"));
    const Bytes empty_last = Key(index, Record("", "Zoe"));
    const Bytes zed = Key(index, Record("Zed", "Al"));
    const Bytes zed_null = Key(index, Record("Zed", std::nullopt));
    EXPECT_EQ(Compare(null_last, zed, info), -1) << index;
    EXPECT_EQ(Compare(zed, null_last, info), 1) << index;
    // Null is not the empty string.
    EXPECT_EQ(Compare(null_last, empty_last, info), -1) << index;
    // The last names are equal, so this reaches the null first name and shows that the rule holds
    // behind the first field too.
    EXPECT_EQ(Compare(zed_null, zed, info), -1) << index;
    EXPECT_EQ(Compare(null_last, Key(index, Record(std::nullopt, "Zoe")), info), 0);
    // Both null: the walk goes on to the next field.
    EXPECT_EQ(Compare(null_last, Key(index, Record(std::nullopt, "Al")), info),
              dict_.IndexRunsAscending(index) ? 1 : -1);
    // A nil key is all null.
    EXPECT_EQ(qbCompareCompositeKeys(nullptr, zed.data(), &info), -1);
    // The nil key is tried on the right as well, where its place below "Zed" gives 1.
    EXPECT_EQ(qbCompareCompositeKeys(zed.data(), nullptr, &info), 1);
    EXPECT_EQ(qbCompareCompositeKeys(nullptr, Key(index, Record(std::nullopt, std::nullopt)).data(),
                                     &info),
              0);
  }
}

TEST_F(CompositeKeys, FieldCountAndPartialLengthLimitTheCompare) {
  // The first names share "Joh" and part at the fourth character, 'n' against 'a'. A partial
  // length of 3 therefore sees them as equal, and 4 puts Johnny above.
  const Bytes smith_johnny = Key(by_name_, Record("Smith", "Johnny"));
  const Bytes smith_johanna = Key(by_name_, Record("Smith", "Johanna"));
  const Bytes smyth_aaron = Key(by_name_, Record("Smyth", "Aaron"));
  // Field count 1, partial 3: the last name, then three characters of the first.
  const TqbCompareInfo p3 = Info(by_name_, 1, 3);
  EXPECT_EQ(Compare(smith_johnny, smith_johanna, p3), 0);
  // The whole field in front decides, 'i' below 'y', before the partial field is reached.
  EXPECT_EQ(Compare(smith_johnny, smyth_aaron, p3), -1);
  EXPECT_EQ(Compare(smith_johnny, smith_johanna, Info(by_name_, 1, 4)), 1);
  // Field count 1 alone: the last name only.
  EXPECT_EQ(Compare(smith_johnny, smith_johanna, Info(by_name_, 1, 0)), 0);
  // Field count 0 with a partial length: the first field's first characters.
  EXPECT_EQ(Compare(smith_johnny, smyth_aaron, Info(by_name_, 0, 2)), 0);
  // The third character is the first that differs, "Smi" against "Smy".
  EXPECT_EQ(Compare(smith_johnny, smyth_aaron, Info(by_name_, 0, 3)), -1);
  // A field count beyond the index's fields: all of them.
  EXPECT_EQ(Compare(smith_johnny, smith_johanna, Info(by_name_, 9, 0)), 1);
  // With a partial length the last field is still cut when the count is too large: "Joh" equals
  // "Joh", where the line above compared the whole names and got 1.
  EXPECT_EQ(Compare(smith_johnny, smith_johanna, Info(by_name_, 9, 3)), 0);
  // Descending: the partial field's answer is reversed too.
  const TqbCompareInfo down = Info(by_name_down_, 1, 4);
  EXPECT_EQ(Compare(Key(by_name_down_, Record("Smith", "Johnny")),
                    Key(by_name_down_, Record("Smith", "Johanna")), down),
            -1);
  // The null rule holds for the partial field.
  EXPECT_EQ(Compare(Key(by_name_, Record("Smith", std::nullopt)), smith_johanna, p3), -1);
}

TEST_F(CompositeKeys, PartialLengthBeyondTheFieldIsClamped) {
  // Keys sit in buffers of exactly their length: a compare beyond the field
  // would read into the next field or past the key.
  const Bytes a = Key(by_name_, Record("Smith", "Jo"));
  const Bytes b = Key(by_name_, Record("Smith", "Jo"));
  const Bytes c = Key(by_name_, Record("Smith", "Jp"));
  // 10 is the full text of the field, 11 is one character too many, and the others lie far beyond
  // the whole key.
  for (const int32_t p : {10, 11, 100, 1 << 30}) {
    EXPECT_EQ(Compare(a, b, Info(by_name_, 1, p)), 0) << p;
    EXPECT_EQ(Compare(a, c, Info(by_name_, 1, p)), -1) << p;
  }
  // Wide and zero-terminated partial fields behind an integer field.
  const Bytes w1 = Key(by_age_wide_, Record("", "", 5, u"abcd"));
  // The difference is in the fourth and last character: a partial length of 3 misses it, while
  // 1000 is cut to 4 and finds it.
  const Bytes w2 = Key(by_age_wide_, Record("", "", 5, u"abcz"));
  EXPECT_EQ(Compare(w1, w2, Info(by_age_wide_, 1, 3)), 0);
  EXPECT_EQ(Compare(w1, w2, Info(by_age_wide_, 1, 1000)), -1);
  const Bytes z1 = Key(by_age_wide_, Record("", "", 5, u"ab", "wxyz"));
  const Bytes z2 = Key(by_age_wide_, Record("", "", 5, u"ab", "wxyA"));
  // Two whole fields, the age and the wide text, come first and are equal, so the partial length
  // falls on Code: "wxy" on both sides.
  EXPECT_EQ(Compare(z1, z2, Info(by_age_wide_, 2, 3)), 0);
  EXPECT_EQ(Compare(z1, z2, Info(by_age_wide_, 2, 1000)), 1);
}

TEST_F(CompositeKeys, APartialCompareStaysInsideADamagedField) {
  // The first name is the key's last field: a length byte of 200 and a large
  // partial length must not carry the compare past it (23-byte keys).
  Bytes a = Key(by_name_, Record("Smith", "Jo"));
  Bytes b = a;
  // The offsets written below hold for this layout only: last name at 0, first name at 11, null
  // flags at 22.
  ASSERT_EQ(a.size(), 23u);
  const size_t first = 11;
  a[first] = b[first] = 200;
  // Clamped to the field, the damaged length and the partial length of 100 both mean 10
  // characters, and these are the same in the two keys.
  EXPECT_EQ(Compare(a, b, Info(by_name_, 1, 100)), 0);
  b[first + 10] = 'z';  // the field's last character slot still counts
  EXPECT_EQ(Compare(a, b, Info(by_name_, 1, 100)), -1);

  // A wide field without its terminator, followed by a field that differs:
  // the partial compare of the wide field must not run into it.
  Bytes w1 = Key(by_age_wide_, Record("", "", 5, u"abcd", "aaaa"));
  Bytes w2 = Key(by_age_wide_, Record("", "", 5, u"abcd", "zzzz"));
  const size_t wide = 4;
  // The field is 10 bytes wide, four characters and a terminator at offset 8. Overwriting that
  // terminator leaves no 0 between the wide text and Code.
  for (Bytes* k : {&w1, &w2}) platform::StoreU16LE(k->data() + wide + 8, u'e');
  EXPECT_EQ(Compare(w1, w2, Info(by_age_wide_, 1, 1000)), 0);
  // The whole compare does go on to Code and finds "aaaa" below "zzzz", which proves that the 0
  // above came from stopping in time.
  EXPECT_EQ(Compare(w1, w2, Info(by_age_wide_)), -1);
}

TEST_F(CompositeKeys, PartialLengthOnANonStringFieldIsIgnored) {
  const Bytes a = Key(by_last_age_, Record("Smith", "", 30));
  const Bytes b = Key(by_last_age_, Record("Smith", "", 40));
  const Bytes c = Key(by_last_age_, Record("Smyth", "", 20));
  // One whole field is equal and the next is the integer age. It is left out instead of being cut
  // to 3 bytes, so 30 against 40 does not count.
  EXPECT_EQ(Compare(a, b, Info(by_last_age_, 1, 3)), 0);
  EXPECT_EQ(Compare(a, c, Info(by_last_age_, 1, 3)), -1);
  EXPECT_EQ(Compare(a, b, Info(by_last_age_)), -1);
  // Field count 0 and a partial length on the integer as the first field.
  EXPECT_EQ(Compare(Key(by_age_wide_, Record("", "", 1)), Key(by_age_wide_, Record("", "", 2)),
                    Info(by_age_wide_, 0, 2)),
            0);
}

TEST_F(CompositeKeys, IgnoreCaseFoldsOnlyWhenAsked) {
  // The last flag makes this index ignore case, unlike those of the fixture.
  const int32_t index = dict_.DefineCompositeIndex("NoCase", "", 0, std::vector<int32_t>{last_},
                                                   true, true, true);
  const Bytes a = Key(index, Record("SMITH", ""));
  const Bytes b = Key(index, Record("smith", ""));
  EXPECT_EQ(Compare(a, b, Info(index)), 0);
  // The compare follows the info and not the index's definition. The keys kept their case, so 'S'
  // (0x53) is below 's' (0x73).
  TqbCompareInfo with_case = Info(index);
  with_case.ignore_case = false;
  EXPECT_EQ(Compare(a, b, with_case), -1);
}

TEST_F(CompositeKeys, NineFieldsUseATwoByteBitmap) {
  TqbDataDictionary d(4096);
  std::vector<int32_t> fields;
  for (int i = 0; i < 9; ++i) {
    fields.push_back(d.DefineField(NumberedName("F", i), "", qbfldUInt8, 0, 0, false));
  }
  const int32_t index = d.DefineCompositeIndex("All", "", 0, fields, true, false, false);
  // Nine one-byte fields and two bytes of null flags, as nine flags do not fit into one byte.
  ASSERT_EQ(d.KeyLengthOfIndex(index), 11);
  Bytes record(static_cast<size_t>(d.RecordByteCount()));
  d.BlankRecord(record.data());
  const uint8_t one = 1;
  // Field numbers are taken to run from 0 in the order of definition. The ninth field, number 8,
  // stays null, and its flag is the one that needs the second byte.
  for (int i = 0; i < 8; ++i) d.WriteFieldValue(i, record.data(), &one);
  Bytes with_null(11);
  d.MakeCompositeKey(index, record.data(), with_null.data());
  // The first key is already made, so the same record can be completed for the second; the two
  // keys differ in the ninth field alone.
  d.WriteFieldValue(8, record.data(), &one);
  Bytes with_value(11);
  d.MakeCompositeKey(index, record.data(), with_value.data());

  TqbCompareInfo info;
  info.key_length = 11;
  info.dictionary = &d;
  info.index_number = index;
  info.ascending = false;
  EXPECT_EQ(qbCompareCompositeKeys(with_null.data(), with_value.data(), &info), -1);
  EXPECT_EQ(qbCompareCompositeKeys(with_value.data(), with_null.data(), &info), 1);
  // Eight fields end the walk before the one that is null in one key.
  info.field_count = 8;
  EXPECT_EQ(qbCompareCompositeKeys(with_null.data(), with_value.data(), &info), 0);
}

TEST_F(CompositeKeys, ABadIndexOrKeyLengthIsRefused) {
  const Bytes k = Key(by_name_, Record("A", "B"));
  TqbCompareInfo info = Info(by_name_);
  // 22 instead of the 23 bytes that the dictionary states for this index; a key length that
  // disagrees is refused before the keys are compared.
  info.key_length -= 1;
  auto e = RaisedBy([&] { Compare(k, k, info); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->MessageNumber(), 114);
  EXPECT_EQ(&e->Table(), &qbGeneralStringTable());
  EXPECT_EQ(e->Message(), "Invalid parameter passed to routine [People, parameter 1]");

  info = Info(0);  // index 0: a user-defined key of record references
  e = RaisedBy([&] { Compare(k, k, info); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->MessageNumber(), 114);

  info = Info(by_name_);
  // The key length is still that of a real index. Calling Info(99) would ask the dictionary about
  // the unknown index and could fail before the compare is reached.
  info.index_number = 99;
  // This error is caught as EqbException, not through RaisedBy, which looks for the server
  // exception only.
  bool raised = false;
  try {
    Compare(k, k, info);
  } catch (const EqbException& ex) {
    raised = ex.MessageNumber() == 96;
  }
  EXPECT_TRUE(raised);
}

}  // namespace
