// BLOB slots, segment chains and file BLOBs.
#include "server/storage/blob_storage.h"

#include <algorithm>

#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/file_names.h"
#include "server/storage/file_routines.h"
#include "server/storage/record_refs.h"

namespace {


// The Raise helpers are declared noreturn, so each check in this unit is a plain if and the code
// after it may rely on the condition having held. |number| is the value the message reports: a
// BLOB number, a block number or a segment link, depending on the message.
[[noreturn]] void RaiseServer(int32_t id, const TqbFileInfo* file, uint32_t number) {
  qbRaiseStorageError(id, file, number);
}

[[noreturn]] void RaiseNotTableFile(const TqbFileInfo* file) { qbRaiseNotTableFile(file); }

// |parameter| is the 1-based position in the public routine's signature, so it must follow any
// change to that signature: the name is parameter 2 of QBTblAddFileBLOB because the file record
// comes first.
[[noreturn]] void RaiseInvalidParameter(const char* routine, int32_t parameter) {
  qbRaiseInvalidParameter(routine, parameter);
}

// |field| is a byte offset in the slot, unlike the word index that qbBlockWord takes: kqbBsLength
// (4) is byte 4 of a slot, while kqbBwNextSegment (4) is word 4, byte 16, of a block. The two sets
// of constants must not be mixed.
uint32_t SlotWord(const uint8_t* slot, uint32_t field) {
  return platform::LoadU32LE(slot + field);
}
void SetSlotWord(uint8_t* slot, uint32_t field, uint32_t value) {
  platform::StoreU32LE(slot + field, value);
}

uint32_t BlockSizeOf(const uint8_t* header) {
  return qbBlockWord(header, kqbhwBlockSize);
}

// Packs a block number and an offset in that block into one file position, the form BLOB numbers
// and segment links share. With 4,096-byte blocks (log2 12), block 3 and offset 304 give 12,288 +
// 304 = 12,592.
TqbBLOBNr PositionOf(const uint8_t* header, uint32_t block, uint32_t offset) {
  return (block << qbBlockWord(header, kqbhwLog2BlockSize)) + offset;
}

// True for a slot that holds no BLOB: one with a next-free link, one the
// engine marked free, or the head of the free chain.
bool IsDeleted(const uint8_t* header, TqbBLOBNr number, const uint8_t* slot) {
  // The last free slot has kqbNone as its link, just as a live slot does, so the link alone cannot
  // settle it. The mark finds such a slot when this engine freed it, and the comparison with the
  // chain head finds an unmarked one that is next to be taken.
  return SlotWord(slot, kqbBsLink) != kqbNone || SlotWord(slot, kqbBsSegments) == kqbBLOBFreeMark ||
         number == qbBlockWord(header, kqbhwFirstFreeBLOB);
}

// Must be asked before the segment count is used as a number: the mark read as a count would stand
// for over four billion segments.
bool IsFileBLOB(const uint8_t* slot) {
  return SlotWord(slot, kqbBsSegments) == kqbBLOBFileMark;
}

// The slot of a live BLOB (54 when deleted), checked for a consistent
// length, segment count and first segment.
uint8_t* LiveSlot(TqbFileInfo* file, const uint8_t* header, bool for_update, TqbBLOBNr number) {
  // The callers' shared entry check. Once it returns, a file BLOB's name length fits the inline
  // area, and an ordinary BLOB's segment count agrees with its length and is 0 exactly when there
  // is no first segment. The read, write, truncate and free walks use that count and length
  // without checking them again.
  uint32_t offset = 0;
  uint8_t* block = QBTblReadBLOBSlot(file, header, for_update, number, offset);
  uint8_t* slot = block + offset;
  if (IsDeleted(header, number, slot)) RaiseServer(kqbMsgBLOBDeleted, file, number);
  const uint32_t length = SlotWord(slot, kqbBsLength);
  const uint32_t first = SlotWord(slot, kqbBsFirstSegment);
  if (IsFileBLOB(slot)) {
    if (length > kqbBLOBInlineSize || first != kqbNone) {
      RaiseServer(kqbMsgNotBLOBBlock, file, qbBlockWord(block, kqbbwOwnNumber));
    }
  } else {
    const uint32_t segments = SlotWord(slot, kqbBsSegments);
    if (segments != qbBLOBSegmentsFor(length, BlockSizeOf(header)) ||
        (segments == 0) != (first == kqbNone)) {
      RaiseServer(kqbMsgBLOBSegmentLink, file, first);
    }
  }
  return slot;
}

// Segment |link| of BLOB |number|: a segment block that the BLOB owns.
uint8_t* OwnedSegment(TqbFileInfo* file, const uint8_t* header, bool for_update, uint32_t link,
                      TqbBLOBNr number) {
  uint8_t* segment = QBTblReadBLOBSegment(file, header, for_update, link);
  // The owner word ties a segment to one BLOB, so a damaged link that lands in another BLOB's
  // chain is stopped here before anything is read, overwritten or freed.
  if (qbBlockWord(segment, kqbBwOwner) != number) {
    RaiseServer(kqbMsgBLOBSegmentLink, file, link);
  }
  return segment;
}

// Frees |count| segments of BLOB |number| from |link| on; the chain must end
// there.
void FreeSegments(TqbFileInfo* file, uint8_t* header, TqbBLOBNr number, uint32_t link,
                  uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* segment = OwnedSegment(file, header, true, link, number);
    // The link is fetched before the block is given up, because after qbFreeBlock the block no
    // longer belongs to this chain and its words must not be relied on.
    const uint32_t next = qbBlockWord(segment, kqbBwNextSegment);
    qbFreeBlock(file, header, segment);
    link = next;
  }
  // With |count| segments gone the link must be kqbNone. For a count of 0 the loop is skipped and
  // this only confirms that there was no chain.
  if (link != kqbNone) RaiseServer(kqbMsgBLOBSegmentLink, file, link);
}

