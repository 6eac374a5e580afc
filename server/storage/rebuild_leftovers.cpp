// The blocks a table file's structures reach, and the freeing of what a
// cut-off reindex left outside them.
#include "server/storage/rebuild_leftovers.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include "foundation/engine_ids.h"
#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "server/storage/blob_storage.h"
#include "server/storage/btree_index.h"
#include "server/storage/index_header.h"
#include "server/storage/record_storage.h"
#include "server/storage/server_log.h"
#include "server/storage/table_file.h"

namespace {

// Inclusive at both ends: every type code between the two counts as a BLOB, so Records collects
// numbers from fields of all of them.
bool IsBLOBType(uint8_t type) {
  return type >= qbfldBlobBinary && type <= qbfldBlobTyped;
}

// What the reach of one file found: the blocks that may be freed, and how
// many unreached blocks hold something else (left as they are).
struct Unreached {
  // In ascending order, because Candidates scans upward; blocks past the end of the file therefore
  // come last.
  std::vector<uint32_t> blocks;
  int64_t left = 0;
};

// The reach of one file of a table (rebuild_leftovers.h). Each step reads
// what it needs of block 0 afresh: a page pointer is not kept across reads.
class Reach {
 public:
  // Keeps references only, so the span's array and the dictionary must outlive the object.
  // file_number indexes files directly and must be in range.
  Reach(std::span<TqbFileInfo* const> files, int32_t file_number,
        const TqbDataDictionary& dictionary)
      : files_(files),
        file_number_(file_number),
        file_(files[static_cast<size_t>(file_number)]),
        dictionary_(dictionary) {}

  // The order matters: owned_ must be sized before the first Own, and Records must fill blobs_
  // before BLOBs walks it. A structure that does not hold together raises on the way, so
  // Candidates never judges blocks from a half-filled map.
  Unreached Run() {
    const uint8_t* header = qbReadHeader(file_, false);
    block_count_ = qbBlockWord(header, kqbhwBlockCount);
    block_size_ = qbBlockWord(header, kqbhwBlockSize);
    log2_ = qbBlockWord(header, kqbhwLog2BlockSize);
    owned_.assign(block_count_, false);
    if (block_count_ > 0) owned_[0] = true;
    IndexTrees();
    FreeChain();
    if (file_number_ == 0) {
      Stream();
      Records(true, dictionary_.BlobFileNumber() == 0);
    } else if (file_number_ == dictionary_.BlobFileNumber()) {
      Records(false, true);
    }
    // With BLOBs in file 2, the run for file 0 takes the data blocks and collects nothing, the run
    // for file 2 walks file 0's records just for their BLOB numbers, and runs for the other files
    // do neither.
    if (file_number_ == dictionary_.BlobFileNumber()) BLOBs();
    return Candidates();
  }

 private:
  uint32_t Word(int word) const { return qbBlockWord(qbReadHeader(file_, false), word); }

  [[noreturn]] void Damaged() const { qbRaiseNotTableFile(file_); }

  // |block| taken by a structure: in range (49), and by no other one (48).
  void Own(uint32_t block) {
    // The range check comes first because owned_ is indexed without one of its own.
    qbCheckBlockNumber(file_, qbReadHeader(file_, false), block);
    // This also ends loops: a chain that comes back to one of its own blocks fails here on the
    // second visit.
    if (owned_[block]) Damaged();
    owned_[block] = true;
  }

  // The index header block and the tree of every entry but the rebuild
  // entry (of every entry when the table has 256 indexes).
  void IndexTrees() {
    const uint8_t* ih = qbReadIndexHeader(file_, qbReadHeader(file_, false), false);
    Own(Word(kqbhwIndexHeaderBlock));
    // With 3 indexes, entries 0 to 254 are looked at and the tree of entry 255 stays unreached,
    // which is what makes its nodes candidates. With 256 indexes entry 255 is a real index, and
    // its tree is taken like the others.
    const int32_t entries =
        dictionary_.IndexCount() > kqbRebuildEntry ? kqbIndexEntryCount : kqbRebuildEntry;
    std::vector<int32_t> with_tree;
    for (int32_t i = 0; i < entries; ++i) {
      if (qbIndexRoot(ih, i) != kqbNone) with_tree.push_back(i);
    }
    // The entries with a tree are gathered beforehand, so the index header page is no longer
    // needed once the walks start reading node blocks.
    for (const int32_t i : with_tree) {
      TqbIndexAccess access;
      access.file = file_;
      access.index = i;
      for (const uint32_t block : qbIndexNodeBlocks(access)) Own(block);
    }
  }

