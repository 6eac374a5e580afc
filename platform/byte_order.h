// Little-endian loads and stores: the only way the engine puts integers into
// bytes on disk and on the wire, or takes them out again.
//
// Every stored form (table-file blocks, journals, dictionary streams,
// requests, replies, bookmarks) is little-endian and is read and written one
// field at a time through these helpers at the field's documented offset;
// structs are never copied onto bytes. The helpers do no alignment
// assumptions and work the same on any host byte order. Signed values are
// stored as their two's-complement pattern.
#ifndef QB_PLATFORM_BYTE_ORDER_H_
#define QB_PLATFORM_BYTE_ORDER_H_

#include <cstdint>

namespace platform {

// ---- Loads: |p| points at the field's first byte --------------------------------

inline uint8_t LoadU8(const uint8_t* p) { return p[0]; }
inline uint16_t LoadU16LE(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t LoadU32LE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadU64LE(const uint8_t* p) {
  return static_cast<uint64_t>(LoadU32LE(p)) | (static_cast<uint64_t>(LoadU32LE(p + 4)) << 32);
}
inline int8_t LoadI8(const uint8_t* p) { return static_cast<int8_t>(p[0]); }
inline int16_t LoadI16LE(const uint8_t* p) { return static_cast<int16_t>(LoadU16LE(p)); }
inline int32_t LoadI32LE(const uint8_t* p) { return static_cast<int32_t>(LoadU32LE(p)); }
inline int64_t LoadI64LE(const uint8_t* p) { return static_cast<int64_t>(LoadU64LE(p)); }

// ---- Stores: |p| points at the field's first byte -------------------------------

inline void StoreU8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void StoreU16LE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32LE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreU64LE(uint8_t* p, uint64_t v) {
  StoreU32LE(p, static_cast<uint32_t>(v));
  StoreU32LE(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void StoreI8(uint8_t* p, int8_t v) { p[0] = static_cast<uint8_t>(v); }
inline void StoreI16LE(uint8_t* p, int16_t v) { StoreU16LE(p, static_cast<uint16_t>(v)); }
inline void StoreI32LE(uint8_t* p, int32_t v) { StoreU32LE(p, static_cast<uint32_t>(v)); }
inline void StoreI64LE(uint8_t* p, int64_t v) { StoreU64LE(p, static_cast<uint64_t>(v)); }

}  // namespace platform

#endif  // QB_PLATFORM_BYTE_ORDER_H_
