// Field values as little-endian bytes for the compare and conversion tests.
// Each value lives in a heap buffer of exactly its length, so that a read
// beyond a field is caught under AddressSanitizer.
#ifndef QB_TESTS_SERVER_STORAGE_VALUE_BYTES_H_
#define QB_TESTS_SERVER_STORAGE_VALUE_BYTES_H_

#include <bit>
#include <cstdint>
#include <vector>

#include "foundation/extended_float.h"
#include "platform/byte_order.h"

namespace qbtest {

using Bytes = std::vector<uint8_t>;

inline Bytes U16(uint16_t v) {
  Bytes b(2);
  platform::StoreU16LE(b.data(), v);
  return b;
}
inline Bytes U32(uint32_t v) {
  Bytes b(4);
  platform::StoreU32LE(b.data(), v);
  return b;
}
inline Bytes U64(uint64_t v) {
  Bytes b(8);
  platform::StoreU64LE(b.data(), v);
  return b;
}
inline Bytes I64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
inline Bytes F4(float v) { return U32(std::bit_cast<uint32_t>(v)); }
inline Bytes F8(double v) { return U64(std::bit_cast<uint64_t>(v)); }
inline Bytes F10(double v) {
  Bytes b(kqbExtendedSize);
  qbDoubleToExtended(v, b.data());
  return b;
}
// A 10-byte float from its parts.
inline Bytes Ext(bool negative, uint16_t exponent, uint64_t significand) {
  Bytes b(kqbExtendedSize);
  platform::StoreU64LE(b.data(), significand);
  platform::StoreU16LE(b.data() + 8, static_cast<uint16_t>((negative ? 0x8000 : 0) | exponent));
  return b;
}

}  // namespace qbtest

#endif  // QB_TESTS_SERVER_STORAGE_VALUE_BYTES_H_
