/*
 * Checks the table-file routines against real files in a test folder: the header words, block
 * allocation, streams, building and opening tables, and deleting them. Tests reach the current
 * table through File() and HeaderWord(), which go through the fixture's buffer manager, while
 * ReadWord and PatchWord go straight to the bytes on disk. Changes must therefore be committed
 * before a disk check or a reopen can see them. Tests that alter a closed file drop the buffer
 * manager, patch the word, open through a new manager, and put the old word back, so one folder
 * serves several cases. Refusals are compared by message number and by the string table they come
 * from.
 */
#include "server/storage/table_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "server/storage/index_header.h"
#include "tests/server/storage/table_test_support.h"

namespace {

using qbtest::ExpectMessage;
using qbtest::RaisedBy;
using qbtest::RecordDictionary;
using qbtest::TableTest;

// i * 7 alone would repeat after 256 bytes; i / 251 breaks that rhythm, so a piece copied to the
// wrong place shows up. With seed 1, byte 0 is 1 and byte 4064, the first of a second 4 KB stream
// block, is 1 + 28448 + 16, which is 49 modulo 256.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

platform::MemoryStream StreamOf(const std::vector<uint8_t>& bytes) {
  return platform::MemoryStream(std::span<const uint8_t>(bytes));
}

// Reads the chain that starts at block |first| and copies the result out, so it can be compared
// with a plain vector. An exception from qbReadStream passes through, which the damaged-chain test
// relies on.
std::vector<uint8_t> ReadStreamBytes(TqbFileInfo* file, uint32_t first) {
  platform::MemoryStream stream;
  qbReadStream(file, first, stream);
  return std::vector<uint8_t>(stream.Bytes().begin(), stream.Bytes().end());
}

// The serialized form lets two dictionaries be compared as a whole, without a check for each
// field, file and index.
std::vector<uint8_t> DictionaryBytes(TqbDataDictionary& dictionary) {
  platform::MemoryStream stream;
  dictionary.WriteDictStream(stream);
  return std::vector<uint8_t>(stream.Bytes().begin(), stream.Bytes().end());
}

// ---- Header block ------------------------------------------------------------------

TEST_F(TableTest, ANewTableHasItsHeaderWordsOnDisk) {
  struct Case {
    int32_t block_size;
    uint32_t log2;
    uint32_t per_block;
  };
  // Records per block follow from the 32-byte block header and a slot of 100 + 4 bytes: 4064 / 104
  // gives 39 and 32736 / 104 gives 314, both rounded down.
  for (const Case c : {Case{4096, 12, 39}, Case{32768, 15, 314}}) {
    SCOPED_TRACE(c.block_size);
    // Both rounds build a table of the same name, so the previous one must be closed and its file
    // removed first. In the first round there is nothing to remove.
    DropBufferManager();
    std::filesystem::remove_all(dir_ / "cards.QBD");
    NewBufferManager();
    BuildCards(c.block_size, 100);
    // The position in this list is the word number, and word n lies at byte 4 * n of the file, so
    // the order must match the kqbhw constants.
    const std::vector<uint32_t> expected = {kqbSigHeaderBlock,
                                            kqbNone,
                                            0,
                                            static_cast<uint32_t>(c.block_size),
                                            0,
                                            c.log2,
                                            3,  // header, index header, dictionary stream
                                            0,
                                            kqbNone,
                                            0,
                                            0,
                                            kqbNone,
                                            100,
                                            104,
                                            c.per_block,
                                            kqbNone,
                                            kqbNone,
                                            0,
                                            kqbNone,
                                            kqbNone,
                                            0,
                                            1,
                                            1,
                                            1,   // index header block
                                            1,   // fields
                                            2};  // dictionary stream
    for (int word = 0; word < kqbHeaderWordCount; ++word) {
      EXPECT_EQ(ReadWord("cards.QBD", 4 * word), expected[word]) << "word " << word;
    }
    // The length must agree with the block count of 3 in the header: 12288 bytes for 4 KB blocks
    // and 98304 for 32 KB blocks.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "cards.QBD"), 3u * c.block_size);
  }
}

// ---- Allocation and the free chain ---------------------------------------------------

TEST_F(TableTest, FreedBlocksAreReusedLastFreedFirst) {
  BuildCards();
  // True is passed wherever the block is about to be changed. The same header pointer then serves
  // the whole test, and its words show each allocation and release at once.
  uint8_t* header = qbReadHeader(File(), true);
  std::vector<uint32_t> made;
  // The new table has blocks 0 to 2, so this makes blocks 3 to 9. With the free chain empty, a new
  // block takes the old block count as its number.
  while (qbBlockWord(header, kqbhwBlockCount) < 10) {
    const uint32_t count = qbBlockWord(header, kqbhwBlockCount);
    uint8_t* block = qbAllocBlock(File(), header);
    EXPECT_EQ(qbBlockWord(block, kqbbwOwnNumber), count);  // the old block count
    EXPECT_EQ(qbBlockWord(header, kqbhwBlockCount), count + 1);
    made.push_back(count);
  }
  EXPECT_EQ(made.front(), 3u);

  std::vector<uint32_t> free_counts = {qbBlockWord(header, kqbhwFreeBlockCount)};
  // After both rounds the chain runs 9, 5. Block 9 is the last one in the file, yet freeing it
  // does not lower the block count, as the final check shows.
  for (uint32_t number : {5u, 9u}) {
    qbFreeBlock(File(), header, qbReadBlock(File(), number, true));
    EXPECT_EQ(qbBlockWord(qbReadBlock(File(), number, false), kqbbwSignature), kqbSigFreeBlock);
    free_counts.push_back(qbBlockWord(header, kqbhwFreeBlockCount));
  }
  std::vector<uint32_t> reused;
  // Two allocations empty the chain again: the head, 9, goes first, then 5. The free count
  // therefore runs 0, 1, 2, 1, 0.
  for (int i = 0; i < 2; ++i) {
    reused.push_back(qbBlockWord(qbAllocBlock(File(), header), kqbbwOwnNumber));
    free_counts.push_back(qbBlockWord(header, kqbhwFreeBlockCount));
  }
  EXPECT_EQ(reused, (std::vector<uint32_t>{9, 5}));
  EXPECT_EQ(free_counts, (std::vector<uint32_t>{0, 1, 2, 1, 0}));
  EXPECT_EQ(qbBlockWord(header, kqbhwFirstFreeBlock), kqbNone);
  EXPECT_EQ(qbBlockWord(header, kqbhwBlockCount), 10u);
}

TEST_F(TableTest, ADamagedFreeChainIsRefused) {
  BuildCards();
  {
    uint8_t* header = qbReadHeader(File(), true);
    for (int i = 0; i < 3; ++i) qbAllocBlock(File(), header);  // blocks 3, 4, 5
    qbFreeBlock(File(), header, qbReadBlock(File(), 4, true));
  }
  // The patches below work on the file itself, so the chain has to be on disk before the manager
  // is dropped.
  Commit();
  struct Case {
    const char* what;
    int64_t offset;  // in cards.QBD
    uint32_t value;
    int32_t message;
  };
  // The file has 6 blocks, 0 to 5. A head that cannot be a free block's number (60, or the
  // header's own 0) gives 49. A number within range whose block does not fit gives 48: block 2
  // holds the dictionary stream, and the last case changes the word at byte 8 inside block 4.
  const Case cases[] = {
      {"head beyond the block count", 4 * kqbhwFirstFreeBlock, 60, 49},
      {"head is block 0", 4 * kqbhwFirstFreeBlock, 0, 49},
      {"head is no free block", 4 * kqbhwFirstFreeBlock, 2, 48},
      {"free block names another block", 4 * 4096 + 8, 5, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DropBufferManager();
    const uint32_t saved = ReadWord("cards.QBD", c.offset);
    PatchWord("cards.QBD", c.offset, c.value);
    // This open has to succeed: a bad chain is reported when a block is taken from it, not when
    // the table is opened.
    Reopen();
    ExpectMessage(RaisedBy([&] { qbAllocBlock(File(), qbReadHeader(File(), true)); }), c.message);
    // Dropped without a commit, so the failed allocation leaves nothing behind, and the saved word
    // can go back before the next case.
    DropBufferManager();
    PatchWord("cards.QBD", c.offset, saved);
    NewBufferManager();
  }
  // Sound again: block 4 comes back.
  Reopen();
  // An allocation that ignored the chain would give block 6 here.
  EXPECT_EQ(qbBlockWord(qbAllocBlock(File(), qbReadHeader(File(), true)), kqbbwOwnNumber), 4u);
}

TEST_F(TableTest, AFileNeverGrowsBeyondTheLargestPosition) {
  BuildCards();
  uint8_t* header = qbReadHeader(File(), true);
  // 2^20 blocks of 4 KB fill the 32-bit positions.
  ASSERT_EQ(qbMaxBlockCount(12), uint64_t{1} << 20);
  // Only the count in the buffered header is raised, so no 4 GB file is needed. The change is
  // never committed.
  qbSetBlockWord(header, kqbhwBlockCount, 1u << 20);
  qbReadHeader(File(), false);  // a full file is sound
  // The free chain is empty, so the file would have to grow by block 2^20, whose position 2^32 no
  // longer fits in 32 bits. The refusal must leave the count as it was.
  const auto e = RaisedBy([&] { qbAllocBlock(File(), header); });
  ExpectMessage(e, 49);
  EXPECT_EQ(qbBlockWord(header, kqbhwBlockCount), 1u << 20);
  // One block more is refused as soon as the header is read, with 48 for an unsound header instead
  // of 49.
  qbSetBlockWord(header, kqbhwBlockCount, (1u << 20) + 1);
  ExpectMessage(RaisedBy([&] { qbReadHeader(File(), false); }), 48);
}

// ---- Streams -------------------------------------------------------------------------

TEST_F(TableTest, StreamsFillWholeBlocksAndShrinkInPlace) {
  BuildCards();
  TqbFileInfo* file = File();
  const uint32_t first = HeaderWord(kqbhwDictStream);
  // Replaces the stream named by the header word and reads it back. The first block must keep its
  // number whatever the new length is, so |first| stays valid through the whole test.
  auto write = [&](size_t size, uint8_t seed) {
    const auto bytes = Pattern(size, seed);
    qbWriteStream(file, kqbhwDictStream, StreamOf(bytes), kqbStreamTagDictionary);
    EXPECT_EQ(HeaderWord(kqbhwDictStream), first);
    EXPECT_EQ(ReadStreamBytes(file, first), bytes);
  };
  const uint8_t* header = qbReadHeader(file, false);
  const uint32_t count = qbBlockWord(header, kqbhwBlockCount);

  // A 4 KB block holds 4096 - 32 = 4064 stream bytes. An exact fit must not add an empty second
  // block.
  write(4064, 1);  // exactly one block
  EXPECT_EQ(HeaderWord(kqbhwBlockCount), count);
  const uint8_t* head = qbReadStreamBlock(file, header, false, first);
  EXPECT_EQ(qbBlockWord(head, kqbswNext), kqbNone);
  EXPECT_EQ(qbBlockWord(head, kqbswTotalLength), 4064u);
  EXPECT_EQ(qbBlockWord(head, kqbswTag), kqbStreamTagDictionary);

  write(4065, 2);  // a second block with 1 byte
  const uint32_t second = qbBlockWord(qbReadStreamBlock(file, header, false, first), kqbswNext);
  // Nothing is free yet, so the second block is appended and gets the old block count as its
  // number.
  EXPECT_EQ(second, count);
  const uint8_t* tail = qbReadStreamBlock(file, header, false, second);
  // A later block points back to the first one, and its own total length is 0; the length of the
  // whole stream stands in the first block only.
  EXPECT_EQ(qbBlockWord(tail, kqbswFirstBlock), first);
  EXPECT_EQ(qbBlockWord(tail, kqbswTotalLength), 0u);
  EXPECT_EQ(qbBlockWord(tail, kqbswNext), kqbNone);

  write(100, 3);  // back to one block: the second is freed
  EXPECT_EQ(qbBlockWord(qbReadStreamBlock(file, header, false, first), kqbswNext), kqbNone);
  EXPECT_EQ(HeaderWord(kqbhwFreeBlockCount), 1u);
  EXPECT_EQ(HeaderWord(kqbhwFirstFreeBlock), second);

  // 9000 bytes are 4064 + 4064 + 872. One of the two extra blocks comes from the free chain and
  // one is appended, so the file ends at count + 2.
  write(9000, 4);  // three blocks, the freed one reused first
  EXPECT_EQ(HeaderWord(kqbhwFreeBlockCount), 0u);
  EXPECT_EQ(HeaderWord(kqbhwBlockCount), count + 2);
  // An empty stream keeps its first block and gives up the other two.
  write(0, 5);
  EXPECT_EQ(HeaderWord(kqbhwFreeBlockCount), 2u);
}

TEST_F(TableTest, DamagedStreamChainsAreRefused) {
  BuildCards();
  TqbFileInfo* file = File();
  const uint32_t first = HeaderWord(kqbhwDictStream);
  // 5000 bytes take two blocks, 4064 + 936, the shortest chain that has a link to damage.
  qbWriteStream(file, kqbhwDictStream, StreamOf(Pattern(5000, 9)), 0);
  const uint8_t* header = qbReadHeader(file, false);
  const uint32_t second = qbBlockWord(qbReadStreamBlock(file, header, false, first), kqbswNext);
  // A free block to point at.
  uint8_t* spare = qbAllocBlock(file, qbReadHeader(file, true));
  const uint32_t spare_number = qbBlockWord(spare, kqbbwOwnNumber);
  qbFreeBlock(file, qbReadHeader(file, true), spare);
  // Taken after the spare block was made: the blocks are now 0 to 4, so |count| is 5, the first
  // number outside the file.
  const uint32_t count = HeaderWord(kqbhwBlockCount);

  struct Case {
    const char* what;
    uint32_t block;  // the block patched
    int word;
    uint32_t value;
    int32_t message;
  };
  // Links to block 0 or outside the file give 49. Links to an existing block that does not belong
  // at that place give 61, as does a length that the chain cannot hold: 4064 * 5 would need all
  // five blocks, and block 0 is the file header.
  const Case cases[] = {
      {"second block 0", first, kqbswNext, 0, 49},
      {"second block beyond the file", first, kqbswNext, count, 49},
      {"second block is free", first, kqbswNext, spare_number, 61},
      {"chain back to the first block", first, kqbswNext, first, 61},
      {"second block of another stream", second, kqbswFirstBlock, second, 61},
      {"length beyond the file's blocks", first, kqbswTotalLength, 4064 * count, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The damage is made in the buffered page and undone in place, so these cases need no commit
    // or reopen.
    uint8_t* block = qbReadBlock(file, c.block, true);
    const uint32_t saved = qbBlockWord(block, c.word);
    qbSetBlockWord(block, c.word, c.value);
    ExpectMessage(RaisedBy([&] { ReadStreamBytes(file, first); }), c.message);
    qbSetBlockWord(block, c.word, saved);
  }
  EXPECT_EQ(ReadStreamBytes(file, first), Pattern(5000, 9));

  // A chain that loops is not followed forever when it is freed either.
  qbSetBlockWord(qbReadBlock(file, second, true), kqbswNext, second);
  // The second block now names itself as its successor, so a walk from |first| would come to it
  // again and again.
  ExpectMessage(RaisedBy([&] { qbFreeStreamChain(file, qbReadHeader(file, true), first, true); }),
                61);
}

// ---- Dictionary, build and open ------------------------------------------------------

std::unique_ptr<TqbServerDataDict> RichDictionary() {
  // The constructor supplies file 0, so Keys becomes file 1 and Blobs file 2. Index 0 also exists
  // without being defined here, which makes ByName index 1, in file 1, and Custom index 2, in file
  // 0 with 12-byte keys. The tests below depend on these numbers.
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->DefineFile("Keys", "QBX", 8192, qbfileKeys);
  d->DefineFile("Blobs", "QBB", 16384, qbfileBlobs);
  d->DefineField("Name", "Card name", qbfldZStr, 30, 0, true);
  d->DefineField("Count", "", qbfldInt32, 0, 0, false);
  d->DefineField("Notes", "", qbfldBlobMemo, 0, 0, false);
  const int32_t name_field[] = {0};
  d->DefineCompositeIndex("ByName", "", 1, name_field, true, true, true);
  d->DefineUserKeyIndex("Custom", "", 0, 12, false, true, false);
  return d;
}

TEST_F(TableTest, ABuiltTableReopensWithTheSameDictionary) {
  auto dictionary = RichDictionary();
  Build("cards", *dictionary);
  ASSERT_EQ(files_.size(), 3u);
  // Reopen discards uncommitted changes, so the build has to be on disk first.
  Commit();
  const std::vector<uint8_t> written = DictionaryBytes(*dictionary);

  Reopen();
  ASSERT_EQ(files_.size(), 3u);
  EXPECT_TRUE(dictionary_->Built());
  EXPECT_EQ(DictionaryBytes(*dictionary_), written);
  const int32_t sizes[] = {4096, 8192, 16384};
  const char* names[] = {"cards.QBD", "cards.QBX", "cards.QBB"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(File(i)->block_size, sizes[i]);
    EXPECT_EQ(qbFileInfoName(File(i)), (dir_ / names[i]).string());
    EXPECT_EQ(HeaderWord(kqbhwIndexHeaderBlock, i), 1u);
    EXPECT_EQ(HeaderWord(kqbhwRecordLength, i),
              static_cast<uint32_t>(dictionary_->RecordByteCount()));
    // This is the dictionary's total of 3 in each of the files, not the number of indexes the file
    // itself holds; the blob file holds none.
    EXPECT_EQ(HeaderWord(kqbhwIndexCount, i), 3u);
    // The dictionary is stored once, in the data file; the other files carry no stream.
    EXPECT_EQ(HeaderWord(kqbhwDictStream, i), i == 0 ? 2u : kqbNone);
  }
  // Every index is entered in the header of the file that holds it.
  struct Entry {
    size_t file;
    int32_t index;
    int16_t key_length;
    uint8_t flags;
  };
  // Entries are found by the index number in the dictionary, also in a file that holds just one of
  // the indexes. The roots are empty because no key has been added.
  for (const Entry e : {Entry{0, 0, 4, 0}, Entry{1, 1, 32, 1}, Entry{0, 2, 12, 0}}) {
    SCOPED_TRACE(e.index);
    const uint8_t* ih = qbReadIndexHeader(File(e.file), qbReadHeader(File(e.file), false), false);
    EXPECT_EQ(qbIndexKeyLength(ih, e.index), e.key_length);
    EXPECT_EQ(qbIndexFlags(ih, e.index), e.flags);
    EXPECT_EQ(qbIndexRoot(ih, e.index), kqbNone);
  }
  // Index 0 lives in the data file, so its place in the key file stays at key length 0, which
  // marks an index without an entry.
  const uint8_t* other = qbReadIndexHeader(File(1), qbReadHeader(File(1), false), false);
  EXPECT_EQ(qbIndexKeyLength(other, 0), 0);
}

TEST_F(TableTest, RefusedBuildsMakeNoFile) {
  {
    // Encryption takes both the dictionary's mark and the server setting, the argument passed as
    // true below. Build passes false, so the same dictionary builds as an unencrypted table
    // afterwards.
    auto dictionary = RecordDictionary(4096, 100);
    dictionary->MarkEncrypted(true);
    const auto e = RaisedBy([&] {
      qbBuildTableFiles(dir_.string(), "cards", *dictionary, manager_.get(), kTransaction, true, 0);
    });
    ExpectMessage(e, 50);
    EXPECT_NE(std::string(e->what()).find("cards.QBD"), std::string::npos);
    // Without the server's use-encryption setting the flag has no effect.
    Build("plain", *dictionary);
    Commit();
    EXPECT_EQ(ReadWord("plain.QBD", 4 * kqbhwEncrypted), 0u);
  }
  // A wildcard, an empty name, a folder part and a name of 32 characters are refused alike.
  for (const char* name : {"a*b", "", "sub/cards", "abcdefghijabcdefghijabcdefghijXY"}) {
    SCOPED_TRACE(name);
    auto dictionary = RecordDictionary(4096, 100);
    ExpectMessage(RaisedBy([&] { Build(name, *dictionary); }), 114, qbGeneralStringTable());
  }
  TqbServerDataDict no_fields(4096);
  ExpectMessage(qbtest::RaisedByEngine([&] { Build("empty", no_fields); }), 99,
                qbGeneralStringTable());
  // A dictionary without a data file as file 0 (emptied, or given an index
  // file first) is refused before anything is made.
  TqbServerDataDict no_files(4096);
  no_files.ResetToBase();
  no_files.DefineField("A", "", qbfldInt32, 0, 0, false);
  ExpectMessage(qbtest::RaisedByEngine([&] { Build("nofiles", no_files); }), 108,
                qbGeneralStringTable());
  TqbServerDataDict keys_first(4096);
  // After the reset the first DefineFile makes file 0, here an index file. The data file defined
  // next is file 1, which is not enough.
  keys_first.ResetToBase();
  keys_first.DefineFile("Keys", "QBX", 4096, qbfileKeys);
  keys_first.DefineFile("Data", "QBD", 4096, qbfileRecords);
  keys_first.DefineField("A", "", qbfldInt32, 0, 0, false);
  ExpectMessage(qbtest::RaisedByEngine([&] { Build("keysfirst", keys_first); }), 114,
                qbGeneralStringTable());
  // The refusals must come before a file is created, since even an empty one would be left in the
  // folder.
  EXPECT_FALSE(Exists("cards.QBD"));
  EXPECT_FALSE(Exists("empty.QBD"));
  EXPECT_FALSE(Exists("nofiles.QBD"));
  EXPECT_FALSE(Exists("keysfirst.QBD"));
  EXPECT_FALSE(Exists("keysfirst.QBX"));
}

// The compare routines read a key at the dictionary's key length from nodes
// laid out at the index header's: a table whose index header disagrees with
// its dictionary read past its node pages. Such a table is refused on open.
TEST_F(TableTest, AnIndexEntryThatDisagreesWithTheDictionaryIsRefusedOnOpen) {
  auto dictionary = RichDictionary();
  Build("cards", *dictionary);
  Commit();
  DropBufferManager();
  // Index 1 lies in cards.QBX (8 KB blocks, index header block 1); its key
  // length is the 16-bit value at offset 32 + 2 of that block (index 2 has
  // no entry in this file, so the word's upper half stays 0).
  const int64_t entry = 8192 + 32 + 2;
  ASSERT_EQ(ReadWord("cards.QBX", entry), 32u);
  PatchWord("cards.QBX", entry, 4);
  const auto e = qbtest::RaisedByEngine([&] { Reopen(); });
  ExpectMessage(e, 64);
  EXPECT_NE(std::string(e->what()).find("cards.QBX"), std::string::npos) << e->what();
  // The failed open must hand back no files and leave the dictionary unbuilt. The file is then
  // closed, so the next patch can be made.
  EXPECT_TRUE(files_.empty());
  EXPECT_FALSE(dictionary_->Built());
  // An index without an entry opens; the index routines refuse it when used.
  PatchWord("cards.QBX", entry, 0);
  Reopen();
  EXPECT_EQ(files_.size(), 3u);
  // The table is open at this point, but nothing is committed before Reopen drops the buffers, so
  // the patched word stays and is read afresh.
  PatchWord("cards.QBX", entry, 32);
  Reopen();
  EXPECT_EQ(files_.size(), 3u);
}

TEST_F(TableTest, DamagedHeadersAnswerWithMessagesOnOpen) {
  auto dictionary = RichDictionary();
  Build("cards", *dictionary);
  Commit();
  DropBufferManager();
  // |word| counts 32-bit words from the start of the file, so it can reach past the header: 2 *
  // 1024 is the first word of block 2 in a file of 4 KB blocks.
  struct Patch {
    const char* file;
    int word;
    uint32_t value;
  };
  struct Case {
    const char* what;
    std::vector<Patch> patches;
    int32_t message;
    const TbwStringResource* table;
  };
  const TbwStringResource* server = &qbServerStringTable();
  // Single patches break a rule within one header or its blocks; with 16 KB blocks, for example,
  // 2^32 / 2^14 allows 2^18 blocks at most. The cases with three patches keep the header
  // consistent in itself (a 20-byte record, a 24-byte slot, 16352 / 24 = 681 records), so that
  // only the comparison with the dictionary can refuse them.
  const Case cases[] = {
      {"bad signature", {{"cards.QBD", kqbhwSignature, 0x44414544}}, 48, server},
      {"encrypted", {{"cards.QBX", kqbhwEncrypted, 1}}, 50, server},
      {"log2 not the block size's", {{"cards.QBD", kqbhwLog2BlockSize, 13}}, 48, server},
      {"no blocks", {{"cards.QBD", kqbhwBlockCount, 0}}, 48, server},
      {"more blocks than positions", {{"cards.QBB", kqbhwBlockCount, (1u << 18) + 1}}, 48, server},
      {"free count not below the block count", {{"cards.QBD", kqbhwFreeBlockCount, 3}}, 48, server},
      {"slot length", {{"cards.QBD", kqbhwSlotLength, 7}}, 48, server},
      {"records per block", {{"cards.QBX", kqbhwRecordsPerBlock, 4000}}, 48, server},
      {"another record length",
       {{"cards.QBB", kqbhwRecordLength, 20},
        {"cards.QBB", kqbhwSlotLength, 24},
        {"cards.QBB", kqbhwRecordsPerBlock, (16384 - 32) / 24}},
       48,
       server},
      {"another block size",
       {{"cards.QBX", kqbhwBlockSize, 4096},
        {"cards.QBX", kqbhwLog2BlockSize, 12},
        {"cards.QBX", kqbhwRecordsPerBlock,
         static_cast<uint32_t>(4064 / (dictionary->RecordByteCount() + 4))}},
       48,
       server},
      {"index header is the stream block", {{"cards.QBD", kqbhwIndexHeaderBlock, 2}}, 64, server},
      {"index header beyond the file", {{"cards.QBX", kqbhwIndexHeaderBlock, 9}}, 49, server},
      {"no dictionary", {{"cards.QBD", kqbhwDictStream, kqbNone}}, 105, &qbGeneralStringTable()},
      {"dictionary stream cut short", {{"cards.QBD", 2 * 1024 + kqbswTotalLength, 10}}, 61, server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> saved;
    for (const Patch& p : c.patches) {
      saved.push_back(ReadWord(p.file, 4 * p.word));
      PatchWord(p.file, 4 * p.word, p.value);
    }
    NewBufferManager();
    // A fresh dictionary for each case, so that Built() below tells about this open and not about
    // an earlier one.
    dictionary_ = std::make_unique<TqbServerDataDict>();
    const auto e = RaisedBy([&] {
      files_ = qbOpenTableFiles(dir_.string(), "cards", *dictionary_, manager_.get(), kTransaction);
    });
    ExpectMessage(e, c.message, *c.table);
    EXPECT_FALSE(dictionary_->Built());
    DropBufferManager();
    // Undone in reverse order, so a word patched twice would still get its first value back. The
    // test i-- > 0 lets the unsigned index reach 0 without wrapping.
    for (size_t i = c.patches.size(); i-- > 0;) {
      PatchWord(c.patches[i].file, 4 * c.patches[i].word, saved[i]);
    }
  }
  // Undamaged again, and nothing was left open: the files open exclusively.
  Reopen();
  EXPECT_EQ(files_.size(), 3u);
}

// ---- Deleting a table's files -----------------------------------------------------------

TEST_F(TableTest, DeletingATableRemovesOnlyItsOwnFiles) {
  auto dictionary = RichDictionary();
  Build("cards", *dictionary);
  Commit();
  {
    // The name cardsX starts with cards, so a deletion that matched by prefix would take this
    // table too.
    auto other = RecordDictionary(4096, 10);
    auto others =
        qbBuildTableFiles(dir_.string(), "cardsX", *other, manager_.get(), kTransaction, false, 0);
    Commit();
    qbCloseTableFiles(others);
  }
  qbCloseTableFiles(files_);
  // These share the base name but are not files of the table. They and the folder cards.dir must
  // survive.
  WriteBytes("cards.txt", "QBF notes, not a table file");
  WriteBytes("cards.ABC", "xyz");
  WriteBytes("cards.QB$", "JQBH");
  std::filesystem::create_directory(dir_ / "cards.dir");

  // The name may carry the data file's extension, in lower case too; the key and blob files go
  // with it.
  qbDeleteTableFiles(dir_.string(), "cards.qbd");
  EXPECT_FALSE(Exists("cards.QBD"));
  EXPECT_FALSE(Exists("cards.QBX"));
  EXPECT_FALSE(Exists("cards.QBB"));
  for (const char* kept : {"cards.txt", "cards.ABC", "cards.QB$", "cards.dir", "cardsX.QBD"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }

  // An empty data file (left by a failed build) goes; a short one stays.
  WriteBytes("cards.QBD", "");
  WriteBytes("deck.QBD", "QB");
  qbDeleteTableFiles(dir_.string(), "cards");
  qbDeleteTableFiles(dir_.string(), "deck");
  EXPECT_FALSE(Exists("cards.QBD"));
  EXPECT_TRUE(Exists("deck.QBD"));
}

TEST_F(TableTest, DeletingKeepsFilesInUseAndRefusesBadNames) {
  BuildCards();
  // The table is open (exclusively): its data file cannot be checked, so it stays.
  qbDeleteTableFiles(dir_.string(), "cards");
  EXPECT_TRUE(Exists("cards.QBD"));
  // From here on the file is closed, so only the refusal of the name can keep it in place.
  qbCloseTableFiles(files_);
  // The first two patterns would match cards.QBD if they were expanded. The 32-character name is
  // refused with and without its extension.
  for (const char* name : {"c*", "card?", "", "../cards", "abcdefghijabcdefghijabcdefghijXY.QBD",
                           "abcdefghijabcdefghijabcdefghijXY"}) {
    SCOPED_TRACE(name);
    ExpectMessage(RaisedBy([&] { qbDeleteTableFiles(dir_.string(), name); }), 114,
                  qbGeneralStringTable());
  }
  EXPECT_TRUE(Exists("cards.QBD"));
  qbDeleteTableFiles(dir_.string(), "CARDS");  // found without case
  EXPECT_FALSE(Exists("cards.QBD"));
}

}  // namespace