// Puts the slot of |number| at the head of the free chain, marked free.
void PutOnFreeChain(const TqbFileInfo* file, uint8_t* header, TqbBLOBNr number, uint8_t* slot) {
  const uint32_t count = qbBlockWord(header, kqbhwBLOBCount);
  // A count of 0 would wrap to 0xFFFFFFFF at the decrement below. The test comes before the slot
  // and the header words are changed.
  if (count == 0) RaiseNotTableFile(file);
  // The old head has to be saved in the slot before the header word is replaced, or the rest of
  // the free chain would be lost. The slot freed last is thereby the first one TakeSlot hands out.
  SetSlotWord(slot, kqbBsLink, qbBlockWord(header, kqbhwFirstFreeBLOB));
  SetSlotWord(slot, kqbBsLength, 0);
  SetSlotWord(slot, kqbBsSegments, kqbBLOBFreeMark);
  SetSlotWord(slot, kqbBsFirstSegment, kqbNone);
  qbSetBlockWord(header, kqbhwFirstFreeBLOB, number);
  qbSetBlockWord(header, kqbhwBLOBCount, count - 1);
}

// A new slot block whose slots, all free, become the free chain.
void NewSlotBlock(TqbFileInfo* file, uint8_t* header) {
  // Call this only while the free chain is empty: the last line replaces the chain head outright,
  // so slots still on the chain would become unreachable. The BLOB count stays as it is, since the
  // new slots hold nothing yet.
  uint8_t* block = qbAllocBlock(file, header);
  const uint32_t number = qbBlockWord(block, kqbbwOwnNumber);
  qbSetBlockWord(block, kqbbwSignature, kqbSigBLOBBlock);
  qbSetBlockWord(block, kqbbwFreeNext, kqbNone);
  qbSetBlockWord(block, kqbBwKind, kqbBLOBKindSlots);
  qbSetBlockWord(block, kqbBwNextSegment, kqbNone);
  qbSetBlockWord(block, kqbBwOwner, kqbNone);
  // Words 6 and 7 are bytes 24 to 31, the end of the 32-byte block head, which the format keeps at
  // 0.
  qbSetBlockWord(block, 6, 0);
  qbSetBlockWord(block, 7, 0);
  // The division drops the tail that is too short for a slot. A 4,096-byte block gives 4,064 / 272
  // = 14 slots, the last one starting at 32 + 13 * 272 = 3,568.
  const uint32_t slots = (BlockSizeOf(header) - kqbBlockContentOffset) / kqbBLOBSlotSize;
  for (uint32_t k = 0; k < slots; ++k) {
    uint8_t* slot = block + kqbBlockContentOffset + k * kqbBLOBSlotSize;
    // Each slot links to its right neighbour and the last one ends the chain. In block 3 of a file
    // with 4,096-byte blocks, the slot at 12,320 links to 12,592, and so on.
    SetSlotWord(slot, kqbBsLink,
                k + 1 < slots
                    ? PositionOf(header, number, kqbBlockContentOffset + (k + 1) * kqbBLOBSlotSize)
                    : kqbNone);
    SetSlotWord(slot, kqbBsLength, 0);
    SetSlotWord(slot, kqbBsSegments, kqbBLOBFreeMark);
    SetSlotWord(slot, kqbBsFirstSegment, kqbNone);
  }
  qbSetBlockWord(header, kqbhwFirstFreeBLOB, PositionOf(header, number, kqbBlockContentOffset));
}

