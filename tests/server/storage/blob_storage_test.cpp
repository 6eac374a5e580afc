#include "server/storage/blob_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/server/storage/table_test_support.h"
#include "tests/support/scratch_folder.h"

namespace {

using qbtest::ExpectMessage;
using qbtest::RaisedBy;
using qbtest::TableTest;

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 13 + i * 7 + i / 253);
  return bytes;
}

class BLOBTest : public TableTest {
 protected:
  // A table whose BLOBs live in its data file (no BLOB file).
  void Make(int32_t block_size) { BuildCards(block_size, 100); }

  // The slot of |number| (for update).
  uint8_t* Slot(TqbBLOBNr number) {
    uint32_t offset = 0;
    uint8_t* block = QBTblReadBLOBSlot(File(), qbReadHeader(File(), true), true, number, offset);
    return block + offset;
  }
  uint32_t SlotField(TqbBLOBNr number, uint32_t field) {
    return platform::LoadU32LE(Slot(number) + field);
  }
  void Write(TqbBLOBNr number, uint32_t offset, const std::vector<uint8_t>& data) {
    QBTblWriteBLOB(File(), number, static_cast<int32_t>(offset), data.data(),
                   static_cast<int32_t>(data.size()));
  }
  std::vector<uint8_t> Read(TqbBLOBNr number, int32_t offset, int32_t count) {
    std::vector<uint8_t> buffer(static_cast<size_t>(count));
    int32_t done = -1;
    uint16_t result = 1;
    QBTblReadBLOB(File(), number, offset, count, buffer.data(), done, result);
    EXPECT_EQ(result, 0);
    buffer.resize(static_cast<size_t>(done));
    return buffer;
  }
  int64_t Length(TqbBLOBNr number) {
    uint16_t result = 1;
    const int64_t length = QBTblGetBLOBLength(File(), number, result);
    EXPECT_EQ(result, 0);
    return length;
  }
  // Blocks of the file that are not free.
  uint32_t BlocksInUse() { return HeaderWord(kqbhwBlockCount) - HeaderWord(kqbhwFreeBlockCount); }
};

TEST(BLOBArithmetic, SegmentsAndOffsetsAtEachBoundary) {
  struct Case {
    uint32_t block_size;
    uint64_t x;
    uint32_t segments_for_length;  // a BLOB of x bytes
    uint32_t segment_of_byte;      // where byte x lies
  };
  const Case cases[] = {
      {4096, 0, 0, 0},    {4096, 255, 0, 0},    {4096, 256, 0, 1},    {4096, 257, 1, 1},
      {4096, 4319, 1, 1}, {4096, 4320, 1, 2},   {4096, 4321, 2, 2},   {4096, 8384, 2, 3},
      {32768, 256, 0, 1}, {32768, 32992, 1, 2}, {32768, 32993, 2, 2}, {8192, 8416, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.block_size << " " << c.x);
    EXPECT_EQ(qbBLOBSegmentsFor(c.x, c.block_size), c.segments_for_length);
    EXPECT_EQ(qbBLOBSegmentOf(c.x, c.block_size), c.segment_of_byte);
  }
  EXPECT_EQ(qbBLOBSegmentOffset(256, 4096), 32u);
  EXPECT_EQ(qbBLOBSegmentOffset(4319, 4096), 4095u);
  EXPECT_EQ(qbBLOBSegmentOffset(4320, 4096), 32u);
  EXPECT_EQ(qbBLOBSegmentOffset(32991, 32768), 32767u);
}

