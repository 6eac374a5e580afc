#include "server/storage/blob_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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

// ---- Slots as the format's own routines leave them -------------------------------------

// An independent writer of BLOB blocks for the tests. It edits a table
// file's bytes at the offsets of the table-file format, with none of the
// storage's code or constants, and does what a program that follows the
// format does: a new slot block chains its slots and writes nothing else
// into them (the page keeps what it held); a new BLOB takes the head of the
// free-slot chain; a delete frees the BLOB's segment blocks and links its
// slot into the free chain, leaving the slot's other words as the BLOB left
// them. A BLOB number is (block << log2 block size) + offset: the byte
// offset of its slot in the file.
class FormatWriter {
 public:
  explicit FormatWriter(std::filesystem::path path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    block_size_ = Word(12);  // header word 3
  }
  void Save() const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()),
              static_cast<std::streamsize>(bytes_.size()));
  }

  uint32_t Word(uint64_t at) const { return platform::LoadU32LE(bytes_.data() + at); }
  void SetWord(uint64_t at, uint32_t value) { platform::StoreU32LE(bytes_.data() + at, value); }
  uint32_t HeaderWord(int word) const { return Word(4 * static_cast<uint64_t>(word)); }
  void SetHeaderWord(int word, uint32_t value) { SetWord(4 * static_cast<uint64_t>(word), value); }
  uint64_t BlockAt(uint32_t block) const { return uint64_t{block} * block_size_; }
  bool HasSignature(uint32_t block, const char (&text)[5]) const {
    return std::equal(text, text + 4, bytes_.begin() + static_cast<std::ptrdiff_t>(BlockAt(block)));
  }
  uint32_t SlotNumber(uint32_t block, uint32_t k) const {
    return static_cast<uint32_t>(BlockAt(block)) + 32 + 272 * k;
  }
  uint32_t SlotsPerBlock() const { return (block_size_ - 32) / 272; }

  // A block for a new use: the head of the free-block chain, else a page
  // added at the end that holds |page_held| in every byte.
  uint32_t AllocBlock(uint8_t page_held) {
    uint32_t block;
    if (HeaderWord(7) != 0) {
      block = HeaderWord(8);
      SetHeaderWord(8, Word(BlockAt(block) + 4));
      SetHeaderWord(7, HeaderWord(7) - 1);
    } else {
      block = HeaderWord(6);
      bytes_.resize(bytes_.size() + block_size_, page_held);
      SetHeaderWord(6, block + 1);
    }
    SetWord(BlockAt(block) + 8, block);
    return block;
  }
  // A slot block whose slots become the free chain; only their links are
  // written.
  uint32_t NewSlotBlock(uint8_t page_held) {
    const uint32_t block = AllocBlock(page_held);
    StartBLOBBlock(block, 0, kNone, kNone);
    const uint32_t slots = SlotsPerBlock();
    for (uint32_t k = 0; k < slots; ++k) {
      SetWord(SlotNumber(block, k), k + 1 < slots ? SlotNumber(block, k + 1) : kNone);
    }
    SetHeaderWord(18, SlotNumber(block, 0));
    return block;
  }
  uint32_t AddBLOB(const std::vector<uint8_t>& content) {
    if (HeaderWord(18) == kNone) NewSlotBlock(0);
    const uint32_t number = HeaderWord(18);
    SetHeaderWord(18, Word(number));
    SetWord(number, kNone);
    SetWord(number + 4, static_cast<uint32_t>(content.size()));
    SetWord(number + 12, kNone);
    std::fill_n(bytes_.begin() + number + 16, 256, uint8_t{0});
    const size_t inline_part = std::min<size_t>(content.size(), 256);
    std::copy_n(content.begin(), inline_part, bytes_.begin() + number + 16);
    uint32_t segments = 0;
    uint64_t link_at = number + 12;
    for (size_t done = inline_part; done < content.size(); ++segments) {
      const uint32_t block = AllocBlock(0);
      StartBLOBBlock(block, 1, kNone, number);
      SetWord(link_at, static_cast<uint32_t>(BlockAt(block)) + 32);
      const size_t piece = std::min<size_t>(content.size() - done, block_size_ - 32);
      std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(done), piece,
                  bytes_.begin() + static_cast<std::ptrdiff_t>(BlockAt(block) + 32));
      done += piece;
      link_at = BlockAt(block) + 16;
    }
    SetWord(number + 8, segments);
    SetHeaderWord(17, HeaderWord(17) + 1);
    return number;
  }
  void DeleteBLOB(uint32_t number) {
    for (uint32_t link = Word(number + 12); link != kNone;) {
      const uint32_t block = link / block_size_;
      link = Word(BlockAt(block) + 16);
      std::copy_n("DEAD", 4, bytes_.begin() + static_cast<std::ptrdiff_t>(BlockAt(block)));
      SetWord(BlockAt(block) + 4, HeaderWord(8));
      SetHeaderWord(8, block);
      SetHeaderWord(7, HeaderWord(7) + 1);
    }
    SetWord(number, HeaderWord(18));
    SetHeaderWord(18, number);
    SetHeaderWord(17, HeaderWord(17) - 1);
  }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  void StartBLOBBlock(uint32_t block, uint32_t kind, uint32_t next, uint32_t owner) {
    std::copy_n("QBBH", 4, bytes_.begin() + static_cast<std::ptrdiff_t>(BlockAt(block)));
    SetWord(BlockAt(block) + 4, kNone);
    SetWord(BlockAt(block) + 12, kind);
    SetWord(BlockAt(block) + 16, next);
    SetWord(BlockAt(block) + 20, owner);
    SetWord(BlockAt(block) + 24, 0);
    SetWord(BlockAt(block) + 28, 0);
  }

  std::filesystem::path path_;
  std::vector<uint8_t> bytes_;
  uint32_t block_size_ = 0;
};