// A new segment block owned by |number|; returns it.
uint8_t* NewSegment(TqbFileInfo* file, uint8_t* header, TqbBLOBNr number) {
  // The new block is not yet part of a chain: the caller must store its position in the preceding
  // link. The content area is not cleared here. Reads stop at the BLOB's length and writes leave
  // no gaps, so bytes that were never written are not returned.
  uint8_t* block = qbAllocBlock(file, header);
  qbSetBlockWord(block, kqbbwSignature, kqbSigBLOBBlock);
  qbSetBlockWord(block, kqbbwFreeNext, kqbNone);
  qbSetBlockWord(block, kqbBwKind, kqbBLOBKindSegment);
  qbSetBlockWord(block, kqbBwNextSegment, kqbNone);
  qbSetBlockWord(block, kqbBwOwner, number);
  qbSetBlockWord(block, 6, 0);
  qbSetBlockWord(block, 7, 0);
  return block;
}

// Takes the head of the free-slot chain (making a slot block when there is
// none) for a new BLOB; fills the slot as an empty live slot; returns the
// number and the slot. The head is taken whatever its other words hold:
// other writers leave the slots of a new slot block as the page held them
// and a freed slot's words as its BLOB left them, and the last free slot
// holds -1 in word 0 as a live slot does, so no word of the slot can tell a
// damaged chain from a sound one.
TqbBLOBNr TakeSlot(TqbFileInfo* file, uint8_t* header, uint8_t*& slot) {
  // NewSlotBlock changes the chain head, which is why the header word is read again below rather
  // than kept from this test.
  if (qbBlockWord(header, kqbhwFirstFreeBLOB) == kqbNone) NewSlotBlock(file, header);
  const TqbBLOBNr number = qbBlockWord(header, kqbhwFirstFreeBLOB);
  uint32_t offset = 0;
  uint8_t* block = QBTblReadBLOBSlot(file, header, true, number, offset);
  slot = block + offset;
  const uint32_t next = SlotWord(slot, kqbBsLink);
  // A chain that leads back to its own head would hand the slot out to
  // every new BLOB.
  if (next == number) RaiseServer(kqbMsgBLOBNumber, file, next);
  const uint32_t count = qbBlockWord(header, kqbhwBLOBCount);
  // A count of 0xFFFFFFFF would wrap to 0 when raised. This is the last check, so up to here
  // neither the taken slot nor the header's chain head and count have been changed.
  if (count == kqbNone) RaiseNotTableFile(file);
  qbSetBlockWord(header, kqbhwFirstFreeBLOB, next);
  qbSetBlockWord(header, kqbhwBLOBCount, count + 1);
  SetSlotWord(slot, kqbBsLink, kqbNone);
  SetSlotWord(slot, kqbBsLength, 0);
  SetSlotWord(slot, kqbBsSegments, 0);
  SetSlotWord(slot, kqbBsFirstSegment, kqbNone);
  // Clears what a previous BLOB or file name left in the inline area of a reused slot.
  std::fill_n(slot + kqbBsInline, kqbBLOBInlineSize, uint8_t{0});
  return number;
}

