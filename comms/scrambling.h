// Scrambling: the key stream and the obfuscation of messages on the wire.
//
// Both ends of a connection hold the same 256-byte key stream, built from a
// 32-bit seed by a linear congruential generator with the constants below
// (any fixed values that both ends share). The generator is defined in 32-bit
// signed arithmetic where a product wraps modulo 2^32 and division and
// remainder truncate toward zero:
//   x := seed rem M;  for i in 0..255: x := (x * A + C) rem M;
//                                      key[i] := low 8 bits of ((x * 256) div M)
// It is computed in unsigned arithmetic with explicit conversions, so that no
// seed gives signed overflow. A key stream of zeros (no seed set) changes
// nothing.
//
// A message is scrambled (and unscrambled: the operation is its own inverse)
// in place from byte 8 on: byte 8 + i is XORed with key byte i mod 256.
// Messages shorter than 8 bytes (the keep-alive and find-server messages) and
// messages whose first 4 bytes are 1 or 11 (the attach requests and their
// replies) pass unchanged; bytes 0-7 (message id and packet length) always
// stay readable, so a transport can frame and classify messages without the
// key. Scrambling is obfuscation, not encryption.
#ifndef QB_COMMS_SCRAMBLING_H_
#define QB_COMMS_SCRAMBLING_H_

#include <array>
#include <cstddef>
#include <cstdint>

using TqbKeyStream = std::array<uint8_t, 256>;

inline constexpr int32_t kqbKeyModulus = 134456;
inline constexpr int32_t kqbKeyMultiplier = 8121;
inline constexpr int32_t kqbKeyIncrement = 28411;
// The seed a fresh seed falls back to when the random source gives 0.
inline constexpr uint32_t kqbFallbackKeySeed = 0x3C6EF372u;

// Fills |key| from |seed| by the generator above.
void qbMakeKeyStream(uint32_t seed, TqbKeyStream& key);

// XORs byte i of |buffer| with key byte i mod 256, for i in 0..length-1.
void qbXorWithKey(const TqbKeyStream& key, uint8_t* buffer, size_t length);
// The same from |source| into |target| (|length| bytes each, not
// overlapping, or the same buffer): one pass that copies and XORs.
void qbXorWithKeyInto(const TqbKeyStream& key, const uint8_t* source, uint8_t* target,
                      size_t length);

// Scrambles or unscrambles the |length| bytes of |message| in place (rules
// above).
void qbScrambleMessage(const TqbKeyStream& key, uint8_t* message, size_t length);
// Copies the |length| bytes of |message| to |target| (not overlapping, or
// the same buffer) and scrambles the copy, in one pass: what
// qbScrambleMessage would leave in a copy.
void qbScrambleMessageInto(const TqbKeyStream& key, const uint8_t* message, uint8_t* target,
                           size_t length);

#endif  // QB_COMMS_SCRAMBLING_H_