  // The free chain: "DEAD" blocks naming themselves, as many as the header
  // counts, ending there.
  void FreeChain() {
    const uint32_t count = Word(kqbhwFreeBlockCount);
    uint32_t block = Word(kqbhwFirstFreeBlock);
    for (uint32_t i = 0; i < count; ++i) {
      // Count and chain must agree. For a count of 2, the chain 7, 9, end passes; with a count of
      // 3 it fails here, and with a count of 1 it fails after the loop because 9 is still pending.
      if (block == kqbNone) Damaged();
      Own(block);
      const uint8_t* bytes = qbReadBlock(file_, block, false);
      if (qbBlockWord(bytes, kqbbwSignature) != kqbSigFreeBlock ||
          qbBlockWord(bytes, kqbbwOwnNumber) != block) {
        Damaged();
      }
      block = qbBlockWord(bytes, kqbbwFreeNext);
    }
    if (block != kqbNone) Damaged();
  }

  // The dictionary's stream (data file).
  void Stream() {
    // No counter is needed, since Own raises if the stream returns to a block it already took.
    for (uint32_t block = Word(kqbhwDictStream); block != kqbNone;) {
      Own(block);
      block = qbBlockWord(qbReadStreamBlock(file_, qbReadHeader(file_, false), false, block),
                          kqbswNext);
    }
  }

  // The data blocks of the data file (taken when |own|) and, when
  // |collect|, the BLOB numbers of their live records.
  void Records(bool own, bool collect) {
    // The records are in file 0 even when the file being examined is a separate BLOB file.
    TqbFileInfo* data = files_[0];
    const uint8_t* header = qbReadHeader(data, false);
    const uint32_t data_blocks = qbBlockWord(header, kqbhwBlockCount);
    const uint32_t per_block = qbBlockWord(header, kqbhwRecordsPerBlock);
    const uint32_t slot_length = qbBlockWord(header, kqbhwSlotLength);
    const uint32_t record_length = qbBlockWord(header, kqbhwRecordLength);
    const uint32_t data_block_size = qbBlockWord(header, kqbhwBlockSize);
    // Keeps the pointer arithmetic below inside the block: the slots must fit after the block's
    // fixed part, and a record must be long enough for the dictionary's fields. The product is
    // taken in 64 bits, since 65536 slots of 65536 bytes would wrap to 0 in 32.
    if (slot_length != record_length + kqbSlotLinkSize ||
        record_length < static_cast<uint32_t>(dictionary_.RecordByteCount()) ||
        uint64_t{per_block} * slot_length + kqbBlockContentOffset > data_block_size) {
      qbRaiseNotTableFile(data);
    }
    std::vector<int32_t> blob_fields;
    if (collect) {
      for (int32_t f = 0; f < dictionary_.FieldCount(); ++f) {
        if (IsBLOBType(dictionary_.TypeOfField(f))) blob_fields.push_back(f);
      }
    }
    uint32_t walked = 0;
    for (uint32_t block = qbBlockWord(header, kqbhwFirstDataBlock); block != kqbNone;) {
      // Counted separately because Own is not called when the walk only collects. Block 0 is the
      // header, so a file of 5 blocks can chain at most 4 data blocks, and the fifth step raises.
      if (++walked >= data_blocks) qbRaiseNotTableFile(data);  // a loop
      if (own) Own(block);
      const uint8_t* bytes = QBTblReadDataBlock(data, qbReadHeader(data, false), false, block);
      // Without BLOB fields to collect, the slots are skipped and only the chain is followed.
      for (uint32_t k = 0; k < per_block && !blob_fields.empty(); ++k) {
        const uint8_t* slot = bytes + kqbBlockContentOffset + k * slot_length;
        if (platform::LoadU32LE(slot) != 0) continue;  // a free slot
        const uint8_t* record = slot + kqbSlotLinkSize;
        for (const int32_t f : blob_fields) {
          if (dictionary_.FieldValueIsNull(f, record)) continue;
          const uint32_t number = platform::LoadU32LE(record + dictionary_.OffsetOfField(f));
          // Both 0 and kqbNone mean that the field names no BLOB. The set keeps a repeated number
          // once, so its segments are not taken twice.
          if (number != 0 && number != kqbNone) blobs_.insert(number);
        }
      }
      block = qbBlockWord(bytes, kqbdwNext);
    }
  }