// True for a name that stays inside the table's folder.
bool IsInsideName(std::string_view name) {
  // The upper limit also makes the name fit the 256-byte inline area, where QBTblAddFileBLOB
  // stores it.
  if (name.empty() || name.size() > kqbShortStrMax) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (platform::IsPathSeparator(name[0])) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive
  size_t start = 0;
  // Compares whole path parts, so "a/../b" is refused while "a..b" passes. The bound includes
  // name.size() because a name that ends in a separator has an empty last part; substr accepts a
  // start equal to the size, and the next step ends the loop.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !platform::IsPathSeparator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Where the outside file of a file BLOB of |blob_file| lies: the BLOB
// file's folder and the name inside it. A stored absolute name counts only
// when it names a file below that folder (the rest of it is the name); any
// other, and a drive name, gets no name (refused as an open failure).
struct OutsideName {
  std::string folder;
  std::string name;  // empty: refused
};
OutsideName OutsideOf(const TqbFileInfo* blob_file, std::string_view stored) {
  OutsideName outside{qbFileDirPart(qbFileInfoName(blob_file)), {}};
  if (stored.empty() || (stored.size() >= 2 && stored[1] == ':')) return outside;
  // A relative name is passed on as stored, without a check for "..", because names in the file
  // need not have come through IsInsideName. Keeping to the folder is left to qbFileOpenInside.
  if (!platform::IsPathSeparator(stored[0])) {
    outside.name = std::string(stored);
    return outside;
  }
  const std::string normal = platform::NormalizeSeparators(stored);
  std::string prefix = outside.folder;
  // The prefix must end in '/' so that only whole folder names match: for the folder "/data/t",
  // the stored name "/data/t/pics/a.jpg" becomes "pics/a.jpg", while "/data/tx/a.jpg" keeps an
  // empty name and is refused.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (normal.size() > prefix.size() && normal.compare(0, prefix.size(), prefix) == 0) {
    outside.name = normal.substr(prefix.size());
  }
  return outside;
}

// Opens the outside file read-only and shared, inside its folder and
// without waiting (a FIFO, a device or a link out of the folder is refused),
// runs |body| on it and closes it. A failure of the file routines sets
// |result| (15440 open, 15441 read or seek, 15442 close) and answers False;
// others pass on.
template <typename Body>
bool WithOutsideFile(const OutsideName& outside, uint16_t& result, Body body) {
  // |result| is written only on failure, so callers set it to 0 beforehand and can then test it
  // instead of the returned value.
  if (outside.name.empty()) {
    result = kqbResFileBLOBOpen;
    return false;
  }
  try {
    TqbFileInfoPtr record = qbFileInfoForName(qbJoinPath(outside.folder, outside.name));
    qbFileOpenInside(record.get(), outside.folder, outside.name);
    body(record.get());
    qbFileClose(record.get());
    return true;
  } catch (const EqbServerException& e) {
    // Message numbers mean something only within their own string table, so the table is compared
    // by address before the number is looked at. An exception from another table passes on
    // unchanged.
    if (&e.Table() != &qbServerStringTable()) throw;
    switch (e.MessageNumber()) {
      case kqbMsgFileOpen:
        result = kqbResFileBLOBOpen;
        break;
      case kqbMsgFileRead:
      case kqbMsgFileSeek:
        result = kqbResFileBLOBRead;
        break;
      case kqbMsgFileClose:
        result = kqbResFileBLOBClose;
        break;
      default:
        throw;
    }
    return false;
  }
}

// The name has no terminator in the slot, so its length comes from the slot's length word.
// LiveSlot must have checked the slot first, which keeps that length within the inline area.
std::string FileBLOBName(const uint8_t* slot) {
  return std::string(reinterpret_cast<const char*>(slot + kqbBsInline),
                     SlotWord(slot, kqbBsLength));
}

}  // namespace

// ---- Content arithmetic --------------------------------------------------------

uint32_t qbBLOBSegmentsFor(uint64_t length, uint32_t block_size) {
  // The first 256 bytes live in the slot; the rest is divided by the content size and rounded up.
  // With 4,096-byte blocks (4,064 content bytes), 256 bytes need 0 segments, 257 to 4,320 need 1,
  // and 4,321 need 2.
  if (length <= kqbBLOBInlineSize) return 0;
  return static_cast<uint32_t>(
      (length - kqbBLOBInlineSize - 1) / (block_size - kqbBlockContentOffset) + 1);
}