TEST_F(BLOBTest, StoredBLOBsUseTheSegmentsTheirLengthsNeed) {
  Make(4096);
  const uint32_t base = BlocksInUse();
  for (const uint32_t length : {256u, 257u, 4320u, 4321u}) {
    SCOPED_TRACE(length);
    const TqbBLOBNr number = QBTblAddBLOB(File());
    const auto data = Pattern(length, length);
    Write(number, 0, data);
    const uint32_t segments = qbBLOBSegmentsFor(length, 4096);
    EXPECT_EQ(SlotField(number, kqbBsSegments), segments);
    EXPECT_EQ(Length(number), length);
    EXPECT_EQ(Read(number, 0, static_cast<int32_t>(length) + 50), data);
    if (length == 4321) {
      // Byte 4320 is the first content byte of segment 2.
      const uint8_t* header = qbReadHeader(File(), false);
      const uint32_t first = SlotField(number, kqbBsFirstSegment);
      const uint8_t* s1 = QBTblReadBLOBSegment(File(), header, false, first);
      const uint8_t* s2 =
          QBTblReadBLOBSegment(File(), header, false, qbBlockWord(s1, kqbBwNextSegment));
      EXPECT_EQ(s2[32], data[4320]);
      EXPECT_EQ(s1[4095], data[4319]);
      EXPECT_EQ(qbBlockWord(s2, kqbBwOwner), number);
      EXPECT_EQ(qbBlockWord(s2, kqbBwNextSegment), kqbNone);
    }
    QBTblDeleteBLOB(File(), number);
  }
  // One slot block stays; every segment went back to the free chain.
  EXPECT_EQ(BlocksInUse(), base + 1);
}

TEST_F(BLOBTest, NumbersFollowTheSlotsAndAreReused) {
  Make(4096);
  std::vector<TqbBLOBNr> numbers;
  for (int i = 0; i < 15; ++i) numbers.push_back(QBTblAddBLOB(File()));
  EXPECT_EQ(numbers[0], 0x3020u);  // block 3, slot 0
  EXPECT_EQ(numbers[1], 0x3130u);  // 32 + 272
  EXPECT_EQ(numbers[13], 0x3000u + 32 + 13 * 272);
  EXPECT_EQ(numbers[14], 0x4020u);  // the 15th opens a new slot block
  EXPECT_EQ(HeaderWord(kqbhwBLOBCount), 15u);

  QBTblDeleteBLOB(File(), numbers[5]);
  EXPECT_EQ(HeaderWord(kqbhwBLOBCount), 14u);
  EXPECT_EQ(QBTblAddBLOB(File()), numbers[5]);
  Commit();
  Reopen();
  EXPECT_EQ(HeaderWord(kqbhwBLOBCount), 15u);
  EXPECT_EQ(QBTblAddBLOB(File()), 0x4020u + 272);
}

TEST_F(BLOBTest, WritesReadsAndTruncationsAtTheDocumentedPlaces) {
  Make(4096);
  const TqbBLOBNr number = QBTblAddBLOB(File());
  auto e = RaisedBy([&] { Write(number, 250, Pattern(10, 1)); });
  ExpectMessage(e, 59);
  EXPECT_EQ(e->Message(), "Offset value is greater than the length of the BLOB [" +
                              std::string(qbFileInfoName(File())) +
                              ", blob 12320, offset 250, "
                              "length 0]");

  std::vector<uint8_t> model = Pattern(300, 2);
  Write(number, 0, model);
  const uint32_t blocks = HeaderWord(kqbhwBlockCount);
  Write(number, 250, Pattern(10, 3));
  std::copy_n(Pattern(10, 3).begin(), 10, model.begin() + 250);
  EXPECT_EQ(Length(number), 300);
  EXPECT_EQ(SlotField(number, kqbBsSegments), 1u);
  EXPECT_EQ(Read(number, 0, 300), model);

  Write(number, 300, Pattern(100, 4));  // 400: still one segment
  EXPECT_EQ(HeaderWord(kqbhwBlockCount), blocks);
  Write(number, 400, Pattern(4000, 5));  // 4400: segment 2
  EXPECT_EQ(SlotField(number, kqbBsSegments), 2u);
  EXPECT_EQ(HeaderWord(kqbhwBlockCount), blocks + 1);
  Write(number, 4400, Pattern(600, 6));  // 5000
  EXPECT_EQ(Length(number), 5000);
  EXPECT_EQ(Read(number, 4990, 100).size(), 10u);
  EXPECT_EQ(Read(number, 5000, 100).size(), 0u);
  const auto tail = Pattern(600, 6);
  EXPECT_EQ(Read(number, 4990, 100), std::vector<uint8_t>(tail.end() - 10, tail.end()));

  ExpectMessage(RaisedBy([&] { QBTblTruncateBLOB(File(), number, 5001); }), 58);
  QBTblTruncateBLOB(File(), number, 300);
  EXPECT_EQ(SlotField(number, kqbBsSegments), 1u);
  EXPECT_EQ(HeaderWord(kqbhwFreeBlockCount), 1u);
  const uint8_t* s1 = QBTblReadBLOBSegment(File(), qbReadHeader(File(), false), false,
                                           SlotField(number, kqbBsFirstSegment));
  EXPECT_EQ(qbBlockWord(s1, kqbBwNextSegment), kqbNone);
  QBTblTruncateBLOB(File(), number, 0);
  EXPECT_EQ(HeaderWord(kqbhwFreeBlockCount), 2u);
  EXPECT_EQ(SlotField(number, kqbBsFirstSegment), kqbNone);
  EXPECT_EQ(Length(number), 0);
}

