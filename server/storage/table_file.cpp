// Table-file blocks, free chain, streams, the dictionary in the data file,
// and whole-table build, open and delete.
#include "server/storage/table_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/file_names.h"
#include "platform/file_search.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/file_routines.h"
#include "server/storage/index_header.h"
#include "server/storage/server_log.h"

namespace {

constexpr int32_t kMsgFileInfoInvalid = 0;
constexpr int32_t kMsgNotTableFile = 48;
constexpr int32_t kMsgBlockNumber = 49;
constexpr int32_t kMsgEncrypted = 50;
constexpr int32_t kMsgNotStreamBlock = 61;
constexpr int32_t kMsgNotIndexBlock = 64;
// The kGeneral ids are looked up in qbGeneralStringTable() and the kMsg ids in
// qbServerStringTable(), so an id raised with the other table would give an unrelated message.
constexpr int32_t kGeneralNoDictionary = 105;
constexpr int32_t kGeneralInvalidParameter = 114;
// Bytes of a record slot in front of the record image.
constexpr uint32_t kSlotLinkSize = 4;
// The Win32 error of a name too long for its field.
constexpr int32_t kErrorFilenameExcedRange = 206;

[[noreturn]] void RaiseServer(int32_t id, std::initializer_list<TqbFormatArg> args) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), id, args);
}

[[noreturn]] void RaiseNotTableFile(const TqbFileInfo* file) { qbRaiseNotTableFile(file); }

[[noreturn]] void RaiseInvalidParameter(std::string_view routine, int32_t parameter) {
  qbRaiseInvalidParameter(routine, parameter);
}

uint32_t BlockSizeOf(const uint8_t* header) {
  return qbBlockWord(header, kqbhwBlockSize);
}

// True when |name| may name a table: a valid table name without wildcards.
bool IsUsableTableName(std::string_view name) {
  return qbValidTableName(name) && !platform::HasWildcard(name);
}

// Drops the pages of |file| and closes it, quietly.
void ReleaseAndClose(TqbFileInfo* file) {
  if (file == nullptr) return;
  if (file->buffer_manager != nullptr) file->buffer_manager->ReleaseFile(file);
  // A record whose open failed also comes here, from the handler in qbCreateTableFile, so only an
  // open file is closed.
  if (qbFileIsOpen(file)) {
    try {
      qbFileClose(file);
    } catch (...) {
      // A release on the way out of another failure, which is the answer.
      qbLogDroppedFailure("Closing a table file", std::current_exception());
    }
  }
}

// Fills block 0 of a new file of |dictionary|.
void FillHeaderBlock(uint8_t* header, const TqbDataDictionary& dictionary, uint32_t block_size) {
  const uint32_t record_length = static_cast<uint32_t>(dictionary.RecordByteCount());
  const uint32_t slot_length = record_length + kSlotLinkSize;
  // The page of an added block may be a reused one, so old bytes are cleared before the words are
  // set.
  std::fill(header, header + block_size, uint8_t{0});
  qbSetBlockWord(header, kqbhwSignature, kqbSigHeaderBlock);
  qbSetBlockWord(header, kqbhwFreeNext, kqbNone);
  qbSetBlockWord(header, kqbhwOwnNumber, 0);
  qbSetBlockWord(header, kqbhwBlockSize, block_size);
  qbSetBlockWord(header, kqbhwEncrypted, 0);
  qbSetBlockWord(header, kqbhwLog2BlockSize, qbLog2OfBlockSize(block_size));
  // The count includes block 0 itself, so qbAllocBlock hands out block 1 next.
  qbSetBlockWord(header, kqbhwBlockCount, 1);
  qbSetBlockWord(header, kqbhwFreeBlockCount, 0);
  qbSetBlockWord(header, kqbhwFirstFreeBlock, kqbNone);
  qbSetBlockWord(header, kqbhwRecordCount, 0);
  qbSetBlockWord(header, kqbhwFreeSlotCount, 0);
  qbSetBlockWord(header, kqbhwFirstFreeSlot, kqbNone);
  qbSetBlockWord(header, kqbhwRecordLength, record_length);
  qbSetBlockWord(header, kqbhwSlotLength, slot_length);
  // Whole slots only: with 4096-byte blocks and a record length of 100, the slot is 104 bytes and
  // (4096 - 32) / 104 gives 39 records, leaving 8 bytes unused. qbReadHeader repeats this division
  // and refuses a header that disagrees.
  qbSetBlockWord(header, kqbhwRecordsPerBlock, (block_size - kqbBlockContentOffset) / slot_length);
  qbSetBlockWord(header, kqbhwFirstDataBlock, kqbNone);
  qbSetBlockWord(header, kqbhwLastDataBlock, kqbNone);
  qbSetBlockWord(header, kqbhwBLOBCount, 0);
  qbSetBlockWord(header, kqbhwFirstFreeBLOB, kqbNone);
  qbSetBlockWord(header, kqbhwReserved, kqbNone);
  qbSetBlockWord(header, kqbhwLastAutoInc, 0);
  qbSetBlockWord(header, kqbhwIndexCount, static_cast<uint32_t>(dictionary.IndexCount()));
  qbSetBlockWord(header, kqbhwSequentialAccess, 1);
  qbSetBlockWord(header, kqbhwIndexHeaderBlock, kqbNone);
  qbSetBlockWord(header, kqbhwFieldCount, static_cast<uint32_t>(dictionary.FieldCount()));
  qbSetBlockWord(header, kqbhwDictStream, kqbNone);
}

