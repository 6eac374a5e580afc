/*
 * Exercises fixed-length record storage on a table with 100-byte records: where added records
 * land, how freed slots come back, which message answers a bad reference or a damaged link, and
 * how auto-increment values advance. The fixture builds the table, and its helpers add, read and
 * walk records through the same storage calls that are under test. A reference packs a block
 * number above a 12-bit byte offset, so expected values can be worked out by hand. The damage test
 * commits and drops the buffer manager before it patches the file, then reopens it to run one
 * step.
 */
#include "server/storage/record_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/server/storage/table_test_support.h"

namespace {

using qbtest::ExpectMessage;
using qbtest::RaisedBy;
using qbtest::TableTest;

// A 100-byte record image made from |n|.
std::vector<uint8_t> Image(uint32_t n) {
  std::vector<uint8_t> bytes(100);
  // 31 is odd, so images whose n differ by less than 256 differ in their first byte; Image(1)
  // starts at 31, Image(2) at 62.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(n * 31 + i);
  return bytes;
}

class RecordTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    // A block's slots start at offset 32: 32 + 39 x 104 = 4088, which leaves 8 bytes, too few for
    // a 40th slot.
    BuildCards(4096, 100);  // 104-byte slots, 39 a block; data from block 3
  }
  TqbRecordRef Add(uint32_t n) { return QBTblAddRecord(File(), Image(n)); }
  std::vector<uint8_t> Read(TqbRecordRef reference) {
    std::vector<uint8_t> buffer(100);
    QBTblReadRecord(File(), reference, buffer);
    return buffer;
  }
  // The references of the live records in physical order.
  std::vector<TqbRecordRef> Scan() {
    std::vector<TqbRecordRef> found;
    std::vector<uint8_t> buffer(100);
    // Zero means "before the first record" going in and "no more records" coming out, so one
    // variable drives the whole walk.
    TqbRecordRef reference = 0;
    for (;;) {
      QBTblNextRecord(File(), reference, reference, buffer);
      if (reference == 0) return found;
      // Cross-checks the bytes delivered by the walk against a direct read of the same reference.
      EXPECT_EQ(buffer, Read(reference));
      found.push_back(reference);
    }
  }
};

TEST_F(RecordTest, ReferencesFollowTheSlotsAndOpenNewBlocks) {
  std::vector<TqbRecordRef> refs;
  for (uint32_t n = 0; n < 40; ++n) refs.push_back(Add(n));
  EXPECT_EQ(refs[0], 0x3020u);   // block 3, offset 32
  EXPECT_EQ(refs[1], 0x3088u);   // + 104
  EXPECT_EQ(refs[38], 0x3F90u);  // offset 32 + 38 x 104 = 3984
  EXPECT_EQ(refs[39], 0x4020u);  // the 40th opens block 4
  EXPECT_EQ(HeaderWord(kqbhwFirstDataBlock), 3u);
  EXPECT_EQ(HeaderWord(kqbhwLastDataBlock), 4u);
  const TqbRecordInfo info = QBTblGetRecordInfo(File());
  EXPECT_EQ(info.record_length, 100);
  EXPECT_EQ(info.record_count, 40);
  // Never-used slots count as free: block 4 has 39 and one is taken.
  EXPECT_EQ(info.free_slot_count, 38);
  EXPECT_EQ(info.records_per_block, 39);

  // The data blocks are linked both ways.
  const uint8_t* header = qbReadHeader(File(), false);
  const uint8_t* b3 = QBTblReadDataBlock(File(), header, false, 3);
  const uint8_t* b4 = QBTblReadDataBlock(File(), header, false, 4);
  EXPECT_EQ(qbBlockWord(b3, kqbdwNext), 4u);
  EXPECT_EQ(qbBlockWord(b3, kqbdwPrevious), kqbNone);
  EXPECT_EQ(qbBlockWord(b4, kqbdwPrevious), 3u);
  EXPECT_EQ(qbBlockWord(b4, kqbdwNext), kqbNone);

  // Everything survives a commit and a fresh buffer manager.
  Commit();
  Reopen();
  for (uint32_t n = 0; n < 40; ++n) EXPECT_EQ(Read(refs[n]), Image(n)) << n;
  // Physical order equals insertion order here because nothing was deleted before these adds.
  EXPECT_EQ(Scan(), refs);
}

