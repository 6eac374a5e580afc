// One field value between the engine's record form and the BDE's form, by a
// table of one row per engine type.
#include "client/bde_values.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "client/bde_dates.h"
#include "client/bde_types.h"
#include "foundation/data_dictionary.h"
#include "foundation/engine_dates.h"
#include "foundation/extended_float.h"
#include "foundation/low_level.h"
#include "foundation/money.h"
#include "platform/byte_order.h"
#include "platform/code_pages.h"

namespace {

using platform::LoadI16LE;
using platform::LoadI32LE;
using platform::LoadI64LE;
using platform::LoadI8;
using platform::LoadU16LE;
using platform::LoadU32LE;
using platform::LoadU64LE;
using R = TqbValueResult;

// A field (n bytes at |p|) on its way to a destination of max(n, 8) bytes.
struct Field {
  const uint8_t* p;
  int32_t n;
};

// ---- BDE values in host order ----------------------------------------------------

template <class T>
T Get(const void* source) {
  T value;
  std::memcpy(&value, source, sizeof(T));
  return value;
}

template <class T>
R Put(void* destination, T value) {
  std::memcpy(destination, &value, sizeof(T));
  return R::kConverted;
}

// The number of characters of the NUL-terminated text at |s|, at most |max|
// (bytes beyond the first max are never read).
size_t BoundedLength(const void* s, size_t max) {
  const void* end = std::memchr(s, 0, max);
  return end == nullptr ? max : static_cast<size_t>(static_cast<const char*>(end) -
                                                    static_cast<const char*>(s));
}

// Ends a text of |count| characters at |destination| with a NUL and zeros up
// to |n| bytes.
R EndText(void* destination, size_t count, int32_t n) {
  auto* out = static_cast<char*>(destination);
  const size_t end = std::max(count + 1, static_cast<size_t>(n));
  std::memset(out + count, 0, end - count);
  return R::kConverted;
}

// Writes |count| characters from |chars| (not inside |destination|), then
// ends the text.
R PutText(void* destination, const char* chars, size_t count, int32_t n) {
  std::memcpy(destination, chars, count);
  return EndText(destination, count, n);
}

// ---- Reads: engine field -> BDE value ---------------------------------------------------

using Reader = R (*)(Field f, void* out);

R ReadBool(Field f, void* out) { return Put<uint16_t>(out, f.p[0]); }
R ReadAnsiChar(Field f, void* out) {
  const char c = static_cast<char>(f.p[0]);
  return PutText(out, &c, c == 0 ? 0 : 1, f.n);
}
R ReadWideChar(Field f, void* out) {
  const char c = platform::WideCharToAnsi(LoadU16LE(f.p));  // only unit 0 gives 0
  return PutText(out, &c, c == 0 ? 0 : 1, f.n);
}
R ReadUInt8(Field f, void* out) { return Put<uint16_t>(out, f.p[0]); }
R ReadInt8(Field f, void* out) { return Put<int16_t>(out, LoadI8(f.p)); }
R Read16(Field f, void* out) { return Put<uint16_t>(out, LoadU16LE(f.p)); }
R Read32(Field f, void* out) { return Put<uint32_t>(out, LoadU32LE(f.p)); }
R Read64(Field f, void* out) { return Put<uint64_t>(out, LoadU64LE(f.p)); }
R ReadFloat4(Field f, void* out) {
  return Put<double>(out, std::bit_cast<float>(LoadU32LE(f.p)));
}
R ReadFloat10(Field f, void* out) { return Put<double>(out, qbExtendedToDouble(f.p)); }
R ReadComp(Field f, void* out) { return Put<double>(out, static_cast<double>(LoadI64LE(f.p))); }
R ReadMoney(Field f, void* out) { return Put<double>(out, qbMoneyToDouble(LoadI64LE(f.p))); }

// A day number or a time outside its valid range reads as blank, as the
// engine's "no date" and "no time" (-1) do.
bool DateIsBlank(Field f) {
  const int32_t day = LoadI32LE(f.p);
  return day < 0 || day > kqbMaxDayNumber;
}
bool TimeIsBlank(Field f) {
  const int32_t seconds = LoadI32LE(f.p);
  return seconds < 0 || seconds >= kqbSecondsPerDay;
}
R ReadDate(Field f, void* out) {
  if (DateIsBlank(f)) return R::kBlank;
  return Put<DBIDATE>(out, LoadI32LE(f.p) + kqbBdeEngineDayZero);
}
R ReadTime(Field f, void* out) {
  if (TimeIsBlank(f)) return R::kBlank;
  return Put<TIME>(out, LoadI32LE(f.p) * 1000);
}
R ReadDateTime(Field f, void* out) {
  const double days = std::bit_cast<double>(LoadU64LE(f.p));
  return Put<TIMESTAMP>(out, days * kqbBdeMsPerDay);
}
R ReadNothing(Field, void*) { return R::kConverted; }
R ReadMemoHead(Field f, void* out) {
  constexpr int32_t kMaxMemoText = 255;
  const size_t max = static_cast<size_t>(std::min(f.n, kMaxMemoText) - 1);
  return PutText(out, reinterpret_cast<const char*>(f.p), BoundedLength(f.p, max), f.n);
}
R ReadBytes(Field f, void* out) {
  std::memcpy(out, f.p, static_cast<size_t>(f.n));
  return R::kConverted;
}
R ReadLenStr(Field f, void* out) {
  // A 0 byte among the characters ends the text, as it ends the value.
  const size_t stated = std::min<size_t>(f.p[0], static_cast<size_t>(f.n - 1));
  const size_t count = BoundedLength(f.p + 1, stated);
  return PutText(out, reinterpret_cast<const char*>(f.p + 1), count, f.n);
}
R ReadZStr(Field f, void* out) {
  const size_t count = BoundedLength(f.p, static_cast<size_t>(f.n - 1));
  return PutText(out, reinterpret_cast<const char*>(f.p), count, f.n);
}
R ReadWideZStr(Field f, void* out) {
  const size_t room = static_cast<size_t>(f.n / 2 - 1);
  auto* chars = static_cast<char*>(out);
  size_t count = 0;
  for (; count < room; ++count) {
    const char16_t unit = LoadU16LE(f.p + 2 * count);
    if (unit == 0) break;
    chars[count] = platform::WideCharToAnsi(unit);
  }
  return EndText(out, count, f.n);
}

// ---- Writes: BDE value -> engine field ----------------------------------------------------

using Writer = R (*)(const void* in, uint8_t* p, int32_t n);

R WriteBool(const void* in, uint8_t* p, int32_t) {
  p[0] = Get<uint16_t>(in) != 0 ? 1 : 0;
  return R::kConverted;
}
R WriteAnsiChar(const void* in, uint8_t* p, int32_t) {
  p[0] = static_cast<const uint8_t*>(in)[0];
  return R::kConverted;
}
R WriteWideChar(const void* in, uint8_t* p, int32_t) {
  platform::StoreU16LE(p, platform::AnsiCharToWide(static_cast<const uint8_t*>(in)[0]));
  return R::kConverted;
}
R WriteUInt8(const void* in, uint8_t* p, int32_t) {
  const uint16_t value = Get<uint16_t>(in);
  if (value > 0xFF) return R::kOutOfBounds;
  p[0] = static_cast<uint8_t>(value);
  return R::kConverted;
}
R WriteInt8(const void* in, uint8_t* p, int32_t) {
  const int16_t value = Get<int16_t>(in);
  if (value < -128 || value > 127) return R::kOutOfBounds;
  platform::StoreI8(p, static_cast<int8_t>(value));
  return R::kConverted;
}
R Write16(const void* in, uint8_t* p, int32_t) {
  platform::StoreU16LE(p, Get<uint16_t>(in));
  return R::kConverted;
}
R Write32(const void* in, uint8_t* p, int32_t) {
  platform::StoreU32LE(p, Get<uint32_t>(in));
  return R::kConverted;
}
R Write64(const void* in, uint8_t* p, int32_t) {
  platform::StoreU64LE(p, Get<uint64_t>(in));
  return R::kConverted;
}
R WriteFloat4(const void* in, uint8_t* p, int32_t) {
  const double value = Get<double>(in);
  // From here on a double rounds to infinity: the float's largest value plus
  // half a unit in its last place (a tie that rounds to the even infinity).
  constexpr double kOverflow = 0x1.ffffffp+127;
  if (std::isfinite(value) && std::fabs(value) >= kOverflow) return R::kOutOfBounds;
  platform::StoreU32LE(p, std::bit_cast<uint32_t>(static_cast<float>(value)));
  return R::kConverted;
}
R WriteFloat10(const void* in, uint8_t* p, int32_t) {
  qbDoubleToExtended(Get<double>(in), p);
  return R::kConverted;
}
R WriteComp(const void* in, uint8_t* p, int32_t) {
  const double value = Get<double>(in);
  if (!std::isfinite(value)) return R::kOutOfBounds;
  double whole = std::trunc(value);
  const double rest = value - whole;  // exact
  if (std::fabs(rest) > 0.5 || (std::fabs(rest) == 0.5 && std::fmod(whole, 2.0) != 0.0)) {
    whole += rest > 0 ? 1.0 : -1.0;
  }
  constexpr double kLimit = 0x1p63;
  if (whole < -kLimit || whole >= kLimit) return R::kOutOfBounds;
  platform::StoreI64LE(p, static_cast<int64_t>(whole));
  return R::kConverted;
}
R WriteMoney(const void* in, uint8_t* p, int32_t) {
  int64_t money = 0;
  if (!qbMoneyFromDouble(Get<double>(in), money)) return R::kOutOfBounds;
  platform::StoreI64LE(p, money);
  return R::kConverted;
}
R WriteDate(const void* in, uint8_t* p, int32_t) {
  uint16_t month = 0;
  uint16_t day = 0;
  int16_t year = 0;
  if (qbBdeDateDecode(Get<DBIDATE>(in), month, day, year) != kqbResSuccess) {
    return R::kOutOfBounds;
  }
  if (month == 0 || day == 0 || year == 0) return R::kBlank;
  const int32_t number = qbDMYToDayNumber(day, month, year, kqbBdeYearEpoch);
  if (number == kqbNoDate) return R::kOutOfBounds;
  platform::StoreI32LE(p, number);
  return R::kConverted;
}
R WriteTime(const void* in, uint8_t* p, int32_t) {
  const TIME ms = Get<TIME>(in);
  if (ms < 0 || ms >= kqbBdeMsPerDay) return R::kOutOfBounds;
  platform::StoreI32LE(p, ms / 1000);
  return R::kConverted;
}
R WriteDateTime(const void* in, uint8_t* p, int32_t) {
  DBIDATE date = 0;
  TIME time = 0;
  if (qbBdeTimeStampDecode(Get<TIMESTAMP>(in), date, time) != kqbResSuccess) {
    return R::kOutOfBounds;
  }
  if (date == 0) return R::kBlank;
  // The class library's date value of the day (date - 693594) + 693594, plus
  // its time value; the first sum is exact, so the value is the date plus
  // the time as a fraction of the day, rounded once.
  const double value =
      static_cast<double>(date) + static_cast<double>(time) / static_cast<double>(kqbBdeMsPerDay);
  platform::StoreU64LE(p, std::bit_cast<uint64_t>(value));
  return R::kConverted;
}
R WriteNothing(const void*, uint8_t*, int32_t) { return R::kConverted; }
R WriteBytes(const void* in, uint8_t* p, int32_t n) {
  std::memcpy(p, in, static_cast<size_t>(n));
  return R::kConverted;
}
// A text written into its field leaves the bytes behind it as they were
// (as a record of the table holds them), so a value written back as read
// changes no byte of the record.
R WriteLenStr(const void* in, uint8_t* p, int32_t n) {
  const size_t count = BoundedLength(in, std::min(static_cast<size_t>(n - 1), kqbShortStrMax));
  p[0] = static_cast<uint8_t>(count);
  std::memcpy(p + 1, in, count);
  return R::kConverted;
}
R WriteZStr(const void* in, uint8_t* p, int32_t n) {
  const size_t count = BoundedLength(in, static_cast<size_t>(n - 1));
  std::memcpy(p, in, count);
  p[count] = 0;
  return R::kConverted;
}
R WriteWideZStr(const void* in, uint8_t* p, int32_t n) {
  const auto* chars = static_cast<const uint8_t*>(in);
  const size_t count = BoundedLength(in, static_cast<size_t>((n - 2) / 2));
  std::memset(p, 0, static_cast<size_t>(n));
  for (size_t i = 0; i < count; ++i) {
    platform::StoreU16LE(p + 2 * i, platform::AnsiCharToWide(chars[i]));
  }
  return R::kConverted;
}

// ---- The table ---------------------------------------------------------------------------

struct Row {
  // The field's length: exactly |size| bytes, or, for a variable type
  // (|size| < 0), at least |min_length|.
  int8_t size = 0;
  int8_t min_length = 0;
  Reader read = nullptr;  // null: no conversion
  Writer write = nullptr;
  bool (*blank)(Field) = nullptr;  // a value that reads as blank, when any
};

constexpr size_t kTypes = qbfldWideZStr + 1;

constexpr std::array<Row, kTypes> MakeTable() {
  std::array<Row, kTypes> t{};
  t[qbfldBool] = {1, 0, ReadBool, WriteBool};
  t[qbfldAnsiChar] = {1, 0, ReadAnsiChar, WriteAnsiChar};
  t[qbfldWideChar] = {2, 0, ReadWideChar, WriteWideChar};
  t[qbfldUInt8] = {1, 0, ReadUInt8, WriteUInt8};
  t[qbfldUInt16] = {2, 0, Read16, Write16};
  t[qbfldUInt32] = {4, 0, Read32, Write32};
  t[qbfldInt8] = {1, 0, ReadInt8, WriteInt8};
  t[qbfldInt16] = {2, 0, Read16, Write16};
  t[qbfldInt32] = {4, 0, Read32, Write32};
  t[qbfldAutoNumber] = {4, 0, Read32, Write32};
  t[qbfldFloat4] = {4, 0, ReadFloat4, WriteFloat4};
  t[qbfldFloat8] = {8, 0, Read64, Write64};
  t[qbfldFloat10] = {10, 0, ReadFloat10, WriteFloat10};
  t[qbfldComp8] = {8, 0, ReadComp, WriteComp};
  t[qbfldMoney8] = {8, 0, ReadMoney, WriteMoney};
  t[qbfldDate4] = {4, 0, ReadDate, WriteDate, DateIsBlank};
  t[qbfldTime4] = {4, 0, ReadTime, WriteTime, TimeIsBlank};
  t[qbfldDateTime8] = {8, 0, ReadDateTime, WriteDateTime};
  for (size_t blob = qbfldBlobBinary; blob <= qbfldBlobTyped; ++blob) {
    t[blob] = {4, 0, ReadNothing, WriteNothing};
  }
  t[qbfldBlobMemo].read = ReadMemoHead;
  t[qbfldBytes] = {-1, 0, ReadBytes, WriteBytes};
  t[qbfldLenStr] = t[qbfldLenStrLocale] = {-1, 1, ReadLenStr, WriteLenStr};
  t[qbfldZStr] = t[qbfldZStrLocale] = {-1, 1, ReadZStr, WriteZStr};
  t[qbfldWideZStr] = {-1, 2, ReadWideZStr, WriteWideZStr};
  return t;
}

constexpr std::array<Row, kTypes> kTable = MakeTable();

// The row of |type| when it converts at |length|, else null.
const Row* RowFor(int32_t type, int32_t length) {
  if (type < 0 || type >= static_cast<int32_t>(kTypes)) return nullptr;
  const Row& row = kTable[static_cast<size_t>(type)];
  if (row.read == nullptr) return nullptr;
  const bool fits = row.size >= 0 ? length == row.size : length >= row.min_length;
  return fits ? &row : nullptr;
}

}  // namespace

TqbValueResult qbEngineToBdeValue(int32_t engine_type, int32_t length, const uint8_t* value,
                                  void* destination, bool& blank) {
  const Row* row = RowFor(engine_type, length);
  R result = R::kNoConversion;
  if (row != nullptr) {
    const Field field{value, length};
    if (destination != nullptr) {
      result = row->read(field, destination);
    } else {
      result = row->blank != nullptr && row->blank(field) ? R::kBlank : R::kConverted;
    }
  }
  blank = result != R::kConverted;
  return result;
}

TqbValueResult qbBdeToEngineValue(int32_t engine_type, int32_t length, uint8_t* target,
                                  const void* source) {
  const Row* row = RowFor(engine_type, length);
  if (row == nullptr) return R::kNoConversion;
  return row->write(source, target, length);
}
