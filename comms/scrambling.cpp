// Key stream and message scrambling.
#include "comms/scrambling.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "comms/packets.h"
#include "platform/byte_order.h"

namespace {

// Two's-complement wrap of an unsigned 32-bit pattern (defined in C++20).
int32_t Signed(uint32_t bits) { return static_cast<int32_t>(bits); }
uint32_t Bits(int32_t value) { return static_cast<uint32_t>(value); }

// Truncating remainder and quotient by a positive divisor; never overflows.
int32_t Rem(int32_t a, int32_t m) { return a % m; }
int32_t Div(int32_t a, int32_t m) { return a / m; }

static_assert(kqbKeyModulus > 1 && kqbKeyMultiplier > 0 && kqbKeyIncrement > 0);

}  // namespace

void qbMakeKeyStream(uint32_t seed, TqbKeyStream& key) {
  int32_t x = Rem(Signed(seed), kqbKeyModulus);
  for (uint8_t& byte : key) {
    const int32_t next = Signed(Bits(x) * Bits(kqbKeyMultiplier) + Bits(kqbKeyIncrement));
    x = Rem(next, kqbKeyModulus);
    byte = static_cast<uint8_t>(Bits(Div(Signed(Bits(x) * 256u), kqbKeyModulus)));
  }
}

void qbXorWithKey(const TqbKeyStream& key, uint8_t* buffer, size_t length) {
  qbXorWithKeyInto(key, buffer, buffer, length);
}

void qbXorWithKeyInto(const TqbKeyStream& key, const uint8_t* source, uint8_t* target,
                      size_t length) {
  // Byte i takes key byte i mod 256: whole key lengths first, eight bytes
  // at a time (the key's length is a multiple of eight), then the rest.
  // Each word is read before it is written, so |source| may be |target|.
  static_assert(std::tuple_size_v<TqbKeyStream> % 8 == 0);
  size_t done = 0;
  for (; length - done >= key.size(); done += key.size()) {
    const uint8_t* from = source + done;
    uint8_t* to = target + done;
    for (size_t j = 0; j < key.size(); j += 8) {
      uint64_t bytes = 0;
      uint64_t mask = 0;
      std::memcpy(&bytes, from + j, 8);
      std::memcpy(&mask, key.data() + j, 8);
      bytes ^= mask;
      std::memcpy(to + j, &bytes, 8);
    }
  }
  for (size_t j = 0; done + j < length; ++j) {
    target[done + j] = static_cast<uint8_t>(source[done + j] ^ key[j]);
  }
}

void qbScrambleMessage(const TqbKeyStream& key, uint8_t* message, size_t length) {
  if (length < 8) return;
  const uint32_t id = platform::LoadU32LE(message);
  if (id == qbrqAttachServer || id == qbrqAttachServer2) return;
  qbXorWithKey(key, message + 8, length - 8);
}

void qbScrambleMessageInto(const TqbKeyStream& key, const uint8_t* message, uint8_t* target,
                           size_t length) {
  const size_t head = std::min<size_t>(length, 8);
  std::memmove(target, message, head);
  if (length <= 8) return;
  const uint32_t id = platform::LoadU32LE(message);
  if (id == qbrqAttachServer || id == qbrqAttachServer2) {
    std::memmove(target + 8, message + 8, length - 8);
    return;
  }
  qbXorWithKeyInto(key, message + 8, target + 8, length - 8);
}