uint32_t qbBLOBSegmentOf(uint64_t x, uint32_t block_size) {
  // Segments count from 1 because 0 stands for the slot itself. With 4,096-byte blocks, byte 255
  // gives 0, bytes 256 to 4,319 give 1 and byte 4,320 gives 2.
  if (x < kqbBLOBInlineSize) return 0;
  return static_cast<uint32_t>((x - kqbBLOBInlineSize) / (block_size - kqbBlockContentOffset) + 1);
}

uint32_t qbBLOBSegmentOffset(uint64_t x, uint32_t block_size) {
  // Below 256 the unsigned subtraction would wrap, so the caller must rule out the inline part
  // first. With 4,096-byte blocks, byte 256 maps to offset 32, byte 4,319 to 4,095 and byte 4,320
  // to 32 again.
  return kqbBlockContentOffset +
         static_cast<uint32_t>((x - kqbBLOBInlineSize) % (block_size - kqbBlockContentOffset));
}

// ---- Checked blocks ---------------------------------------------------------------

uint8_t* QBTblReadBLOBSlot(TqbFileInfo* file, const uint8_t* header, bool for_update,
                           TqbBLOBNr number, uint32_t& offset) {
  const uint32_t log2 = qbBlockWord(header, kqbhwLog2BlockSize);
  if (!qbIsValidBLOBNr(number, log2)) RaiseServer(kqbMsgBLOBNumber, file, number);
  const uint32_t block = number >> log2;
  qbCheckBlockNumber(file, header, block);
  uint8_t* bytes = qbReadBlock(file, block, for_update);
  // The kind word keeps a number that points into a segment block from being read as a slot, and
  // the own-number word shows that the page is the block that was asked for.
  if (qbBlockWord(bytes, kqbbwSignature) != kqbSigBLOBBlock ||
      qbBlockWord(bytes, kqbBwKind) != kqbBLOBKindSlots ||
      qbBlockWord(bytes, kqbbwOwnNumber) != block) {
    RaiseServer(kqbMsgNotBLOBBlock, file, block);
  }
  // Reverses PositionOf: with 4,096-byte blocks, number 12,592 lies in block 3 at offset 12,592 -
  // 12,288 = 304.
  offset = number - (block << log2);
  return bytes;
}

uint8_t* QBTblReadBLOBSegment(TqbFileInfo* file, const uint8_t* header, bool for_update,
                              uint32_t segment) {
  const uint32_t log2 = qbBlockWord(header, kqbhwLog2BlockSize);
  const uint32_t block_size = uint32_t{1} << log2;
  // A segment link points at the content of its block, not at the block's start, so its low bits
  // must equal the content offset. kqbNone fails this test too, so a chain that ends before the
  // slot's segment count raises here instead of being followed.
  if (segment == 0 || (segment & (block_size - 1)) != kqbBlockContentOffset) {
    RaiseServer(kqbMsgBLOBSegmentLink, file, segment);
  }
  const uint32_t block = segment >> log2;
  qbCheckBlockNumber(file, header, block);
  uint8_t* bytes = qbReadBlock(file, block, for_update);
  if (qbBlockWord(bytes, kqbbwSignature) != kqbSigBLOBBlock ||
      qbBlockWord(bytes, kqbBwKind) != kqbBLOBKindSegment ||
      qbBlockWord(bytes, kqbbwOwnNumber) != block) {
    RaiseServer(kqbMsgNotBLOBBlock, file, block);
  }
  return bytes;
}

// ---- Routines -----------------------------------------------------------------------

TqbBLOBNr QBTblAddBLOB(TqbFileInfo* file) {
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* slot = nullptr;
  return TakeSlot(file, header, slot);
}

TqbBLOBNr QBTblAddFileBLOB(TqbFileInfo* file, std::string_view name) {
  // Checked before the header is read for update, so a refused name changes nothing.
  if (!IsInsideName(name)) RaiseInvalidParameter("QBTblAddFileBLOB", 2);
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* slot = nullptr;
  const TqbBLOBNr number = TakeSlot(file, header, slot);
  // TakeSlot has already set the link and the first segment to kqbNone, and LiveSlot requires the
  // latter of a file BLOB. Only the length, the mark and the name remain to be filled in.
  SetSlotWord(slot, kqbBsLength, static_cast<uint32_t>(name.size()));
  SetSlotWord(slot, kqbBsSegments, kqbBLOBFileMark);
  std::copy(name.begin(), name.end(), slot + kqbBsInline);
  return number;
}