TEST_F(RecordTest, FreedSlotsAreReusedNewestFirst) {
  std::vector<TqbRecordRef> refs;
  for (uint32_t n = 0; n < 5; ++n) refs.push_back(Add(n));
  QBTblDeleteRecord(File(), 0x3088);
  // The freed slot wins over the 34 slots of the block that were never used.
  EXPECT_EQ(Add(10), 0x3088u);

  QBTblDeleteRecord(File(), refs[2]);  // A
  QBTblDeleteRecord(File(), refs[4]);  // B
  EXPECT_EQ(QBTblGetRecordInfo(File()).record_count, 3);
  // B was freed last, so it comes back first, then A: the free slots work as a stack.
  EXPECT_EQ(Add(11), refs[4]);
  EXPECT_EQ(Add(12), refs[2]);
  EXPECT_EQ(Read(refs[2]), Image(12));
  // Slots 0 to 4 are live again, so the next one is slot 5: 0x3020 + 520 = 0x3228.
  EXPECT_EQ(Add(13), 0x3020u + 5 * 104);  // then the fresh slots, in order

  QBTblUpdateRecord(File(), refs[0], Image(99));
  EXPECT_EQ(Read(refs[0]), Image(99));
}

TEST_F(RecordTest, BadReferencesAnswerWithTheirMessages) {
  const TqbRecordRef live = Add(1);
  const TqbRecordRef gone = Add(2);
  QBTblDeleteRecord(File(), gone);
  const uint32_t blocks = HeaderWord(kqbhwBlockCount);  // 4
  std::vector<uint8_t> buffer(100);
  struct Case {
    const char* what;
    TqbRecordRef reference;
    int32_t message;
  };
  // 0x3050 is offset 80, which is 48 bytes into the first slot. With 4 blocks numbered 0 to 3, the
  // reference beyond the file is 0x5020.
  const Case cases[] = {
      {"deleted record", gone, 51},
      {"not a slot start", 0x3050, 52},
      {"zero", 0, 52},
      {"none", kqbNone, 52},
      {"block beyond the file", (blocks + 1) << 12 | 0x20, 49},
      {"header block", 0x0020, 49},
      {"index header block", 0x1020, 53},
      {"dictionary stream block", 0x2020, 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read, update and delete must refuse a reference with the same message.
    ExpectMessage(RaisedBy([&] { QBTblReadRecord(File(), c.reference, buffer); }), c.message);
    ExpectMessage(RaisedBy([&] { QBTblUpdateRecord(File(), c.reference, Image(5)); }), c.message);
    ExpectMessage(RaisedBy([&] { QBTblDeleteRecord(File(), c.reference); }), c.message);
  }
  // Nothing changed on the way.
  EXPECT_EQ(Read(live), Image(1));
  EXPECT_EQ(QBTblGetRecordInfo(File()).record_count, 1);
  // The deletion made this slot the head of the free chain; a refused call that had pushed or
  // popped a slot would show here.
  EXPECT_EQ(HeaderWord(kqbhwFirstFreeSlot), gone);

  // Short buffers are refused before anything is touched.
  std::vector<uint8_t> small(99);
  // One byte short of the record length. This message is looked up in the general string table,
  // unlike those above.
  ExpectMessage(RaisedBy([&] { QBTblReadRecord(File(), live, small); }), 114,
                qbGeneralStringTable());
  ExpectMessage(RaisedBy([&] { QBTblAddRecord(File(), small); }), 114, qbGeneralStringTable());
  EXPECT_EQ(QBTblGetRecordInfo(File()).record_count, 1);
}

TEST_F(RecordTest, NextRecordSkipsFreeSlotsAcrossBlocks) {
  EXPECT_TRUE(Scan().empty());  // empty table
  std::vector<TqbRecordRef> refs;
  for (uint32_t n = 0; n < 78; ++n) refs.push_back(Add(n));  // two full blocks
  // Leaves block 3 without a live record, so the walk has to cross a whole block of free slots.
  for (uint32_t n = 0; n < 77; ++n) QBTblDeleteRecord(File(), refs[n]);
  // The only live record is the last slot of the second data block.
  EXPECT_EQ(Scan(), std::vector<TqbRecordRef>{refs[77]});
  EXPECT_EQ(refs[77], 0x4F90u);
  QBTblDeleteRecord(File(), refs[77]);
  EXPECT_TRUE(Scan().empty());
  // From a deleted record the walk goes on to the next live one.
  const TqbRecordRef again = Add(5);  // newest free slot: refs[77]
  EXPECT_EQ(again, refs[77]);
  std::vector<uint8_t> buffer(100);
  // Starts at a value that is neither the end mark 0 nor a slot, so the check passes only if the
  // call sets it.
  TqbRecordRef next = 1;
  QBTblNextRecord(File(), refs[3], next, buffer);
  EXPECT_EQ(next, refs[77]);
}

TEST_F(RecordTest, DamagedChainsEndWithMessagesInsteadOfHanging) {
  std::vector<TqbRecordRef> refs;
  for (uint32_t n = 0; n < 78; ++n) refs.push_back(Add(n));
  for (uint32_t n = 0; n < 78; ++n) QBTblDeleteRecord(File(), refs[n]);
  Add(1);  // live at refs[77]; every other slot free
  Commit();
  // The file is patched directly, so no buffer manager may be left holding earlier copies of its
  // blocks.
  DropBufferManager();
  struct Case {
    const char* what;
    int64_t offset;
    uint32_t value;
    std::function<void()> step;
    int32_t message;
  };
  auto scan = [this] { Scan(); };
  auto add = [this] { Add(3); };
  // Offsets are bytes in the file: block number x 4096 plus 4 per word, with the header in block
  // 0. Scans meet the damaged data chain, adds the damaged free chain.
  const Case cases[] = {
      // Block 4 names block 3 as its next: a cycle in the data chain.
      {"data chain cycle", 4 * 4096 + 4 * kqbdwNext, 3, scan, 53},
      {"next block's previous link", 4 * 4096 + 4 * kqbdwPrevious, 2, scan, 53},
      {"data block's records per block", 3 * 4096 + 4 * kqbdwRecordsPerBlock, 38, scan, 53},
      // The free chain's head names the live slot.
      {"free chain names a live slot", 4 * kqbhwFirstFreeSlot, refs[77], add, 52},
      {"free chain names no slot", 4 * kqbhwFirstFreeSlot, 0x3021, add, 52},
      {"first data block beyond the file", 4 * kqbhwFirstDataBlock, 77, scan, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t saved = ReadWord("cards.QBD", c.offset);
    PatchWord("cards.QBD", c.offset, c.value);
    Reopen();
    ExpectMessage(RaisedBy(c.step), c.message);
    // Dropped before the word is put back, so that the next case starts from the file with a
    // single damaged word.
    DropBufferManager();
    PatchWord("cards.QBD", c.offset, saved);
  }
  Reopen();
  // With the saved words restored, the one live record is still found, so the failed steps did not
  // harm it.
  EXPECT_EQ(Scan(), std::vector<TqbRecordRef>{refs[77]});
}

TEST_F(RecordTest, AutoIncrementValuesOnlyGrow) {
  EXPECT_EQ(QBTblNextAutoIncValue(File()), 1u);
  QBTblSetAutoIncValue(File(), 10);
  EXPECT_EQ(QBTblNextAutoIncValue(File()), 11u);
  // Below the last value 11, so it is ignored and the next value is 12.
  QBTblSetAutoIncValue(File(), 5);
  EXPECT_EQ(QBTblNextAutoIncValue(File()), 12u);
  // Compared as unsigned numbers.
  QBTblSetAutoIncValue(File(), 0x80000000u);
  EXPECT_EQ(QBTblNextAutoIncValue(File()), 0x80000001u);
  QBTblSetAutoIncValue(File(), 7);
  // The header keeps the last value given out, not the next one, and setting 7 did not lower it.
  EXPECT_EQ(HeaderWord(kqbhwLastAutoInc), 0x80000001u);
}

}  // namespace
