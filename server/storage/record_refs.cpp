// Record reference and BLOB number checks.
#include "server/storage/record_refs.h"

bool qbIsValidRecordRef(uint32_t reference, uint32_t log2_block_size, uint32_t slot_length) {
  if (reference == 0 || slot_length == 0) return false;
  if (log2_block_size < 12 || log2_block_size > 15) return false;
  const uint32_t block_size = uint32_t{1} << log2_block_size;
  const uint32_t offset = reference & (block_size - 1);
  if (offset < kqbBlockHeadSize || (offset - kqbBlockHeadSize) % slot_length != 0) return false;
  // The whole slot must lie inside the block, not only its start.
  return slot_length <= block_size - offset;
}

bool qbIsValidBLOBNr(uint32_t number, uint32_t log2_block_size) {
  return qbIsValidRecordRef(number, log2_block_size, kqbBLOBSlotLength);
}