void QBTblDeleteBLOB(TqbFileInfo* file, TqbBLOBNr number) {
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* slot = LiveSlot(file, header, true, number);
  // The segments go first because PutOnFreeChain overwrites the first link and the count needed to
  // find them. For a file BLOB only the slot is freed; its outside file is not touched.
  if (!IsFileBLOB(slot)) {
    FreeSegments(file, header, number, SlotWord(slot, kqbBsFirstSegment),
                 SlotWord(slot, kqbBsSegments));
  }
  PutOnFreeChain(file, header, number, slot);
}

bool QBTblFreeBLOB(TqbFileInfo* file, TqbBLOBNr number) {
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* slot = LiveSlot(file, header, true, number);
  // LiveSlot has matched the segment count to the length, so a length of 0 means there are no
  // segments to free.
  if (IsFileBLOB(slot) || SlotWord(slot, kqbBsLength) != 0) return false;
  PutOnFreeChain(file, header, number, slot);
  return true;
}

int64_t QBTblGetBLOBLength(TqbFileInfo* file, TqbBLOBNr number, uint16_t& result) {
  result = 0;
  const uint8_t* header = qbReadHeader(file, false);
  const uint8_t* slot = LiveSlot(file, header, false, number);
  if (!IsFileBLOB(slot)) return SlotWord(slot, kqbBsLength);
  int64_t size = 0;
  WithOutsideFile(OutsideOf(file, FileBLOBName(slot)), result,
                  [&](TqbFileInfo* outside) { size = qbFileSeekEnd(outside); });
  // The size may already be known when the close fails, so |result| decides and a failed call
  // answers 0.
  return result == 0 ? size : 0;
}

bool QBTblIsFileBLOB(TqbFileInfo* file, TqbBLOBNr number, std::string& name) {
  name.clear();
  const uint8_t* header = qbReadHeader(file, false);
  const uint8_t* slot = LiveSlot(file, header, false, number);
  if (!IsFileBLOB(slot)) return false;
  name = FileBLOBName(slot);
  return true;
}

void QBTblReadBLOB(TqbFileInfo* file, TqbBLOBNr number, int32_t offset, int32_t count,
                   uint8_t* buffer, int32_t& bytes_read, uint16_t& result) {
  bytes_read = 0;
  result = 0;
  if (offset < 0 || offset > kqbBLOBMaxOffset) RaiseInvalidParameter("QBTblReadBLOB", 3);
  if (count < 0) RaiseInvalidParameter("QBTblReadBLOB", 4);
  if (buffer == nullptr && count > 0) RaiseInvalidParameter("QBTblReadBLOB", 5);
  const uint8_t* header = qbReadHeader(file, false);
  const uint8_t* slot = LiveSlot(file, header, false, number);
  if (IsFileBLOB(slot)) {
    int32_t done = 0;
    WithOutsideFile(OutsideOf(file, FileBLOBName(slot)), result, [&](TqbFileInfo* outside) {
      // For a file BLOB the slot's length is that of the name, so |count| is not clamped to it;
      // where the data ends is up to the file itself.
      qbFileSeek(outside, offset);
      done = qbFileRead(outside, count, buffer);
    });
    // |bytes_read| stays 0 after any outside failure, even a failed close, although |buffer| may
    // then hold bytes already read.
    if (result == 0) bytes_read = done;
    return;
  }
  const uint32_t length = SlotWord(slot, kqbBsLength);
  const uint32_t start = static_cast<uint32_t>(offset);
  if (start >= length) return;
  const uint32_t block_size = BlockSizeOf(header);
  // |start| is below |length| here, so the subtraction cannot wrap, and a |count| past the end is
  // cut. For a length of 5,000, an offset of 200 and a count of 10,000, the total is 4,800.
  const uint32_t total = std::min<uint32_t>(static_cast<uint32_t>(count), length - start);
  uint32_t done = 0;
  uint64_t position = start;
  if (position < kqbBLOBInlineSize) {
    // Takes at most what is left of the inline area. In the example of offset 200 and total 4,800
    // that is 56 bytes, which moves the position to 256, the first byte of segment 1.
    done = std::min<uint32_t>(total, kqbBLOBInlineSize - start);
    std::copy_n(slot + kqbBsInline + start, done, buffer);
    position += done;
  }
  if (done < total) {
    const uint32_t first = qbBLOBSegmentOf(position, block_size);
    const uint32_t last = qbBLOBSegmentOf(uint64_t{start} + total - 1, block_size);
    uint32_t link = SlotWord(slot, kqbBsFirstSegment);
    // The chain has only forward links, so the walk starts at segment 1 and passes those before
    // |first| just for their links. In the example with 4,096-byte blocks, segment 1 gives 4,064
    // bytes and segment 2 the other 680, which makes 4,800 with the 56 inline bytes.
    for (uint32_t s = 1; s <= last; ++s) {
      const uint8_t* segment = OwnedSegment(file, header, false, link, number);
      if (s >= first) {
        const uint32_t at = qbBLOBSegmentOffset(position, block_size);
        const uint32_t piece = std::min(total - done, block_size - at);
        std::copy_n(segment + at, piece, buffer + done);
        done += piece;
        position += piece;
      }
      link = qbBlockWord(segment, kqbBwNextSegment);
    }
  }
  bytes_read = static_cast<int32_t>(done);
}

