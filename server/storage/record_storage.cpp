// Data records in the slots of data blocks.
#include "server/storage/record_storage.h"

#include <algorithm>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "server/storage/record_refs.h"

namespace {


// |number| is what the message names: a record reference with 51 and 52, a block number with 53.
[[noreturn]] void RaiseServer(int32_t id, const TqbFileInfo* file, uint32_t number) {
  qbRaiseStorageError(id, file, number);
}

[[noreturn]] void RaiseNotTableFile(const TqbFileInfo* file) { qbRaiseNotTableFile(file); }

// Refuses a caller's buffer shorter than the record.
void CheckBuffer(const uint8_t* header, size_t size, const char* routine, int32_t parameter) {
  // The size is held against the record image alone: the slot's 4 link bytes never pass through a
  // caller's buffer. A longer buffer is accepted, and its bytes past the record length are neither
  // read nor written.
  if (size < qbBlockWord(header, kqbhwRecordLength)) {
    qbRaiseInvalidParameter(routine, parameter);
  }
}

uint32_t Log2Of(const uint8_t* header) {
  return qbBlockWord(header, kqbhwLog2BlockSize);
}

// Block 3 of 4 KB blocks (log2 12) and offset 32 give 3 x 4096 + 32 = 12320. QBTblReadRecordBlock
// takes the same number apart again.
TqbRecordRef ReferenceOf(const uint8_t* header, uint32_t block, uint32_t offset) {
  return (block << Log2Of(header)) + offset;
}

// 0 can mark a live slot because it is never a sound reference: block 0 is the header. The last
// free slot holds -1, so it still reads as free.
uint32_t SlotLink(const uint8_t* block, uint32_t offset) {
  return platform::LoadU32LE(block + offset);
}

// The live slot of |reference|: its block (read for update when asked) and
// offset; 51 when the slot is free.
uint8_t* LiveSlot(TqbFileInfo* file, const uint8_t* header, bool for_update, TqbRecordRef reference,
                  uint32_t& offset) {
  uint8_t* block = QBTblReadRecordBlock(file, header, for_update, reference, offset);
  if (SlotLink(block, offset) != 0) RaiseServer(kqbMsgRecordDeleted, file, reference);
  return block;
}

}  // namespace

// The number is checked against the header before the block is read. Matching records per block
// and record length matter because callers work out slot offsets from the header's words, not from
// the block's.
uint8_t* QBTblReadDataBlock(TqbFileInfo* file, const uint8_t* header, bool for_update,
                            uint32_t block) {
  qbCheckBlockNumber(file, header, block);
  uint8_t* bytes = qbReadBlock(file, block, for_update);
  if (qbBlockWord(bytes, kqbbwSignature) != kqbSigDataBlock ||
      qbBlockWord(bytes, kqbbwOwnNumber) != block ||
      qbBlockWord(bytes, kqbdwRecordsPerBlock) != qbBlockWord(header, kqbhwRecordsPerBlock) ||
      qbBlockWord(bytes, kqbdwRecordLength) != qbBlockWord(header, kqbhwRecordLength)) {
    RaiseServer(kqbMsgNotDataBlock, file, block);
  }
  return bytes;
}

uint8_t* QBTblReadRecordBlock(TqbFileInfo* file, const uint8_t* header, bool for_update,
                              TqbRecordRef reference, uint32_t& offset) {
  const uint32_t log2 = Log2Of(header);
  const uint32_t slot_length = qbBlockWord(header, kqbhwSlotLength);
  // This proves only that the offset falls on a slot boundary with the whole slot inside the
  // block. The block number is judged afterwards, by QBTblReadDataBlock.
  if (!qbIsValidRecordRef(reference, log2, slot_length)) {
    RaiseServer(kqbMsgRecordRef, file, reference);
  }
  const uint32_t number = reference >> log2;
  uint8_t* block = QBTblReadDataBlock(file, header, for_update, number);
  // With 4 KB blocks and slots of 104 bytes, reference 12528 is block 3 and offset 12528 - 12288 =
  // 240, which is slot 2 (32 + 2 x 104).
  offset = reference - (number << log2);
  return block;
}

