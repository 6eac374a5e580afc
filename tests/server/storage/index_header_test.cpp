/*
 * Checks the index table of a table file: its state after the build, adding and deleting entries,
 * and the errors for bad numbers and blocks. The tests change the table through QBTblAddIndex and
 * QBTblDeleteIndex, or write fields in place through a pointer read for update, then fetch the
 * index header again and compare. Each test starts from the file that SetUp builds, so index 0 is
 * already present and the tests add their own from 1 up.
 */
#include "server/storage/index_header.h"

#include <gtest/gtest.h>

#include "tests/server/storage/table_test_support.h"

namespace {

using qbtest::ExpectMessage;
using qbtest::RaisedBy;
using qbtest::TableTest;

class IndexHeaderTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    BuildCards();
  }
  // Passes the same for_update to both reads, so a caller that writes through the pointer must ask
  // with true.
  uint8_t* IndexHeader(bool for_update = false) {
    return qbReadIndexHeader(File(), qbReadHeader(File(), for_update), for_update);
  }
};

TEST_F(IndexHeaderTest, ANewFileHasAnEmptyIndexTableAtBlock1) {
  EXPECT_EQ(HeaderWord(kqbhwIndexHeaderBlock), 1u);
  const uint8_t* ih = IndexHeader();
  EXPECT_EQ(qbBlockWord(ih, kqbbwSignature), kqbSigIndexBlock);
  EXPECT_EQ(qbBlockWord(ih, kqbbwFreeNext), kqbNone);
  EXPECT_EQ(qbBlockWord(ih, kqbbwOwnNumber), 1u);
  EXPECT_EQ(ih[kqbIndexKindOffset], kqbIndexKindHeader);
  EXPECT_EQ(platform::LoadI16LE(ih + 16), -1);
  EXPECT_EQ(platform::LoadU16LE(ih + 18), 0);
  EXPECT_EQ(platform::LoadU64LE(ih + 20), 0u);
  EXPECT_EQ(platform::LoadU32LE(ih + 28), kqbNone);
  // Index 0 (the record reference, 4 bytes) was entered by the build.
  EXPECT_EQ(qbIndexKeyLength(ih, 0), 4);
  // ASSERT rather than EXPECT ends the test at the first bad entry instead of reporting up to 255
  // of them.
  for (int32_t i = 1; i < kqbIndexEntryCount; ++i) {
    ASSERT_EQ(qbIndexKeyLength(ih, i), 0) << i;
    ASSERT_EQ(qbIndexFlags(ih, i), 0) << i;
    ASSERT_EQ(qbIndexKeyCount(ih, i), 0u) << i;
    ASSERT_EQ(qbIndexRoot(ih, i), kqbNone) << i;
    ASSERT_EQ(qbIndexNodeCount(ih, i), 0u) << i;
  }
  // The tables lie at their documented offsets.
  EXPECT_EQ(platform::LoadI16LE(ih + 32), 4);
  // The slot of index 255 in a table of 4-byte values lies at 1824 + 1020 = 2844; kqbNone there is
  // the mark of an index without a root.
  EXPECT_EQ(platform::LoadU32LE(ih + 1824 + 4 * 255), kqbNone);
}