void QBTblTruncateBLOB(TqbFileInfo* file, TqbBLOBNr number, int32_t new_length) {
  if (new_length < 0 || new_length > kqbBLOBMaxOffset) {
    RaiseInvalidParameter("QBTblTruncateBLOB", 3);
  }
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* slot = LiveSlot(file, header, true, number);
  if (IsFileBLOB(slot)) {
    // The name's bytes stay in the inline area, but with a length of 0 they cannot be read, and a
    // later write has to start at offset 0 and so replaces them as the BLOB grows.
    SetSlotWord(slot, kqbBsLength, 0);
    SetSlotWord(slot, kqbBsSegments, 0);
    SetSlotWord(slot, kqbBsFirstSegment, kqbNone);
    return;
  }
  const uint32_t length = SlotWord(slot, kqbBsLength);
  const uint32_t wanted = static_cast<uint32_t>(new_length);
  if (wanted > length) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgBLOBTruncateLength,
                                         {qbFileInfoName(file), number, wanted, length});
  }
  const uint32_t block_size = BlockSizeOf(header);
  const uint32_t segments = SlotWord(slot, kqbBsSegments);
  const uint32_t needed = qbBLOBSegmentsFor(wanted, block_size);
  // If the count stays the same, only the length changes. With 4,096-byte blocks, going from 5,000
  // to 4,500 bytes keeps both segments, while going to 300 keeps the first and frees the second.
  // |needed| cannot exceed |segments|, because the new length is no greater than the old.
  if (needed != segments) {
    uint32_t rest;
    if (needed > 0) {
      uint32_t link = SlotWord(slot, kqbBsFirstSegment);
      uint8_t* segment = nullptr;
      for (uint32_t s = 1; s <= needed; ++s) {
        segment = OwnedSegment(file, header, false, link, number);
        link = qbBlockWord(segment, kqbBwNextSegment);
      }
      // The kept segments are read without the update flag, so the one that becomes the last must
      // be marked dirty before its link is cut. |rest| saves the link first, as it is the only way
      // to the segments still to be freed.
      qbMarkBlockDirty(file, qbBlockWord(segment, kqbbwOwnNumber));
      rest = link;
      qbSetBlockWord(segment, kqbBwNextSegment, kqbNone);
    } else {
      rest = SlotWord(slot, kqbBsFirstSegment);
      SetSlotWord(slot, kqbBsFirstSegment, kqbNone);
    }
    FreeSegments(file, header, number, rest, segments - needed);
  }
  SetSlotWord(slot, kqbBsLength, wanted);
  SetSlotWord(slot, kqbBsSegments, needed);
}

