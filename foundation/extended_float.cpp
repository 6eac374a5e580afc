// Bit-level conversion between double and the 80-bit extended form.
#include "foundation/extended_float.h"

#include <algorithm>
#include <bit>

#include "platform/byte_order.h"

namespace {

constexpr uint64_t kIntegerBit = uint64_t{1} << 63;
constexpr uint64_t kExtQuietBit = uint64_t{1} << 62;
constexpr uint64_t kDoubleFraction = (uint64_t{1} << 52) - 1;
constexpr uint64_t kDoubleQuietBit = uint64_t{1} << 51;
constexpr uint64_t kDoubleSign = uint64_t{1} << 63;
constexpr uint64_t kDoubleInfinity = uint64_t{0x7FF} << 52;
constexpr uint64_t kDefaultNaN = 0xFFF8000000000000ull;
constexpr int kExtBias = 16383;
constexpr int kDoubleBias = 1023;

void Store(uint8_t* out, bool negative, uint32_t exponent, uint64_t significand) {
  platform::StoreU64LE(out, significand);
  platform::StoreU16LE(out + 8, static_cast<uint16_t>((negative ? 0x8000u : 0u) | exponent));
}

// |value| shifted right by |shift| (1..63) with the dropped bits rounded to
// nearest, ties to even.
uint64_t ShiftRoundEven(uint64_t value, int shift) {
  const uint64_t kept = value >> shift;
  const uint64_t rest = value & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (kept & 1) != 0)) return kept + 1;
  return kept;
}

}  // namespace

void qbDoubleToExtended(double value, uint8_t* out) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits & kDoubleSign) != 0;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & kDoubleFraction;
  if (exponent == 0x7FF) {
    if (fraction == 0) {
      Store(out, negative, 0x7FFF, kIntegerBit);
    } else {
      Store(out, negative, 0x7FFF, kIntegerBit | kExtQuietBit | (fraction << 11));
    }
  } else if (exponent == 0) {
    if (fraction == 0) {
      Store(out, negative, 0, 0);
    } else {
      // A denormal double is fraction * 2^-1074; normalise it so that its top
      // bit becomes the integer bit.
      const int top = 63 - std::countl_zero(fraction);
      Store(out, negative, static_cast<uint32_t>(top - 1074 + kExtBias),
            fraction << (63 - top));
    }
  } else {
    Store(out, negative, static_cast<uint32_t>(exponent - kDoubleBias + kExtBias),
          kIntegerBit | (fraction << 11));
  }
}

double qbExtendedToDouble(const uint8_t* in) {
  const uint64_t significand = platform::LoadU64LE(in);
  const uint16_t head = platform::LoadU16LE(in + 8);
  const uint64_t sign = (head & 0x8000u) != 0 ? kDoubleSign : 0;
  const int exponent = head & 0x7FFF;

  if (exponent == 0x7FFF) {
    if ((significand & kIntegerBit) == 0) return std::bit_cast<double>(kDefaultNaN);
    if ((significand << 1) == 0) return std::bit_cast<double>(sign | kDoubleInfinity);
    const uint64_t payload = (significand >> 11) & kDoubleFraction;
    return std::bit_cast<double>(sign | kDoubleInfinity | kDoubleQuietBit | payload);
  }
  if (exponent == 0) {
    // Zero, denormal or pseudo-denormal: at most 2^-16382, far below the
    // smallest double denormal, so the nearest double is a zero.
    return std::bit_cast<double>(sign);
  }
  if ((significand & kIntegerBit) == 0) return std::bit_cast<double>(kDefaultNaN);

  // value = significand * 2^(e - 63), significand in [2^63, 2^64).
  int e = exponent - kExtBias;
  if (e > kDoubleBias) return std::bit_cast<double>(sign | kDoubleInfinity);
  if (e >= 1 - kDoubleBias) {
    uint64_t m = ShiftRoundEven(significand, 11);  // 53 bits, or 2^53 after a carry
    if (m == (uint64_t{1} << 53)) {
      m >>= 1;
      ++e;
      if (e > kDoubleBias) return std::bit_cast<double>(sign | kDoubleInfinity);
    }
    const uint64_t biased = static_cast<uint64_t>(e + kDoubleBias);
    return std::bit_cast<double>(sign | (biased << 52) | (m & kDoubleFraction));
  }
  // Denormal range: the result is m * 2^-1074 with m = significand *
  // 2^(e + 1011), that is the significand shifted right by -1011 - e (> 11).
  const int shift = -1011 - e;
  uint64_t m = 0;
  if (shift < 64) {
    m = ShiftRoundEven(significand, shift);
  } else if (shift == 64) {
    // significand / 2^64 lies in [0.5, 1): exactly one half rounds to even 0.
    m = significand > kIntegerBit ? 1 : 0;
  }
  // A carry into bit 52 gives the smallest normal double, which the same bit
  // pattern expresses.
  return std::bit_cast<double>(sign | m);
}

int32_t qbCompareExtended(const uint8_t* a, const uint8_t* b) {
  struct Parts {
    bool nan;
    bool negative;
    uint32_t exponent;  // at least 1, so that denormals sit below the normals
    uint64_t significand;
  };
  const auto parts = [](const uint8_t* p) {
    const uint64_t significand = platform::LoadU64LE(p);
    const uint16_t head = platform::LoadU16LE(p + 8);
    const uint32_t exponent = head & 0x7FFFu;
    const bool integer_bit = (significand >> 63) != 0;
    const bool nan = (exponent == 0x7FFF && (!integer_bit || (significand << 1) != 0)) ||
                     (exponent != 0 && !integer_bit);
    return Parts{nan, (head & 0x8000u) != 0, std::max<uint32_t>(exponent, 1), significand};
  };
  const Parts x = parts(a);
  const Parts y = parts(b);
  if (x.nan || y.nan) return x.nan == y.nan ? 0 : (x.nan ? 1 : -1);
  const bool x_zero = x.significand == 0;
  const bool y_zero = y.significand == 0;
  if (x_zero && y_zero) return 0;  // +0 and -0 are equal
  const bool x_negative = x.negative && !x_zero;
  const bool y_negative = y.negative && !y_zero;
  if (x_negative != y_negative) return x_negative ? -1 : 1;
  int32_t magnitude = x.exponent < y.exponent ? -1 : (x.exponent > y.exponent ? 1 : 0);
  if (magnitude == 0) {
    magnitude = x.significand < y.significand ? -1 : (x.significand > y.significand ? 1 : 0);
  }
  return x_negative ? -magnitude : magnitude;
}