class FormatBLOBTest : public BLOBTest {
 protected:
  // Builds table |name| and hands its data file to |lay_out| through the
  // independent writer; the table is then opened again.
  void LayOut(const std::string& name, const std::function<void(FormatWriter&)>& lay_out) {
    DropBufferManager();
    NewBufferManager();
    auto dictionary = qbtest::RecordDictionary(4096, 100);
    Build(name, *dictionary);
    Commit();
    DropBufferManager();
    FormatWriter writer(dir_ / (name + ".QBD"));
    lay_out(writer);
    writer.Save();
    Reopen(name);
  }

  struct FreeSlots {
    const char* what;
    uint8_t page_held;            // the bytes of the new slot block's page
    std::vector<uint32_t> sizes;  // BLOBs the writer adds into it, in order
    std::vector<uint32_t> freed;  // then deletes, by slot index
    std::vector<uint32_t> taken;  // slot indexes new BLOBs get, in order
  };
  // Lays out table |name| as |c| says; then adds BLOBs until the free slots
  // are used up and beyond, and reads every BLOB back after a reopen.
  void AddUntilAFreshSlotBlock(const FreeSlots& c, const std::string& name) {
    std::map<TqbBLOBNr, std::vector<uint8_t>> held;
    uint32_t slot_block = 0;
    LayOut(name, [&](FormatWriter& w) {
      slot_block = w.NewSlotBlock(c.page_held);
      std::vector<uint32_t> numbers;
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        numbers.push_back(w.AddBLOB(Pattern(c.sizes[i], static_cast<uint32_t>(i))));
        held[numbers.back()] = Pattern(c.sizes[i], static_cast<uint32_t>(i));
      }
      for (const uint32_t k : c.freed) {
        w.DeleteBLOB(numbers[k]);
        held.erase(numbers[k]);
      }
    });
    for (size_t i = 0; i < c.taken.size(); ++i) {
      TqbBLOBNr number = 0;
      ASSERT_NO_THROW(number = QBTblAddBLOB(File())) << "new BLOB " << i;
      ASSERT_EQ(number, (slot_block << 12) + 32 + 272 * c.taken[i]) << "new BLOB " << i;
      EXPECT_EQ(Length(number), 0);
      held[number] = Pattern(i % 2 == 0 ? 300 : 40, static_cast<uint32_t>(100 + i));
      Write(number, 0, held[number]);
    }
    // The free slots are used up: a new slot block opens.
    const TqbBLOBNr beyond = QBTblAddBLOB(File());
    EXPECT_EQ(beyond & 0xFFFu, 32u);
    EXPECT_NE(beyond >> 12, slot_block);
    EXPECT_EQ(QBTblAddBLOB(File()), beyond + 272);
    held[beyond] = {};
    held[beyond + 272] = {};
    EXPECT_EQ(HeaderWord(kqbhwBLOBCount), held.size());
    Commit();
    Reopen(name);
    for (const auto& [number, content] : held) {
      SCOPED_TRACE(number);
      EXPECT_EQ(Read(number, 0, 6000), content);
    }
  }
};