// True when the first bytes of the file |name| of |folder| are a table-file
// header, or when |is_data_file| and the file is empty. Any failure answers
// False.
bool HoldsTableFile(std::string_view folder, const std::string& name, bool is_data_file) {
  try {
    // Beneath the folder and without waiting: a FIFO or a link out of the
    // folder named like a table file is none.
    TqbFileInfoPtr record = qbFileInfoForName(qbJoinPath(folder, name));
    qbFileOpenInside(record.get(), folder, name, false);
    const int64_t size = qbFileSize(record.get());
    // An empty file has no signature to test, so it counts by its name alone, and only when it is
    // the data file.
    bool verdict = size == 0 && is_data_file;
    // Sixteen bytes hold words 0 to 3, the four tested below. A file of 1 to 15 bytes keeps the
    // verdict False.
    if (size >= 16) {
      uint8_t head[16];
      qbFileReadAt(record.get(), 0, 16, head);
      verdict = qbBlockWord(head, kqbhwSignature) == kqbSigHeaderBlock &&
                qbBlockWord(head, kqbhwFreeNext) == kqbNone &&
                qbBlockWord(head, kqbhwOwnNumber) == 0 &&
                qbIsValidBlockSize(qbBlockWord(head, kqbhwBlockSize));
    }
    qbFileClose(record.get());
    return verdict;
  } catch (const std::exception&) {
    // One file that cannot be opened, read or closed is left out of the list, and qbListTableFiles
    // goes on with the next.
    return false;
  }
}

}  // namespace

void qbCheckOpenedTableFile(TqbFileInfo* file, const TqbDataDictionary& dictionary, int32_t i) {
  const uint8_t* header = qbReadHeader(file, false);
  // qbReadHeader has only shown that the header agrees with itself and with the file record. This
  // comparison ties it to the dictionary, so a sound file of some other table is refused too.
  if (BlockSizeOf(header) != static_cast<uint32_t>(dictionary.BlockSizeOfFile(i)) ||
      qbBlockWord(header, kqbhwRecordLength) !=
          static_cast<uint32_t>(dictionary.RecordByteCount())) {
    RaiseNotTableFile(file);
  }
  // The result is dropped because the call is made for the checks on the index header block.
  qbReadIndexHeader(file, header, false);
}

void qbCheckIndexEntry(TqbFileInfo* file, const TqbDataDictionary& dictionary, int32_t i) {
  const uint8_t* header = qbReadHeader(file, false);
  const int16_t key_length = qbIndexKeyLength(qbReadIndexHeader(file, header, false), i);
  if (key_length != 0 && key_length != dictionary.KeyLengthOfIndex(i)) {
    RaiseServer(kMsgNotIndexBlock,
                {qbFileInfoName(file), qbBlockWord(header, kqbhwIndexHeaderBlock)});
  }
}

// ---- Words and sizes ------------------------------------------------------------

uint32_t qbLog2OfBlockSize(uint32_t block_size) {
  // A valid block size is a power of two, so its trailing zero bits are its log2: 4096 gives 12
  // and 32768 gives 15. The 0 for other sizes is what qbReadHeader tests to refuse them.
  return qbIsValidBlockSize(block_size) ? static_cast<uint32_t>(std::countr_zero(block_size)) : 0;
}

