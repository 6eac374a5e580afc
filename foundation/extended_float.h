// The 10-byte floating-point form of qbfldFloat10 fields, and its conversion
// to and from double.
//
// A Float10 value is stored as the 80-bit extended format of the x87 FPU, in
// 10 little-endian bytes:
//   bytes 0..7  significand, 64 bits, bit 63 the explicit integer bit
//   bytes 8..9  bit 15 the sign, bits 14..0 the exponent (bias 16383;
//               0x7FFF infinities and NaNs, 0 zeros and denormals)
// The engine computes in double. The conversions here are our own bit-exact
// ones, independent of the host's long double:
//   double -> extended  exact (every double has an extended form); a
//                       signalling NaN becomes quiet, its payload kept
//   extended -> double  rounded to nearest, ties to even; too large gives
//                       infinity, too small a denormal or a zero of the same
//                       sign; a NaN keeps its sign and the top 51 bits of its
//                       payload and is quiet
// Encodings that the FPU refuses as operands (an unnormal: exponent not 0
// and integer bit clear; a pseudo-infinity or pseudo-NaN: exponent 0x7FFF
// and integer bit clear) convert to the default NaN (sign set, quiet, no
// payload), as the FPU's invalid-operation response does. A pseudo-denormal
// (exponent 0, integer bit set) counts by its value, which is far below any
// double: it gives a zero.
#ifndef QB_FOUNDATION_EXTENDED_FLOAT_H_
#define QB_FOUNDATION_EXTENDED_FLOAT_H_

#include <cstddef>
#include <cstdint>

inline constexpr size_t kqbExtendedSize = 10;

// Stores |value| as 10 bytes at |out|.
void qbDoubleToExtended(double value, uint8_t* out);
// The double nearest to the 10 bytes at |in| (rules above).
double qbExtendedToDouble(const uint8_t* in);

// Compares the 10-byte floats at |a| and |b| at their full precision: -1, 0
// or 1. Encodings that the FPU refuses as operands (unnormals,
// pseudo-infinities, pseudo-NaNs) count as NaNs; a NaN sorts above every
// number and equals every other NaN, and +0 equals -0, so that keys stay in a
// total order.
int32_t qbCompareExtended(const uint8_t* a, const uint8_t* b);

#endif  // QB_FOUNDATION_EXTENDED_FLOAT_H_
