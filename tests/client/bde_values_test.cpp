/*
 * Checks the conversion of single field values between the engine's stored form and the BDE's
 * form, in both directions and as a round trip. Tables give a type, the bytes going in, and the
 * result and bytes expected out. Read and Write run each case on blocks of the exact size filled
 * with kUntouched, so that a test sees which bytes were written as well as their values. In these
 * cases a blank, a value out of bounds and an unsupported type or length leave the target alone.
 */
#include "client/bde_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/bde_dates.h"
#include "foundation/data_dictionary.h"
#include "foundation/extended_float.h"
#include "platform/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;
using R = TqbValueResult;

// Filler of bytes that a conversion must leave alone.
constexpr uint8_t kUntouched = 0xEE;

// ---- Values as bytes: engine fields little-endian, BDE values in host order ----

template <class T>
Bytes Host(T value) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &value, sizeof(T));
  return b;
}
Bytes Le16(uint16_t v) {
  Bytes b(2);
  platform::StoreU16LE(b.data(), v);
  return b;
}
Bytes Le32(uint32_t v) {
  Bytes b(4);
  platform::StoreU32LE(b.data(), v);
  return b;
}
Bytes Le64(uint64_t v) {
  Bytes b(8);
  platform::StoreU64LE(b.data(), v);
  return b;
}
Bytes LeI32(int32_t v) { return Le32(static_cast<uint32_t>(v)); }
Bytes LeI64(int64_t v) { return Le64(static_cast<uint64_t>(v)); }
Bytes LeF4(float v) { return Le32(std::bit_cast<uint32_t>(v)); }
Bytes LeF8(double v) { return Le64(std::bit_cast<uint64_t>(v)); }
Bytes LeF10(double v) {
  Bytes b(kqbExtendedSize);
  // C++ has no portable ten-byte float, so the shared encoder builds the expected bytes.
  qbDoubleToExtended(v, b.data());
  return b;
}
// The characters of a literal, embedded NULs included (not its final NUL).
template <size_t N>
Bytes Text(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}
// The UTF-16 units of a literal as little-endian bytes, embedded NULs
// included (not its final NUL).
template <size_t N>
Bytes Units(const char16_t (&s)[N]) {
  Bytes b;
  for (size_t i = 0; i + 1 < N; ++i) {
    const char16_t u = s[i];
    // Low byte first: the euro sign 0x20AC becomes 0xAC, 0x20.
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return b;
}
// |head| followed by |count| bytes of |fill|.
Bytes Then(Bytes head, size_t count, uint8_t fill) {
  head.insert(head.end(), count, fill);
  return head;
}

// A BDE value can be wider than its field: a 1-byte bool reads as 2 bytes and a 4-byte float as an
// 8-byte double. A buffer therefore has at least 8 bytes, also for a length of 0 or below, while
// longer fields such as text need their own length.
size_t BufferSize(int32_t length) { return static_cast<size_t>(std::max(length, 8)); }

// Runs a read over a field of exactly |field|'s bytes into a destination of
// exactly max(n, 8) bytes filled with kUntouched (heap blocks of their exact
// sizes, so that AddressSanitizer sees every byte beyond them).
struct ReadOutcome {
  R result;
  bool blank;
  Bytes destination;
};
constexpr int32_t kFieldSize = INT32_MIN;  // the length of the field's bytes
ReadOutcome Read(int type, const Bytes& field, int32_t length = kFieldSize) {
  // INT32_MIN serves as the default because 0 and -1 are lengths that tests pass themselves.
  if (length == kFieldSize) length = static_cast<int32_t>(field.size());
  const std::unique_ptr<uint8_t[]> value(new uint8_t[field.size()]);
  std::copy(field.begin(), field.end(), value.get());
  ReadOutcome out{R::kConverted, false, Bytes(BufferSize(length), kUntouched)};
  // Starts as true so that a converted value has to clear it.
  bool blank = true;
  Bytes heap = out.destination;
  out.result = qbEngineToBdeValue(type, length, value.get(), heap.data(),
                                  blank);
  out.blank = blank;
  out.destination = heap;
  return out;
}

// Runs a write of |source| (padded with zeros to max(n, 8) bytes) into a
// field of exactly n bytes filled with kUntouched.
struct WriteOutcome {
  R result;
  Bytes field;
};
WriteOutcome Write(int type, int32_t length, Bytes source) {
  source.resize(std::max(source.size(), BufferSize(length)), 0);
  // Cut to its exact size, a source such as "abcdefgh" for a 5-byte field holds no NUL at all, so
  // only the field's length can end the copy.
  Bytes exact_source(source.begin(), source.begin() + static_cast<ptrdiff_t>(BufferSize(length)));
  Bytes field(static_cast<size_t>(std::max(length, 0)), kUntouched);
  const R result = qbBdeToEngineValue(type, length, field.data(),
                                      exact_source.data());
  return {result, field};
}

// ---- Reads ---------------------------------------------------------------------

TEST(BdeValues, ReadsOfEveryType) {
  const double day = kqbBdeMsPerDay;
  // Stored units differ from the BDE's. Money is in ten-thousandths, so 123456 reads as 12.3456; a
  // date counts from 1 January 1600, so 0 reads as 584023; a time is in seconds, so 3600 reads as
  // 3600000 ms; a date with time is in days and fractions, so 730120.5 is multiplied by the
  // milliseconds of a day.
  struct Case {
    const char* name;
    // An int rather than a byte, so that numbers no byte can hold are tried: 0x100 | qbfldInt32
    // must not be cut down to qbfldInt32. Unlike the type mapping of the descriptors, the
    // conversion also refuses a type with the high bit set.
    int type;
    // The read gets this byte count as its length. Length-byte text ends at its count, a 0 byte or
    // the field's end, whichever comes first: a count of 200 in a five-byte field gives the four
    // characters present. Zero-terminated text keeps the last place for the NUL, so "abcd" without
    // a terminator gives "abc".
    Bytes field;
    // A date outside 0..876581 and a time outside 0..86399 read as blank, not as an error. The
    // range has to be checked before seconds are multiplied by 1000, or INT32_MAX would overflow.
    R result;
    Bytes value;  // the destination's leading bytes; kUntouched behind them
  } cases[] = {
      {"bool 1", qbfldBool, {1}, R::kConverted, Host<uint16_t>(1)},
      {"bool keeps its byte", qbfldBool, {2}, R::kConverted, Host<uint16_t>(2)},
      {"character and a NUL", qbfldAnsiChar, {'A'}, R::kConverted, Text("A\0")},
      {"character 0", qbfldAnsiChar, {0}, R::kConverted, {0}},
      {"wide e acute", qbfldWideChar, Le16(0x00E9), R::kConverted, {0xE9, 0}},
      {"wide euro", qbfldWideChar, Le16(0x20AC), R::kConverted, {0x80, 0}},
      {"wide without ANSI", qbfldWideChar, Le16(0x4E00), R::kConverted, {'?', 0}},
      {"uint8 zero-extended", qbfldUInt8, {0xFF}, R::kConverted, Host<uint16_t>(255)},
      {"int8 sign-extended", qbfldInt8, {0xFF}, R::kConverted, Host<int16_t>(-1)},
      {"uint16", qbfldUInt16, Le16(0xFFFE), R::kConverted, Host<uint16_t>(0xFFFE)},
      {"int16", qbfldInt16, Le16(0x8000), R::kConverted, Host<int16_t>(-32768)},
      {"uint32", qbfldUInt32, Le32(0xFFFFFFFF), R::kConverted, Host<uint32_t>(0xFFFFFFFF)},
      {"int32", qbfldInt32, LeI32(-7), R::kConverted, Host<int32_t>(-7)},
      {"auto-number", qbfldAutoNumber, LeI32(41), R::kConverted, Host<int32_t>(41)},
      {"float4 as double", qbfldFloat4, LeF4(1.5f), R::kConverted, Host<double>(1.5)},
      {"float4 0.1f", qbfldFloat4, LeF4(0.1f), R::kConverted, Host<double>(0.1f)},
      {"float8", qbfldFloat8, LeF8(-2.75), R::kConverted, Host<double>(-2.75)},
      {"float10 rounded", qbfldFloat10, LeF10(0.1), R::kConverted, Host<double>(0.1)},
      {"comp8", qbfldComp8, LeI64(-5), R::kConverted, Host<double>(-5.0)},
      {"comp8 beyond 2^53", qbfldComp8, LeI64((int64_t{1} << 53) + 1), R::kConverted,
       Host<double>(0x1p53)},
      {"money 123456", qbfldMoney8, LeI64(123456), R::kConverted, Host<double>(12.3456)},
      {"money minimum", qbfldMoney8, LeI64(std::numeric_limits<int64_t>::min()), R::kConverted,
       Host<double>(-0x1.a36e2eb1c432dp+49)},
      {"date 0 is 1 January 1600", qbfldDate4, LeI32(0), R::kConverted, Host<DBIDATE>(584023)},
      {"last engine date", qbfldDate4, LeI32(876581), R::kConverted,
       Host<DBIDATE>(584023 + 876581)},
      {"date -1 blank", qbfldDate4, LeI32(-1), R::kBlank, {}},
      {"date beyond 3999 blank", qbfldDate4, LeI32(876582), R::kBlank, {}},
      {"date far below blank", qbfldDate4, LeI32(INT32_MIN), R::kBlank, {}},
      {"time 3600 s", qbfldTime4, LeI32(3600), R::kConverted, Host<TIME>(3600000)},
      {"time midnight", qbfldTime4, LeI32(0), R::kConverted, Host<TIME>(0)},
      {"time -1 blank", qbfldTime4, LeI32(-1), R::kBlank, {}},
      {"time of no day blank", qbfldTime4, LeI32(86400), R::kBlank, {}},
      {"time that would overflow", qbfldTime4, LeI32(INT32_MAX), R::kBlank, {}},
      {"date and time", qbfldDateTime8, LeF8(730120.5), R::kConverted,
       Host<TIMESTAMP>(730120.5 * day)},
      {"binary BLOB: nothing", qbfldBlobBinary, LeI32(9), R::kConverted, {}},
      {"graphic BLOB: nothing", qbfldBlobGraphic, LeI32(9), R::kConverted, {}},
      {"memo BLOB: its field's bytes", qbfldBlobMemo, Text("AB\0\x01"), R::kConverted,
       Text("AB\0\0")},
      {"memo BLOB: 3 of them at most", qbfldBlobMemo, Text("ABCD"), R::kConverted,
       Text("ABC\0")},
      {"bytes", qbfldBytes, {1, 2, 0, 4}, R::kConverted, {1, 2, 0, 4}},
      {"no bytes", qbfldBytes, {}, R::kConverted, {}},
      {"length byte", qbfldLenStr, Text("\x03" "abcx"), R::kConverted,
       Text("abc\0\0")},
      {"length byte clamped to the field", qbfldLenStrLocale, Text("\xC8" "abcx"),
       R::kConverted, Text("abcx\0")},
      {"length byte of an empty field", qbfldLenStr, {9}, R::kConverted, {0}},
      {"length-byte text ends at a 0 byte", qbfldLenStr, Text("\x03" "a\0b"), R::kConverted,
       Text("a\0\0\0")},
      {"zero-terminated", qbfldZStr, Text("hi\0junk"), R::kConverted,
       Text("hi\0\0\0\0\0")},
      {"zero-terminated ends at its field", qbfldZStrLocale, Text("abcd"), R::kConverted,
       Text("abc\0")},
      {"UTF-16 text", qbfldWideZStr, Units(u"a\u00E9\u4E00\0"), R::kConverted,
       Text("a\xE9?\0\0\0\0\0")},
      {"UTF-16 text ends at its field", qbfldWideZStr, Units(u"abc"), R::kConverted,
       Text("ab\0\0\0\0")},
      {"UTF-16 text of no unit", qbfldWideZStr, Units(u"x"), R::kConverted, {0, 0}},
      {"unknown type", 30, LeI32(1), R::kNoConversion, {}},
      {"unknown type 51", 51, LeI32(1), R::kNoConversion, {}},
      {"type with the high bit", 0x80 | qbfldInt32, LeI32(1), R::kNoConversion, {}},
      {"type beyond a byte", 0x100 | qbfldInt32, LeI32(1), R::kNoConversion, {}},
      {"negative type", -1, {1}, R::kNoConversion, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadOutcome out = Read(c.type, c.field);
    EXPECT_EQ(out.result, c.result);
    // No conversion reports blank as well, so the flag alone does not separate an empty value from
    // an unsupported type.
    EXPECT_EQ(out.blank, c.result != R::kConverted);
    const size_t size = BufferSize(static_cast<int32_t>(c.field.size()));
    // The filler behind the value must survive. Text is padded with zeros up to the field's
    // length, so "hi" from a 7-byte field yields 7 known bytes and leaves the eighth alone.
    EXPECT_EQ(out.destination, Then(c.value, size - c.value.size(), kUntouched));
  }
}

TEST(BdeValues, ReadsOfALengthThatDoesNotFitTheType) {
  // Types of fixed size need exactly that length, and text needs a minimum: 1 byte for a length
  // byte or terminator, 2 for a wide unit. qbfldBytes is refused at -1, while its length of 0
  // converts in the table above.
  struct Case {
    int type;
    int32_t length;
  } cases[] = {{qbfldInt32, 2},    {qbfldInt32, 8},  {qbfldFloat10, 8}, {qbfldBool, 2},
               {qbfldBlobMemo, 8}, {qbfldBytes, -1}, {qbfldZStr, 0},    {qbfldLenStr, 0},
               {qbfldWideZStr, 1}};
  for (const Case& c : cases) {
    // Sixteen bytes are there in each case, so it is the length passed in that is refused, not a
    // field that is too short.
    const ReadOutcome out = Read(c.type, Bytes(16, 'x'), c.length);
    EXPECT_EQ(out.result, R::kNoConversion) << c.type << " of " << c.length;
    EXPECT_TRUE(out.blank);
    EXPECT_EQ(out.destination, Bytes(BufferSize(c.length), kUntouched));
  }
}

TEST(BdeValues, ReadWithoutADestinationAnswersOnlyBlankness) {
  // With a null destination a call still tells blank from present. A stored -1 is blank for a date
  // or a time but an ordinary value for qbfldInt32.
  struct Case {
    int type;
    Bytes field;
    R result;
  } cases[] = {
      {qbfldDate4, LeI32(-1), R::kBlank},      {qbfldDate4, LeI32(5), R::kConverted},
      {qbfldDate4, LeI32(900000), R::kBlank},  {qbfldTime4, LeI32(-1), R::kBlank},
      {qbfldTime4, LeI32(86399), R::kConverted}, {qbfldInt32, LeI32(-1), R::kConverted},
      {qbfldZStr, Text("abc"), R::kConverted}, {30, LeI32(0), R::kNoConversion},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so the call has to set it both ways.
    bool blank = c.result == R::kConverted;
    EXPECT_EQ(qbEngineToBdeValue(c.type,
                                 static_cast<int32_t>(c.field.size()), c.field.data(), nullptr,
                                 blank),
              c.result)
        << c.type;
    EXPECT_EQ(blank, c.result != R::kConverted) << c.type;
  }
}

// ---- Writes ------------------------------------------------------------------------

DBIDATE BdeDate(uint16_t month, uint16_t day, int16_t year) {
  DBIDATE date = 0;
  // EXPECT, because the fatal ASSERT macros need a function that returns void.
  EXPECT_EQ(qbBdeDateEncode(month, day, year, date), 0);
  return date;
}

// Day 1 of year |year| (1..99), counted without the window of the encoder.
DBIDATE FirstOfEarlyYear(int32_t year) {
  DBIDATE date = 1;
  // Testing for 4 alone is enough, since the loop reaches year 99 at most, even when asked for
  // year 100. For 49 it adds 48 years with 12 leap days: 1 + 48 * 365 + 12 = 17533.
  for (int32_t y = 1; y < year; ++y) date += (y % 4 == 0) ? 366 : 365;
  return date;
}

TEST(BdeValues, WritesOfEveryType) {
  const double day = kqbBdeMsPerDay;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An infinity passed in is kept in a 4-byte float, but a finite double too large for one is
  // refused instead of turning into infinity. The limit lies where rounding would get there:
  // 0x1.fffffefffffffp+127 still rounds down to FLT_MAX, 0x1.ffffffp+127 does not.
  const double inf = std::numeric_limits<double>::infinity();
  // Comp and money round to the nearest integer, ties to the even one: 2.5 is stored as 2, 3.5 as
  // 4. 0.49999999999999994 must give 0, where adding a half and cutting would give 1. Money is
  // scaled first, so 0.03125 becomes 312.5 and then 312, and 1e15 becomes 1e19, which a 64-bit
  // integer cannot hold.
  struct Case {
    const char* name;
    int type;
    // Length-byte text spends one byte on its count, so 5 bytes take 4 characters, and the count
    // stops at 255: of 301 bytes the last 45 stay untouched. Zero-terminated text leaves the bytes
    // behind its NUL alone, while wide text clears them: 7 bytes hold the two units of "ab" and
    // three zero bytes.
    int32_t length;
    // Dates pass through the two-digit-year window: day 17533, 1 January 0049, is stored as 1
    // January 2049, while year 100 is taken as it stands and refused as earlier than 1600.
    // Milliseconds are cut, so 3600999 is stored as 3600 seconds. A time stamp is judged by its
    // date part, so 5 has date 0 and is blank.
    Bytes source;
    // kBlank means that nothing was written and the field keeps its old bytes. The BLOB types
    // leave the field alone too, but report kConverted.
    R result;
    Bytes field;  // the whole field; empty: untouched
  } cases[] = {
      {"bool true", qbfldBool, 1, Host<uint16_t>(7), R::kConverted, {1}},
      {"bool false", qbfldBool, 1, Host<uint16_t>(0), R::kConverted, {0}},
      {"character", qbfldAnsiChar, 1, Text("Zebra"), R::kConverted, {'Z'}},
      {"wide character", qbfldWideChar, 2, Text("\x80"), R::kConverted, Le16(0x20AC)},
      {"wide character of no text", qbfldWideChar, 2, {0}, R::kConverted, Le16(0)},
      {"uint8 255", qbfldUInt8, 1, Host<uint16_t>(255), R::kConverted, {0xFF}},
      {"uint8 256 refused", qbfldUInt8, 1, Host<uint16_t>(256), R::kOutOfBounds, {}},
      {"uint8 300 refused", qbfldUInt8, 1, Host<uint16_t>(300), R::kOutOfBounds, {}},
      {"int8 -128", qbfldInt8, 1, Host<int16_t>(-128), R::kConverted, {0x80}},
      {"int8 127", qbfldInt8, 1, Host<int16_t>(127), R::kConverted, {0x7F}},
      {"int8 128 refused", qbfldInt8, 1, Host<int16_t>(128), R::kOutOfBounds, {}},
      {"int8 -129 refused", qbfldInt8, 1, Host<int16_t>(-129), R::kOutOfBounds, {}},
      {"uint16", qbfldUInt16, 2, Host<uint16_t>(0xBEEF), R::kConverted, Le16(0xBEEF)},
      {"int16", qbfldInt16, 2, Host<int16_t>(-2), R::kConverted, Le16(0xFFFE)},
      {"uint32", qbfldUInt32, 4, Host<uint32_t>(0xCAFEBABE), R::kConverted, Le32(0xCAFEBABE)},
      {"int32", qbfldInt32, 4, Host<int32_t>(-7), R::kConverted, LeI32(-7)},
      {"auto-number", qbfldAutoNumber, 4, Host<int32_t>(12), R::kConverted, LeI32(12)},
      {"float4", qbfldFloat4, 4, Host<double>(1.5), R::kConverted, LeF4(1.5f)},
      {"float4 rounded", qbfldFloat4, 4, Host<double>(0.1), R::kConverted, LeF4(0.1f)},
      {"float4 largest", qbfldFloat4, 4, Host<double>(FLT_MAX), R::kConverted, LeF4(FLT_MAX)},
      {"float4 rounds down to the largest", qbfldFloat4, 4, Host<double>(0x1.fffffefffffffp+127),
       R::kConverted, LeF4(FLT_MAX)},
      {"float4 would round to infinity", qbfldFloat4, 4, Host<double>(0x1.ffffffp+127),
       R::kOutOfBounds, {}},
      {"float4 1e300 refused", qbfldFloat4, 4, Host<double>(1e300), R::kOutOfBounds, {}},
      {"float4 -1e300 refused", qbfldFloat4, 4, Host<double>(-1e300), R::kOutOfBounds, {}},
      {"float4 infinity kept", qbfldFloat4, 4, Host<double>(-inf), R::kConverted,
       LeF4(-std::numeric_limits<float>::infinity())},
      {"float8", qbfldFloat8, 8, Host<double>(-2.75), R::kConverted, LeF8(-2.75)},
      {"float10", qbfldFloat10, 10, Host<double>(0.1), R::kConverted, LeF10(0.1)},
      {"comp 2.5 to even", qbfldComp8, 8, Host<double>(2.5), R::kConverted, LeI64(2)},
      {"comp 3.5 to even", qbfldComp8, 8, Host<double>(3.5), R::kConverted, LeI64(4)},
      {"comp -2.5 to even", qbfldComp8, 8, Host<double>(-2.5), R::kConverted, LeI64(-2)},
      {"comp -3.5 to even", qbfldComp8, 8, Host<double>(-3.5), R::kConverted, LeI64(-4)},
      {"comp 2.5000000000000004", qbfldComp8, 8, Host<double>(0x1.4000000000001p+1),
       R::kConverted, LeI64(3)},
      {"comp just below a half", qbfldComp8, 8, Host<double>(0.49999999999999994),
       R::kConverted, LeI64(0)},
      {"comp -0.5", qbfldComp8, 8, Host<double>(-0.5), R::kConverted, LeI64(0)},
      {"comp minimum", qbfldComp8, 8, Host<double>(-0x1p63), R::kConverted,
       LeI64(std::numeric_limits<int64_t>::min())},
      {"comp 2^63 refused", qbfldComp8, 8, Host<double>(0x1p63), R::kOutOfBounds, {}},
      {"comp NaN refused", qbfldComp8, 8, Host<double>(nan), R::kOutOfBounds, {}},
      {"comp infinity refused", qbfldComp8, 8, Host<double>(inf), R::kOutOfBounds, {}},
      {"money 12.3456", qbfldMoney8, 8, Host<double>(12.3456), R::kConverted, LeI64(123456)},
      {"money 1/32 to even", qbfldMoney8, 8, Host<double>(0.03125), R::kConverted, LeI64(312)},
      {"money too large refused", qbfldMoney8, 8, Host<double>(1e15), R::kOutOfBounds, {}},
      {"money NaN refused", qbfldMoney8, 8, Host<double>(nan), R::kOutOfBounds, {}},
      {"money -infinity refused", qbfldMoney8, 8, Host<double>(-inf), R::kOutOfBounds, {}},
      {"date 1 January 1600", qbfldDate4, 4, Host<DBIDATE>(584023), R::kConverted, LeI32(0)},
      {"date 30 December 1899", qbfldDate4, 4, Host<DBIDATE>(693594), R::kConverted,
       LeI32(109571)},
      {"date 31 December 3999", qbfldDate4, 4, Host<DBIDATE>(584023 + 876581), R::kConverted,
       LeI32(876581)},
      {"date in year 49 is 2049", qbfldDate4, 4, Host<DBIDATE>(FirstOfEarlyYear(49)),
       R::kConverted, LeI32(BdeDate(1, 1, 2049) - 584023)},
      {"blank date", qbfldDate4, 4, Host<DBIDATE>(0), R::kBlank, {}},
      {"date in 1599 refused", qbfldDate4, 4, Host<DBIDATE>(584022), R::kOutOfBounds, {}},
      {"date in 4000 refused", qbfldDate4, 4, Host<DBIDATE>(584023 + 876582), R::kOutOfBounds,
       {}},
      {"date in year 100 refused", qbfldDate4, 4, Host<DBIDATE>(FirstOfEarlyYear(100)),
       R::kOutOfBounds, {}},
      {"negative date refused", qbfldDate4, 4, Host<DBIDATE>(-5), R::kOutOfBounds, {}},
      {"date beyond 9999 refused", qbfldDate4, 4, Host<DBIDATE>(kqbBdeLastDate + 1),
       R::kOutOfBounds, {}},
      {"time 3600999 ms", qbfldTime4, 4, Host<TIME>(3600999), R::kConverted, LeI32(3600)},
      {"time midnight", qbfldTime4, 4, Host<TIME>(0), R::kConverted, LeI32(0)},
      {"time last second", qbfldTime4, 4, Host<TIME>(86399999), R::kConverted, LeI32(86399)},
      {"time of no day refused", qbfldTime4, 4, Host<TIME>(86400000), R::kOutOfBounds, {}},
      {"negative time refused", qbfldTime4, 4, Host<TIME>(-1), R::kOutOfBounds, {}},
      {"timestamp at midnight stored", qbfldDateTime8, 8, Host<TIMESTAMP>(730120 * day),
       R::kConverted, LeF8(730120.0)},
      {"timestamp at noon", qbfldDateTime8, 8, Host<TIMESTAMP>(730120 * day + day / 2),
       R::kConverted, LeF8(730120.5)},
      {"timestamp of the blank date", qbfldDateTime8, 8, Host<TIMESTAMP>(5), R::kBlank, {}},
      {"negative timestamp refused", qbfldDateTime8, 8, Host<TIMESTAMP>(-1), R::kOutOfBounds,
       {}},
      {"timestamp NaN refused", qbfldDateTime8, 8, Host<TIMESTAMP>(nan), R::kOutOfBounds, {}},
      {"timestamp beyond 9999 refused", qbfldDateTime8, 8, Host<TIMESTAMP>(1e300),
       R::kOutOfBounds, {}},
      {"BLOB: nothing", qbfldBlobMemo, 4, Host<int32_t>(5), R::kConverted, {}},
      {"typed BLOB: nothing", qbfldBlobTyped, 4, Host<int32_t>(5), R::kConverted, {}},
      {"bytes", qbfldBytes, 3, {1, 0, 3, 4}, R::kConverted, {1, 0, 3}},
      {"length byte and text; the bytes behind kept", qbfldLenStr, 5, Text("ab"), R::kConverted,
       {2, 'a', 'b', kUntouched, kUntouched}},
      {"length-byte text cut to the field", qbfldLenStrLocale, 5, Text("abcdefgh"),
       R::kConverted, {4, 'a', 'b', 'c', 'd'}},
      {"length byte at most 255", qbfldLenStr, 301, Bytes(300, 'q'), R::kConverted,
       Then(Then({255}, 255, 'q'), 45, kUntouched)},
      {"zero-terminated; the bytes behind kept", qbfldZStr, 6, Text("a"), R::kConverted,
       {'a', 0, kUntouched, kUntouched, kUntouched, kUntouched}},
      {"zero-terminated cut to the field", qbfldZStrLocale, 4, Text("abcdefgh"),
       R::kConverted, {'a', 'b', 'c', 0}},
      {"UTF-16", qbfldWideZStr, 8, Text("a\x80"), R::kConverted, Units(u"a\u20AC\0\0")},
      {"UTF-16 cut to the field", qbfldWideZStr, 8, Text("abcdefg"), R::kConverted,
       Units(u"abc\0")},
      {"UTF-16 of an odd length", qbfldWideZStr, 7, Text("abcdefg"), R::kConverted,
       Then(Units(u"ab"), 3, 0)},
      {"unknown type", 30, 4, Host<int32_t>(1), R::kNoConversion, {}},
      {"length that does not fit", qbfldInt32, 2, Host<int32_t>(1), R::kNoConversion, {}},
      {"text field without room", qbfldZStr, 0, Text("a"), R::kNoConversion, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteOutcome out = Write(c.type, c.length, c.source);
    EXPECT_EQ(out.result, c.result);
    const Bytes untouched(static_cast<size_t>(std::max(c.length, 0)), kUntouched);
    EXPECT_EQ(out.field, c.field.empty() ? untouched : c.field);
  }
}

TEST(BdeValues, NaNIntoAFourByteFloatStaysNaN) {
  // Kept apart from the table because the payload bits of a NaN may differ after the conversion to
  // float, so the test asks only whether the result is a NaN and compares no bytes.
  const WriteOutcome out =
      Write(qbfldFloat4, 4, Host<double>(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_EQ(out.result, R::kConverted);
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(platform::LoadU32LE(out.field.data()))));
}

// A value of each type goes into its field and comes back unchanged.
TEST(BdeValues, EveryTypeRoundTrips) {
  const double day = kqbBdeMsPerDay;
  // The values are chosen to survive both conversions: times are whole seconds, and 0.1f is a
  // double that a float can hold. -1e-310 is subnormal as a double but not in the wider exponent
  // range of ten bytes, and -450359962737.0495 scales to -4503599627370495, whose sixteen digits
  // must all return. The 9000-byte text is converted as text, although the type mapping presents
  // such a field as a memo BLOB.
  struct Case {
    int type;
    int32_t length;
    Bytes value;
  } cases[] = {
      {qbfldBool, 1, Host<uint16_t>(1)},
      {qbfldAnsiChar, 1, Text("\xFF\0")},
      {qbfldWideChar, 2, Text("\x9F\0")},
      {qbfldUInt8, 1, Host<uint16_t>(200)},
      {qbfldUInt16, 2, Host<uint16_t>(65535)},
      {qbfldUInt32, 4, Host<uint32_t>(4000000000u)},
      {qbfldInt8, 1, Host<int16_t>(-100)},
      {qbfldInt16, 2, Host<int16_t>(-30000)},
      {qbfldInt32, 4, Host<int32_t>(INT32_MIN)},
      {qbfldAutoNumber, 4, Host<int32_t>(77)},
      {qbfldFloat4, 4, Host<double>(0.1f)},
      {qbfldFloat8, 8, Host<double>(0.1)},
      {qbfldFloat10, 10, Host<double>(-1e-310)},
      {qbfldComp8, 8, Host<double>(-0x1p62)},
      {qbfldMoney8, 8, Host<double>(12.3456)},
      {qbfldMoney8, 8, Host<double>(-450359962737.0495)},
      {qbfldDate4, 4, Host<DBIDATE>(730120)},
      {qbfldTime4, 4, Host<TIME>(86399000)},
      {qbfldDateTime8, 8, Host<TIMESTAMP>(730120 * day)},
      {qbfldDateTime8, 8, Host<TIMESTAMP>(730120 * day + 43200000)},
      {qbfldBytes, 9, {9, 8, 7, 0, 5, 4, 3, 2, 1}},
      {qbfldLenStr, 6, Text("\x01\xFF x\0\0")},
      {qbfldLenStrLocale, 3, Text("ab\0")},
      {qbfldZStr, 5, Text("\x80\x81\x8D\x9D\0")},
      {qbfldZStrLocale, 9000, Then(Bytes(8999, 'm'), 1, 0)},
      {qbfldWideZStr, 10, Then(Text("\x80\x9F\xFF"), 7, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", length " << c.length);
    const WriteOutcome written = Write(c.type, c.length, c.value);
    ASSERT_EQ(written.result, R::kConverted);
    // In the 6-byte length-byte case the last field byte is still kUntouched after the write; the
    // read has to stop at the count and deliver 0 there.
    const ReadOutcome back = Read(c.type, written.field);
    ASSERT_EQ(back.result, R::kConverted);
    // Only the value's own bytes are compared, since a destination has at least 8 bytes and the
    // rest is filler.
    EXPECT_EQ(Bytes(back.destination.begin(),
                    back.destination.begin() + static_cast<ptrdiff_t>(c.value.size())),
              c.value);
  }
}

}  // namespace