// Call this only when no slot is free, as QBTblAddRecord does: the header's free chain and free
// count are overwritten, not extended, so slots still on the old chain would be lost to it.
uint8_t* QBTblNewDataBlock(TqbFileInfo* file, uint8_t* header) {
  const uint32_t per_block = qbBlockWord(header, kqbhwRecordsPerBlock);
  if (per_block == 0) RaiseNotTableFile(file);
  const uint32_t slot_length = qbBlockWord(header, kqbhwSlotLength);
  uint8_t* block = qbAllocBlock(file, header);
  const uint32_t number = qbBlockWord(block, kqbbwOwnNumber);
  const uint32_t last = qbBlockWord(header, kqbhwLastDataBlock);
  // The old last block is checked before anything of the new one is written.
  uint8_t* previous = last == kqbNone ? nullptr : QBTblReadDataBlock(file, header, true, last);

  qbSetBlockWord(block, kqbbwSignature, kqbSigDataBlock);
  qbSetBlockWord(block, kqbbwFreeNext, kqbNone);
  qbSetBlockWord(block, kqbdwRecordsPerBlock, per_block);
  qbSetBlockWord(block, kqbdwRecordLength, qbBlockWord(header, kqbhwRecordLength));
  qbSetBlockWord(block, kqbdwNext, kqbNone);
  qbSetBlockWord(block, kqbdwPrevious, last);
  qbSetBlockWord(block, kqbdwZero, 0);
  // Each slot is linked to the one behind it, so that a new block fills in ascending order. Block
  // 2 of 4 KB with 3 slots of 100 bytes gets 8324 in slot 0, 8424 in slot 1 and -1 in slot 2.
  for (uint32_t k = 0; k < per_block; ++k) {
    const uint32_t offset = kqbBlockContentOffset + k * slot_length;
    const uint32_t link =
        k + 1 < per_block ? ReferenceOf(header, number, offset + slot_length) : kqbNone;
    platform::StoreU32LE(block + offset, link);
  }
  qbSetBlockWord(header, kqbhwFirstFreeSlot, ReferenceOf(header, number, kqbBlockContentOffset));
  qbSetBlockWord(header, kqbhwFreeSlotCount, per_block);
  // With no block before it, the new one also becomes the head of the chain, where QBTblNextRecord
  // starts. Otherwise the old last block must point to it, or a walk would end too early.
  if (previous == nullptr) {
    qbSetBlockWord(header, kqbhwFirstDataBlock, number);
  } else {
    qbSetBlockWord(previous, kqbdwNext, number);
  }
  qbSetBlockWord(header, kqbhwLastDataBlock, number);
  return block;
}

TqbRecordRef QBTblAddRecord(TqbFileInfo* file, std::span<const uint8_t> record) {
  uint8_t* header = qbReadHeader(file, true);
  CheckBuffer(header, record.size(), "QBTblAddRecord", 2);
  const uint32_t record_length = qbBlockWord(header, kqbhwRecordLength);
  const uint32_t free_slots = qbBlockWord(header, kqbhwFreeSlotCount);
  const uint32_t records = qbBlockWord(header, kqbhwRecordCount);
  // A count of -1 would wrap to 0 when the record is added.
  if (records == kqbNone) RaiseNotTableFile(file);
  // This changes the first free slot and the free count in |header|, so both are read again below.
  // The |free_slots| taken above is out of date from here on: with 3 records per block the count
  // goes from 0 to 3, then to 2.
  if (free_slots == 0) QBTblNewDataBlock(file, header);
  const TqbRecordRef reference = qbBlockWord(header, kqbhwFirstFreeSlot);
  uint32_t offset = 0;
  uint8_t* block = QBTblReadRecordBlock(file, header, true, reference, offset);
  const uint32_t link = SlotLink(block, offset);
  // A slot on the free chain that holds a record: the chain is damaged.
  if (link == 0) RaiseServer(kqbMsgRecordRef, file, reference);
  // The header takes over the slot's link before the slot is marked live, since the 0 stored next
  // overwrites the only other copy.
  qbSetBlockWord(header, kqbhwFirstFreeSlot, link);
  platform::StoreU32LE(block + offset, 0);
  std::copy_n(record.data(), record_length, block + offset + kqbSlotLinkSize);
  qbSetBlockWord(header, kqbhwRecordCount, records + 1);
  qbSetBlockWord(header, kqbhwFreeSlotCount, qbBlockWord(header, kqbhwFreeSlotCount) - 1);
  return reference;
}

void QBTblDeleteRecord(TqbFileInfo* file, TqbRecordRef reference) {
  uint8_t* header = qbReadHeader(file, true);
  uint32_t offset = 0;
  uint8_t* block = LiveSlot(file, header, true, reference, offset);
  const uint32_t records = qbBlockWord(header, kqbhwRecordCount);
  const uint32_t free_slots = qbBlockWord(header, kqbhwFreeSlotCount);
  // Both counts are checked before the first write, as either would wrap: the record count below
  // 0, the free count past -1 to 0.
  if (records == 0 || free_slots == kqbNone) RaiseNotTableFile(file);
  // The slot is pushed on the head of the free chain. If the chain starts at 8324 and 8224 is
  // deleted, the slot gets 8324 and the header 8224. On an empty chain the slot gets -1, which
  // still marks it free.
  platform::StoreU32LE(block + offset, qbBlockWord(header, kqbhwFirstFreeSlot));
  qbSetBlockWord(header, kqbhwFirstFreeSlot, reference);
  qbSetBlockWord(header, kqbhwFreeSlotCount, free_slots + 1);
  qbSetBlockWord(header, kqbhwRecordCount, records - 1);
}

void QBTblReadRecord(TqbFileInfo* file, TqbRecordRef reference, std::span<uint8_t> buffer) {
  const uint8_t* header = qbReadHeader(file, false);
  CheckBuffer(header, buffer.size(), "QBTblReadRecord", 3);
  uint32_t offset = 0;
  const uint8_t* block = LiveSlot(file, header, false, reference, offset);
  std::copy_n(block + offset + kqbSlotLinkSize, qbBlockWord(header, kqbhwRecordLength),
              buffer.data());
}

