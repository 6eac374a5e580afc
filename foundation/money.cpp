// Exact conversions between money and binary floating point.
#include "foundation/money.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "foundation/extended_float.h"
#include "platform/byte_order.h"

namespace {

__extension__ typedef unsigned __int128 Uint128;

int BitLength(Uint128 v) {
  const uint64_t high = static_cast<uint64_t>(v >> 64);
  if (high != 0) return 128 - std::countl_zero(high);
  return 64 - std::countl_zero(static_cast<uint64_t>(v));
}

}  // namespace

// Money of the binary value (-1)^negative x significand x 2^exponent: the
// value x 10000 rounded to nearest, halves to even, computed exactly. False
// when the result lies outside the 64-bit range.
bool qbMoneyFromBinary(bool negative, uint64_t significand, int exponent, int64_t& money) {
  const Uint128 product = static_cast<Uint128>(significand) * kqbMoneyScale;  // < 2^78
  Uint128 magnitude;
  if (product == 0) {
    magnitude = 0;
  } else if (exponent >= 0) {
    if (BitLength(product) + exponent > 64) return false;
    magnitude = product << exponent;
  } else if (-exponent > 80) {
    magnitude = 0;  // below a quarter of a unit
  } else {
    const int shift = -exponent;
    const Uint128 kept = product >> shift;
    const Uint128 rest = product - (kept << shift);
    const Uint128 half = Uint128{1} << (shift - 1);
    magnitude = kept;
    if (rest > half || (rest == half && (kept & 1) != 0)) ++magnitude;
  }
  const Uint128 limit = Uint128{1} << 63;  // |INT64_MIN|
  if (negative) {
    if (magnitude > limit) return false;
    money = static_cast<int64_t>(static_cast<uint64_t>(-magnitude));  // two's complement
  } else {
    if (magnitude >= limit) return false;
    money = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool qbMoneyFromDouble(double value, int64_t& money) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (exponent == 0x7FF) return false;  // infinity or NaN
  if (exponent == 0) return qbMoneyFromBinary(negative, fraction, -1074, money);
  return qbMoneyFromBinary(negative, fraction | (uint64_t{1} << 52), exponent - 1075, money);
}

bool qbMoneyFromExtended(const uint8_t* p, int64_t& money) {
  const uint64_t significand = platform::LoadU64LE(p);
  const uint16_t head = platform::LoadU16LE(p + 8);
  const int exponent = head & 0x7FFF;
  const bool integer_bit = (significand >> 63) != 0;
  // Infinities, NaNs and the encodings the FPU refuses have no money value.
  if (exponent == 0x7FFF || (exponent != 0 && !integer_bit)) return false;
  return qbMoneyFromBinary((head & 0x8000u) != 0, significand,
                         std::max(exponent, 1) - 16383 - 63, money);
}

namespace {

// |magnitude| / 10000 (magnitude > 0) rounded to nearest, ties to even, at
// |precision| bits (53 or 64): significand x 2^exponent, the significand of
// exactly |precision| bits. Computed on the exact quotient, so the result is
// rounded once.
void RoundedQuotient(uint64_t magnitude, int precision, uint64_t& significand, int& exponent) {
  // Scale so that the quotient has one or two bits more than kept.
  const int scale = precision + 15 - (64 - std::countl_zero(magnitude));
  const Uint128 numerator = static_cast<Uint128>(magnitude) << scale;
  const Uint128 quotient = numerator / kqbMoneyScale;
  const bool inexact = numerator % kqbMoneyScale != 0;
  const int drop = BitLength(quotient) - precision;
  const Uint128 kept = quotient >> drop;
  const Uint128 rest = quotient - (kept << drop);
  const Uint128 half = Uint128{1} << (drop - 1);
  Uint128 rounded = kept;
  if (rest > half || (rest == half && (inexact || (kept & 1) != 0))) ++rounded;
  exponent = drop - scale;
  if (BitLength(rounded) > precision) {  // rounded up to the next power of two
    rounded >>= 1;
    ++exponent;
  }
  significand = static_cast<uint64_t>(rounded);
}

uint64_t Magnitude(int64_t money) {
  return money < 0 ? uint64_t{0} - static_cast<uint64_t>(money) : static_cast<uint64_t>(money);
}

}  // namespace

// Stores money / 10000 as a 10-byte float, rounded to nearest (ties to even)
// at its 64-bit precision.
void qbMoneyToExtended(int64_t money, uint8_t* out) {
  const uint64_t magnitude = Magnitude(money);
  if (magnitude == 0) {
    std::memset(out, 0, kqbExtendedSize);
    return;
  }
  uint64_t significand = 0;
  int exponent = 0;
  RoundedQuotient(magnitude, 64, significand, exponent);
  platform::StoreU64LE(out, significand);
  platform::StoreU16LE(out + 8, static_cast<uint16_t>((money < 0 ? 0x8000 : 0) |
                                                      (exponent + 16383 + 63)));
}

double qbMoneyToDouble(int64_t money) {
  const uint64_t magnitude = Magnitude(money);
  if (magnitude == 0) return 0.0;
  uint64_t significand = 0;
  int exponent = 0;
  RoundedQuotient(magnitude, 53, significand, exponent);
  // Both parts are exact in a double, and so is the scaling: the quotient
  // lies far inside the normal range.
  const double value = std::ldexp(static_cast<double>(significand), exponent);
  return money < 0 ? -value : value;
}
