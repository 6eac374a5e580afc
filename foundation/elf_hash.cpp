// The ELF hash over byte runs and short strings.
#include "foundation/elf_hash.h"

uint32_t qbHashBytes(const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint32_t h = 0;
  for (size_t i = 0; i < count; ++i) {
    h = (h << 4) + p[i];
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

uint32_t qbHashShortStr(std::string_view s) {
  return qbHashBytes(s.data(), s.size());
}
