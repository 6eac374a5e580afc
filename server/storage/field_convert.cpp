// Field conversion by the pair table.
#include "server/storage/field_convert.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "foundation/data_dictionary.h"
#include "foundation/engine_dates.h"
#include "foundation/extended_float.h"
#include "foundation/low_level.h"
#include "foundation/money.h"
#include "platform/byte_order.h"
#include "platform/code_pages.h"

namespace {

// Days between the start of year 1 (type 17's origin) and the class
// library's date-time origin, 30 December 1899.
constexpr double kYearOneToDateTimeZero = 693594.0;

constexpr int32_t kTypeCount = qbfldWideZStr + 1;

bool IsKnownType(int32_t type) {
  return (type >= qbfldBool && type <= qbfldBlobTyped) ||
         (type >= qbfldBytes && type <= qbfldWideZStr);
}

bool IsBlobType(int32_t type) { return type >= qbfldBlobBinary && type <= qbfldBlobTyped; }

// ---- The pair table ---------------------------------------------------------------

using TargetSet = uint64_t;  // bit t: target type t allowed

constexpr TargetSet Bits(std::initializer_list<int32_t> types) {
  TargetSet set = 0;
  for (const int32_t t : types) set |= TargetSet{1} << t;
  return set;
}
constexpr TargetSet Range(int32_t first, int32_t last) {
  TargetSet set = 0;
  for (int32_t t = first; t <= last; ++t) set |= TargetSet{1} << t;
  return set;
}

constexpr TargetSet kFloatsAndMoney = Range(qbfldFloat4, qbfldMoney8);  // 10..14
constexpr TargetSet kTextTargets =
    Bits({qbfldAnsiChar, qbfldWideChar}) | Range(qbfldLenStr, qbfldWideZStr);
constexpr TargetSet kBlobs = Range(qbfldBlobBinary, qbfldBlobTyped);

constexpr std::array<TargetSet, kTypeCount> MakePairTable() {
  std::array<TargetSet, kTypeCount> t{};
  t[qbfldBool] = Range(qbfldBool, qbfldInt32) | Range(qbfldLenStr, qbfldWideZStr);
  t[qbfldAnsiChar] = kTextTargets;
  t[qbfldWideChar] = kTextTargets;
  t[qbfldUInt8] = Bits({qbfldUInt8, qbfldUInt16, qbfldUInt32, qbfldInt16, qbfldInt32,
                        qbfldAutoNumber}) |
                  kFloatsAndMoney;
  t[qbfldUInt16] = Bits({qbfldUInt16, qbfldUInt32, qbfldInt32, qbfldAutoNumber}) |
                   kFloatsAndMoney;
  t[qbfldUInt32] = Bits({qbfldUInt32, qbfldAutoNumber}) | kFloatsAndMoney;
  t[qbfldAutoNumber] = t[qbfldUInt32];
  t[qbfldInt8] = Bits({qbfldInt8, qbfldInt16, qbfldInt32}) | kFloatsAndMoney;
  t[qbfldInt16] = Bits({qbfldInt16, qbfldInt32}) | kFloatsAndMoney;
  t[qbfldInt32] = Bits({qbfldInt32}) | kFloatsAndMoney;
  t[qbfldFloat4] = Bits({qbfldFloat4, qbfldFloat8, qbfldFloat10, qbfldMoney8});
  t[qbfldFloat8] = Bits({qbfldFloat8, qbfldFloat10, qbfldMoney8});
  t[qbfldFloat10] = Bits({qbfldFloat10, qbfldMoney8});
  t[qbfldComp8] = Bits({qbfldComp8});
  t[qbfldMoney8] = Bits({qbfldFloat10, qbfldMoney8});
  t[qbfldDate4] = Bits({qbfldDate4, qbfldDateTime8});
  t[qbfldTime4] = Bits({qbfldTime4, qbfldDateTime8});
  t[qbfldDateTime8] = Bits({qbfldDate4, qbfldTime4, qbfldDateTime8});
  for (int32_t s = qbfldBlobBinary; s <= qbfldBlobTyped; ++s) t[s] = kBlobs;
  t[qbfldBytes] = kBlobs | Bits({qbfldBytes});
  for (int32_t s = qbfldLenStr; s <= qbfldWideZStr; ++s) t[s] = kTextTargets;
  return t;
}

constexpr std::array<TargetSet, kTypeCount> kPairs = MakePairTable();

// ---- Lengths ------------------------------------------------------------------------

// The size of a fixed type (0..24), or -1 for the variable types.
int32_t FixedSize(int32_t type) {
  static constexpr std::array<int8_t, qbfldBlobTyped + 1> kSizes = {
      1, 1, 2, 1, 2, 4, 1, 2, 4, 4, 4, 8, 10, 8, 8, 4, 4, 8, 4, 4, 4, 4, 4, 4, 4};
  return type <= qbfldBlobTyped ? kSizes[static_cast<size_t>(type)] : -1;
}

bool LengthFitsType(int32_t type, int32_t length) {
  const int32_t size = FixedSize(type);
  if (size >= 0) return length == size;
  if (type == qbfldBytes) return length >= 0;
  if (type == qbfldWideZStr) return length >= 2;
  return length >= 1;  // 46..49: a length byte or a terminator at least
}

// ---- Numbers ------------------------------------------------------------------------

bool IsIntegerType(int32_t type) { return type >= qbfldUInt8 && type <= qbfldAutoNumber; }

// The value of an integer field (3..9), unsigned types zero-extended.
int64_t ReadInteger(int32_t type, const uint8_t* p) {
  using namespace platform;
  switch (type) {
    case qbfldUInt8: return LoadU8(p);
    case qbfldUInt16: return LoadU16LE(p);
    case qbfldInt8: return LoadI8(p);
    case qbfldInt16: return LoadI16LE(p);
    case qbfldInt32: return LoadI32LE(p);
    default: return LoadU32LE(p);  // 5 and 9
  }
}

// Stores |value| at the width of integer target |type| (0, 3..9); the pair
// table only lets through values that the target holds.
void WriteInteger(int32_t type, uint8_t* p, int64_t value) {
  switch (FixedSize(type)) {
    case 1: platform::StoreU8(p, static_cast<uint8_t>(value)); break;
    case 2: platform::StoreU16LE(p, static_cast<uint16_t>(value)); break;
    default: platform::StoreU32LE(p, static_cast<uint32_t>(value)); break;
  }
}

void WriteFloat4(uint8_t* p, float value) {
  platform::StoreU32LE(p, std::bit_cast<uint32_t>(value));
}
void WriteFloat8(uint8_t* p, double value) {
  platform::StoreU64LE(p, std::bit_cast<uint64_t>(value));
}
float ReadFloat4(const uint8_t* p) { return std::bit_cast<float>(platform::LoadU32LE(p)); }
double ReadFloat8(const uint8_t* p) { return std::bit_cast<double>(platform::LoadU64LE(p)); }


// ---- Text ---------------------------------------------------------------------------

// A text value on its way between the character and string types.
struct Text {
  bool wide = false;    // units hold it, else chars
  bool single = false;  // a single character (types 0, 1, 2), not a string
  std::string chars;
  std::u16string units;
};

// The characters of a length-prefixed (46, 47) or zero-terminated (48, 49)
// field, never beyond the field.
std::string ReadNarrowString(int32_t type, const uint8_t* p, int32_t length) {
  const int32_t room = length - 1;
  if (type == qbfldLenStr || type == qbfldLenStrLocale) {
    const int32_t n = std::min<int32_t>(p[0], room);
    return std::string(reinterpret_cast<const char*>(p + 1), static_cast<size_t>(n));
  }
  int32_t n = 0;
  while (n < room && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// The units of a type 50 field in front of its 0 unit, at most the field's
// room (length div 2 - 1).
std::u16string ReadWideString(const uint8_t* p, int32_t length) {
  const int32_t room = length / 2 - 1;
  std::u16string units;
  for (int32_t i = 0; i < room; ++i) {
    const char16_t u = platform::LoadU16LE(p + 2 * static_cast<ptrdiff_t>(i));
    if (u == 0) break;
    units.push_back(u);
  }
  return units;
}

// Writes |chars| as a narrow string target of |type| (46..49) over its whole
// width: as many characters as it holds (a length byte at most 255), then
// zeros.
void WriteNarrowString(int32_t type, uint8_t* p, int32_t length, std::string_view chars) {
  std::memset(p, 0, static_cast<size_t>(length));
  if (type == qbfldLenStr || type == qbfldLenStrLocale) {
    const size_t n =
        std::min({chars.size(), static_cast<size_t>(length - 1), kqbShortStrMax});
    p[0] = static_cast<uint8_t>(n);
    std::memcpy(p + 1, chars.data(), n);
  } else {
    const size_t n = std::min(chars.size(), static_cast<size_t>(length - 1));
    std::memcpy(p, chars.data(), n);
  }
}

// Writes |units| as a type 50 target over its whole width: as many units as
// it holds (length div 2 - 1), then zeros.
void WriteWideString(uint8_t* p, int32_t length, std::u16string_view units) {
  std::memset(p, 0, static_cast<size_t>(length));
  const size_t n = std::min(units.size(), static_cast<size_t>(length / 2 - 1));
  for (size_t i = 0; i < n; ++i) platform::StoreU16LE(p + 2 * i, units[i]);
}

std::string AnsiOf(std::u16string_view units) {
  std::string chars(units.size(), '\0');
  platform::WideToAnsi(units.data(), units.size(), chars.data());
  return chars;
}

std::u16string WideOf(std::string_view chars) {
  std::u16string units(chars.size(), u'\0');
  platform::AnsiToWide(chars.data(), chars.size(), units.data());
  return units;
}

Text ReadText(int32_t type, const uint8_t* p, int32_t length) {
  Text text;
  switch (type) {
    case qbfldBool:
      text.single = true;
      text.chars.assign(1, p[0] != 0 ? 'Y' : 'N');
      break;
    case qbfldAnsiChar:
      text.single = true;
      text.chars.assign(1, static_cast<char>(p[0]));
      break;
    case qbfldWideChar:
      text.single = true;
      text.wide = true;
      text.units.assign(1, platform::LoadU16LE(p));
      break;
    case qbfldWideZStr:
      text.wide = true;
      text.units = ReadWideString(p, length);
      break;
    default:
      text.chars = ReadNarrowString(type, p, length);
      break;
  }
  return text;
}

// Text targets: single characters are narrowed (a unit of 256 or above
// becomes 0) or zero-extended; strings go through the ANSI code page, except
// that a single UTF-16 character going into a narrow string is narrowed.
void WriteText(const Text& text, int32_t type, uint8_t* p, int32_t length) {
  switch (type) {
    case qbfldAnsiChar: {
      char c = '\0';
      if (text.wide) {
        if (!text.units.empty()) c = qbWideToAnsiChar(text.units[0]);
      } else if (!text.chars.empty()) {
        c = text.chars[0];
      }
      platform::StoreU8(p, static_cast<uint8_t>(c));
      break;
    }
    case qbfldWideChar: {
      char16_t u = 0;
      if (text.wide) {
        if (!text.units.empty()) u = text.units[0];
      } else if (!text.chars.empty()) {
        u = qbAnsiToWideChar(text.chars[0]);
      }
      platform::StoreU16LE(p, u);
      break;
    }
    case qbfldWideZStr:
      WriteWideString(p, length, text.wide ? std::u16string(text.units) : WideOf(text.chars));
      break;
    default:  // 46..49
      if (!text.wide) {
        WriteNarrowString(type, p, length, text.chars);
      } else if (text.single) {
        WriteNarrowString(type, p, length, std::string(1, qbWideToAnsiChar(text.units[0])));
      } else {
        WriteNarrowString(type, p, length, AnsiOf(text.units));
      }
      break;
  }
}

// Writes the converted value; the pair is known to be allowed and the lengths
// to fit their types.
TqbResult Convert(const uint8_t* s, uint8_t* t, int32_t source_type, int32_t target_type,
                  int32_t source_length, int32_t target_length) {
  using namespace platform;
  if (IsBlobType(target_type)) return kqbResSuccess;  // the caller copies the BLOB itself

  if (((kTextTargets >> target_type) & 1) != 0) {
    WriteText(ReadText(source_type, s, source_length), target_type, t, target_length);
    return kqbResSuccess;
  }
  if (source_type == qbfldBool) {
    WriteInteger(target_type, t, LoadU8(s));
    return kqbResSuccess;
  }
  if (IsIntegerType(source_type)) {
    const int64_t value = ReadInteger(source_type, s);
    switch (target_type) {
      case qbfldFloat4: WriteFloat4(t, static_cast<float>(value)); break;
      case qbfldFloat8: WriteFloat8(t, static_cast<double>(value)); break;
      case qbfldFloat10: qbDoubleToExtended(static_cast<double>(value), t); break;
      case qbfldComp8: StoreI64LE(t, value); break;
      case qbfldMoney8: StoreI64LE(t, value * kqbMoneyScale); break;
      default: WriteInteger(target_type, t, value); break;
    }
    return kqbResSuccess;
  }
  switch (source_type) {
    case qbfldFloat4:
    case qbfldFloat8: {
      const double value =
          source_type == qbfldFloat4 ? static_cast<double>(ReadFloat4(s)) : ReadFloat8(s);
      if (target_type == source_type) {
        std::memcpy(t, s, static_cast<size_t>(source_length));  // NaN payloads unchanged
      } else if (target_type == qbfldFloat8) {
        WriteFloat8(t, value);
      } else if (target_type == qbfldFloat10) {
        qbDoubleToExtended(value, t);
      } else {
        int64_t money = 0;
        if (!qbMoneyFromDouble(value, money)) return kqbResValueOutOfBounds;
        StoreI64LE(t, money);
      }
      return kqbResSuccess;
    }
    case qbfldFloat10:
      if (target_type == qbfldFloat10) {
        std::memcpy(t, s, kqbExtendedSize);
      } else {
        int64_t money = 0;
        if (!qbMoneyFromExtended(s, money)) return kqbResValueOutOfBounds;
        StoreI64LE(t, money);
      }
      return kqbResSuccess;
    case qbfldMoney8:
      if (target_type == qbfldFloat10) {
        qbMoneyToExtended(LoadI64LE(s), t);
      } else {
        std::memcpy(t, s, 8);
      }
      return kqbResSuccess;
    case qbfldDate4:
    case qbfldTime4:
      if (target_type == qbfldDateTime8) {
        const int32_t value = LoadI32LE(s);
        WriteFloat8(t, source_type == qbfldDate4
                           ? qbDayNumberToDateTime(value) + kYearOneToDateTimeZero
                           : qbSecondsToDateTime(value));
      } else {
        std::memcpy(t, s, 4);
      }
      return kqbResSuccess;
    case qbfldDateTime8: {
      const double value = ReadFloat8(s);
      if (target_type == qbfldDate4) {
        StoreI32LE(t, qbDateTimeToDayNumber(value - kYearOneToDateTimeZero));
      } else if (target_type == qbfldTime4) {
        StoreI32LE(t, qbDateTimeToSeconds(value));
      } else {
        std::memcpy(t, s, 8);
      }
      return kqbResSuccess;
    }
    case qbfldComp8:
      std::memcpy(t, s, 8);
      return kqbResSuccess;
    case qbfldBytes: {  // into 45: the bytes both hold, zeros behind them
      const size_t n = static_cast<size_t>(std::min(source_length, target_length));
      std::memcpy(t, s, n);
      std::memset(t + n, 0, static_cast<size_t>(target_length) - n);
      return kqbResSuccess;
    }
    default:
      return kqbResInvalidFieldTransform;  // not reached: the pair table decides
  }
}

}  // namespace

bool qbFieldTypesConvert(int32_t source_type, int32_t target_type) {
  if (!IsKnownType(source_type) || !IsKnownType(target_type)) return false;
  return ((kPairs[static_cast<size_t>(source_type)] >> target_type) & 1) != 0;
}

TqbResult qbConvertFieldValue(const uint8_t* source, uint8_t* target, int32_t source_type,
                              int32_t target_type, int32_t source_length,
                              int32_t target_length) {
  if (!IsKnownType(source_type) || !IsKnownType(target_type)) return kqbResInvalidFieldType;
  if (!qbFieldTypesConvert(source_type, target_type)) return kqbResInvalidFieldTransform;
  if (target == nullptr) return kqbResSuccess;
  if (!LengthFitsType(source_type, source_length) || !LengthFitsType(target_type, target_length)) {
    return kqbResInvalidFieldType;
  }
  // Every failure of Convert (money out of range) is found before it writes.
  return Convert(source, target, source_type, target_type, source_length, target_length);
}
