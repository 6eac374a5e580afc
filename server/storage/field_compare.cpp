// Field comparison: per-type value compare, composite and reference keys,
// and the string routines.
#include "server/storage/field_compare.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/data_dictionary.h"
#include "foundation/extended_float.h"
#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/collation.h"

namespace {

constexpr int32_t kMsgUnknownFieldType = 101;   // QB_GENERAL_STRINGS
constexpr int32_t kMsgInvalidParameter = 114;   // QB_GENERAL_STRINGS
constexpr int32_t kMsgCannotCompareBlobs = 194; // QB_SERVER_STRINGS

template <typename T>
int32_t Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Floating-point values in a total order, as index keys need: a NaN sorts
// above every number and equals every other NaN; -0 equals +0.
template <typename T>
int32_t FloatSign(T a, T b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return Sign(a, b);
}

// The count a string routine works over: the partial length when set, else
// the key length; never below 0.
int32_t CountOf(const TqbCompareInfo* info) {
  const int32_t n = info->partial_length > 0 ? info->partial_length : info->key_length;
  return std::max(n, 0);
}

uint32_t CollationFlags(const TqbCompareInfo* info) {
  return info->ignore_case ? platform::kNormIgnoreCase : 0;
}

uint8_t FoldAsciiCase(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - ('a' - 'A')) : c;
}

const char* AsChars(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

int32_t Directed(bool ascending, int32_t c) {
  return ascending ? c : -c;
}

// Zero-terminated byte strings over at most |n| bytes, unsigned, a-z as A-Z
// with |ignore_case|; the compare stops at the first 0 byte.
inline int32_t CompareZStrBytes(const uint8_t* a, const uint8_t* b, int32_t n, bool ignore_case) {
  if (n <= 0) return 0;
  if (!ignore_case) {
    // strncmp is this very compare: unsigned bytes, up to the first
    // difference or the first 0 byte of both, at most n bytes.
    const int r = std::strncmp(AsChars(a), AsChars(b), static_cast<size_t>(n));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t x = FoldAsciiCase(a[i]);
    const uint8_t y = FoldAsciiCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) break;
  }
  return 0;
}

// The characters of a zero-terminated string in front of its 0 byte, at most
// |n| (never reads beyond n bytes).
int32_t BoundedStrLen(const uint8_t* p, int32_t n) {
  int32_t i = 0;
  while (i < n && p[i] != 0) ++i;
  return i;
}

// UTF-16 text loaded unit by unit (little-endian) from a field, in place of
// a cast of the field's bytes. Short texts stay on the stack.
class WideText {
 public:
  // Loads at most |n| units from |p|; with |to_zero| the load stops in front
  // of the first 0 unit.
  WideText(const uint8_t* p, int32_t n, bool to_zero) {
    char16_t* out = small_.data();
    if (static_cast<size_t>(n) > small_.size()) {
      large_.resize(static_cast<size_t>(n));
      out = large_.data();
    }
    int32_t i = 0;
    for (; i < n; ++i) {
      const char16_t unit = platform::LoadU16LE(p + 2 * static_cast<ptrdiff_t>(i));
      if (to_zero && unit == 0) break;
      out[i] = unit;
    }
    data_ = out;
    size_ = i;
  }
  const char16_t* data() const { return data_; }
  int32_t size() const { return size_; }

 private:
  std::array<char16_t, 128> small_{};
  std::u16string large_;
  const char16_t* data_ = nullptr;
  int32_t size_ = 0;
};

// A string routine run over |count| in ascending direction, as the value
// compare calls them.
int32_t RunStringRoutine(TqbKeyCompareRoutine routine, const uint8_t* a, const uint8_t* b,
                         int32_t count, bool ignore_case) {
  TqbCompareInfo info;
  info.key_length = std::max(count, 0);
  info.ignore_case = ignore_case;
  return routine(a, b, &info);
}

[[noreturn]] void RaiseBadIndex(const TqbDataDictionary& dictionary, int32_t index) {
  qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kMsgInvalidParameter,
                                       {dictionary.TableName(), index});
}