// Every free slot that the chain names is taken, whatever its other words
// hold: the last slot of a new slot block holds what the page held, and a
// slot freed when no slot was free keeps its BLOB's words. New BLOBs use
// the free slots up in chain order, start empty, keep their own bytes and
// leave the other BLOBs alone; then a new slot block follows.
TEST_F(FormatBLOBTest, FreeSlotsAsTheFormatLeavesThemAreTaken) {
  const std::vector<uint32_t> full = {10, 20, 30, 40, 50, 300, 60, 70, 80, 5000, 90, 0, 1, 2};
  const FreeSlots cases[] = {
      {"new slot block, one BLOB", 0, {10}, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"new slot block on a page that held -1 everywhere",
       0xFF,
       {10, 300},
       {},
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"slot freed when none was free", 0, full, {5}, {5}},
      {"two slots freed, the first when none was free", 0, full, {5, 9}, {9, 5}},
      {"a freed slot ahead of the new block's slots",
       0,
       {300, 10},
       {0},
       {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
  };
  int table = 0;
  for (const FreeSlots& c : cases) {
    SCOPED_TRACE(c.what);
    AddUntilAFreshSlotBlock(c, "t" + std::to_string(++table));
  }
}

// The engine's own slot blocks and freed slots are laid out as the format
// says, with one addition: a free slot also carries the free mark (length 0,
// segment count -2, first segment -1), which tells a stale number of a free
// slot from a live BLOB. A writer that follows the format takes them.
TEST_F(FormatBLOBTest, TheEnginesFreeSlotsAreLaidOutAsTheFormatSays) {
  Make(4096);
  const TqbBLOBNr a = QBTblAddBLOB(File());
  const TqbBLOBNr b = QBTblAddBLOB(File());
  Write(b, 0, Pattern(300, 1));  // one segment
  const TqbBLOBNr c = QBTblAddBLOB(File());
  QBTblDeleteBLOB(File(), b);
  Commit();
  DropBufferManager();

  FormatWriter w(dir_ / "cards.QBD");
  const uint32_t block = a >> 12;
  EXPECT_TRUE(w.HasSignature(block, "QBBH"));
  const uint64_t at = w.BlockAt(block);
  const uint32_t block_words[] = {0xFFFFFFFFu, block, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(w.Word(at + 4 + 4 * i), block_words[i]) << i;
  ASSERT_EQ(a, w.SlotNumber(block, 0));
  ASSERT_EQ(b, w.SlotNumber(block, 1));
  ASSERT_EQ(c, w.SlotNumber(block, 2));
  EXPECT_EQ(w.HeaderWord(17), 2u);
  EXPECT_EQ(w.HeaderWord(18), b);
  // The freed slot links to the slots the new block chained, in order.
  std::vector<uint32_t> chain;
  for (uint32_t n = w.HeaderWord(18); n != 0xFFFFFFFFu && chain.size() < 20; n = w.Word(n)) {
    chain.push_back(n);
    EXPECT_EQ(w.Word(n + 4), 0u) << n;
    EXPECT_EQ(w.Word(n + 8), 0xFFFFFFFEu) << n;
    EXPECT_EQ(w.Word(n + 12), 0xFFFFFFFFu) << n;
  }
  std::vector<uint32_t> expected = {b};
  for (uint32_t k = 3; k < w.SlotsPerBlock(); ++k) expected.push_back(w.SlotNumber(block, k));
  EXPECT_EQ(chain, expected);
  // Its segment went onto the free-block chain.
  ASSERT_EQ(w.HeaderWord(7), 1u);
  EXPECT_TRUE(w.HasSignature(w.HeaderWord(8), "DEAD"));

  // The format's routines take the engine's free slots, and the engine reads
  // what they wrote.
  const auto first = Pattern(50, 7);
  const auto second = Pattern(400, 8);
  EXPECT_EQ(w.AddBLOB(first), b);
  EXPECT_EQ(w.AddBLOB(second), w.SlotNumber(block, 3));
  w.Save();
  Reopen();
  EXPECT_EQ(Read(b, 0, 1000), first);
  EXPECT_EQ(Read(w.SlotNumber(block, 3), 0, 1000), second);
  EXPECT_EQ(QBTblAddBLOB(File()), w.SlotNumber(block, 4));
}

// A free chain that names its own head, or leads out of the file or into a
// block that holds no slots, is refused (nothing changes) rather than
// handing out one slot twice or reading past the file; the live BLOB keeps
// its bytes, and once the chain is sound again new BLOBs are added.
TEST_F(BLOBTest, AFreeChainThatLoopsOrLeavesTheFileIsRefused) {
  Make(4096);
  const TqbBLOBNr live = QBTblAddBLOB(File());
  Write(live, 0, Pattern(300, 4));  // one segment
  const TqbBLOBNr spare = QBTblAddBLOB(File());
  QBTblDeleteBLOB(File(), spare);
  const uint32_t count = HeaderWord(kqbhwBLOBCount);
  const uint32_t head = HeaderWord(kqbhwFirstFreeBLOB);
  ASSERT_EQ(head, spare);
  const uint32_t link = SlotField(spare, kqbBsLink);
  const uint32_t segment = SlotField(live, kqbBsFirstSegment);
  const uint32_t beyond = (HeaderWord(kqbhwBlockCount) << 12) + 32;

  struct Case {
    const char* what;
    bool through_link;  // the damage is the head's link (found at the second add)
    uint32_t value;
    int32_t message;
  };
  const Case cases[] = {
      {"head names itself", true, spare, 55},
      {"head beyond the file", false, beyond, 49},
      {"link beyond the file", true, beyond, 49},
      {"head not at a slot", false, spare + 4, 55},
      {"head in an index block", false, 0x1020, 56},
      {"link into a segment block", true, segment, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool taken = false;
    if (c.through_link) {
      platform::StoreU32LE(Slot(spare) + kqbBsLink, c.value);
      if (c.value != spare) {  // the sound head goes first
        EXPECT_EQ(QBTblAddBLOB(File()), spare);
        taken = true;
      }
    } else {
      qbSetBlockWord(qbReadHeader(File(), true), kqbhwFirstFreeBLOB, c.value);
    }
    const uint32_t first_free = HeaderWord(kqbhwFirstFreeBLOB);
    ExpectMessage(RaisedBy([&] { QBTblAddBLOB(File()); }), c.message);
    EXPECT_EQ(HeaderWord(kqbhwFirstFreeBLOB), first_free);
    EXPECT_EQ(HeaderWord(kqbhwBLOBCount), count + (taken ? 1 : 0));
    if (taken) QBTblDeleteBLOB(File(), spare);
    qbSetBlockWord(qbReadHeader(File(), true), kqbhwFirstFreeBLOB, head);
    platform::StoreU32LE(Slot(spare) + kqbBsLink, link);
  }
  EXPECT_EQ(Read(live, 0, 300), Pattern(300, 4));
  EXPECT_EQ(QBTblAddBLOB(File()), spare);
  EXPECT_EQ(QBTblAddBLOB(File()), link);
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