TEST_F(IndexHeaderTest, EntriesAreAddedAndRemovedByNumber) {
  // Index i gets key length 10 * i, and only 2 and 4 get the flag, so every entry can be
  // recognised after a move.
  for (int32_t i = 1; i <= 5; ++i) QBTblAddIndex(File(), i, 10 * i, i % 2 == 0, false);
  {
    uint8_t* ih = IndexHeader(true);
    for (int32_t i = 1; i <= 5; ++i) qbSetIndexNodeCount(ih, i, 100 + i);
  }
  // Deletion closes the gap: old entry 4 (length 40, 104 nodes) becomes 3, old 5 (50, 105) becomes
  // 4, and 5 is left empty.
  QBTblDeleteIndex(File(), 3);
  const uint8_t* ih = IndexHeader();
  struct Entry {
    int32_t index;
    int16_t key_length;
    uint8_t flags;
    uint32_t nodes;
  };
  for (const Entry e :
       {Entry{2, 20, 1, 102}, Entry{3, 40, 1, 104}, Entry{4, 50, 0, 105}, Entry{5, 0, 0, 0}}) {
    SCOPED_TRACE(e.index);
    EXPECT_EQ(qbIndexKeyLength(ih, e.index), e.key_length);
    EXPECT_EQ(qbIndexFlags(ih, e.index), e.flags);
    EXPECT_EQ(qbIndexNodeCount(ih, e.index), e.nodes);
  }
  // Re-adding keeps the node count but empties the index.
  {
    uint8_t* w = IndexHeader(true);
    // A root and key count that are not the empty values, so the checks below show that adding
    // resets them.
    qbSetIndexRoot(w, 4, 9);
    qbSetIndexKeyCount(w, 4, 77);
  }
  QBTblAddIndex(File(), 4, 8, true, false);
  EXPECT_EQ(qbIndexRoot(IndexHeader(), 4), kqbNone);
  EXPECT_EQ(qbIndexKeyCount(IndexHeader(), 4), 0u);
  EXPECT_EQ(qbIndexNodeCount(IndexHeader(), 4), 105u);

  // Deleting the last entry clears entry 255.
  QBTblAddIndex(File(), 255, 16, false, false);
  QBTblDeleteIndex(File(), 255);
  EXPECT_EQ(qbIndexKeyLength(IndexHeader(), 255), 0);
  EXPECT_EQ(qbIndexRoot(IndexHeader(), 255), kqbNone);
}

TEST_F(IndexHeaderTest, AReferenceOnlyIndexUsesTheReferenceAsKey) {
  // Cleared first, so that the 1 read at the end can only come from adding the index.
  qbSetBlockWord(qbReadHeader(File(), true), kqbhwSequentialAccess, 0);
  // The length 99 is ignored in favour of the reference's 4 bytes, and the other flag passed as
  // true is not stored either.
  QBTblAddIndex(File(), 1, 99, true, true);
  EXPECT_EQ(qbIndexKeyLength(IndexHeader(), 1), 4);
  EXPECT_EQ(qbIndexFlags(IndexHeader(), 1), kqbIndexFlagReferenceOnly);
  EXPECT_EQ(HeaderWord(kqbhwSequentialAccess), 1u);
}

TEST_F(IndexHeaderTest, BadNumbersAndBlocksAreRefused) {
  // The nearest numbers outside 0 to 255; the plain accessor checks the range too.
  for (const int32_t index : {-1, 256}) {
    ExpectMessage(RaisedBy([&] { QBTblAddIndex(File(), index, 4, false, false); }), 65);
    ExpectMessage(RaisedBy([&] { QBTblDeleteIndex(File(), index); }), 65);
    ExpectMessage(RaisedBy([&] { qbIndexRoot(IndexHeader(), index); }), 65);
  }
  for (const int32_t length : {0, 1025}) {
    ExpectMessage(RaisedBy([&] { QBTblAddIndex(File(), 1, length, false, false); }), 114,
                  qbGeneralStringTable());
  }
  const uint8_t* header = qbReadHeader(File(), false);
  // Block 1 is the header, not a node; block 2 is a stream block.
  ExpectMessage(RaisedBy([&] { QBTblReadIndexBlock(File(), header, false, 1, kqbIndexKindNode); }),
                64);
  ExpectMessage(
      RaisedBy([&] { QBTblReadIndexBlock(File(), header, false, 2, kqbIndexKindHeader); }), 64);
  ExpectMessage(RaisedBy([&] { QBTblReadIndexBlock(File(), header, false, 3, kqbIndexKindNode); }),
                49);
}

}  // namespace