TEST_F(BLOBTest, ASlotIsNeverFreedTwice) {
  Make(4096);
  const TqbBLOBNr empty = QBTblAddBLOB(File());
  const TqbBLOBNr full = QBTblAddBLOB(File());
  Write(full, 0, Pattern(5000, 1));
  EXPECT_FALSE(QBTblFreeBLOB(File(), full));  // holds data: nothing happens
  EXPECT_EQ(Length(full), 5000);
  EXPECT_TRUE(QBTblFreeBLOB(File(), empty));
  QBTblDeleteBLOB(File(), full);
  const uint32_t count = HeaderWord(kqbhwBLOBCount);
  const uint32_t free_blocks = HeaderWord(kqbhwFreeBlockCount);
  for (const TqbBLOBNr number : {empty, full}) {
    SCOPED_TRACE(number);
    ExpectMessage(RaisedBy([&] { QBTblDeleteBLOB(File(), number); }), 54);
    ExpectMessage(RaisedBy([&] { QBTblFreeBLOB(File(), number); }), 54);
    ExpectMessage(RaisedBy([&] { Length(number); }), 54);
    ExpectMessage(RaisedBy([&] { Write(number, 0, Pattern(1, 1)); }), 54);
  }
  EXPECT_EQ(HeaderWord(kqbhwBLOBCount), count);
  EXPECT_EQ(HeaderWord(kqbhwFreeBlockCount), free_blocks);
  // The free chain holds each slot once.
  const TqbBLOBNr a = QBTblAddBLOB(File());
  const TqbBLOBNr b = QBTblAddBLOB(File());
  const TqbBLOBNr c = QBTblAddBLOB(File());
  EXPECT_EQ(a, full);
  EXPECT_EQ(b, empty);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);

  // A freed slot without the engine's mark (as other writers leave the last
  // free slot) is still refused while it heads the free chain.
  QBTblDeleteBLOB(File(), c);
  platform::StoreU32LE(Slot(c) + kqbBsSegments, 0);
  ExpectMessage(RaisedBy([&] { QBTblDeleteBLOB(File(), c); }), 54);
}

// A damaged free chain that names a live slot must not hand that slot to a
// second BLOB: the add is refused with 55 and the live BLOB keeps its bytes.
TEST_F(BLOBTest, AFreeChainNamingALiveSlotIsRefused) {
  Make(4096);
  const TqbBLOBNr live = QBTblAddBLOB(File());
  Write(live, 0, Pattern(300, 4));  // one segment
  const TqbBLOBNr spare = QBTblAddBLOB(File());
  QBTblDeleteBLOB(File(), spare);
  const uint32_t count = HeaderWord(kqbhwBLOBCount);

  struct Case {
    const char* what;
    bool through_spare;  // the live slot named by a free slot's link, or by the head
  };
  for (const Case& c : {Case{"head", false}, Case{"link", true}}) {
    SCOPED_TRACE(c.what);
    if (c.through_spare) {
      qbSetBlockWord(qbReadHeader(File(), true), kqbhwFirstFreeBLOB, spare);
      platform::StoreU32LE(Slot(spare) + kqbBsLink, live);
      EXPECT_EQ(QBTblAddBLOB(File()), spare);  // the sound slot goes first
    } else {
      qbSetBlockWord(qbReadHeader(File(), true), kqbhwFirstFreeBLOB, live);
    }
    ExpectMessage(RaisedBy([&] { QBTblAddBLOB(File()); }), 55);
    if (c.through_spare) QBTblDeleteBLOB(File(), spare);
  }
  EXPECT_EQ(HeaderWord(kqbhwBLOBCount), count);
  qbSetBlockWord(qbReadHeader(File(), true), kqbhwFirstFreeBLOB, spare);
  platform::StoreU32LE(Slot(spare) + kqbBsLink, kqbNone);
  EXPECT_EQ(Read(live, 0, 300), Pattern(300, 4));

  // The unmarked last free slot that holds nothing (as other writers leave
  // it) is still taken.
  platform::StoreU32LE(Slot(spare) + kqbBsSegments, 0);
  EXPECT_EQ(QBTblAddBLOB(File()), spare);
}