void QBTblUpdateRecord(TqbFileInfo* file, TqbRecordRef reference, std::span<const uint8_t> record) {
  // The header is read without update because an overwrite in place changes no count and no chain.
  const uint8_t* header = qbReadHeader(file, false);
  CheckBuffer(header, record.size(), "QBTblUpdateRecord", 3);
  uint32_t offset = 0;
  uint8_t* block = LiveSlot(file, header, true, reference, offset);
  std::copy_n(record.data(), qbBlockWord(header, kqbhwRecordLength),
              block + offset + kqbSlotLinkSize);
}

void QBTblNextRecord(TqbFileInfo* file, TqbRecordRef reference, TqbRecordRef& next,
                     std::span<uint8_t> buffer) {
  next = 0;
  const uint8_t* header = qbReadHeader(file, false);
  CheckBuffer(header, buffer.size(), "QBTblNextRecord", 4);
  // An empty table ends the walk here, before |reference| is looked at, so even an invalid one
  // raises nothing.
  if (qbBlockWord(header, kqbhwRecordCount) == 0) return;
  const uint32_t slot_length = qbBlockWord(header, kqbhwSlotLength);
  // The end lies behind the last slot, not at the block's end: 3 slots of 100 bytes end at 332,
  // and the bytes after that are no slot.
  const uint32_t end =
      kqbBlockContentOffset + qbBlockWord(header, kqbhwRecordsPerBlock) * slot_length;
  const uint32_t log2 = Log2Of(header);
  const uint8_t* block;
  uint32_t number;
  uint32_t offset;
  if (reference != 0) {
    // The slot itself may be free: LiveSlot is not used, so a walk can go on from a record that
    // has been deleted since.
    block = QBTblReadRecordBlock(file, header, false, reference, offset);
    number = reference >> log2;
  } else {
    number = qbBlockWord(header, kqbhwFirstDataBlock);
    if (number == kqbNone) return;
    block = QBTblReadDataBlock(file, header, false, number);
    if (qbBlockWord(block, kqbdwPrevious) != kqbNone) RaiseServer(kqbMsgNotDataBlock, file, number);
    // One slot before the first, so that the loop's first step lands on slot 0. The unsigned value
    // may wrap, and the addition wraps it back: 32 - 104 + 104 is 32.
    offset = kqbBlockContentOffset - slot_length;
  }
  // A chain longer than the file has blocks is a cycle.
  uint32_t steps_left = qbBlockWord(header, kqbhwBlockCount);
  // Each pass moves one slot on, crossing to the next block when the slots run out, and stops at
  // the first live slot. The block before must be named by the new block's previous link, so
  // |number| is updated only after that check.
  for (;;) {
    offset += slot_length;
    if (offset >= end) {
      const uint32_t following = qbBlockWord(block, kqbdwNext);
      if (following == kqbNone) return;
      if (--steps_left == 0) RaiseServer(kqbMsgNotDataBlock, file, following);
      block = QBTblReadDataBlock(file, header, false, following);
      if (qbBlockWord(block, kqbdwPrevious) != number) {
        RaiseServer(kqbMsgNotDataBlock, file, following);
      }
      number = following;
      offset = kqbBlockContentOffset;
    }
    if (SlotLink(block, offset) == 0) break;
  }
  next = (number << log2) + offset;
  std::copy_n(block + offset + kqbSlotLinkSize, qbBlockWord(header, kqbhwRecordLength),
              buffer.data());
}

TqbRecordInfo QBTblGetRecordInfo(TqbFileInfo* file) {
  const uint8_t* header = qbReadHeader(file, false);
  return TqbRecordInfo{static_cast<int32_t>(qbBlockWord(header, kqbhwRecordLength)),
                       static_cast<int32_t>(qbBlockWord(header, kqbhwRecordCount)),
                       static_cast<int32_t>(qbBlockWord(header, kqbhwFreeSlotCount)),
                       static_cast<int32_t>(qbBlockWord(header, kqbhwRecordsPerBlock))};
}

// QBTblAddRecord does not touch this word: a caller fetches the value here and puts it into the
// record image itself.
uint32_t QBTblNextAutoIncValue(TqbFileInfo* file) {
  uint8_t* header = qbReadHeader(file, true);
  const uint32_t value = qbBlockWord(header, kqbhwLastAutoInc) + 1;
  qbSetBlockWord(header, kqbhwLastAutoInc, value);
  return value;
}

uint32_t QBTblGetAutoIncValue(TqbFileInfo* file) {
  return qbBlockWord(qbReadHeader(file, false), kqbhwLastAutoInc);
}

void QBTblSetAutoIncValue(TqbFileInfo* file, uint32_t value) {
  uint8_t* header = qbReadHeader(file, true);
  // The word only rises, so a smaller value cannot make numbers come round again: at 50, setting
  // 20 leaves 50 and the next value is 51, while setting 80 makes it 81.
  qbSetBlockWord(header, kqbhwLastAutoInc, std::max(value, qbBlockWord(header, kqbhwLastAutoInc)));
}