// The compare of key field |k| (of |length| bytes at |offset|, bitmap after
// |key_length| - bitmap bytes) with the null rule: nulls first in either
// direction; otherwise the value compare with the direction applied.
inline int32_t CompareKeyField(const uint8_t* a, const uint8_t* b, const TqbCompareInfo& info,
                               int32_t key_field_count, int32_t k, int32_t offset, uint8_t type,
                               int32_t length) {
  // The bitmap: the key's last (count + 7) div 8 bytes, bit k of byte k div 8.
  const int32_t bitmap = info.key_length - (key_field_count + 7) / 8;
  const auto null_in = [&](const uint8_t* key) {
    return key == nullptr || ((key[bitmap + k / 8] >> (k % 8)) & 1) != 0;
  };
  const bool a_null = null_in(a);
  const bool b_null = null_in(b);
  if (a_null || b_null) {
    if (a_null && b_null) return 0;
    return a_null ? -1 : 1;
  }
  // The most common key type compared here, without the call through the
  // value compare.
  const int32_t r =
      type == qbfldZStr
          ? CompareZStrBytes(a + offset, b + offset, std::max(length, 0), info.ignore_case)
          : qbCompareFieldValues(a + offset, b + offset, type, length, info.ignore_case);
  return Directed(info.ascending, r);
}

}  // namespace

// ---- Values ------------------------------------------------------------------

int32_t qbCompareFieldValues(const uint8_t* a, const uint8_t* b, int32_t type, int32_t length,
                             bool ignore_case) {
  using namespace platform;
  switch (type) {
    case qbfldBool:
      return Sign(LoadU8(a) != 0, LoadU8(b) != 0);
    case qbfldAnsiChar:
      if (ignore_case) return Sign(FoldAsciiCase(LoadU8(a)), FoldAsciiCase(LoadU8(b)));
      return Sign(LoadU8(a), LoadU8(b));
    case qbfldWideChar:
      return RunStringRoutine(qbCompareWideChar, a, b, 1, ignore_case);
    case qbfldUInt8:
      return Sign(LoadU8(a), LoadU8(b));
    case qbfldUInt16:
      return Sign(LoadU16LE(a), LoadU16LE(b));
    case qbfldUInt32:
    case qbfldAutoNumber:
      return Sign(LoadU32LE(a), LoadU32LE(b));
    case qbfldInt8:
      return Sign(LoadI8(a), LoadI8(b));
    case qbfldInt16:
      return Sign(LoadI16LE(a), LoadI16LE(b));
    case qbfldInt32:
    case qbfldDate4:
    case qbfldTime4:
      return Sign(LoadI32LE(a), LoadI32LE(b));
    case qbfldFloat4:
      return FloatSign(std::bit_cast<float>(LoadU32LE(a)), std::bit_cast<float>(LoadU32LE(b)));
    case qbfldFloat8:
    case qbfldDateTime8:
      return FloatSign(std::bit_cast<double>(LoadU64LE(a)), std::bit_cast<double>(LoadU64LE(b)));
    case qbfldFloat10:
      return qbCompareExtended(a, b);
    case qbfldComp8:
    case qbfldMoney8:
      return Sign(LoadI64LE(a), LoadI64LE(b));
    case qbfldBlobBinary:
    case qbfldBlobMemo:
    case qbfldBlobFmtMemo:
    case qbfldBlobOle:
    case qbfldBlobGraphic:
    case qbfldBlobDbOle:
    case qbfldBlobTyped:
      qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgCannotCompareBlobs, {});
    case qbfldBytes:
      return RunStringRoutine(qbCompareBytes, a, b, length, ignore_case);
    case qbfldLenStr:
      return RunStringRoutine(qbCompareLenStr, a, b, length - 1, ignore_case);
    case qbfldLenStrLocale:
      return RunStringRoutine(qbCompareLenStrLocale, a, b, length - 1, ignore_case);
    case qbfldZStr:
      return CompareZStrBytes(a, b, std::max(length, 0), ignore_case);
    case qbfldZStrLocale:
      return RunStringRoutine(qbCompareZStrLocale, a, b, length, ignore_case);
    case qbfldWideZStr:
      return RunStringRoutine(qbCompareWideZStr, a, b, length / 2, ignore_case);
    default:
      qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kMsgUnknownFieldType, {type});
  }
}

// ---- Keys ----------------------------------------------------------------------

