// Money values and their exact conversions.
//
// A money field holds a signed 64-bit integer in units of 1/10000 (value x
// 10000). The conversions from binary floating point are exact: the binary
// value times 10000, rounded to nearest with halves to even, from the
// value's own bits (never through a rounded decimal), so 12.5 gives 125000.
// The server's field conversion and the client's value conversion share
// these routines, so both ends store the same money for the same number.
#ifndef QB_FOUNDATION_MONEY_H_
#define QB_FOUNDATION_MONEY_H_

#include <cstdint>

// Units of money per 1.
inline constexpr int64_t kqbMoneyScale = 10000;

// Money of the binary value (-1)^negative x significand x 2^exponent. False
// (|money| unchanged) when the result lies outside the 64-bit range.
bool qbMoneyFromBinary(bool negative, uint64_t significand, int exponent, int64_t& money);

// Money of |value|. False for NaN, an infinity, or a result outside the
// 64-bit range.
bool qbMoneyFromDouble(double value, int64_t& money);

// Money of the 10-byte float at |p|. False for an infinity, a NaN, an
// encoding the FPU refuses, or a result outside the 64-bit range.
bool qbMoneyFromExtended(const uint8_t* p, int64_t& money);

// Stores money / 10000 as a 10-byte float at |out|, rounded to nearest (ties
// to even) at its 64-bit precision.
void qbMoneyToExtended(int64_t money, uint8_t* out);

// money / 10000 as the nearest double (ties to even), rounded once from the
// exact quotient: 123456 gives 12.3456, and values beyond 2^53 are not
// rounded twice.
double qbMoneyToDouble(int64_t money);

#endif  // QB_FOUNDATION_MONEY_H_