TEST_F(BLOBTest, BadNumbersParametersAndSegmentsAnswerWithMessages) {
  Make(4096);
  const TqbBLOBNr number = QBTblAddBLOB(File());
  Write(number, 0, Pattern(9000, 1));  // three segments
  std::vector<uint8_t> buffer(100);
  int32_t done = 0;
  uint16_t result = 0;
  struct Case {
    const char* what;
    std::function<void()> body;
    int32_t message;
    const TbwStringResource* table;
  };
  const TbwStringResource* server = &qbServerStringTable();
  const TbwStringResource* general = &qbGeneralStringTable();
  auto read_at = [&](TqbBLOBNr n, int32_t offset, int32_t count) {
    return [&, n, offset, count] {
      QBTblReadBLOB(File(), n, offset, count, buffer.data(), done, result);
    };
  };
  const Case cases[] = {
      {"not a slot start", read_at(number + 1, 0, 1), 55, server},
      {"zero", read_at(0, 0, 1), 55, server},
      {"block beyond the file", read_at(0x9020, 0, 1), 49, server},
      {"an index block", read_at(0x1020, 0, 1), 56, server},
      {"a segment block", read_at(SlotField(number, kqbBsFirstSegment), 0, 1), 56, server},
      {"negative offset", read_at(number, -1, 1), 114, general},
      {"offset beyond 16 MB", read_at(number, 16777217, 1), 114, general},
      {"negative count", read_at(number, 0, -1), 114, general},
      {"write at a negative offset", [&] { QBTblWriteBLOB(File(), number, -5, buffer.data(), 1); },
       114, general},
      {"write a negative count", [&] { QBTblWriteBLOB(File(), number, 0, buffer.data(), -1); }, 114,
       general},
      {"truncate to a negative length", [&] { QBTblTruncateBLOB(File(), number, -1); }, 114,
       general},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectMessage(RaisedBy(c.body), c.message, *c.table);
  }
  EXPECT_EQ(Read(number, 0, 9000), Pattern(9000, 1));

  // Damaged slots and segment links.
  const uint8_t* header = qbReadHeader(File(), false);
  const uint32_t s1 = SlotField(number, kqbBsFirstSegment);
  const uint32_t s2 =
      qbBlockWord(QBTblReadBLOBSegment(File(), header, false, s1), kqbBwNextSegment);
  struct Damage {
    const char* what;
    uint8_t* at;
    uint32_t value;
    int32_t message;
  };
  uint8_t* seg2 = qbReadBlock(File(), s2 >> 12, true);
  const Damage damages[] = {
      {"length without its segments", Slot(number) + kqbBsLength, 20000, 57},
      {"segment of another BLOB", seg2 + 4 * kqbBwOwner, number + 272, 57},
      {"link into the middle of a block", Slot(number) + kqbBsFirstSegment, s1 + 4, 57},
      {"segment is a slot block", Slot(number) + kqbBsFirstSegment, (number & ~0xFFFu) | 0x20, 56},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    const uint32_t saved = platform::LoadU32LE(d.at);
    platform::StoreU32LE(d.at, d.value);
    ExpectMessage(RaisedBy([&] { Read(number, 8990, 10); }), d.message);
    platform::StoreU32LE(d.at, saved);
  }
  // A chain that runs on past its count, or back on itself, is refused when
  // it is freed, and no block is freed twice.
  qbSetBlockWord(qbReadBlock(File(), s2 >> 12, true), kqbBwNextSegment, s1);
  const uint32_t free_blocks = HeaderWord(kqbhwFreeBlockCount);
  ExpectMessage(RaisedBy([&] { QBTblDeleteBLOB(File(), number); }), 56);
  EXPECT_EQ(HeaderWord(kqbhwFreeBlockCount), free_blocks + 2);
}