  // A slot block (many slots share one).
  void OwnSlotBlock(uint32_t block) {
    // Own would raise on the second slot of the same block, so blocks already known as slot blocks
    // return early. A block held by any other structure still raises.
    if (slot_blocks_.count(block) != 0) return;
    Own(block);
    slot_blocks_.insert(block);
  }

  // Reads slot |number|: its block taken; its link, segment count and
  // first segment.
  void ReadSlot(uint32_t number, uint32_t& link, uint32_t& segments, uint32_t& first) {
    uint32_t offset = 0;
    const uint8_t* block =
        QBTblReadBLOBSlot(file_, qbReadHeader(file_, false), false, number, offset);
    // A BLOB number is a position in the file: the high bits give the block, the low log2_ bits
    // the offset in it. With log2_ at 12, number 20488 is block 5, offset 8.
    OwnSlotBlock(number >> log2_);
    link = platform::LoadU32LE(block + offset + kqbBsLink);
    segments = platform::LoadU32LE(block + offset + kqbBsSegments);
    first = platform::LoadU32LE(block + offset + kqbBsFirstSegment);
  }

  // The segment chain of BLOB |number|: |segments| blocks from |first|,
  // each a segment block of that BLOB.
  void Segments(uint32_t number, uint32_t segments, uint32_t first) {
    // Here the segment count is a mark and not a number of blocks, so there is no chain to take.
    if (segments == kqbBLOBFileMark) return;
    // Each segment needs a block of its own and block 0 is the header, so a valid count stays
    // below the block count. A count of 0 takes nothing.
    if (segments >= block_count_) Damaged();
    uint32_t segment = first;
    for (uint32_t i = 0; i < segments; ++i) {
      if (segment == kqbNone) Damaged();
      const uint8_t* bytes =
          QBTblReadBLOBSegment(file_, qbReadHeader(file_, false), false, segment);
      // A link that strays into another BLOB's chain is caught by the owner number stored in the
      // segment.
      if (qbBlockWord(bytes, kqbBwOwner) != number) Damaged();
      // The next link is copied out before Own, which reads block 0 again.
      const uint32_t next = qbBlockWord(bytes, kqbBwNextSegment);
      Own(segment >> log2_);
      segment = next;
    }
  }

  // Every BLOB the records name, the free-slot chain, and the other slots
  // in use in the slot blocks reached.
  void BLOBs() {
    // BLOBs and free slots already handled are remembered, so that the last pass does not take
    // their segments a second time.
    std::set<uint32_t> walked;
    for (const uint32_t number : blobs_) {
      uint32_t link = 0, segments = 0, first = 0;
      ReadSlot(number, link, segments, first);
      if (link != kqbNone || segments == kqbBLOBFreeMark) Damaged();  // a record names a freed BLOB
      Segments(number, segments, first);
      walked.insert(number);
    }
    std::set<uint32_t> free;
    // The number of slots the file could hold if all its blocks were slot blocks: 10 blocks of 63
    // slots give 630.
    const uint64_t most =
        uint64_t{block_count_} * ((block_size_ - kqbBlockContentOffset) / kqbBLOBSlotSize);
    for (uint32_t number = Word(kqbhwFirstFreeBLOB); number != kqbNone;) {
      // A number seen before means the free chain loops.
      if (!free.insert(number).second || free.size() > most) Damaged();
      uint32_t segments = 0, first = 0;
      uint32_t next = 0;
      // In a free slot the link field leads to the next free slot. Reading it also takes its
      // block, so a slot block with nothing but free slots still counts as reached.
      ReadSlot(number, next, segments, first);
      number = next;
    }
    const uint32_t per_block = (block_size_ - kqbBlockContentOffset) / kqbBLOBSlotSize;
    // A copy, because ReadSlot may add to slot_blocks_ while this loop runs.
    const std::set<uint32_t> slot_blocks = slot_blocks_;
    for (const uint32_t block : slot_blocks) {
      for (uint32_t k = 0; k < per_block; ++k) {
        // The reverse of the shift in ReadSlot: block number in the high bits, byte offset of slot
        // k in the low ones.
        const uint32_t number = (block << log2_) + kqbBlockContentOffset + k * kqbBLOBSlotSize;
        if (walked.count(number) != 0 || free.count(number) != 0) continue;
        uint32_t link = 0, segments = 0, first = 0;
        ReadSlot(number, link, segments, first);
        if (link != kqbNone || segments == kqbBLOBFreeMark || segments == 0) continue;
        // No record names this BLOB, yet its slot is in use. Its segments are taken all the same,
        // so they are not offered for freeing.
        Segments(number, segments, first);
      }
    }
  }