uint64_t qbMaxBlockCount(uint32_t log2_block_size) {
  // The block number gets the bits of a position that the offset does not use: log2 12 leaves 20
  // bits, or 1048576 blocks, and log2 15 leaves 17 bits, or 131072. The shift is done in 64 bits
  // because a log2 of 0 would shift by 32.
  return uint64_t{1} << (32 - log2_block_size);
}

// ---- Block layer -----------------------------------------------------------------

uint8_t* qbReadBlock(TqbFileInfo* file, uint32_t block, bool for_update) {
  if (file == nullptr || file->buffer_manager == nullptr) return nullptr;
  return file->buffer_manager->ReadBlock(file, block, for_update);
}

void qbMarkBlockDirty(TqbFileInfo* file, uint32_t block) {
  if (file == nullptr || file->buffer_manager == nullptr) return;
  file->buffer_manager->MarkDirty(file, block);
}

uint8_t* qbAddBlock(TqbFileInfo* file, uint32_t block) {
  if (file == nullptr || file->buffer_manager == nullptr) return nullptr;
  return file->buffer_manager->AddBlock(file, block);
}

uint8_t* qbReadHeader(TqbFileInfo* file, bool for_update) {
  qbFileInfoCheck(file, true);
  if (file->buffer_manager == nullptr) RaiseServer(kMsgFileInfoInvalid, {});
  uint8_t* header = file->buffer_manager->ReadHeaderBlock(file, for_update);
  // Words found sound before are sound again.
  if (file->sound_header_block_size == file->block_size &&
      std::memcmp(header, file->sound_header, kqbSoundHeaderBytes) == 0) {
    return header;
  }
  const uint32_t block_size = BlockSizeOf(header);
  const uint32_t log2 = qbLog2OfBlockSize(block_size);
  const uint32_t block_count = qbBlockWord(header, kqbhwBlockCount);
  // Held in 64 bits so that a damaged record length near 2^32 cannot wrap when 4 is added below.
  // The equality with record length + 4 also proves the slot length is not 0 before the last term
  // divides by it, so the order of the terms matters.
  const uint64_t slot_length = qbBlockWord(header, kqbhwSlotLength);
  const bool sound =
      qbBlockWord(header, kqbhwSignature) == kqbSigHeaderBlock &&
      qbBlockWord(header, kqbhwFreeNext) == kqbNone && qbBlockWord(header, kqbhwOwnNumber) == 0 &&
      log2 != 0 && block_size == static_cast<uint32_t>(file->block_size) &&
      qbBlockWord(header, kqbhwEncrypted) == 0 && qbBlockWord(header, kqbhwLog2BlockSize) == log2 &&
      block_count >= 1 && block_count <= qbMaxBlockCount(log2) &&
      qbBlockWord(header, kqbhwFreeBlockCount) < block_count &&
      slot_length == uint64_t{qbBlockWord(header, kqbhwRecordLength)} + 4 &&
      qbBlockWord(header, kqbhwRecordsPerBlock) ==
          (block_size - kqbBlockContentOffset) / slot_length;
  if (!sound) RaiseNotTableFile(file);
  // Reached only after every test has passed, so the copy never holds a refused header.
  std::memcpy(file->sound_header, header, kqbSoundHeaderBytes);
  file->sound_header_block_size = file->block_size;
  return header;
}

void qbCheckBlockNumber(const TqbFileInfo* file, const uint8_t* header, uint32_t block) {
  // Block 0 is refused because it is the header, never a link target. kqbNone is refused as well,
  // since a checked header counts at most 1048576 blocks, so following an end-of-chain link by
  // mistake ends here.
  if (block == 0 || block >= qbBlockWord(header, kqbhwBlockCount)) {
    RaiseServer(kMsgBlockNumber, {qbFileInfoName(file), block});
  }
}

