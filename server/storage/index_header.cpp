// The index header block and the checked reading of index blocks.
#include "server/storage/index_header.h"

#include <algorithm>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "server/storage/table_file.h"

namespace {

constexpr int32_t kMsgNotIndexBlock = 64;
constexpr int32_t kGeneralInvalidParameter = 114;
constexpr int32_t kMaxKeyLength = 1024;

// At repeats this check for every table access, yet the functions that change an entry call it
// first as well, so that a bad number raises before any block is read for update.
void CheckIndexNumber(int32_t index) {
  if (index < 0 || index >= kqbIndexEntryCount) {
    qbRaiseById<EqbServerException>(qbServerStringTable(), kqbMsgIndexNumber);
  }
}

// Gives the byte offset in the index header block of one entry of one table. The key count of
// index 3 is at 800 + 4 * 3 = 812. The check comes before the cast, as a negative index would
// otherwise turn into a huge offset.
uint32_t At(uint32_t table, uint32_t width, int32_t index) {
  CheckIndexNumber(index);
  return table + width * static_cast<uint32_t>(index);
}

// Writes entry |index| of every table.
void SetEntry(uint8_t* ih, int32_t index, int16_t key_length, uint8_t flags, uint32_t key_count,
              uint32_t root, uint32_t node_count) {
  // The five tables are parallel, so an entry is whole only when all five are written. Index 255
  // has its key length at 32 + 2 * 255 = 542, the last two bytes before the flags at 544.
  platform::StoreI16LE(ih + At(kqbihKeyLengths, 2, index), key_length);
  platform::StoreU8(ih + At(kqbihFlags, 1, index), flags);
  platform::StoreU32LE(ih + At(kqbihKeyCounts, 4, index), key_count);
  platform::StoreU32LE(ih + At(kqbihRoots, 4, index), root);
  platform::StoreU32LE(ih + At(kqbihNodeCounts, 4, index), node_count);
}

}  // namespace

uint8_t* QBTblReadIndexBlock(TqbFileInfo* file, const uint8_t* header, bool for_update,
                             uint32_t block, uint8_t kind) {
  // The range is checked before the read, so a damaged link never reaches qbReadBlock.
  qbCheckBlockNumber(file, header, block);
  uint8_t* bytes = qbReadBlock(file, block, for_update);
  if (bytes == nullptr) return nullptr;
  // The signature alone can't tell the index header from a node page, hence the kind byte; the own
  // number catches a valid index block that sits in the wrong place.
  if (qbBlockWord(bytes, kqbbwSignature) != kqbSigIndexBlock ||
      qbBlockWord(bytes, kqbbwOwnNumber) != block || bytes[kqbIndexKindOffset] != kind) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgNotIndexBlock,
                                         {qbFileInfoName(file), block});
  }
  return bytes;
}

uint8_t* qbReadIndexHeader(TqbFileInfo* file, const uint8_t* header, bool for_update) {
  return QBTblReadIndexBlock(file, header, for_update, qbBlockWord(header, kqbhwIndexHeaderBlock),
                             kqbIndexKindHeader);
}

void QBTblInitIndexHeader(TqbFileInfo* file) {
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* ih;
  if (qbBlockWord(header, kqbhwIndexHeaderBlock) == kqbNone) {
    ih = qbAllocBlock(file, header);
    qbSetBlockWord(header, kqbhwIndexHeaderBlock, qbBlockWord(ih, kqbbwOwnNumber));
  } else {
    // A block that exists already is reused, but only after the full check: a damaged one raises
    // here and is not cleared.
    ih = qbReadIndexHeader(file, header, true);
  }
  const uint32_t block_size = qbBlockWord(header, kqbhwBlockSize);
  // The fill starts at the kind byte, offset 12, and so spares the own number at offset 8, which
  // later reads compare.
  std::fill(ih + kqbIndexKindOffset, ih + block_size, uint8_t{0});
  qbSetBlockWord(ih, kqbbwSignature, kqbSigIndexBlock);
  qbSetBlockWord(ih, kqbbwFreeNext, kqbNone);
  ih[kqbIndexKindOffset] = kqbIndexKindHeader;
  platform::StoreI16LE(ih + 16, -1);
  platform::StoreU32LE(ih + 28, kqbNone);
  // The fill left every root 0, which is a block number and not the "no key" mark; this loop sets
  // each root to kqbNone.
  for (int32_t i = 0; i < kqbIndexEntryCount; ++i) SetEntry(ih, i, 0, 0, 0, kqbNone, 0);
}