  bool AllZero(const uint8_t* bytes) const {
    return std::all_of(bytes, bytes + block_size_, [](uint8_t b) { return b == 0; });
  }

  Unreached Candidates() {
    Unreached found;
    // Complete blocks present on disk, rounded down. A file of 43000 bytes with 4096-byte blocks
    // has 10, so if the header counts 12, blocks 10 and 11 are listed without being read.
    const uint64_t whole = static_cast<uint64_t>(qbFileSize(file_)) / block_size_;
    for (uint32_t block = 1; block < block_count_; ++block) {
      if (owned_[block]) continue;
      if (block >= whole) {
        found.blocks.push_back(block);  // never written
        continue;
      }
      const uint8_t* bytes = qbReadBlock(file_, block, false);
      const uint32_t signature = qbBlockWord(bytes, kqbbwSignature);
      // Only three kinds may be freed: blocks already marked free but outside the chain, index
      // nodes, and blocks of zeros. Anything else might be data and is merely counted.
      if (signature == kqbSigFreeBlock ||
          (signature == kqbSigIndexBlock && bytes[kqbIndexKindOffset] == kqbIndexKindNode) ||
          AllZero(bytes)) {
        found.blocks.push_back(block);
      } else {
        ++found.left;
      }
    }
    return found;
  }

  std::span<TqbFileInfo* const> files_;
  int32_t file_number_;
  TqbFileInfo* file_;
  const TqbDataDictionary& dictionary_;
  uint32_t block_count_ = 0;
  uint32_t block_size_ = 0;
  uint32_t log2_ = 0;
  std::vector<bool> owned_;
  // A subset of the blocks in owned_. Neither this set nor blobs_ is emptied by Run, so each
  // object serves one run.
  std::set<uint32_t> slot_blocks_;
  std::set<uint32_t> blobs_;  // BLOB numbers the records name
};

// Puts |file|'s transaction key back when it goes.
struct KeyRestorer {
  TqbFileInfo* file;
  uint32_t saved;
  ~KeyRestorer() { file->transaction = saved; }
};

// Called from catch blocks that rethrow afterwards: a failure of the rollback is logged and
// dropped so that the first error is the one the caller sees.
void RollbackQuietly(TqbBufferManager& manager, uint32_t key) noexcept {
  try {
    manager.Rollback(key);
  } catch (...) {
    qbLogDroppedFailure("Rolling back the freeing of a reindex's leftovers",
                        std::current_exception());
  }
}

// Step 3 of rebuild_leftovers.h for |file|: |blocks| chained and adopted,
// the rebuild entry cleared when |clear_entry|.
void FreeBlocks(TqbBufferManager& manager, TqbFileInfo* file, const std::vector<uint32_t>& blocks,
                bool clear_entry, std::string_view folder) {
  KeyRestorer restore{file, file->transaction};
  // Read before anything changes; the last new block will link to it, which keeps the existing
  // free chain attached.
  const uint32_t old_head = qbBlockWord(qbReadHeader(file, false), kqbhwFirstFreeBlock);
  if (!blocks.empty()) {
    const uint32_t block_size = qbBlockWord(qbReadHeader(file, false), kqbhwBlockSize);
    const uint64_t whole = static_cast<uint64_t>(qbFileSize(file)) / block_size;
    const uint32_t key = qbNewId();
    file->transaction = key;
    manager.StartTransaction(key, false, "");
    try {
      for (size_t i = 0; i < blocks.size(); ++i) {
        const uint32_t block = blocks[i];
        // Blocks past the end have no bytes to read, so they are added to the file. The bound is
        // taken once, before the loop makes the file grow.
        uint8_t* bytes = block >= whole ? qbAddBlock(file, block) : qbReadBlock(file, block, true);
        qbSetBlockWord(bytes, kqbbwOwnNumber, block);
        // For blocks 4, 9 and 12 with an old head of 7, the links become 4 to 9, 9 to 12 and 12 to
        // 7.
        qbChainFreeBlock(file, qbReadHeader(file, false), bytes,
                         i + 1 < blocks.size() ? blocks[i + 1] : old_head);
        // Committing in portions keeps a long list from piling up in one transaction.
        if ((i + 1) % kqbNodesPerPartialCommit == 0) manager.CommitPartial(key);
      }
      manager.Commit(key);
    } catch (...) {
      RollbackQuietly(manager, key);
      throw;
    }
  }
  // A second transaction, begun only after the first has committed, so the header adopts a chain
  // whose links are all in place.
  const uint32_t key = qbNewId();
  file->transaction = key;
  manager.StartTransaction(key, true, qbJoinPath(folder, "0"));
  try {
    // front() needs a non-empty list; with no blocks this transaction only clears the entry.
    if (!blocks.empty()) {
      qbAdoptFreeChain(file, qbReadHeader(file, true), blocks.front(),
                       static_cast<uint32_t>(blocks.size()), old_head);
    }
    // Cleared in the transaction that adopts the blocks, so both take effect together. An entry
    // cleared earlier would no longer lead a later call to this file unless every_file is set.
    if (clear_entry) qbClearRebuildEntry(file);
    manager.Commit(key);
  } catch (...) {
    RollbackQuietly(manager, key);
    throw;
  }
}

bool HoldsIndex(const TqbDataDictionary& dictionary, int32_t file_number) {
  for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
    if (dictionary.FileOfIndex(i) == file_number) return true;
  }
  return false;
}

}  // namespace