uint8_t* qbAllocBlock(TqbFileInfo* file, uint8_t* header) {
  if (file == nullptr || file->buffer_manager == nullptr) return nullptr;
  // Both branches below change header words, so block 0 is marked dirty before either of them
  // runs.
  qbMarkBlockDirty(file, 0);
  const uint32_t free_count = qbBlockWord(header, kqbhwFreeBlockCount);
  uint32_t number;
  uint8_t* block;
  // The count, not the head link, decides whether a freed block is reused; a count above 0 with a
  // head of kqbNone fails the range check.
  if (free_count != 0) {
    number = qbBlockWord(header, kqbhwFirstFreeBlock);
    qbCheckBlockNumber(file, header, number);
    block = qbReadBlock(file, number, true);
    // A damaged chain could lead to a block still in use. Insisting on the free signature and the
    // block's own number keeps such a block from being handed out and overwritten.
    if (qbBlockWord(block, kqbbwSignature) != kqbSigFreeBlock ||
        qbBlockWord(block, kqbbwOwnNumber) != number) {
      RaiseNotTableFile(file);
    }
    // The link to the next free block must be taken before word 1 is overwritten at the end of the
    // routine, or the rest of the chain would be lost.
    qbSetBlockWord(header, kqbhwFirstFreeBlock, qbBlockWord(block, kqbbwFreeNext));
    qbSetBlockWord(header, kqbhwFreeBlockCount, free_count - 1);
  } else {
    // The block count is also the number of the next new block: with a count of 3, blocks 0 to 2
    // exist, the new one is 3 and the count becomes 4.
    number = qbBlockWord(header, kqbhwBlockCount);
    // With 4096-byte blocks, number 1048576 is the first one refused, because its positions would
    // start at 2^32 and no longer fit 32 bits.
    if (number >= qbMaxBlockCount(qbBlockWord(header, kqbhwLog2BlockSize))) {
      RaiseServer(kMsgBlockNumber, {qbFileInfoName(file), number});
    }
    block = qbAddBlock(file, number);
    // Raised only after the page was obtained, so a failure to add the block leaves the count as
    // it was.
    qbSetBlockWord(header, kqbhwBlockCount, number + 1);
  }
  // A block taken from the free chain still has its free signature and old contents at this point.
  // The caller must sign it and clear what it does not overwrite, as qbNewStreamBlock does.
  qbSetBlockWord(block, kqbbwFreeNext, kqbNone);
  qbSetBlockWord(block, kqbbwOwnNumber, number);
  return block;
}

void qbFreeBlock(TqbFileInfo* file, uint8_t* header, uint8_t* block) {
  if (file == nullptr || file->buffer_manager == nullptr) return;
  const uint32_t number = qbBlockWord(block, kqbbwOwnNumber);
  qbCheckBlockNumber(file, header, number);
  const uint32_t free_count = qbBlockWord(header, kqbhwFreeBlockCount);
  // Every block but the header may be free, never more.
  if (free_count + 1 >= qbBlockWord(header, kqbhwBlockCount)) RaiseNotTableFile(file);
  qbMarkBlockDirty(file, 0);
  qbMarkBlockDirty(file, number);
  qbSetBlockWord(block, kqbbwSignature, kqbSigFreeBlock);
  // The old head goes into the block before the header is pointed at the block. With old head 7,
  // freeing block 5 gives the chain 5, 7.
  qbSetBlockWord(block, kqbbwFreeNext, qbBlockWord(header, kqbhwFirstFreeBlock));
  qbSetBlockWord(header, kqbhwFirstFreeBlock, number);
  qbSetBlockWord(header, kqbhwFreeBlockCount, free_count + 1);
}

void qbChainFreeBlock(TqbFileInfo* file, const uint8_t* header, uint8_t* block, uint32_t next) {
  if (file == nullptr || file->buffer_manager == nullptr) return;
  const uint32_t number = qbBlockWord(block, kqbbwOwnNumber);
  qbCheckBlockNumber(file, header, number);
  qbMarkBlockDirty(file, number);
  qbSetBlockWord(block, kqbbwSignature, kqbSigFreeBlock);
  qbSetBlockWord(block, kqbbwFreeNext, next);
}

void qbAdoptFreeChain(TqbFileInfo* file, uint8_t* header, uint32_t first, uint32_t count,
                      uint32_t old_head) {
  if (file == nullptr || file->buffer_manager == nullptr || count == 0) return;
  // Added in 64 bits so that a large count cannot wrap round and slip under the block count.
  const uint64_t free_count = uint64_t{qbBlockWord(header, kqbhwFreeBlockCount)} + count;
  // The last prepared block already links to old_head. If the header's head has moved since,
  // adopting the chain would drop the blocks freed in between or link to one that is in use again.
  // With head 7 and blocks prepared as 3, 5, 7, the call passes first 3, count 2 and old head 7.
  if (qbBlockWord(header, kqbhwFirstFreeBlock) != old_head ||
      free_count >= qbBlockWord(header, kqbhwBlockCount)) {
    RaiseNotTableFile(file);
  }
  qbCheckBlockNumber(file, header, first);
  qbMarkBlockDirty(file, 0);
  qbSetBlockWord(header, kqbhwFirstFreeBlock, first);
  qbSetBlockWord(header, kqbhwFreeBlockCount, static_cast<uint32_t>(free_count));
}

