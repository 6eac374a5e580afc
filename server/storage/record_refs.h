// Checks of record references and BLOB numbers.
//
// A record reference (and a BLOB number) is an unsigned 32-bit position in a
// table file: the block number shifted left by log2 of the block size, plus
// the byte offset of a slot inside that block. A block's slots start behind
// its 32-byte head and follow one another at the slot length, so a sound
// reference has an offset of 32 + k * slot length with the whole slot inside
// the block. These checks are pure: the block number is not checked here.
#ifndef QB_SERVER_STORAGE_RECORD_REFS_H_
#define QB_SERVER_STORAGE_RECORD_REFS_H_

#include <cstdint>

// Bytes of a block's head, in front of its first slot.
inline constexpr uint32_t kqbBlockHeadSize = 32;
// Slot length of a BLOB block.
inline constexpr uint32_t kqbBLOBSlotLength = 272;

// True when |reference| is not 0 and points at the start of a slot of
// |slot_length| bytes that lies wholly inside its block of 2^|log2_block_size|
// bytes. False for a slot length of 0 and for a block size other than 4, 8,
// 16 or 32 KB (log2 12..15).
bool qbIsValidRecordRef(uint32_t reference, uint32_t log2_block_size, uint32_t slot_length);

// qbIsValidRecordRef with the BLOB slot length (272).
bool qbIsValidBLOBNr(uint32_t number, uint32_t log2_block_size);

#endif  // QB_SERVER_STORAGE_RECORD_REFS_H_