// One field that differs from the empty state is enough, so a partly filled entry counts too. The
// answer is meaningful only when entry 255 is not a real index, which the caller has to check
// first.
bool qbRebuildEntryInUse(TqbFileInfo* file) {
  const uint8_t* ih = qbReadIndexHeader(file, qbReadHeader(file, false), false);
  return qbIndexKeyLength(ih, kqbRebuildEntry) != 0 || qbIndexFlags(ih, kqbRebuildEntry) != 0 ||
         qbIndexKeyCount(ih, kqbRebuildEntry) != 0 || qbIndexRoot(ih, kqbRebuildEntry) != kqbNone ||
         qbIndexNodeCount(ih, kqbRebuildEntry) != 0;
}

// Changes nothing in the file. A damaged structure raises instead of giving a partial list, and
// the count of unreached blocks holding something else is dropped.
std::vector<uint32_t> qbUnreachedBlocks(std::span<TqbFileInfo* const> files, int32_t file_number,
                                        const TqbDataDictionary& dictionary) {
  return Reach(files, file_number, dictionary).Run().blocks;
}

// Files are handled one at a time: the whole reach is computed before FreeBlocks writes to that
// file. A file that cannot be read whole is logged, counted and passed over, while an error in
// FreeBlocks ends the call, with earlier files already done.
TqbLeftoverReport qbFreeRebuildLeftovers(TqbBufferManager& manager,
                                         std::span<TqbFileInfo* const> files,
                                         const TqbDataDictionary& dictionary,
                                         std::string_view folder, bool every_file) {
  TqbLeftoverReport report;
  if (dictionary.IndexCount() > kqbRebuildEntry) return report;  // entry 255 is an index
  for (int32_t f = 0; f < static_cast<int32_t>(files.size()); ++f) {
    TqbFileInfo* file = files[static_cast<size_t>(f)];
    Unreached found;
    bool in_use = false;
    try {
      in_use = qbRebuildEntryInUse(file);
      // An unused entry normally means there is nothing to look for; every_file also examines such
      // files if they hold an index.
      if (!in_use && !(every_file && HoldsIndex(dictionary, f))) continue;
      found = Reach(files, f, dictionary).Run();
    } catch (const EqbException& e) {
      qbLogWriteLine("Leaving " + std::string(qbFileInfoName(file)) +
                     " as it is: a structure of it cannot be read whole: " + e.what());
      ++report.files_left;
      continue;
    }
    // Such blocks do not stop the others in the file from being freed.
    if (found.left > 0) {
      qbLogWriteLine("Leaving " + std::to_string(found.left) + " blocks of " +
                     std::string(qbFileInfoName(file)) +
                     " that no structure reaches but that hold something");
    }
    // An entry in use still has to be cleared even if it left no blocks behind.
    if (found.blocks.empty() && !in_use) continue;
    FreeBlocks(manager, file, found.blocks, in_use, folder);
    report.blocks_freed += static_cast<int64_t>(found.blocks.size());
    if (in_use) ++report.entries_cleared;
  }
  return report;
}