// ---- Streams ---------------------------------------------------------------------

uint8_t* qbNewStreamBlock(TqbFileInfo* file, uint8_t* header, uint8_t* previous) {
  uint8_t* block = qbAllocBlock(file, header);
  if (block == nullptr) return nullptr;
  const uint32_t block_size = BlockSizeOf(header);
  // A reused block still holds the bytes of its former use.
  std::fill(block + kqbBlockContentOffset, block + block_size, uint8_t{0});
  qbSetBlockWord(block, kqbbwSignature, kqbSigStreamBlock);
  qbSetBlockWord(block, kqbbwFreeNext, kqbNone);
  qbSetBlockWord(block, kqbswNext, kqbNone);
  qbSetBlockWord(block, kqbswTag, 0);
  qbSetBlockWord(block, kqbswTotalLength, 0);
  // 0 is a placeholder that names no stream block. qbWriteStream stores the real first block
  // afterwards, and qbReadStream refuses a later block without it.
  qbSetBlockWord(block, kqbswFirstBlock, 0);
  qbSetBlockWord(block, kqbswZero, 0);
  if (previous != nullptr) {
    // The previous block is linked last, when the new block already carries its signature and end
    // mark.
    qbMarkBlockDirty(file, qbBlockWord(previous, kqbbwOwnNumber));
    qbSetBlockWord(previous, kqbswNext, qbBlockWord(block, kqbbwOwnNumber));
  }
  return block;
}

uint8_t* qbReadStreamBlock(TqbFileInfo* file, const uint8_t* header, bool for_update,
                           uint32_t block) {
  qbCheckBlockNumber(file, header, block);
  uint8_t* bytes = qbReadBlock(file, block, for_update);
  if (bytes == nullptr) return nullptr;
  // The own number is compared as well as the signature, so a stream block whose contents belong
  // to another place in the file is refused.
  if (qbBlockWord(bytes, kqbbwSignature) != kqbSigStreamBlock ||
      qbBlockWord(bytes, kqbbwOwnNumber) != block) {
    RaiseServer(kMsgNotStreamBlock, {qbFileInfoName(file), block});
  }
  return bytes;
}

void qbFreeStreamChain(TqbFileInfo* file, uint8_t* header, uint32_t first, bool keep_first) {
  // The first block counts as seen from the start. With keep_first set, a damaged link back to it
  // would otherwise free the block that the caller means to keep.
  std::unordered_set<uint32_t> seen{first};
  uint8_t* block = qbReadStreamBlock(file, header, true, first);
  if (block == nullptr) return;
  // The link is read before the block is freed, because from then on the block belongs to the free
  // chain.
  uint32_t next = qbBlockWord(block, kqbswNext);
  if (!keep_first) qbFreeBlock(file, header, block);
  while (next != kqbNone) {
    if (!seen.insert(next).second) RaiseServer(kMsgNotStreamBlock, {qbFileInfoName(file), next});
    block = qbReadStreamBlock(file, header, true, next);
    next = qbBlockWord(block, kqbswNext);
    qbFreeBlock(file, header, block);
  }
}

void qbReadStream(TqbFileInfo* file, uint32_t first, platform::MemoryStream& target) {
  const uint8_t* header = qbReadHeader(file, false);
  const uint8_t* block = qbReadStreamBlock(file, header, false, first);
  const uint32_t capacity = BlockSizeOf(header) - kqbBlockContentOffset;
  const uint64_t total = qbBlockWord(block, kqbswTotalLength);
  // No stream holds more than the file's blocks can.
  if (total > uint64_t{qbBlockWord(header, kqbhwBlockCount) - 1} * capacity) {
    RaiseServer(kMsgNotStreamBlock, {qbFileInfoName(file), first});
  }
  std::unordered_set<uint32_t> seen{first};
  uint64_t remaining = total;
  // The total length drives the walk, not the end mark. With 4096-byte blocks a stream of 5000
  // bytes is read as 4064 and then 936 bytes, and a length of 0 appends nothing.
  while (remaining > 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(capacity, remaining));
    target.Write(block + kqbBlockContentOffset, piece);
    remaining -= piece;
    // Leaves before the link is looked at, since the last block needs no successor.
    if (remaining == 0) break;
    const uint32_t next = qbBlockWord(block, kqbswNext);
    // A chain that ends too early gives kqbNone here, which passes this test once and is then
    // refused by the range check in qbReadStreamBlock.
    if (!seen.insert(next).second) RaiseServer(kMsgNotStreamBlock, {qbFileInfoName(file), next});
    block = qbReadStreamBlock(file, header, false, next);
    // Catches a link that strays into the middle of another stream, whose blocks are sound but
    // name a different first block.
    if (qbBlockWord(block, kqbswFirstBlock) != first) {
      RaiseServer(kMsgNotStreamBlock, {qbFileInfoName(file), next});
    }
  }
}