void QBTblAddIndex(TqbFileInfo* file, int32_t index, int32_t key_length, bool allows_duplicates,
                   bool reference_only) {
  CheckIndexNumber(index);
  // A reference-only index ignores |key_length|, so any value passes for it. The upper limit also
  // keeps the cast to 16 bits below lossless.
  if (!reference_only && (key_length < 1 || key_length > kMaxKeyLength)) {
    qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kGeneralInvalidParameter,
                                         {"QBTblAddIndex", 3});
  }
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* ih = qbReadIndexHeader(file, header, true);
  // Fetched before SetEntry overwrites all five fields, so that the count survives.
  const uint32_t node_count = qbIndexNodeCount(ih, index);
  if (reference_only) {
    SetEntry(ih, index, kqbReferenceKeyLength, kqbIndexFlagReferenceOnly, 0, kqbNone, node_count);
    qbSetBlockWord(header, kqbhwSequentialAccess, 1);
  } else {
    SetEntry(ih, index, static_cast<int16_t>(key_length),
             allows_duplicates ? kqbIndexFlagDuplicates : uint8_t{0}, 0, kqbNone, node_count);
  }
}

void QBTblDeleteIndex(TqbFileInfo* file, int32_t index) {
  CheckIndexNumber(index);
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* ih = qbReadIndexHeader(file, header, true);
  // Runs upwards so that each entry is copied before it is overwritten. For index 253, entry 254
  // goes to 253, then 255 to 254; for index 255 the loop does nothing.
  for (int32_t i = index; i + 1 < kqbIndexEntryCount; ++i) {
    SetEntry(ih, i, qbIndexKeyLength(ih, i + 1), qbIndexFlags(ih, i + 1),
             qbIndexKeyCount(ih, i + 1), qbIndexRoot(ih, i + 1), qbIndexNodeCount(ih, i + 1));
  }
  // Without this, entries 254 and 255 would name the same root after a move.
  SetEntry(ih, kqbIndexEntryCount - 1, 0, 0, 0, kqbNone, 0);
}

int16_t qbIndexKeyLength(const uint8_t* ih, int32_t index) {
  return platform::LoadI16LE(ih + At(kqbihKeyLengths, 2, index));
}
uint8_t qbIndexFlags(const uint8_t* ih, int32_t index) {
  return platform::LoadU8(ih + At(kqbihFlags, 1, index));
}
uint32_t qbIndexKeyCount(const uint8_t* ih, int32_t index) {
  return platform::LoadU32LE(ih + At(kqbihKeyCounts, 4, index));
}
uint32_t qbIndexRoot(const uint8_t* ih, int32_t index) {
  return platform::LoadU32LE(ih + At(kqbihRoots, 4, index));
}
uint32_t qbIndexNodeCount(const uint8_t* ih, int32_t index) {
  return platform::LoadU32LE(ih + At(kqbihNodeCounts, 4, index));
}
void qbSetIndexKeyCount(uint8_t* ih, int32_t index, uint32_t count) {
  platform::StoreU32LE(ih + At(kqbihKeyCounts, 4, index), count);
}
void qbSetIndexRoot(uint8_t* ih, int32_t index, uint32_t root) {
  platform::StoreU32LE(ih + At(kqbihRoots, 4, index), root);
}
void qbSetIndexNodeCount(uint8_t* ih, int32_t index, uint32_t count) {
  platform::StoreU32LE(ih + At(kqbihNodeCounts, 4, index), count);
}

void qbStartIndexRebuild(TqbFileInfo* file, int32_t index) {
  CheckIndexNumber(index);
  // Entry 255 passes the general check, but here it would be source and target at once.
  if (index == kqbRebuildEntry) {
    qbRaiseById<EqbServerException>(qbServerStringTable(), kqbMsgIndexNumber);
  }
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* ih = qbReadIndexHeader(file, header, true);
  // Only the key length and flags are copied, and the index's own entry stays untouched. A root
  // still held by the rebuild entry is overwritten without its nodes being freed.
  SetEntry(ih, kqbRebuildEntry, qbIndexKeyLength(ih, index), qbIndexFlags(ih, index), 0, kqbNone,
           0);
}

void qbExchangeRebuildEntry(TqbFileInfo* file, int32_t index) {
  CheckIndexNumber(index);
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* ih = qbReadIndexHeader(file, header, true);
  // The index's five values are kept aside because the first SetEntry overwrites them. With roots
  // 40 and 90, the index ends with 90 and the rebuild entry with 40; a second call swaps them
  // back.
  const int16_t key_length = qbIndexKeyLength(ih, index);
  const uint8_t flags = qbIndexFlags(ih, index);
  const uint32_t key_count = qbIndexKeyCount(ih, index);
  const uint32_t root = qbIndexRoot(ih, index);
  const uint32_t node_count = qbIndexNodeCount(ih, index);
  SetEntry(ih, index, qbIndexKeyLength(ih, kqbRebuildEntry), qbIndexFlags(ih, kqbRebuildEntry),
           qbIndexKeyCount(ih, kqbRebuildEntry), qbIndexRoot(ih, kqbRebuildEntry),
           qbIndexNodeCount(ih, kqbRebuildEntry));
  SetEntry(ih, kqbRebuildEntry, key_length, flags, key_count, root, node_count);
}

// Frees no nodes: the root held here is lost, so the old tree has to be freed first.
void qbClearRebuildEntry(TqbFileInfo* file) {
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* ih = qbReadIndexHeader(file, header, true);
  SetEntry(ih, kqbRebuildEntry, 0, 0, 0, kqbNone, 0);
}