void QBTblWriteBLOB(TqbFileInfo* file, TqbBLOBNr number, int32_t offset, const uint8_t* data,
                    int32_t count) {
  if (offset < 0 || offset > kqbBLOBMaxOffset) RaiseInvalidParameter("QBTblWriteBLOB", 3);
  if (count < 0) RaiseInvalidParameter("QBTblWriteBLOB", 4);
  // The end is bounded as the offset is: every byte stays readable.
  if (int64_t{offset} + count > kqbBLOBMaxOffset) RaiseInvalidParameter("QBTblWriteBLOB", 3);
  if (data == nullptr && count > 0) RaiseInvalidParameter("QBTblWriteBLOB", 5);
  uint8_t* header = qbReadHeader(file, true);
  uint8_t* slot = LiveSlot(file, header, true, number);
  if (IsFileBLOB(slot)) RaiseServer(kqbMsgBLOBIsFile, file, number);
  const uint32_t length = SlotWord(slot, kqbBsLength);
  const uint32_t start = static_cast<uint32_t>(offset);
  // An offset equal to the length appends; one byte further is refused, so a BLOB never has a gap
  // of unwritten bytes.
  if (start > length) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgBLOBOffset,
                                         {qbFileInfoName(file), number, start, length});
  }
  // This return must precede the arithmetic below: with offset 0 and count 0, |end| - 1 would wrap
  // to a huge position. It follows the checks, so an empty write still reports a deleted BLOB, a
  // file BLOB or a bad offset.
  if (count == 0) return;
  const uint32_t block_size = BlockSizeOf(header);
  const uint32_t total = static_cast<uint32_t>(count);
  const uint64_t end = uint64_t{start} + total;
  const uint32_t first = qbBLOBSegmentOf(start, block_size);
  // Stays 0 when the write ends in the inline area, and then the segment loop does not run.
  // Appending 5,000 bytes to a 300-byte BLOB with 4,096-byte blocks gives an end of 5,300, |first|
  // 1 and |last| 2.
  const uint32_t last = qbBLOBSegmentOf(end - 1, block_size);
  uint32_t done = 0;
  uint64_t position = start;
  if (position < kqbBLOBInlineSize) {
    done = std::min<uint32_t>(total, kqbBLOBInlineSize - start);
    std::copy_n(data, done, slot + kqbBsInline + start);
    position += done;
  }
  const uint32_t segments = SlotWord(slot, kqbBsSegments);
  // The link to follow, and the block that holds it (the slot block first).
  uint8_t* link_at = slot + kqbBsFirstSegment;
  // Kept in step with |link_at|, because adding a segment changes the block before it, which may
  // have been read without the update flag.
  uint32_t link_holder = number >> qbBlockWord(header, kqbhwLog2BlockSize);
  for (uint32_t s = 1; s <= last; ++s) {
    const uint32_t link = platform::LoadU32LE(link_at);
    uint8_t* segment;
    if (s <= segments) {
      segment = OwnedSegment(file, header, false, link, number);
    } else {
      // Past the slot's segment count the link must be kqbNone; overwriting any other link would
      // cut off blocks that are still chained.
      if (link != kqbNone) RaiseServer(kqbMsgBLOBSegmentLink, file, link);
      qbMarkBlockDirty(file, link_holder);
      segment = NewSegment(file, header, number);
      platform::StoreU32LE(
          link_at, PositionOf(header, qbBlockWord(segment, kqbbwOwnNumber), kqbBlockContentOffset));
    }
    const uint32_t segment_block = qbBlockWord(segment, kqbbwOwnNumber);
    if (s >= first) {
      // Segments that are only walked through are not marked, so the write dirties just the blocks
      // it changes.
      qbMarkBlockDirty(file, segment_block);
      const uint32_t at = qbBLOBSegmentOffset(position, block_size);
      // In the append example, segment 1 starts at 32 + 44 = 76 and takes 4,020 bytes, and the new
      // segment 2 takes the remaining 980.
      const uint32_t piece = std::min(total - done, block_size - at);
      std::copy_n(data + done, piece, segment + at);
      done += piece;
      position += piece;
    }
    link_at = segment + 4 * kqbBwNextSegment;
    link_holder = segment_block;
  }
  // The maxima keep the length and the count when the write lies inside the existing content:
  // writing 10 bytes at offset 0 of a 5,000-byte BLOB leaves both as they were. Both words change
  // together because LiveSlot refuses a slot where they disagree.
  SetSlotWord(slot, kqbBsLength, static_cast<uint32_t>(std::max<uint64_t>(end, length)));
  SetSlotWord(slot, kqbBsSegments, std::max(last, segments));
}