void qbWriteStream(TqbFileInfo* file, int header_word, const platform::MemoryStream& source,
                   uint32_t tag) {
  // The word is both read and written in block 0, so it must be one of the listed header words.
  // The number raised is the parameter's position in the call, counted from 1.
  if (header_word < 0 || header_word >= kqbHeaderWordCount) {
    RaiseInvalidParameter("qbWriteStream", 2);
  }
  // The total length is stored in one 32-bit word, so 4294967295 bytes is the longest stream
  // accepted.
  if (source.Size() > kqbNone) RaiseInvalidParameter("qbWriteStream", 3);
  uint8_t* header = qbReadHeader(file, true);
  const uint32_t capacity = BlockSizeOf(header) - kqbBlockContentOffset;
  uint32_t first = qbBlockWord(header, header_word);
  uint8_t* block;
  if (first == kqbNone) {
    block = qbNewStreamBlock(file, header, nullptr);
    first = qbBlockWord(block, kqbbwOwnNumber);
    // The header names the new stream, and the block names itself as its first block, as every
    // later block of the stream will.
    qbSetBlockWord(header, header_word, first);
    qbSetBlockWord(block, kqbswFirstBlock, first);
  } else {
    // Keeping the first block means the header word stays valid. The others are freed before new
    // ones are allocated, so the loop below can take them again, and a rewrite of the same length
    // does not grow the file.
    qbFreeStreamChain(file, header, first, true);
    block = qbReadStreamBlock(file, header, true, first);
    // The kept block still links to a block just freed. Without this reset, new contents that fit
    // in one block would leave that link behind.
    qbSetBlockWord(block, kqbswNext, kqbNone);
  }
  const uint8_t* bytes = source.Memory();
  const size_t size = source.Size();
  qbSetBlockWord(block, kqbswTag, tag);
  // Only the first block gets the total; later blocks keep the 0 set by qbNewStreamBlock.
  qbSetBlockWord(block, kqbswTotalLength, static_cast<uint32_t>(size));
  size_t done = std::min<size_t>(capacity, size);
  // An empty source has nothing to copy, and its stream is the first block alone with length 0.
  // Bytes of a kept block beyond the new length stay as they are, since readers stop at the total
  // length.
  if (done > 0) std::copy_n(bytes, done, block + kqbBlockContentOffset);
  while (done < size) {
    // Passing the current block as the previous one links the chain as it grows. With 4096-byte
    // blocks, 10000 bytes become pieces of 4064, 4064 and 1872.
    block = qbNewStreamBlock(file, header, block);
    qbSetBlockWord(block, kqbswFirstBlock, first);
    qbSetBlockWord(block, kqbswTag, tag);
    const size_t piece = std::min<size_t>(capacity, size - done);
    std::copy_n(bytes + done, piece, block + kqbBlockContentOffset);
    done += piece;
  }
}

// ---- The dictionary in the data file ----------------------------------------------

void TqbServerDataDict::ReadFromFile(TqbFileInfo* data_file) {
  // The flag is cleared first and set again only after the whole stream has been read, so leaving
  // by an exception at any step between leaves the dictionary not built.
  SetBuilt(false);
  ResetToBase();
  const uint8_t* header = qbReadHeader(data_file, false);
  const uint32_t first = qbBlockWord(header, kqbhwDictStream);
  if (first == kqbNone) {
    qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kGeneralNoDictionary,
                                         {qbFileInfoName(data_file)});
  }
  platform::MemoryStream stream;
  qbReadStream(data_file, first, stream);
  // The parse must start at the first byte, not behind the bytes that qbReadStream has just
  // written.
  stream.SetPosition(0);
  try {
    ReadDictStream(stream);
  } catch (const platform::EStreamError&) {
    RaiseServer(kMsgNotStreamBlock, {qbFileInfoName(data_file), first});
  }
  SetBuilt(true);
}