// Random writes, reads and truncations of a few BLOBs against byte vectors.
void RunModel(std::function<TqbFileInfo*()> file, std::function<void()> commit,
              std::function<void()> next_operation, uint32_t block_size, uint32_t seed) {
  std::mt19937 random(seed);
  auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
  std::vector<TqbBLOBNr> numbers;
  std::vector<std::vector<uint8_t>> models(4);
  for (size_t i = 0; i < models.size(); ++i) numbers.push_back(QBTblAddBLOB(file()));
  const uint32_t capacity = block_size - 32;
  for (int step = 0; step < 600; ++step) {
    const size_t which = pick(4);
    std::vector<uint8_t>& model = models[which];
    const TqbBLOBNr number = numbers[which];
    const uint32_t length = static_cast<uint32_t>(model.size());
    // Lengths stay well inside the largest offset a caller may pass.
    switch (length > 200000 ? 4 : pick(5)) {
      case 0:
      case 1: {  // write at or below the end, sizes around the block edges
        const uint32_t offset = pick(length + 1);
        const uint32_t sizes[] = {pick(300), pick(capacity + 300), 256 + capacity - offset % 7,
                                  pick(3 * capacity)};
        const uint32_t count = sizes[pick(4)];
        const auto data = Pattern(count, static_cast<uint32_t>(step));
        QBTblWriteBLOB(file(), number, static_cast<int32_t>(offset), data.data(),
                       static_cast<int32_t>(count));
        if (offset + count > model.size()) model.resize(offset + count);
        std::copy(data.begin(), data.end(), model.begin() + offset);
        break;
      }
      case 2:
      case 3: {  // read a range, also beyond the end
        const uint32_t offset = pick(length + 10);
        const uint32_t count = pick(2 * capacity + 600);
        std::vector<uint8_t> buffer(count);
        int32_t done = -1;
        uint16_t result = 1;
        QBTblReadBLOB(file(), number, static_cast<int32_t>(offset), static_cast<int32_t>(count),
                      buffer.data(), done, result);
        const uint32_t expected = offset >= length ? 0 : std::min(count, length - offset);
        ASSERT_EQ(done, static_cast<int32_t>(expected)) << "step " << step;
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + expected,
                               model.begin() + std::min(offset, length)))
            << "step " << step;
        break;
      }
      case 4: {  // truncate
        const uint32_t new_length = pick(length + 1);
        QBTblTruncateBLOB(file(), number, static_cast<int32_t>(new_length));
        model.resize(new_length);
        break;
      }
    }
    if (step % 50 == 49) commit();
    if (step % 10 == 9) next_operation();
  }
  // Every block is a header, index header, stream, slot block or a segment
  // of a live BLOB: nothing leaked, nothing shared.
  uint32_t segments = 0;
  for (size_t i = 0; i < models.size(); ++i) {
    segments += qbBLOBSegmentsFor(models[i].size(), block_size);
  }
  const uint8_t* header = qbReadHeader(file(), false);
  EXPECT_EQ(qbBlockWord(header, kqbhwBlockCount) - qbBlockWord(header, kqbhwFreeBlockCount),
            4 + segments);
  commit();
  for (size_t i = 0; i < models.size(); ++i) {
    std::vector<uint8_t> buffer(models[i].size() + 1);
    int32_t done = -1;
    uint16_t result = 1;
    QBTblReadBLOB(file(), numbers[i], 0, static_cast<int32_t>(buffer.size()), buffer.data(), done,
                  result);
    buffer.resize(static_cast<size_t>(done));
    EXPECT_EQ(buffer, models[i]) << "BLOB " << i;
  }
}

TEST_F(BLOBTest, RandomSequencesMatchAByteModelAt4KB) {
  Make(4096);
  RunModel([this] { return File(); }, [this] { Commit(); }, [this] { NextOperation(); }, 4096, 1);
}

TEST_F(BLOBTest, RandomSequencesMatchAByteModelAt32KB) {
  Make(32768);
  RunModel([this] { return File(); }, [this] { Commit(); }, [this] { NextOperation(); }, 32768, 2);
}

TEST_F(BLOBTest, RandomSequencesSurviveAFreshBufferManager) {
  Make(4096);
  // Commits with reopen between them: what is on disk must carry the model.
  RunModel([this] { return File(); },
           [this] {
             Commit();
             Reopen();
           },
           [this] { NextOperation(); }, 4096, 3);
}