int32_t qbCompareCompositeKeys(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info) {
  const TqbDataDictionary& dictionary = *info->dictionary;
  const TqbIndexDescRec& index = dictionary.IndexRec(info->index_number);
  const int32_t c = index.field_count;
  // The bitmap is found from the key length: one that is not the index's
  // own would put it (and the fields) outside the keys.
  if (c < 1 || c > kqbMaxKeyFields || info->key_length != index.key_length) {
    RaiseBadIndex(dictionary, info->index_number);
  }
  const int32_t f = info->field_count;
  const int32_t p = info->partial_length;
  int32_t whole;
  if (f > 0) {
    whole = p > 0 ? std::min(f, c - 1) : std::min(f, c);
  } else {
    whole = p > 0 ? 0 : c;
  }

  int32_t offset = 0;
  for (int32_t k = 0; k < whole; ++k) {
    const TqbFieldDescRec& field = dictionary.FieldRec(index.field_numbers[k]);
    const int32_t r = CompareKeyField(a, b, *info, c, k, offset, field.type, field.length);
    if (r != 0) return r;
    offset += field.length;
  }
  if (p <= 0) return 0;

  // The partial field: its first p characters, p clamped so that the compare
  // stays inside the field.
  const TqbFieldDescRec& field = dictionary.FieldRec(index.field_numbers[whole]);
  const int32_t width = field.length;
  int32_t length;
  switch (field.type) {
    case qbfldLenStr:
    case qbfldLenStrLocale:
      length = std::min(p, std::max(width - 1, 0)) + 1;
      break;
    case qbfldZStr:
    case qbfldZStrLocale:
      length = std::min(p, width);
      break;
    case qbfldWideZStr:
      length = 2 * std::min(p, width / 2);
      break;
    default:
      return 0;  // a partial length on any other type is ignored
  }
  return CompareKeyField(a, b, *info, c, whole, offset, field.type, length);
}

int32_t qbCompareRefKeys(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info) {
  return qbSignByDirection(info->ascending,
                           Sign(platform::LoadU32LE(a), platform::LoadU32LE(b)));
}

// ---- String routines -------------------------------------------------------------

int32_t qbCompareBytes(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info) {
  return qbSignByDirection(info->ascending,
                           qbCompareMemory(a, b, static_cast<size_t>(CountOf(info))));
}

int32_t qbCompareLenStr(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info) {
  const int32_t n = CountOf(info);
  // A length byte beyond the count (a damaged key or record) is clamped, so
  // nothing behind the value is read.
  const std::string_view x(AsChars(a + 1), std::min<int32_t>(a[0], n));
  const std::string_view y(AsChars(b + 1), std::min<int32_t>(b[0], n));
  const size_t max = static_cast<size_t>(n);
  const int32_t r =
      info->ignore_case ? qbCompareShortStringNoCase(x, y, max) : qbCompareShortString(x, y, max);
  return qbSignByDirection(info->ascending, r);
}

int32_t qbCompareZStr(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info) {
  return Directed(info->ascending, CompareZStrBytes(a, b, CountOf(info), info->ignore_case));
}

int32_t qbCompareLenStrLocale(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info) {
  const int32_t n = CountOf(info);
  const int r = platform::CompareStringA(CollationFlags(info), AsChars(a + 1),
                                         std::min<int32_t>(a[0], n), AsChars(b + 1),
                                         std::min<int32_t>(b[0], n)) -
                2;
  return qbSignByDirection(info->ascending, r);
}

int32_t qbCompareZStrLocale(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info) {
  const int32_t n = CountOf(info);
  const int r = platform::CompareStringA(CollationFlags(info), AsChars(a), BoundedStrLen(a, n),
                                         AsChars(b), BoundedStrLen(b, n)) -
                2;
  return qbSignByDirection(info->ascending, r);
}

int32_t qbCompareWideChar(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info) {
  const char16_t x = platform::LoadU16LE(a);
  const char16_t y = platform::LoadU16LE(b);
  const int r = platform::CompareStringW(CollationFlags(info), &x, 1, &y, 1) - 2;
  return qbSignByDirection(info->ascending, r);
}

int32_t qbCompareWideZStr(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info) {
  const int32_t n = CountOf(info);
  const WideText x(a, n, true);
  const WideText y(b, n, true);
  const int r =
      platform::CompareStringW(CollationFlags(info), x.data(), x.size(), y.data(), y.size()) - 2;
  return qbSignByDirection(info->ascending, r);
}