void TqbServerDataDict::WriteToFile(TqbFileInfo* data_file) {
  VerifyLayout();
  // Called for its checks, so that an unusable record or a damaged header raises before the stream
  // form is made; qbWriteStream fetches the header again for itself.
  qbReadHeader(data_file, true);
  platform::MemoryStream stream;
  WriteDictStream(stream);
  qbWriteStream(data_file, kqbhwDictStream, stream, kqbStreamTagDictionary);
}

// ---- Whole tables ---------------------------------------------------------------

std::string qbTableFileName(std::string_view folder, std::string_view table_name,
                            std::string_view extension) {
  return qbSetFileExt(qbJoinPath(folder, table_name), extension.substr(0, kqbExtensionMax));
}

TqbFileInfoPtr qbFileInfoForName(std::string_view name) {
  TqbFileInfoPtr record(qbFileInfoCreate(name, "", nullptr));
  const std::string full = qbFullPathName(name);
  // The name field is a short string and cannot hold more, so a longer path is refused rather than
  // cut to name some other file.
  if (full.size() > kqbShortStrMax) {
    RaiseServer(kqbMsgFileOpen, {full, kErrorFilenameExcedRange});
  }
  // The new name is made before the old one is freed, so a failure here leaves the record with a
  // name it can still release.
  qbHeapShortStr exact = qbHeapShortStrNew(full);
  qbHeapShortStrFree(record->name);
  record->name = exact;
  return record;
}

void qbCreateTableFile(TqbFileInfo* file, const TqbDataDictionary& dictionary,
                       int32_t file_number) {
  qbFileInfoCheck(file, false);
  if (file->buffer_manager == nullptr) RaiseServer(kMsgFileInfoInvalid, {});
  const int32_t block_size = dictionary.BlockSizeOfFile(file_number);
  try {
    // A new file has no header from which to learn its block size, so the record must have it
    // before block 0 is added.
    file->block_size = block_size;
    // The last argument is what sets this open apart from those in qbOpenTableFiles: here the file
    // is made anew.
    qbFileOpen(file, true, false, true, true);
    uint8_t* header = qbAddBlock(file, 0);
    FillHeaderBlock(header, dictionary, static_cast<uint32_t>(block_size));
    // Needs block 0 filled in, because the index header takes its block through the header's block
    // count.
    QBTblInitIndexHeader(file);
  } catch (...) {
    ReleaseAndClose(file);
    throw;
  }
}

std::vector<TqbFileInfoPtr> qbBuildTableFiles(std::string_view folder, std::string_view table_name,
                                              TqbServerDataDict& dictionary,
                                              TqbBufferManager* buffer_manager,
                                              uint32_t transaction, bool use_encryption,
                                              uint8_t caller_byte) {
  if (!IsUsableTableName(table_name)) RaiseInvalidParameter("qbBuildTableFiles", 2);
  if (use_encryption && dictionary.Encrypted()) {
    RaiseServer(kMsgEncrypted, {qbTableFileName(folder, table_name, kqbDataFileExt)});
  }
  dictionary.VerifyLayout();
  std::vector<TqbFileInfoPtr> files;
  try {
    for (int32_t i = 0; i < dictionary.FileCount(); ++i) {
      const std::string extension =
          i == 0 ? std::string(kqbDataFileExt) : dictionary.ExtensionOfFile(i);
      TqbFileInfoPtr record(
          qbFileInfoCreate(qbJoinPath(folder, table_name), extension, buffer_manager));
      record->transaction = transaction;
      record->caller_byte = caller_byte;
      record->encrypted = 0;
      qbCreateTableFile(record.get(), dictionary, i);
      // Stored only once the file is complete. If creation fails, qbCreateTableFile has already
      // released the pages and closed the file, and the local pointer frees the record.
      files.push_back(std::move(record));
    }
    // Follows qbCreateTableFile because the stream is allocated after the index header block and
    // named by a word of the finished header.
    dictionary.WriteToFile(files[0].get());
    // Entered only when all files exist, since an index may belong to any of them.
    for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
      QBTblAddIndex(files[static_cast<size_t>(dictionary.FileOfIndex(i))].get(), i,
                    dictionary.KeyLengthOfIndex(i), dictionary.IndexKeepsDuplicates(i), false);
    }
  } catch (...) {
    qbCloseTableFiles(files);
    throw;
  }
  return files;
}

