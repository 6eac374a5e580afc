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

namespace {

// Byte i takes key byte i mod 256. The bulk goes sixty-four bytes a step
// (the key's length is a multiple of the step, so a step never straddles
// its end); each step reads all its bytes before it writes, so |source| may
// be |target|. Answers the bytes done (a multiple of 64); the caller does
// the rest.
constexpr size_t kStep = 64;
static_assert(std::tuple_size_v<TqbKeyStream> % kStep == 0);
using Block16 = uint8_t __attribute__((vector_size(16)));

inline Block16 LoadBlock(const uint8_t* at) {
  Block16 block;
  std::memcpy(&block, at, sizeof block);
  return block;
}

size_t XorSteps(const uint8_t* key, const uint8_t* source, uint8_t* target, size_t length) {
  size_t i = 0;
  for (; length - i >= kStep; i += kStep) {
    const uint8_t* in = source + i;
    const uint8_t* mask = key + (i % std::tuple_size_v<TqbKeyStream>);
    const Block16 b0 = LoadBlock(in) ^ LoadBlock(mask);
    const Block16 b1 = LoadBlock(in + 16) ^ LoadBlock(mask + 16);
    const Block16 b2 = LoadBlock(in + 32) ^ LoadBlock(mask + 32);
    const Block16 b3 = LoadBlock(in + 48) ^ LoadBlock(mask + 48);
    std::memcpy(target + i, &b0, sizeof b0);
    std::memcpy(target + i + 16, &b1, sizeof b1);
    std::memcpy(target + i + 32, &b2, sizeof b2);
    std::memcpy(target + i + 48, &b3, sizeof b3);
  }
  return i;
}

}  // namespace

void qbXorWithKeyInto(const TqbKeyStream& key, const uint8_t* source, uint8_t* target,
                      size_t length) {
  size_t i = XorSteps(key.data(), source, target, length);
  // What is left (under 64 bytes): sixteen, eight, then one at a time; a
  // block is read before it is written.
  for (; length - i >= sizeof(Block16); i += sizeof(Block16)) {
    const Block16 bytes = LoadBlock(source + i) ^ LoadBlock(key.data() + (i % key.size()));
    std::memcpy(target + i, &bytes, sizeof bytes);
  }
  if (length - i >= 8) {
    uint64_t bytes;
    uint64_t mask;
    std::memcpy(&bytes, source + i, sizeof bytes);
    std::memcpy(&mask, key.data() + (i % key.size()), sizeof mask);
    bytes ^= mask;
    std::memcpy(target + i, &bytes, sizeof bytes);
    i += 8;
  }
  for (; i < length; ++i) target[i] = static_cast<uint8_t>(source[i] ^ key[i % key.size()]);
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