// A BLOB never grows beyond 16,777,216 bytes: a write whose end lies beyond
// is refused like an offset beyond it, and every byte stays readable.
TEST_F(BLOBTest, AWriteEndingBeyondTheLimitIsRefused) {
  Make(32768);
  constexpr int32_t kLimit = 16777216;
  const TqbBLOBNr number = QBTblAddBLOB(File());
  std::vector<uint8_t> whole(static_cast<size_t>(kLimit));
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i / 4099);
  Write(number, 0, whole);
  ASSERT_EQ(Length(number), kLimit);
  const std::vector<uint8_t> two(2, 0xAB);
  struct Case {
    int32_t offset;
    int32_t count;
  };
  for (const Case c :
       {Case{kLimit, 1}, Case{kLimit, 100000}, Case{kLimit - 1, 2}, Case{0, kLimit + 1}}) {
    SCOPED_TRACE(testing::Message() << c.offset << " + " << c.count);
    std::vector<uint8_t> data(static_cast<size_t>(c.count), 0xCD);
    const auto raised =
        RaisedBy([&] { QBTblWriteBLOB(File(), number, c.offset, data.data(), c.count); });
    ExpectMessage(raised, 114, qbGeneralStringTable());
    EXPECT_NE(std::string(raised->what()).find("parameter 3"), std::string::npos) << raised->what();
    EXPECT_EQ(Length(number), kLimit);
  }
  // The last byte may still be written, and is read back.
  QBTblWriteBLOB(File(), number, kLimit - 1, two.data(), 1);
  EXPECT_EQ(Length(number), kLimit);
  EXPECT_EQ(Read(number, kLimit - 2, 10), (std::vector<uint8_t>{whole[kLimit - 2], 0xAB}));
}

// ---- File BLOBs --------------------------------------------------------------------------

TEST_F(BLOBTest, FileBLOBsReadTheirFileFromTheTablesFolder) {
  Make(4096);
  const std::string content = "0123456789abcdefghij";
  WriteBytes("pic.bin", content);
  std::filesystem::create_directory(dir_ / "sub");
  WriteBytes("sub/deep.bin", "deep");

  const TqbBLOBNr pic = QBTblAddFileBLOB(File(), "pic.bin");
  std::string name = "x";
  EXPECT_TRUE(QBTblIsFileBLOB(File(), pic, name));
  EXPECT_EQ(name, "pic.bin");
  EXPECT_EQ(SlotField(pic, kqbBsLength), 7u);
  EXPECT_EQ(SlotField(pic, kqbBsSegments), kqbBLOBFileMark);
  EXPECT_EQ(Length(pic), static_cast<int64_t>(content.size()));
  const auto part = Read(pic, 3, 5);
  EXPECT_EQ(std::string(part.begin(), part.end()), "34567");
  EXPECT_EQ(Read(pic, 18, 10).size(), 2u);

  const TqbBLOBNr deep = QBTblAddFileBLOB(File(), "sub\\deep.bin");  // '\' separates
  EXPECT_EQ(Length(deep), 4);

  // A missing file answers with a result code, not an exception.
  const TqbBLOBNr gone = QBTblAddFileBLOB(File(), "gone.bin");
  uint16_t result = 0;
  EXPECT_EQ(QBTblGetBLOBLength(File(), gone, result), 0);
  EXPECT_EQ(result, kqbResFileBLOBOpen);
  std::vector<uint8_t> buffer(10, 0xEE);
  int32_t done = -1;
  QBTblReadBLOB(File(), gone, 0, 10, buffer.data(), done, result);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(result, kqbResFileBLOBOpen);

  ExpectMessage(RaisedBy([&] { Write(pic, 0, Pattern(3, 1)); }), 60);
  QBTblTruncateBLOB(File(), pic, 5);  // becomes an empty ordinary BLOB
  EXPECT_FALSE(QBTblIsFileBLOB(File(), pic, name));
  EXPECT_EQ(name, "");
  EXPECT_EQ(Length(pic), 0);
  Write(pic, 0, Pattern(3, 1));
  EXPECT_EQ(Read(pic, 0, 3), Pattern(3, 1));

  // A name stored by another writer is read as it is, absolute or not.
  const std::string absolute = (dir_ / "pic.bin").string();
  uint8_t* slot = Slot(deep);
  platform::StoreU32LE(slot + kqbBsLength, static_cast<uint32_t>(absolute.size()));
  std::copy(absolute.begin(), absolute.end(), slot + kqbBsInline);
  EXPECT_EQ(Length(deep), static_cast<int64_t>(content.size()));
}