std::vector<TqbFileInfoPtr> qbOpenTableFiles(std::string_view folder, std::string_view table_name,
                                             TqbServerDataDict& dictionary,
                                             TqbBufferManager* buffer_manager,
                                             uint32_t transaction) {
  if (!IsUsableTableName(table_name)) RaiseInvalidParameter("qbOpenTableFiles", 2);
  std::vector<TqbFileInfoPtr> files;
  const std::string root = qbJoinPath(folder, table_name);
  try {
    files.emplace_back(qbFileInfoCreate(root, kqbDataFileExt, buffer_manager));
    files[0]->transaction = transaction;
    qbFileOpen(files[0].get(), true, false, true, false);
    qbReadHeader(files[0].get(), false);
    // Until the dictionary is read only the data file's name is known; the number and extensions
    // of the others come from it.
    dictionary.ReadFromFile(files[0].get());
    for (int32_t i = 1; i < dictionary.FileCount(); ++i) {
      files.emplace_back(qbFileInfoCreate(root, dictionary.ExtensionOfFile(i), buffer_manager));
      files.back()->transaction = transaction;
      qbFileOpen(files.back().get(), true, false, true, false);
    }
    // Starts at 0 again because the data file, too, must match the dictionary it carries.
    for (int32_t i = 0; i < dictionary.FileCount(); ++i) {
      qbCheckOpenedTableFile(files[static_cast<size_t>(i)].get(), dictionary, i);
    }
    for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
      qbCheckIndexEntry(files[static_cast<size_t>(dictionary.FileOfIndex(i))].get(), dictionary, i);
    }
  } catch (...) {
    qbCloseTableFiles(files);
    // ReadFromFile may have set the flag already when a later file fails to open or does not
    // match.
    dictionary.ClearBuilt();
    throw;
  }
  return files;
}

void qbCloseTableFiles(std::vector<TqbFileInfoPtr>& files) {
  for (TqbFileInfoPtr& file : files) ReleaseAndClose(file.get());
  files.clear();
}

std::string qbTableNameOf(std::string_view name) {
  // The last dot decides: "a.b.QBD" selects "a.b", while "cards.QB1" comes back whole and is left
  // to the caller's name check.
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && platform::EqualsNoCase(name.substr(dot + 1), kqbDataFileExt)) {
    return std::string(name.substr(0, dot));
  }
  return std::string(name);
}

std::vector<std::string> qbListTableFiles(std::string_view folder, std::string_view name,
                                          std::string_view routine) {
  const std::string table = qbTableNameOf(name);
  // The name goes into a search pattern below, so a wildcard of its own would reach files of other
  // tables.
  if (!IsUsableTableName(table)) RaiseInvalidParameter(routine, 2);

  std::vector<std::string> files;
  platform::DirectorySearch search;
  platform::FindData entry;
  const std::string data_file_name = table + "." + kqbDataFileExt;
  for (int status = search.First(qbJoinPath(folder, table + ".*"), entry);
       status == platform::kErrorSuccess; status = search.Next(entry)) {
    if ((entry.attributes & platform::kAttrDirectory) != 0) continue;
    if (HoldsTableFile(folder, entry.name, platform::EqualsNoCase(entry.name, data_file_name))) {
      files.push_back(entry.name);
    }
  }
  return files;
}

void qbDeleteTableFiles(std::string_view folder, std::string_view name) {
  // The list is complete before the first file is deleted, so the folder search does not run while
  // its entries disappear. A deletion that raises leaves the remaining files in place.
  for (const std::string& file : qbListTableFiles(folder, name, "qbDeleteTableFiles")) {
    qbDeleteFile(qbJoinPath(folder, file));
  }
}

void qbRaiseStorageError(int32_t id, const TqbFileInfo* file, uint32_t number) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), id, {qbFileInfoName(file), number});
}

void qbRaiseNotTableFile(const TqbFileInfo* file) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgNotTableFile,
                                       {qbFileInfoName(file)});
}

void qbRaiseInvalidParameter(std::string_view routine, int32_t parameter) {
  qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kGeneralInvalidParameter,
                                       {routine, parameter});
}