// A file BLOB is read only from a regular file inside the table's folder,
// and never waits: a FIFO, a folder, and a name that a symbolic link or a
// stored absolute path leads out of the folder answer the open code at once.
TEST_F(BLOBTest, FileBLOBsReadOnlyRegularFilesInsideTheFolder) {
  // A guard against the fault this test is about: a blocking open would
  // hang the test, and the alarm ends it instead.
  alarm(20);
  Make(4096);
  const qbtest::ScratchFolder outside("qb_outside");
  const std::filesystem::path& outside_dir = outside.path();
  std::ofstream(outside_dir / "secret.txt") << "secret";
  WriteBytes("inside.txt", "inside");
  std::filesystem::create_directory(dir_ / "real");
  WriteBytes("real/deep.txt", "deeper");
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("inside.txt", dir_ / "near");
  std::filesystem::create_symlink("real", dir_ / "alias");
  std::filesystem::create_symlink("../" + outside_dir.filename().string() + "/secret.txt",
                                  dir_ / "far");
  std::filesystem::create_symlink(outside_dir / "secret.txt", dir_ / "far_absolute");
  std::filesystem::create_symlink(outside_dir, dir_ / "far_folder");
  std::filesystem::create_symlink("pipe", dir_ / "to_pipe");

  struct Case {
    std::string name;
    std::string content;  // empty: refused with the open code
  };
  const Case cases[] = {
      {"inside.txt", "inside"},
      {"near", "inside"},
      {"alias/deep.txt", "deeper"},
      {"ALIAS\\Deep.TXT", "deeper"},
      {"pipe", ""},
      {"to_pipe", ""},
      {"real", ""},
      {"far", ""},
      {"far_absolute", ""},
      {"far_folder/secret.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TqbBLOBNr number = QBTblAddFileBLOB(File(), c.name);
    uint16_t result = 0;
    const int64_t length = QBTblGetBLOBLength(File(), number, result);
    std::vector<uint8_t> buffer(16, 0);
    int32_t done = -1;
    uint16_t read_result = 0;
    QBTblReadBLOB(File(), number, 0, 16, buffer.data(), done, read_result);
    if (c.content.empty()) {
      EXPECT_EQ(result, kqbResFileBLOBOpen);
      EXPECT_EQ(length, 0);
      EXPECT_EQ(read_result, kqbResFileBLOBOpen);
      EXPECT_EQ(done, 0);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(length, static_cast<int64_t>(c.content.size()));
      EXPECT_EQ(read_result, 0);
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + done), c.content);
    }
  }

  // A stored absolute name (another writer's) outside the folder is refused.
  const TqbBLOBNr stored = QBTblAddFileBLOB(File(), "inside.txt");
  const std::string absolute = (outside_dir / "secret.txt").string();
  uint8_t* slot = Slot(stored);
  platform::StoreU32LE(slot + kqbBsLength, static_cast<uint32_t>(absolute.size()));
  std::copy(absolute.begin(), absolute.end(), slot + kqbBsInline);
  uint16_t result = 0;
  EXPECT_EQ(QBTblGetBLOBLength(File(), stored, result), 0);
  EXPECT_EQ(result, kqbResFileBLOBOpen);
  alarm(0);
}

TEST_F(BLOBTest, NewFileBLOBNamesMustStayInTheTablesFolder) {
  Make(4096);
  const uint32_t count = HeaderWord(kqbhwBLOBCount);
  for (const std::string& name :
       {std::string("/etc/passwd"), std::string("\\etc\\passwd"), std::string("../x"),
        std::string("a/../../x"), std::string("a\\..\\x"), std::string(".."), std::string(""),
        std::string("C:\\x.bmp"), std::string("a\0b", 3), std::string(256, 'n')}) {
    SCOPED_TRACE(name);
    ExpectMessage(RaisedBy([&] { QBTblAddFileBLOB(File(), name); }), 114, qbGeneralStringTable());
  }
  EXPECT_EQ(HeaderWord(kqbhwBLOBCount), count);
  QBTblAddFileBLOB(File(), "a..b/..c/x");  // dots inside names are fine
  QBTblAddFileBLOB(File(), std::string(255, 'n'));
}

}  // namespace
