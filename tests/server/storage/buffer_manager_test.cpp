#include "server/storage/buffer_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/memory_pools.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "server/storage/file_routines.h"
#include "server/storage/open_files.h"
#include "tests/server/storage/file_test_support.h"
#include "tests/test_names.h"

namespace {

using qbtest::RaisedBy;

constexpr int32_t kBlock = 4096;

// Bytes of a table file: a valid header block, then blocks 1..count-1 each
// filled with Fill(n) and its number at offset 8.
uint8_t Fill(uint32_t block) {
  return static_cast<uint8_t>(block * 7 + 1);
}

std::string HeaderBlock(int32_t block_size, uint32_t record_count = 0) {
  std::string bytes(static_cast<size_t>(block_size), '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  std::memcpy(p, "QBFH", 4);
  platform::StoreU32LE(p + 4, 0xFFFFFFFFu);
  platform::StoreU32LE(p + 8, 0);
  platform::StoreI32LE(p + 12, block_size);
  platform::StoreU32LE(p + 16, 0);
  platform::StoreU32LE(p + 36, record_count);
  return bytes;
}

std::string TableBytes(uint32_t count, int32_t block_size = kBlock) {
  std::string bytes = HeaderBlock(block_size, 11);
  for (uint32_t n = 1; n < count; ++n) {
    std::string block(static_cast<size_t>(block_size), static_cast<char>(Fill(n)));
    platform::StoreU32LE(reinterpret_cast<uint8_t*>(block.data()) + 8, n);
    bytes += block;
  }
  return bytes;
}

// ---- Recording file routines (plain functions: the table holds no state) ----

struct Io {
  std::string file;
  int64_t offset;
  int32_t count;
};
std::vector<Io> g_writes;
std::vector<std::string> g_reopens;
std::vector<std::string> g_flushes;
// Every write and sync, in order: "write <file>", "flush <file>".
std::vector<std::string> g_events;
int g_fail_write_at = -1;     // index in g_writes of a write that fails (disk full)
bool g_fail_from_then_on = false;  // every write from g_fail_write_at on fails
std::string g_watch_journal;  // journal path that Reopen copies
std::string g_journal_at_reopen;
bool g_table_written_before_complete = false;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int32_t RecordingWrite(TqbFileInfo* info, int32_t count, const void* buffer) {
  const std::string name(qbFileInfoName(info));
  if (!g_watch_journal.empty() && name != g_watch_journal) {
    const std::string journal = FileBytes(g_watch_journal);
    if (journal.size() < 8 || journal[4] != 1) g_table_written_before_complete = true;
  }
  g_writes.push_back({name, qbioPosition(info), count});
  g_events.push_back("write " + name);
  const int at = static_cast<int>(g_writes.size()) - 1;
  if (at == g_fail_write_at || (g_fail_from_then_on && g_fail_write_at >= 0 && at > g_fail_write_at)) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileWrite, {name, 112});
  }
  return qbioWrite(info, count, buffer);
}

std::vector<Io> g_reads;

// A journal that cannot be made: the disk is full.
int32_t FullDiskCreate(std::string_view folder, std::string_view name, std::string_view) {
  qbRaiseFormatted<EqbServerException>(
      qbServerStringTable(), kqbMsgFileOpen,
      {std::string(folder) + "/" + std::string(name), platform::kErrorDiskFull});
}

int32_t RecordingRead(TqbFileInfo* info, int32_t count, void* buffer) {
  g_reads.push_back({std::string(qbFileInfoName(info)), qbioPosition(info), count});
  return qbioRead(info, count, buffer);
}

int32_t RecordingReopen(TqbFileInfo* info) {
  g_reopens.emplace_back(qbFileInfoName(info));
  if (!g_watch_journal.empty()) g_journal_at_reopen = FileBytes(g_watch_journal);
  return qbioReopen(info);
}

void RecordingFlush(TqbFileInfo* info) {
  g_flushes.emplace_back(qbFileInfoName(info));
  g_events.push_back("flush " + g_flushes.back());
  qbioFlush(info);
}

class BufferManagerTest : public qbtest::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    g_writes.clear();
    g_reads.clear();
    g_reopens.clear();
    g_flushes.clear();
    g_events.clear();
    g_fail_write_at = -1;
    g_fail_from_then_on = false;
    g_watch_journal.clear();
    g_journal_at_reopen.clear();
    g_table_written_before_complete = false;
    bm_.EndUse();
  }
  void TearDown() override {
    for (auto& file : files_) bm_.ReleaseFile(file.get());
    files_.clear();
    FileTest::TearDown();
  }

  void Record() {
    routines_.Set(&TqbFileRoutines::Write, &RecordingWrite);
    routines_.Set(&TqbFileRoutines::Read, &RecordingRead);
    routines_.Set(&TqbFileRoutines::Reopen, &RecordingReopen);
    routines_.Set(&TqbFileRoutines::Flush, &RecordingFlush);
  }

  // An open record of a table file |root|.QBD written with |bytes|.
  TqbFileInfo* OpenTable(const std::string& root, const std::string& bytes,
                         uint32_t transaction = 0) {
    WriteBytes(root + ".QBD", bytes);
    files_.emplace_back(qbFileInfoCreate(PathOf(root), "QBD", &bm_));
    TqbFileInfo* file = files_.back().get();
    qbFileOpen(file, true, false, false, false);
    file->transaction = transaction;
    return file;
  }

  // The bytes of block |n| of the file on disk.
  std::string DiskBlock(const std::string& root, uint32_t n, int32_t size = kBlock) {
    return ReadBytes(root + ".QBD").substr(static_cast<size_t>(n) * size, size);
  }

  static std::string Bytes(const uint8_t* p, int32_t size = kBlock) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
  }

  static uint32_t Word(const uint8_t* p, int n) { return platform::LoadU32LE(p + 4 * n); }

  TqbBufferManager bm_;
  std::vector<TqbFileInfoPtr> files_;
};

void ExpectServer(const std::optional<EqbServerException>& e, int32_t id) {
  ASSERT_TRUE(e.has_value()) << "nothing raised, expected server message " << id;
  EXPECT_EQ(e->MessageNumber(), id) << e->what();
  EXPECT_EQ(&e->Table(), &qbServerStringTable());
}

// ---- The cache ---------------------------------------------------------------------

TEST_F(BufferManagerTest, FullCacheOfCleanPagesReusesTheOldestNotTheHeader) {
  bm_.SetReadAheadBytes(0);  // a page per read: the rule is checked read by read
  TqbFileInfo* file = OpenTable("T", TableBytes(503));
  bm_.ReadHeaderBlock(file, false);
  for (uint32_t n = 1; n < 500; ++n) bm_.ReadBlock(file, n, false);
  ASSERT_EQ(bm_.PageCount(), 500);
  bm_.ReadBlock(file, 1, false);  // block 1 is now recent; block 2 the oldest block

  bm_.BeginUse();
  const uint8_t* p = bm_.ReadBlock(file, 500, false);
  EXPECT_EQ(Word(p, 2), 500u);
  EXPECT_EQ(p[100], Fill(500));
  EXPECT_EQ(bm_.PageCount(), 500);
  EXPECT_FALSE(bm_.PageState(file, 2).cached);
  EXPECT_TRUE(bm_.PageState(file, 1).cached);
  EXPECT_TRUE(bm_.PageState(file, 0).cached);  // the oldest page of all, never taken
  bm_.ReadBlock(file, 501, false);
  EXPECT_FALSE(bm_.PageState(file, 3).cached);
  EXPECT_EQ(bm_.PageCount(), 500);
  bm_.EndUse();
}

TEST_F(BufferManagerTest, SizedFromTheFilesInUseTheCacheKeepsThemWholeUpToItsCeiling) {
  std::string big = TableBytes(1203);
  platform::StoreU32LE(reinterpret_cast<uint8_t*>(big.data()) + 24, 1203);  // block count
  TqbFileInfo* file = OpenTable("T", big);
  std::string small = TableBytes(10);
  platform::StoreU32LE(reinterpret_cast<uint8_t*>(small.data()) + 24, 10);
  TqbFileInfo* other = OpenTable("O", small);
  bm_.SizeFromFilesInUse(int64_t{1} << 30);
  bm_.ReadHeaderBlock(other, false);
  bm_.ReadHeaderBlock(file, false);
  EXPECT_EQ(bm_.PageLimit(), 1213);
  for (uint32_t n = 1; n < 1203; ++n) bm_.ReadBlock(file, n, false);
  bm_.ReadBlock(other, 1, false);
  EXPECT_EQ(bm_.PageCount(), 1205);
  EXPECT_TRUE(bm_.PageState(file, 1).cached);  // nothing was reused

  // A ceiling of 600 pages: the next block reuses the oldest page.
  bm_.SizeFromFilesInUse(600 * int64_t{kBlock});
  EXPECT_EQ(bm_.PageLimit(), 600);
  bm_.ReadBlock(other, 2, false);
  EXPECT_EQ(bm_.PageCount(), 1205);
  EXPECT_FALSE(bm_.PageState(file, 1).cached);
  // Never below 500 pages; 0 gives back the fixed limit.
  bm_.SizeFromFilesInUse(kBlock);
  EXPECT_EQ(bm_.PageLimit(), kqbbmMaximumPages);
  bm_.SizeFromFilesInUse(0);
  EXPECT_EQ(bm_.PageLimit(), kqbbmMaximumPages);
}

TEST_F(BufferManagerTest, APageLetGoGivesItsMemoryToTheNextPage) {
  if (kqbPoolsUseHeap) GTEST_SKIP() << "page buffers come from the heap in this build";
  TqbFileInfo* first = OpenTable("A", TableBytes(3));
  TqbFileInfo* second = OpenTable("B", TableBytes(3));
  bm_.ReadHeaderBlock(first, false);
  const uint8_t* let_go = bm_.ReadBlock(first, 1, false);
  bm_.ReleaseFile(first);
  bm_.ReadHeaderBlock(second, false);
  const uint8_t* next = bm_.ReadBlock(second, 1, false);
  EXPECT_TRUE(next == let_go || bm_.ReadBlock(second, 0, false) == let_go);
  EXPECT_EQ(Bytes(next), DiskBlock("B", 1));
}

TEST_F(BufferManagerTest, AmongEqualStampsTheHighestBlockIsReusedFirst) {
  bm_.SetReadAheadBytes(0);  // a page per read: the rule is checked read by read
  TqbFileInfo* file = OpenTable("T", TableBytes(501));
  // The 500th read wraps the counter: all pages stamp 1, the last one 2.
  bm_.SetStampCounter(0xFFFFFFFFu - 499);
  bm_.ReadHeaderBlock(file, false);
  for (uint32_t n = 1; n < 500; ++n) bm_.ReadBlock(file, n, false);
  ASSERT_EQ(bm_.PageState(file, 499).stamp, 2u);
  ASSERT_EQ(bm_.PageState(file, 1).stamp, 1u);
  bm_.ReadBlock(file, 500, false);
  EXPECT_EQ(bm_.PageCount(), 500);
  EXPECT_FALSE(bm_.PageState(file, 498).cached);
  EXPECT_TRUE(bm_.PageState(file, 1).cached);
  EXPECT_TRUE(bm_.PageState(file, 499).cached);
}

// Crash rule 1: a dirty page is neither reused nor written to make room.
TEST_F(BufferManagerTest, DirtyPagesAreNeverRecycledSoTheCacheGrows) {
  TqbFileInfo* file = OpenTable("T", TableBytes(502), 7);
  bm_.StartTransaction(7, false, "");
  bm_.ReadHeaderBlock(file, true);
  for (uint32_t n = 1; n < 500; ++n) bm_.ReadBlock(file, n, true)[40] = 0x5A;
  ASSERT_EQ(bm_.PageCount(), 500);
  Record();
  bm_.BeginUse();
  bm_.ReadBlock(file, 500, false);
  bm_.EndUse();
  EXPECT_TRUE(g_writes.empty());
  EXPECT_EQ(bm_.PageCount(), 501);
  for (uint32_t n = 1; n < 500; ++n) ASSERT_TRUE(bm_.PageState(file, n).dirty) << n;
  EXPECT_EQ(bm_.ReadBlock(file, 17, false)[40], 0x5A);
}

// Every reuse, checked against what the rule allows: one clean block page
// goes, not pinned by the operation, and a hot one (used again) only while
// the hot pages are more than their share or no cold page could go; the
// cache grows only at its limit. Reads, reads
// for update, commits (whose pages become clean with old stamps), rollbacks
// (whose pages become free), operations that pin pages, and a wrap of the
// stamp counter (which makes most stamps equal) are mixed at random over two
// files with more blocks than the cache holds.
TEST_F(BufferManagerTest, EveryReuseTakesThePageTheRuleNames) {
  bm_.SetReadAheadBytes(0);  // a page per read: the rule is checked read by read
  constexpr uint32_t kFileBlocks = 330;
  constexpr uint32_t kKey = 7;
  TqbFileInfo* files[2] = {OpenTable("A", TableBytes(kFileBlocks), kKey),
                           OpenTable("B", TableBytes(kFileBlocks), kKey)};
  for (TqbFileInfo* file : files) bm_.ReadHeaderBlock(file, false);
  std::mt19937 random(20261216);
  bool open = false;
  bool in_use = false;
  int reuses = 0, equal_stamp_reuses = 0, growths = 0, free_reuses = 0;
  int hot_reuses = 0;
  const size_t hot_share = static_cast<size_t>(bm_.HotShare());

  struct Cached {
    int file;
    uint32_t block;
    TqbbmPageState state;
  };
  for (int step = 0; step < 4000; ++step) {
    if (step == 2500) bm_.SetStampCounter(0xFFFFFFFFu - 150);
    const uint32_t dice = random() % 100;
    if (dice < 3) {
      if (in_use)
        bm_.EndUse();
      else
        bm_.BeginUse();
      in_use = !in_use;
      continue;
    }
    if (dice < 8) {
      if (!open) {
        bm_.StartTransaction(kKey, false, "");
        open = true;
      } else {
        switch (random() % 4) {
          case 0:
            bm_.Commit(kKey);
            open = false;
            break;
          case 1:
            bm_.CommitPartial(kKey);
            break;
          case 2:
            bm_.Rollback(kKey);
            open = false;
            break;
          default:
            bm_.RollbackPartial(kKey);
            break;
        }
      }
      continue;
    }
    const int f = static_cast<int>(random() % 2);
    const uint32_t block = 1 + static_cast<uint32_t>(random() % (kFileBlocks - 1));
    const bool for_update = open && random() % 4 == 0;

    // The cached pages; the clean block pages among them.
    std::vector<Cached> cached;
    for (int g = 0; g < 2; ++g) {
      for (uint32_t n = 0; n < kFileBlocks; ++n) {
        const TqbbmPageState state = bm_.PageState(files[g], n);
        if (state.cached) cached.push_back({g, n, state});
      }
    }
    std::vector<const Cached*> order;
    for (const Cached& c : cached) {
      if (c.block != 0 && !c.state.dirty) order.push_back(&c);
    }
    const bool was_cached = bm_.PageState(files[f], block).cached;
    const int32_t pages = bm_.PageCount();
    const bool has_free = pages > static_cast<int32_t>(cached.size());
    size_t hot = 0;
    for (const Cached* c : order) hot += c->state.hot ? 1 : 0;
    const uint32_t bound = bm_.InUseBound();
    const uint8_t* p = bm_.ReadBlock(files[f], block, for_update);
    ASSERT_EQ(Word(p, 2), block) << "step " << step;

    // At most one page went, and only to make room for this block: a clean
    // block page not pinned by the operation, a hot one only when the hot
    // pages are more than their share or no cold page could go.
    std::vector<const Cached*> gone;
    for (const Cached& c : cached) {
      if (!bm_.PageState(files[c.file], c.block).cached) gone.push_back(&c);
    }
    const int32_t now = bm_.PageCount();
    if (was_cached || has_free) {
      ASSERT_TRUE(gone.empty()) << "step " << step;
      ASSERT_EQ(now, pages) << "step " << step;
      if (!was_cached) ++free_reuses;
      continue;
    }
    ASSERT_LE(gone.size(), 1u) << "step " << step;
    ASSERT_EQ(now, pages + (gone.empty() ? 1 : 0)) << "step " << step;
    if (gone.empty()) {
      ++growths;
      continue;
    }
    const Cached* victim = gone[0];
    ASSERT_GE(pages, kqbbmMaximumPages) << "step " << step;
    ASSERT_NE(victim->block, 0u) << "step " << step;
    ASSERT_FALSE(victim->state.dirty) << "step " << step;  // crash rule 1
    ASSERT_LT(victim->state.stamp, bound) << "step " << step;
    ++reuses;
    if (victim->state.stamp == 1) ++equal_stamp_reuses;
    if (victim->state.hot && hot > hot_share) ++hot_reuses;
  }
  if (in_use) bm_.EndUse();
  // The walk went through every path it is meant to check.
  EXPECT_GT(reuses, 100);
  EXPECT_GT(equal_stamp_reuses, 5);
  EXPECT_GT(growths, 10);
  EXPECT_GT(free_reuses, 10);
  EXPECT_GT(hot_reuses, 10);
}

// One pass over more blocks than the cache holds, at the fixed limit and
// with a cache sized to a ceiling below the file: the pages used again (far
// enough apart) stay, the pass reuses its own pages and those used once (or
// twice in a row), the cache never grows past its limit and hands out no
// buffer it did not have before it was full.
TEST_F(BufferManagerTest, AScanReusesItsOwnPagesAndLeavesThePagesUsedAgain) {
  bm_.SetReadAheadBytes(0);  // a page per read: the rule is checked read by read
  constexpr uint32_t kFileBlocks = 2400;
  struct Case {
    int64_t ceiling;  // 0: the fixed limit
    int32_t limit;
  };
  for (const Case& c : {Case{0, kqbbmMaximumPages}, Case{640 * int64_t{kBlock}, 640}}) {
    SCOPED_TRACE(c.limit);
    std::string bytes = TableBytes(kFileBlocks);
    platform::StoreU32LE(reinterpret_cast<uint8_t*>(bytes.data()) + 24, kFileBlocks);
    TqbFileInfo* file = OpenTable("T" + std::to_string(c.limit), bytes);
    bm_.SizeFromFilesInUse(c.ceiling);
    bm_.ReadHeaderBlock(file, false);
    ASSERT_EQ(bm_.PageLimit(), c.limit);
    const uint32_t distance = bm_.ReuseDistance();
    ASSERT_EQ(distance, static_cast<uint32_t>(c.limit / 8));

    // Every buffer handed out; once the cache is full none is new.
    std::set<const uint8_t*> buffers;
    bool full = false;
    int32_t fresh_after_full = 0;
    const auto read = [&](uint32_t n) {
      const uint8_t* p = bm_.ReadBlock(file, n, false);
      EXPECT_EQ(Word(p, 2), n);
      if (buffers.insert(p).second && full) ++fresh_after_full;
      full = full || bm_.PageCount() == c.limit;
    };

    // Blocks 1..20 read, then |distance| others, then 1..20 again: used
    // again. Block 21 read twice in a row: one use.
    for (uint32_t n = 1; n <= 20; ++n) read(n);
    read(21);
    read(21);
    for (uint32_t n = 0; n < distance; ++n) read(22 + n);
    for (uint32_t n = 1; n <= 20; ++n) read(n);
    for (uint32_t n = 1; n <= 20; ++n) ASSERT_TRUE(bm_.PageState(file, n).hot) << n;
    EXPECT_FALSE(bm_.PageState(file, 21).hot);

    // The pass: each block once, the hot ones among them read again now and
    // then as an index's nodes are.
    for (uint32_t n = 22 + distance; n < kFileBlocks; ++n) {
      read(n);
      ASSERT_LE(bm_.PageCount(), c.limit) << n;
      if (n % 500 == 0) read(1 + n % 20);
    }
    EXPECT_TRUE(full);
    EXPECT_EQ(fresh_after_full, 0);
    for (uint32_t n = 1; n <= 20; ++n) EXPECT_TRUE(bm_.PageState(file, n).cached) << n;
    for (uint32_t n = 21; n < 22 + distance; ++n) EXPECT_FALSE(bm_.PageState(file, n).cached) << n;
    EXPECT_TRUE(bm_.PageState(file, kFileBlocks - 1).cached);
    bm_.ReleaseFile(file);
  }
}

// A ceiling far above the file: one pass keeps no more than the probation
// share of what it touched, however large the limit, while the pages used
// again stay and the cache grows with them. Pages a commit cleans join the
// same bound.
TEST_F(BufferManagerTest, OnePassUnderALargeCeilingKeepsOnlyItsProbationShare) {
  constexpr uint32_t kFileBlocks = 3600;
  constexpr uint32_t kHotBlocks = 300;
  constexpr uint32_t kKey = 5;
  std::string bytes = TableBytes(kFileBlocks);
  platform::StoreU32LE(reinterpret_cast<uint8_t*>(bytes.data()) + 24, kFileBlocks);
  TqbFileInfo* file = OpenTable("T", bytes, kKey);
  bm_.SizeFromFilesInUse(int64_t{1} << 30);
  bm_.ReadHeaderBlock(file, false);
  ASSERT_EQ(bm_.PageLimit(), static_cast<int32_t>(kFileBlocks));
  const int32_t probation = bm_.ProbationShare();
  ASSERT_EQ(probation, static_cast<int32_t>(kqbProbationBytes / kBlock));
  ASSERT_LT(probation + static_cast<int32_t>(kHotBlocks), bm_.PageLimit());
  const uint32_t distance = bm_.ReuseDistance();
  ASSERT_LE(distance, static_cast<uint32_t>(probation) / 2);

  // Blocks 1..300 used again after |distance| others: hot.
  for (uint32_t n = 1; n <= kHotBlocks; ++n) bm_.ReadBlock(file, n, false);
  uint32_t next = kHotBlocks + 1;
  for (uint32_t i = 0; i < distance; ++i) bm_.ReadBlock(file, next++, false);
  for (uint32_t n = 1; n <= kHotBlocks; ++n) ASSERT_EQ(Word(bm_.ReadBlock(file, n, false), 2), n);
  for (uint32_t n = 1; n <= kHotBlocks; ++n) ASSERT_TRUE(bm_.PageState(file, n).hot) << n;

  // The pass: each block read once, every tenth changed and committed.
  const int32_t bound = 1 + static_cast<int32_t>(kHotBlocks) + probation;
  for (; next < kFileBlocks; ++next) {
    if (next % 10 == 0) {
      bm_.StartTransaction(kKey, false, "");
      bm_.ReadBlock(file, next, true)[40] = 0x33;
      bm_.Commit(kKey);
    } else {
      ASSERT_EQ(Word(bm_.ReadBlock(file, next, false), 2), next);
    }
    ASSERT_LE(bm_.PageCount(), bound) << next;
  }
  EXPECT_EQ(bm_.PageCount(), bound);
  for (uint32_t n = 1; n <= kHotBlocks; ++n) EXPECT_TRUE(bm_.PageState(file, n).cached) << n;
  // The pass's oldest pages went, its newest stay.
  EXPECT_FALSE(bm_.PageState(file, kHotBlocks + distance + 1).cached);
  EXPECT_TRUE(bm_.PageState(file, kFileBlocks - 1).cached);
  EXPECT_EQ(bm_.ReadBlock(file, 1000, false)[40], 0x33);  // read back from the file
}

// A hot page goes only when no cold page can: inside an operation that has
// pinned every cold page, the next blocks take the least recently used hot
// pages before the cache grows.
TEST_F(BufferManagerTest, HotPagesAreReusedOnlyWhenNoColdPageCanBe) {
  bm_.SetReadAheadBytes(0);  // a page per read: the rule is checked read by read
  TqbFileInfo* file = OpenTable("T", TableBytes(1200));
  bm_.ReadHeaderBlock(file, false);
  const uint32_t distance = bm_.ReuseDistance();
  for (uint32_t n = 1; n <= 10; ++n) bm_.ReadBlock(file, n, false);
  uint32_t next = 11;
  for (uint32_t i = 0; i < distance; ++i) bm_.ReadBlock(file, next++, false);
  for (uint32_t n = 1; n <= 10; ++n) bm_.ReadBlock(file, n, false);
  while (bm_.PageCount() < kqbbmMaximumPages) bm_.ReadBlock(file, next++, false);
  const int32_t cold = kqbbmMaximumPages - 1 - 10;  // less the header and the hot pages

  bm_.BeginUse();
  for (int32_t i = 0; i < cold; ++i) bm_.ReadBlock(file, next++, false);
  EXPECT_EQ(bm_.PageCount(), kqbbmMaximumPages);
  for (uint32_t n = 1; n <= 10; ++n) EXPECT_TRUE(bm_.PageState(file, n).cached) << n;
  // Every cold page is pinned now: three hot ones go, the oldest first.
  for (int i = 0; i < 3; ++i) bm_.ReadBlock(file, next++, false);
  EXPECT_EQ(bm_.PageCount(), kqbbmMaximumPages);
  for (uint32_t n = 1; n <= 10; ++n) EXPECT_EQ(bm_.PageState(file, n).cached, n > 3) << n;
  // With none left to reuse the cache grows.
  for (int i = 0; i < 8; ++i) bm_.ReadBlock(file, next++, false);
  EXPECT_EQ(bm_.PageCount(), kqbbmMaximumPages + 1);
  bm_.EndUse();
}

// A cache full of pages each used again since it was linked, in random
// order (a look-up by a secondary key, say): the reuses that follow pass over
// them once each, not over the order at every reuse.
TEST_F(BufferManagerTest, ReusesAfterRandomUsesOfEveryPageStayCheap) {
  TqbFileInfo* file = OpenTable("T", TableBytes(1100));
  bm_.ReadHeaderBlock(file, false);
  for (uint32_t n = 1; n < kqbbmMaximumPages; ++n) bm_.ReadBlock(file, n, false);
  std::vector<uint32_t> blocks;
  for (uint32_t n = 1; n < kqbbmMaximumPages; ++n) blocks.push_back(n);
  // Twice: the first makes most of them hot (used again), the second uses
  // them again in another order.
  std::mt19937 random(20261217);
  for (int pass = 0; pass < 2; ++pass) {
    std::shuffle(blocks.begin(), blocks.end(), random);
    for (uint32_t n : blocks) bm_.ReadBlock(file, n, false);
  }
  const uint64_t steps = bm_.RecycleSteps();
  for (uint32_t n = kqbbmMaximumPages; n < 1100; ++n) bm_.ReadBlock(file, n, false);
  EXPECT_EQ(bm_.PageCount(), kqbbmMaximumPages);
  EXPECT_LE(bm_.RecycleSteps() - steps, uint64_t{kqbbmMaximumPages});
}

// The page index finds every cached page whether a file's pages fill its
// blocks (a whole table cached) or lie few and far apart (the tail of a pass,
// a block far beyond the others), and its memory follows the pages cached
// (at most a tenth of a block per page), not the size of the files.
TEST_F(BufferManagerTest, ThePageIndexFindsEveryPageAndGrowsWithThePagesCached) {
  bm_.SetReadAheadBytes(0);
  constexpr uint32_t kBlocks = 1500;
  constexpr uint32_t kFarBlock = 40000;  // beyond the bytes written: reads as zeros
  constexpr size_t kMostBytesPerPage = kBlock / 10;
  std::string bytes = TableBytes(kBlocks);
  platform::StoreU32LE(reinterpret_cast<uint8_t*>(bytes.data()) + 24, kFarBlock + 1);
  TqbFileInfo* file = OpenTable("T", bytes);
  std::filesystem::resize_file(PathOf("T") + ".QBD", uint64_t{kFarBlock + 1} * kBlock);
  std::string small = TableBytes(kBlocks);
  platform::StoreU32LE(reinterpret_cast<uint8_t*>(small.data()) + 24, kBlocks);
  TqbFileInfo* other = OpenTable("O", small);
  bm_.SizeFromFilesInUse(int64_t{1} << 30);
  bm_.ReadHeaderBlock(file, false);
  bm_.ReadHeaderBlock(other, false);

  // The cached blocks of both files, each read back when |read_back| (a
  // use, which may change the pages that the next reuses take), and the
  // index's bytes against them.
  const auto expect_sound = [&](const char* when, bool read_back) {
    size_t cached = 0;
    for (TqbFileInfo* f : {file, other}) {
      for (uint32_t n = 1; n < kBlocks; ++n) {
        if (!bm_.PageState(f, n).cached) continue;
        ++cached;
        if (!read_back) continue;
        const uint8_t* p = bm_.ReadBlock(f, n, false);
        ASSERT_EQ(Word(p, 2), n) << when;
        ASSERT_EQ(p[100], Fill(n)) << when;
      }
    }
    if (bm_.PageState(file, kFarBlock).cached) ++cached;
    EXPECT_GT(cached, 0u) << when;
    EXPECT_LE(bm_.PageIndexBytes(), kMostBytesPerPage * cached) << when;
  };

  // A whole file (but its far block), then the far block.
  for (uint32_t n = 1; n < kBlocks; ++n) bm_.ReadBlock(file, n, false);
  ASSERT_EQ(bm_.PageCount(), static_cast<int32_t>(kBlocks) + 1);  // and two headers
  expect_sound("a whole file cached", true);
  EXPECT_EQ(Word(bm_.ReadBlock(file, kFarBlock, false), 2), 0u);
  expect_sound("a block far beyond the others", true);
  // Another whole file; then, under a ceiling of 600 pages, blocks of the
  // first file take the pages it let go and reuse most of the other's, and
  // the first file goes.
  bm_.ReleaseFile(file);
  for (uint32_t n = 1; n < kBlocks; ++n) bm_.ReadBlock(other, n, false);
  expect_sound("another whole file cached", false);
  bm_.SizeFromFilesInUse(600 * int64_t{kBlock});
  bm_.ReadHeaderBlock(file, false);
  for (uint32_t n = 1; n < kFarBlock && bm_.PageState(other, kBlocks - 101).cached; ++n) {
    bm_.ReadBlock(file, n, false);
  }
  bm_.ReleaseFile(file);
  int32_t left = 0;
  for (uint32_t n = 1; n < kBlocks; ++n) left += bm_.PageState(other, n).cached ? 1 : 0;
  EXPECT_GT(left, 0);
  EXPECT_LT(left, static_cast<int32_t>(kBlocks / 8));
  expect_sound("a few pages of a file left", true);
}

TEST_F(BufferManagerTest, PointersOfTheCurrentOperationStayValidWhileItReads600Blocks) {
  TqbFileInfo* file = OpenTable("T", TableBytes(603));
  bm_.ReadHeaderBlock(file, false);
  bm_.BeginUse();
  const uint8_t* header = bm_.ReadBlock(file, 0, false);
  const uint8_t* first = bm_.ReadBlock(file, 1, false);
  for (uint32_t n = 2; n < 602; ++n) bm_.ReadBlock(file, n, false);
  EXPECT_EQ(Word(first, 2), 1u);
  EXPECT_EQ(Bytes(first), DiskBlock("T", 1));
  EXPECT_EQ(Bytes(header), DiskBlock("T", 0));
  EXPECT_EQ(bm_.PageCount(), 602);
  bm_.EndUse();

  // Once the operation has ended its pages are fair game again.
  bm_.BeginUse();
  bm_.ReadBlock(file, 602, false);
  bm_.EndUse();
  EXPECT_EQ(bm_.PageCount(), 602);
  EXPECT_FALSE(bm_.PageState(file, 1).cached);
}

// Blocks brought into the cache join the recycling order with the stamp
// their read gives them: checked read by read against the rule (the clean
// block page with the smallest stamp below the in-use bound; among equal
// stamps the higher serial, then the higher block). The reads bring in pages
// whose keys lie below those of every page before them, after a commit has
// given many pages their places, with the counter set back so that fresh
// stamps equal those of the oldest pages, and inside an operation that pins
// pages; one header comes in through ReadBlock and is never a candidate.
TEST_F(BufferManagerTest, BlocksBroughtInAreReusedInTheOrderTheRuleNames) {
  constexpr uint32_t kBlocks = 400;
  constexpr uint32_t kKey = 7;
  bm_.SetReadAheadBytes(0);  // the rule is checked read by read, a page each
  TqbFileInfo* a = OpenTable("A", TableBytes(kBlocks), kKey);
  TqbFileInfo* b = OpenTable("B", TableBytes(kBlocks), kKey);
  // By ascending serial: among equal stamps a page of files[1] goes first.
  TqbFileInfo* const files[2] = {a->serial < b->serial ? a : b, a->serial < b->serial ? b : a};
  bm_.ReadHeaderBlock(files[1], false);
  bm_.ReadHeaderBlock(files[0], false);
  bm_.ReleaseFile(files[0]);  // its block size stays known
  ASSERT_EQ(Bytes(bm_.ReadBlock(files[0], 0, false)), HeaderBlock(kBlock, 11));

  struct Cached {
    int file;
    uint32_t block;
    uint32_t stamp;
    bool dirty;
  };
  const auto cached_pages = [&] {
    std::vector<Cached> cached;
    for (int g = 0; g < 2; ++g) {
      for (uint32_t n = 0; n < kBlocks; ++n) {
        const TqbbmPageState state = bm_.PageState(files[g], n);
        if (state.cached) cached.push_back({g, n, state.stamp, state.dirty});
      }
    }
    return cached;
  };
  int reuses = 0;
  int tied_reuses = 0;
  const auto read = [&](int f, uint32_t block, bool for_update) {
    const std::vector<Cached> cached = cached_pages();
    const Cached* victim = nullptr;
    for (const Cached& c : cached) {
      if (c.block == 0 || c.dirty || c.stamp >= bm_.InUseBound()) continue;
      if (victim == nullptr || c.stamp < victim->stamp ||
          (c.stamp == victim->stamp &&
           (c.file > victim->file || (c.file == victim->file && c.block > victim->block)))) {
        victim = &c;
      }
    }
    const bool was_cached = bm_.PageState(files[f], block).cached;
    const int32_t pages = bm_.PageCount();
    const bool reuse = !was_cached && victim != nullptr && pages >= kqbbmMaximumPages &&
                       pages == static_cast<int32_t>(cached.size());
    const uint8_t* p = bm_.ReadBlock(files[f], block, for_update);
    ASSERT_EQ(Word(p, 2), block);
    ASSERT_EQ(p[100], Fill(block));
    ASSERT_EQ(bm_.PageCount(), pages + (was_cached || reuse || pages > static_cast<int32_t>(
                                                                           cached.size())
                                            ? 0
                                            : 1));
    for (const Cached& c : cached) {
      ASSERT_EQ(bm_.PageState(files[c.file], c.block).cached, !(reuse && &c == victim))
          << "reading block " << block << " of file " << f << ": file " << c.file << " block "
          << c.block << " stamp " << c.stamp;
    }
    if (reuse) {
      ++reuses;
      if (std::count_if(cached.begin(), cached.end(), [&](const Cached& c) {
            return c.block != 0 && !c.dirty && c.stamp == victim->stamp;
          }) > 1) {
        ++tied_reuses;
      }
    }
  };

  for (uint32_t n = 1; n <= 240; ++n) ASSERT_NO_FATAL_FAILURE(read(1, n, false));
  // Pages cleaned by a commit take their places in one merge.
  bm_.StartTransaction(kKey, false, "");
  for (uint32_t n = 1; n <= 120; ++n) ASSERT_NO_FATAL_FAILURE(read(1, n, true));
  bm_.Commit(kKey);
  // Each block brought in has a key below every key cached before it.
  for (uint32_t n = kBlocks - 1; n >= 150; --n) ASSERT_NO_FATAL_FAILURE(read(0, n, false));
  // Pages read again keep their places until a reuse reaches them.
  for (uint32_t n = kBlocks - 1; n >= 390; --n) ASSERT_NO_FATAL_FAILURE(read(0, n, false));
  for (uint32_t n = 300; n >= 261; --n) ASSERT_NO_FATAL_FAILURE(read(1, n, false));
  // The counter set back to the oldest stamp: each fresh stamp equals that of
  // a page read before.
  uint32_t oldest = 0xFFFFFFFFu;
  for (const Cached& c : cached_pages()) {
    if (c.block != 0 && !c.dirty) oldest = std::min(oldest, c.stamp);
  }
  bm_.SetStampCounter(oldest - 1);
  for (uint32_t n = 149; n >= 80; --n) {
    ASSERT_NO_FATAL_FAILURE(read(0, n, false));
    ASSERT_NO_FATAL_FAILURE(read(1, n + 160, false));
  }
  bm_.BeginUse();
  for (uint32_t n = 79; n >= 20; --n) ASSERT_NO_FATAL_FAILURE(read(0, n, false));
  for (uint32_t n = 1; n <= 40; ++n) ASSERT_NO_FATAL_FAILURE(read(1, n, false));
  bm_.EndUse();

  EXPECT_TRUE(bm_.PageState(files[0], 0).cached);
  // The reads went through the paths they are meant to check.
  EXPECT_GT(reuses, 150);
  EXPECT_GT(tied_reuses, 40);
}

// A block read for the first time finds its place in the recycling order
// without passing the pages placed before it: here every one of them would
// come after it by key, and the first half were placed by a commit.
TEST_F(BufferManagerTest, LinkingABlockBroughtInPassesNoPages) {
  constexpr uint32_t kBlocks = 240;
  TqbFileInfo* a = OpenTable("A", TableBytes(kBlocks), 7);
  TqbFileInfo* b = OpenTable("B", TableBytes(kBlocks), 7);
  TqbFileInfo* low = a->serial < b->serial ? a : b;
  TqbFileInfo* high = low == a ? b : a;
  bm_.ReadHeaderBlock(low, false);
  bm_.ReadHeaderBlock(high, false);
  bm_.StartTransaction(7, false, "");
  for (uint32_t n = 1; n < kBlocks; ++n) bm_.ReadBlock(high, n, true);
  bm_.Commit(7);
  const uint64_t before = bm_.RecycleSteps();
  for (uint32_t n = kBlocks - 1; n >= 1; --n) bm_.ReadBlock(low, n, false);
  ASSERT_LT(bm_.PageCount(), kqbbmMaximumPages);  // nothing was reused
  // At most a step now and then, never a walk over the pages cached.
  EXPECT_LT(bm_.RecycleSteps() - before, uint64_t{kBlocks});
}

// A pass through a file (each miss at the block after the last one brought
// in) reads the blocks after a miss in the same read, up to the read-ahead
// size: it stops at a cached block and goes on after it, and the file may
// end within a read. Random reads read a block each. The pages read ahead
// serve the reads that follow, and their first use is no use again.
TEST_F(BufferManagerTest, APassReadsTheBlocksAfterAMissInOneRead) {
  constexpr uint32_t kFileBlocks = 100;
  TqbFileInfo* file = OpenTable("T", TableBytes(kFileBlocks));
  bm_.ReadHeaderBlock(file, false);
  bm_.ReadBlock(file, 40, false);  // cached: in the pass's way
  Record();
  for (uint32_t n = 1; n < kFileBlocks; ++n) {
    const uint8_t* p = bm_.ReadBlock(file, n, false);
    ASSERT_EQ(Word(p, 2), n);
    ASSERT_EQ(p[100], Fill(n));
  }
  constexpr uint32_t kAhead = kqbbmReadAheadBytes / kBlock;
  static_assert(kAhead == 16);
  // (first block, blocks asked for)
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {1, 1}, {2, 16}, {18, 16}, {34, 6}, {41, 16}, {57, 16}, {73, 16}, {89, 16}};
  ASSERT_EQ(g_reads.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g_reads[i].offset, int64_t{expected[i].first} * kBlock) << i;
    EXPECT_EQ(g_reads[i].count, static_cast<int32_t>(expected[i].second) * kBlock) << i;
  }
  EXPECT_EQ(bm_.PageCount(), static_cast<int32_t>(kFileBlocks));  // the file's end: no more
  for (uint32_t n = 1; n < kFileBlocks; ++n) EXPECT_FALSE(bm_.PageState(file, n).hot) << n;

  // Out of order: a read per block.
  TqbFileInfo* other = OpenTable("R", TableBytes(kFileBlocks));
  bm_.ReadHeaderBlock(other, false);
  g_reads.clear();
  for (uint32_t n : {50u, 20u, 70u, 10u, 90u}) ASSERT_EQ(Word(bm_.ReadBlock(other, n, false), 2), n);
  ASSERT_EQ(g_reads.size(), 5u);
  for (const Io& r : g_reads) EXPECT_EQ(r.count, kBlock);
  bm_.SetReadAheadBytes(0);  // none: a pass reads a block at a time
  g_reads.clear();
  for (uint32_t n = 51; n <= 60; ++n) bm_.ReadBlock(other, n, false);
  EXPECT_EQ(g_reads.size(), 10u);
}

// A pass at the cache's limit reads ahead into its own pages: the cache
// never grows past the limit, the pages used again stay, and a read ahead
// takes no page that the operation in progress holds.
TEST_F(BufferManagerTest, APassReadingAheadKeepsTheLimitAndThePagesUsedAgain) {
  constexpr uint32_t kFileBlocks = 2400;
  TqbFileInfo* file = OpenTable("T", TableBytes(kFileBlocks));
  bm_.ReadHeaderBlock(file, false);
  const uint32_t distance = bm_.ReuseDistance();
  // Blocks 1..20, read again after |distance| others (read out of order, so
  // that each is a read of its own): used again.
  for (uint32_t n = 20; n >= 1; --n) bm_.ReadBlock(file, n, false);
  for (uint32_t n = 0; n < distance; ++n) bm_.ReadBlock(file, 22 + distance - n, false);
  for (uint32_t n = 1; n <= 20; ++n) bm_.ReadBlock(file, n, false);
  for (uint32_t n = 1; n <= 20; ++n) ASSERT_TRUE(bm_.PageState(file, n).hot) << n;

  Record();
  for (uint32_t n = 23 + distance; n < kFileBlocks; ++n) {
    ASSERT_EQ(Word(bm_.ReadBlock(file, n, false), 2), n);
    ASSERT_LE(bm_.PageCount(), kqbbmMaximumPages) << n;
  }
  EXPECT_EQ(bm_.PageCount(), kqbbmMaximumPages);
  EXPECT_LT(g_reads.size(), size_t{(kFileBlocks - 23 - distance) / 8});
  for (uint32_t n = 1; n <= 20; ++n) EXPECT_TRUE(bm_.PageState(file, n).hot) << n;

  // Inside an operation every page it read is held: a pass past the limit
  // grows the cache by the blocks it asks for only, never by blocks ahead.
  bm_.BeginUse();
  const uint8_t* first = bm_.ReadBlock(file, 1, false);
  for (uint32_t n = 30; n < 30 + kqbbmMaximumPages; ++n) bm_.ReadBlock(file, n, false);
  EXPECT_EQ(Word(first, 2), 1u);
  const int32_t pages = bm_.PageCount();
  for (uint32_t n = 30 + kqbbmMaximumPages; n < 40 + kqbbmMaximumPages; ++n) {
    ASSERT_EQ(Word(bm_.ReadBlock(file, n, false), 2), n);
  }
  EXPECT_LE(bm_.PageCount(), pages + 10);
  bm_.EndUse();
}

// A block brought in by a read for update whose journal image fails stays
// clean and cached, and is reused like any clean page.
TEST_F(BufferManagerTest, ABlockWhoseStepForUpdateFailsIsStillReused) {
  TqbFileInfo* file = OpenTable("T", TableBytes(502), 6);
  bm_.ReadHeaderBlock(file, false);
  bm_.StartTransaction(6, true, PathOf("J"));
  Record();
  g_fail_write_at = 0;  // the journal's before-image
  ExpectServer(RaisedBy([&] { bm_.ReadBlock(file, 1, true); }), kqbMsgFileWrite);
  g_fail_write_at = -1;
  EXPECT_FALSE(bm_.PageState(file, 1).dirty);
  // From the top down: no pass that reads ahead.
  for (uint32_t n = 500; n >= 2; --n) bm_.ReadBlock(file, n, false);
  EXPECT_EQ(bm_.PageCount(), kqbbmMaximumPages);
  EXPECT_FALSE(bm_.PageState(file, 1).cached);  // the oldest: never stamped
  EXPECT_TRUE(bm_.PageState(file, 500).cached);
  bm_.Rollback(6);
}

TEST_F(BufferManagerTest, StampCounterWrapMakesEveryPageStampOne) {
  // The blocks are read out of their order, so that no read reads ahead.
  TqbFileInfo* file = OpenTable("T", TableBytes(6));
  bm_.SetStampCounter(0xFFFFFFFDu);
  bm_.ReadHeaderBlock(file, false);  // stamp 0xFFFFFFFE
  bm_.ReadBlock(file, 3, false);     // stamp 0xFFFFFFFF
  EXPECT_EQ(bm_.PageState(file, 3).stamp, 0xFFFFFFFFu);

  bm_.BeginUse();
  EXPECT_EQ(bm_.InUseBound(), 0u);  // counter + 1 wraps as well
  bm_.ReadBlock(file, 1, false);
  EXPECT_EQ(bm_.PageState(file, 0).stamp, 1u);
  EXPECT_EQ(bm_.PageState(file, 3).stamp, 1u);
  EXPECT_EQ(bm_.PageState(file, 1).stamp, 2u);
  EXPECT_EQ(bm_.InUseBound(), 1u);
  bm_.ReadBlock(file, 5, false);
  EXPECT_EQ(bm_.PageState(file, 5).stamp, 3u);
  bm_.EndUse();

  // Outside an operation the wrap pins nothing.
  bm_.SetStampCounter(0xFFFFFFFFu);
  bm_.ReadBlock(file, 2, false);
  EXPECT_EQ(bm_.PageState(file, 2).stamp, 2u);
  EXPECT_EQ(bm_.InUseBound(), kqbbmNoBound);
}

// Crash rule 1: a dirty page keeps its first owner.
TEST_F(BufferManagerTest, DirtyPageKeepsItsFirstOwner) {
  TqbFileInfo* file = OpenTable("T", TableBytes(4), 7);
  bm_.ReadHeaderBlock(file, false);
  bm_.ReadBlock(file, 2, true);
  file->transaction = 9;
  bm_.MarkDirty(file, 2);
  bm_.ReadBlock(file, 2, true);
  EXPECT_EQ(bm_.PageState(file, 2).owner, 7u);
  bm_.MarkDirty(file, 3);  // not cached: left alone
  EXPECT_FALSE(bm_.PageState(file, 3).cached);
}

// Crash rule 13: a file let go takes its changes with it, unwritten.
TEST_F(BufferManagerTest, ReleaseFileDropsDirtyPagesWithoutWriting) {
  TqbFileInfo* file = OpenTable("T", TableBytes(4), 7);
  bm_.StartTransaction(7, false, "");
  uint8_t* header = bm_.ReadHeaderBlock(file, true);
  platform::StoreU32LE(header + 36, 99);
  bm_.ReadBlock(file, 2, true)[50] = 0;
  Record();
  bm_.ReleaseFile(file);
  EXPECT_TRUE(g_writes.empty());
  EXPECT_FALSE(bm_.PageState(file, 0).cached);
  EXPECT_FALSE(bm_.PageState(file, 2).cached);
  EXPECT_EQ(Word(bm_.ReadHeaderBlock(file, false), 9), 11u);
  EXPECT_EQ(bm_.ReadBlock(file, 2, false)[50], Fill(2));
  EXPECT_EQ(bm_.PageCount(), 2);  // the freed pages were used again
}

TEST_F(BufferManagerTest, PagesOfAFreedRecordNeverServeItsSuccessor) {
  // Pages are keyed by the record's serial: a new record (which may reuse the
  // freed record's memory) of another file never finds them.
  TqbFileInfo* a = OpenTable("A", TableBytes(3));
  bm_.ReadHeaderBlock(a, false);
  bm_.ReadBlock(a, 1, false);
  files_.clear();  // freed without ReleaseFile
  TqbFileInfo* b = OpenTable("B", TableBytes(3) + std::string(kBlock, 'b'));
  EXPECT_FALSE(bm_.PageState(b, 0).cached);
  bm_.ReadHeaderBlock(b, false);
  EXPECT_EQ(bm_.ReadBlock(b, 3, false)[100], 'b');
  EXPECT_EQ(bm_.ReadBlock(b, 1, false)[100], Fill(1));
}

// ---- Header and block reads ----------------------------------------------------------

TEST_F(BufferManagerTest, HeaderReadLearnsTheBlockSizeForEveryValidSize) {
  for (int32_t size : {4096, 8192, 16384, 32768}) {
    const std::string root = NumberedName("S", size);
    TqbFileInfo* file = OpenTable(root, TableBytes(3, size));
    file->encrypted = 1;
    const uint8_t* header = bm_.ReadHeaderBlock(file, false);
    EXPECT_EQ(file->block_size, size);
    EXPECT_EQ(file->encrypted, 0);
    EXPECT_EQ(bm_.PageState(file, 0).buffer_size, size);
    EXPECT_EQ(Bytes(header, size), DiskBlock(root, 0, size));
    EXPECT_EQ(Bytes(bm_.ReadBlock(file, 2, false), size), DiskBlock(root, 2, size));
    EXPECT_EQ(bm_.ReadBlock(file, 0, false), header);
  }
}

TEST_F(BufferManagerTest, DamagedHeadersAreNotTableFiles) {
  auto with_word = [](int word, uint32_t value) {
    std::string bytes = HeaderBlock(kBlock);
    platform::StoreU32LE(reinterpret_cast<uint8_t*>(bytes.data()) + 4 * word, value);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    int32_t message;
  };
  const std::vector<Case> cases = {
      {"empty", "", 48},
      {"shorter than a block header", HeaderBlock(kBlock).substr(0, 20), 48},
      {"signature", "QBDH" + HeaderBlock(kBlock).substr(4), 48},
      {"free-chain word", with_word(1, 0), 48},
      {"own block number", with_word(2, 1), 48},
      {"block size", with_word(3, 1000), 48},
      {"block size zero", with_word(3, 0), 48},
      {"cut short of one block", HeaderBlock(kBlock).substr(0, 200), 48},
      {"encrypted", with_word(4, 1), 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TqbFileInfo* file = OpenTable("bad", c.bytes);
    const auto e = RaisedBy([&] { bm_.ReadHeaderBlock(file, false); });
    ExpectServer(e, c.message);
    if (e) {
      EXPECT_NE(std::string(e->what()).find(std::string(qbFileInfoName(file))), std::string::npos);
    }
    EXPECT_FALSE(bm_.PageState(file, 0).cached);
    EXPECT_EQ(file->block_size, 0);
    bm_.ReleaseFile(file);
    files_.pop_back();
  }
}

TEST_F(BufferManagerTest, FailedBlockReadKeepsNoPage) {
  TqbFileInfo* file = OpenTable("T", TableBytes(3));
  ExpectServer(RaisedBy([&] { bm_.ReadBlock(file, 1, false); }), kqbMsgFileInfoInvalid);
  bm_.ReadHeaderBlock(file, false);
  ExpectServer(RaisedBy([&] { bm_.ReadBlock(file, 3, false); }), kqbMsgFileReadShort);
  EXPECT_FALSE(bm_.PageState(file, 3).cached);
  // The file grows; the block is read for real this time.
  qbFileWriteAt(file, 3 * kBlock, kBlock, std::string(kBlock, 'z').data());
  EXPECT_EQ(bm_.ReadBlock(file, 3, false)[7], 'z');
  ExpectServer(RaisedBy([&] { bm_.ReadBlock(nullptr, 1, false); }), kqbMsgFileInfoInvalid);
}

TEST_F(BufferManagerTest, AddedBlocksStartZeroedWhateverPageTheyReuse) {
  TqbFileInfo* other = OpenTable("O", TableBytes(3));
  bm_.ReadHeaderBlock(other, false);
  bm_.ReadBlock(other, 1, false);
  bm_.ReleaseFile(other);  // its buffers go back to the pools

  TqbFileInfo* file = OpenTable("T", TableBytes(501), 5);
  bm_.ReadHeaderBlock(file, false);
  const uint8_t* added = bm_.AddBlock(file, 501);
  EXPECT_EQ(Bytes(added), std::string(kBlock, '\0'));
  EXPECT_TRUE(bm_.PageState(file, 501).dirty);
  EXPECT_EQ(bm_.PageState(file, 501).owner, 5u);

  // A full cache of clean pages of this very file: the recycled page keeps
  // its buffer, which must still be cleared.
  for (uint32_t n = 1; n < 499; ++n) bm_.ReadBlock(file, n, false);
  ASSERT_EQ(bm_.PageCount(), 500);
  bm_.BeginUse();
  EXPECT_EQ(Bytes(bm_.AddBlock(file, 502)), std::string(kBlock, '\0'));
  bm_.EndUse();
  EXPECT_EQ(bm_.PageCount(), 500);
  EXPECT_FALSE(bm_.PageState(file, 1).cached);
}

// ---- Commits -------------------------------------------------------------------------

// Crash rules 2 and 8: each changed block written once, then a reopen, no sync.
TEST_F(BufferManagerTest, CommitWritesEachDirtyBlockOnceAndReopensTheFileOnce) {
  TqbFileInfo* file = OpenTable("T", TableBytes(10), 3);
  TqbFileInfo* idle = OpenTable("I", TableBytes(2), 3);
  bm_.ReadHeaderBlock(idle, false);
  bm_.StartTransaction(3, false, "");
  platform::StoreU32LE(bm_.ReadHeaderBlock(file, true) + 36, 12);
  bm_.ReadBlock(file, 5, true)[64] = 'x';
  bm_.ReadBlock(file, 9, true)[64] = 'y';
  bm_.ReadBlock(file, 9, true)[65] = 'z';
  bm_.MarkDirty(file, 5);
  bm_.ReadBlock(file, 7, false);
  Record();
  bm_.Commit(3);

  ASSERT_EQ(g_writes.size(), 3u);
  std::vector<int64_t> offsets;
  for (const Io& w : g_writes) {
    EXPECT_EQ(w.file, qbFileInfoName(file));
    EXPECT_EQ(w.count, kBlock);
    offsets.push_back(w.offset);
  }
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 5 * kBlock, 9 * kBlock}));
  EXPECT_EQ(g_reopens, std::vector<std::string>{std::string(qbFileInfoName(file))});
  EXPECT_TRUE(g_flushes.empty());  // no journal: nothing forced to disk
  EXPECT_FALSE(bm_.HasTransaction(3));
  EXPECT_FALSE(bm_.PageState(file, 9).dirty);
  EXPECT_EQ(Word(reinterpret_cast<const uint8_t*>(DiskBlock("T", 0).data()), 9), 12u);
  EXPECT_EQ(DiskBlock("T", 9).substr(64, 2), "yz");
  EXPECT_EQ(DiskBlock("T", 5)[64], 'x');

  g_writes.clear();
  bm_.Commit(3);  // ended: nothing
  bm_.Commit(44);
  EXPECT_TRUE(g_writes.empty());
}

// Crash rules 3 and 9.
// Pages of adjacent blocks of a file go to it in one write, from the first
// changed byte of the lowest to the last of the highest (the bytes between
// are the pages' own); a failed write of them takes all of them back.
TEST_F(BufferManagerTest, CommitWritesAdjacentBlocksInOneWrite) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the write fails" : "written");
    const std::string root = fail ? "F" : "T";
    TqbFileInfo* file = OpenTable(root, TableBytes(10), 3);
    bm_.StartTransaction(3, false, "");
    platform::StoreU32LE(bm_.ReadHeaderBlock(file, true) + 36, 12);
    for (uint32_t n : {3u, 4u, 5u, 8u}) bm_.ReadBlock(file, n, true)[64] = static_cast<uint8_t>('a' + n);
    bm_.ReadBlock(file, 5, true)[4000] = 'z';
    g_writes.clear();
    Record();
    g_fail_write_at = fail ? 2 : -1;
    if (fail) {
      ExpectServer(RaisedBy([&] { bm_.Commit(3); }), kqbMsgFileWrite);
      EXPECT_TRUE(ReadBytes(root + ".QBD") == TableBytes(10));
      for (uint32_t n : {3u, 4u, 5u, 8u}) EXPECT_TRUE(bm_.PageState(file, n).dirty) << n;
      g_fail_write_at = -1;
      bm_.Rollback(3);
      EXPECT_TRUE(ReadBytes(root + ".QBD") == TableBytes(10));
      continue;
    }
    bm_.Commit(3);
    // The header first, then the blocks from the highest down.
    ASSERT_EQ(g_writes.size(), 3u);
    EXPECT_EQ(g_writes[0].offset, 0);
    EXPECT_EQ(g_writes[1].offset, 8 * kBlock);
    EXPECT_EQ(g_writes[1].count, kBlock);
    EXPECT_EQ(g_writes[2].offset, 3 * kBlock);
    EXPECT_EQ(g_writes[2].count, 3 * kBlock);
    std::string expected = TableBytes(10);
    platform::StoreU32LE(reinterpret_cast<uint8_t*>(expected.data()) + 36, 12);
    for (uint32_t n : {3u, 4u, 5u, 8u}) expected[n * kBlock + 64] = static_cast<char>('a' + n);
    expected[5 * kBlock + 4000] = 'z';
    EXPECT_TRUE(ReadBytes(root + ".QBD") == expected);
    for (uint32_t n : {3u, 4u, 5u, 8u}) EXPECT_FALSE(bm_.PageState(file, n).dirty) << n;
  }
}

// Crash rule 3.
// A long run of adjacent blocks goes in writes of at most the run size.
TEST_F(BufferManagerTest, ALongRunOfAdjacentBlocksGoesInBoundedWrites) {
  constexpr uint32_t kRun = kqbbmWriteRunBytes / kBlock;
  constexpr uint32_t kRest = kRun - 1;
  constexpr uint32_t kBlocks = 2 * kRun + kRest;
  TqbFileInfo* file = OpenTable("T", TableBytes(kBlocks + 1), 3);
  bm_.StartTransaction(3, false, "");
  bm_.ReadHeaderBlock(file, false);
  std::string expected = TableBytes(kBlocks + 1);
  for (uint32_t n = 1; n <= kBlocks; ++n) {
    bm_.ReadBlock(file, n, true)[64] = 'r';
    expected[n * kBlock + 64] = 'r';
  }
  g_writes.clear();
  Record();
  bm_.Commit(3);
  // From the highest block down: two full runs, then the rest.
  ASSERT_EQ(g_writes.size(), 3u);
  EXPECT_EQ(g_writes[0].offset, int64_t{kBlocks - kRun + 1} * kBlock);
  EXPECT_EQ(g_writes[0].count, kqbbmWriteRunBytes);
  EXPECT_EQ(g_writes[1].offset, int64_t{kBlocks - 2 * kRun + 1} * kBlock);
  EXPECT_EQ(g_writes[1].count, kqbbmWriteRunBytes);
  EXPECT_EQ(g_writes[2].offset, int64_t{kBlock});
  EXPECT_EQ(g_writes[2].count, kRest * kBlock);
  EXPECT_TRUE(ReadBytes("T.QBD") == expected);
}

// Crash rule 2.
// Only pages whose bytes differ from those on disk are written, whatever
// came in between: partial commits, partial rollbacks, changes undone.
TEST_F(BufferManagerTest, CommitWritesOnlyPagesWhoseBytesDifferFromTheDisk) {
  struct Case {
    const char* name;
    void (*steps)(TqbBufferManager& bm, TqbFileInfo* file);
    std::vector<int64_t> written;  // blocks the final commit writes
  };
  const Case cases[] = {
      {"nothing changed (header and block read for update)",
       [](TqbBufferManager& bm, TqbFileInfo* file) {
         bm.ReadHeaderBlock(file, true);
         bm.ReadBlock(file, 5, true);
         bm.MarkDirty(file, 6);
       },
       {}},
      {"a change undone",
       [](TqbBufferManager& bm, TqbFileInfo* file) {
         uint8_t* p = bm.ReadBlock(file, 5, true);
         const uint8_t old = p[64];
         p[64] = 'x';
         bm.ReadBlock(file, 6, true)[64] = 'y';
         bm.ReadBlock(file, 5, true)[64] = old;
       },
       {6}},
      {"changed back after a partial commit wrote the change",
       [](TqbBufferManager& bm, TqbFileInfo* file) {
         uint8_t* p = bm.ReadBlock(file, 5, true);
         const uint8_t old = p[64];
         p[64] = 'x';
         bm.CommitPartial(3);
         bm.ReadBlock(file, 5, true)[64] = old;
       },
       {5}},
      {"a partial rollback, then the disk's bytes again",
       [](TqbBufferManager& bm, TqbFileInfo* file) {
         bm.ReadBlock(file, 5, true)[64] = 'x';
         bm.RollbackPartial(3);
         bm.ReadBlock(file, 5, true)[64] = Fill(5);
         bm.ReadBlock(file, 7, true)[64] = 'z';
       },
       {7}},
  };
  int n = 0;
  for (const bool fail_safe : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fail_safe ? ", fail-safe" : ", plain"));
      const std::string root = "T" + std::to_string(++n);
      TqbFileInfo* file = OpenTable(root, TableBytes(10), 3);
      const std::string before = ReadBytes(root + ".QBD");
      bm_.ReadHeaderBlock(file, false);
      bm_.StartTransaction(3, fail_safe, PathOf(root + "j"));
      c.steps(bm_, file);
      Record();
      g_writes.clear();
      g_reopens.clear();
      g_flushes.clear();
      bm_.Commit(3);
      routines_.Restore();
      std::vector<int64_t> written;
      for (const Io& w : g_writes) {
        if (w.file == qbFileInfoName(file)) written.push_back(w.offset / kBlock);
      }
      std::sort(written.begin(), written.end());
      EXPECT_EQ(written, c.written);
      // A commit that writes nothing reopens and syncs nothing, and leaves
      // no journal behind.
      EXPECT_EQ(g_reopens.size(), c.written.empty() ? 0u : 1u);
      if (c.written.empty()) {
        EXPECT_TRUE(g_writes.empty());
        EXPECT_TRUE(g_flushes.empty());
        EXPECT_EQ(ReadBytes(root + ".QBD"), before);
      }
      EXPECT_FALSE(std::filesystem::exists(PathOf(root + "j.QB$")));
      for (uint32_t b = 0; b < 10; ++b) EXPECT_FALSE(bm_.PageState(file, b).dirty) << b;
    }
  }
}

// Crash rules 1 and 10: a commit writes its own key's pages only.
TEST_F(BufferManagerTest, CommitWritesOnlyItsOwnKeysPages) {
  TqbFileInfo* a = OpenTable("A", TableBytes(3), 1);
  TqbFileInfo* b = OpenTable("B", TableBytes(3), 2);
  bm_.StartTransaction(1, false, "");
  bm_.StartTransaction(2, false, "");
  bm_.ReadHeaderBlock(a, false);
  bm_.ReadHeaderBlock(b, false);
  bm_.ReadBlock(a, 1, true)[99] = 'a';
  bm_.ReadBlock(b, 1, true)[99] = 'b';
  bm_.CommitPartial(1);
  EXPECT_TRUE(bm_.HasTransaction(1));
  EXPECT_EQ(DiskBlock("A", 1)[99], 'a');
  EXPECT_EQ(DiskBlock("B", 1)[99], static_cast<char>(Fill(1)));
  EXPECT_TRUE(bm_.PageState(b, 1).dirty);
  bm_.Rollback(2);
  EXPECT_EQ(bm_.ReadBlock(b, 1, false)[99], static_cast<char>(Fill(1)));
}

// Crash rule 10: a rollback writes nothing and forgets the changes.
TEST_F(BufferManagerTest, RollbackRestoresTheBytesOnDisk) {
  TqbFileInfo* file = OpenTable("T", TableBytes(4), 8);
  bm_.StartTransaction(8, true, PathOf("journal"));
  ASSERT_TRUE(Exists("journal.QB$"));
  platform::StoreU32LE(bm_.ReadHeaderBlock(file, true) + 36, 12);  // one more record
  bm_.ReadBlock(file, 3, true)[200] = 'r';
  bm_.AddBlock(file, 4)[0] = 'n';

  bm_.RollbackPartial(8);
  EXPECT_TRUE(bm_.HasTransaction(8));
  EXPECT_TRUE(Exists("journal.QB$"));
  EXPECT_EQ(Word(bm_.ReadBlock(file, 0, false), 9), 11u);
  EXPECT_EQ(bm_.ReadBlock(file, 3, false)[200], static_cast<char>(Fill(3)));
  EXPECT_FALSE(bm_.PageState(file, 4).cached);

  platform::StoreU32LE(bm_.ReadBlock(file, 0, true) + 36, 13);
  bm_.ReadBlock(file, 2, true)[200] = 's';
  Record();
  bm_.Rollback(8);
  EXPECT_TRUE(g_writes.empty());
  EXPECT_FALSE(bm_.HasTransaction(8));
  EXPECT_FALSE(Exists("journal.QB$"));
  EXPECT_EQ(Word(bm_.ReadBlock(file, 0, false), 9), 11u);
  EXPECT_EQ(bm_.ReadBlock(file, 2, false)[200], static_cast<char>(Fill(2)));
  EXPECT_EQ(ReadBytes("T.QBD"), TableBytes(4));
}

// Crash rule 11.
// A savepoint takes back one operation's changes inside a longer
// transaction: pages changed before it keep those changes, pages changed
// since get their bytes of the savepoint back, pages added since go.
TEST_F(BufferManagerTest, RollbackToASavepointKeepsTheChangesBeforeIt) {
  TqbFileInfo* file = OpenTable("T", TableBytes(4), 8);
  bm_.StartTransaction(8, false, "");
  platform::StoreU32LE(bm_.ReadHeaderBlock(file, true) + 36, 12);
  bm_.ReadBlock(file, 1, true)[100] = 'a';
  bm_.SetSavepoint(8);
  EXPECT_NE(RaisedBy([&] { bm_.SetSavepoint(8); }), std::nullopt);  // one at a time
  platform::StoreU32LE(bm_.ReadHeaderBlock(file, true) + 36, 13);
  bm_.ReadBlock(file, 1, true)[100] = 'b';
  bm_.ReadBlock(file, 2, true)[100] = 'c';
  bm_.AddBlock(file, 4)[0] = 'n';
  bm_.RollbackToSavepoint(8);
  EXPECT_EQ(Word(bm_.ReadHeaderBlock(file, false), 9), 12u);
  EXPECT_EQ(bm_.ReadBlock(file, 1, false)[100], 'a');
  EXPECT_EQ(bm_.ReadBlock(file, 2, false)[100], static_cast<char>(Fill(2)));
  EXPECT_FALSE(bm_.PageState(file, 4).cached);

  // Released, a savepoint keeps what was done since; a commit writes it.
  bm_.SetSavepoint(8);
  bm_.ReadBlock(file, 3, true)[100] = 'd';
  bm_.ReleaseSavepoint(8);
  bm_.RollbackToSavepoint(8);  // none set: nothing
  EXPECT_EQ(bm_.ReadBlock(file, 3, false)[100], 'd');
  {
    TqbSavepointGuard guard(&bm_, 8);
    bm_.ReadBlock(file, 3, true)[100] = 'e';
  }  // gone without Keep: taken back
  EXPECT_EQ(bm_.ReadBlock(file, 3, false)[100], 'd');
  bm_.Commit(8);
  EXPECT_EQ(DiskBlock("T", 1)[100], 'a');
  EXPECT_EQ(DiskBlock("T", 2)[100], static_cast<char>(Fill(2)));
  EXPECT_EQ(DiskBlock("T", 3)[100], 'd');
  EXPECT_EQ(ReadBytes("T.QBD").size(), 4u * kBlock);
}

// ---- The journal ---------------------------------------------------------------------

// One journal record as stored.
struct JournalRecord {
  std::string tag;
  uint32_t block, size, kind;
  std::string name;
  std::string bytes;
};

std::vector<JournalRecord> ParseJournal(const std::string& journal) {
  std::vector<JournalRecord> records;
  size_t at = 8;
  while (at + 276 <= journal.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(journal.data() + at);
    JournalRecord r;
    r.tag = journal.substr(at, 4);
    r.block = platform::LoadU32LE(p + 4);
    r.size = platform::LoadU32LE(p + 8);
    r.kind = platform::LoadU32LE(p + 12);
    r.name = journal.substr(at + 16, 260);
    r.bytes = journal.substr(at + 276, r.size);
    records.push_back(r);
    at += 276 + r.size;
  }
  EXPECT_EQ(at, journal.size());
  return records;
}

std::string NameField(std::string_view name) {
  std::string field(name);
  field.resize(260, '\0');
  return field;
}

// Crash rules 4, 5 and 6: before-images at the first change, every
// after-image and the complete flag before any table write, the table synced
// before the journal goes.
TEST_F(BufferManagerTest, FailSafeCommitJournalsBeforeAndAfterImagesThenDeletesIt) {
  TqbFileInfo* file = OpenTable("T", TableBytes(9), 4);
  bm_.ReadHeaderBlock(file, false);
  bm_.StartTransaction(4, true, PathOf("J"));
  const std::string journal_path = PathOf("J.QB$");
  EXPECT_EQ(ReadBytes("J.QB$"), std::string("JQBH\0\0\0\0", 8));
  bm_.ReadBlock(file, 7, true)[300] = '1';
  bm_.ReadBlock(file, 7, true)[301] = '2';
  bm_.MarkDirty(file, 7);
  bm_.AddBlock(file, 9)[0] = 'A';  // added: no before-image
  EXPECT_EQ(ReadBytes("J.QB$").size(), 8u + 276 + kBlock);

  Record();
  g_watch_journal = journal_path;
  bm_.Commit(4);

  const std::string& journal = g_journal_at_reopen;
  ASSERT_EQ(journal.size(), 8u + 3 * (276 + kBlock));
  EXPECT_EQ(journal.substr(0, 8), std::string("JQBH\1\0\0\0", 8));
  const auto records = ParseJournal(journal);
  ASSERT_EQ(records.size(), 3u);
  std::string after7 = DiskBlock("T", 7);
  EXPECT_EQ(after7.substr(300, 2), "12");
  const std::string before7 = TableBytes(9).substr(7 * kBlock, kBlock);
  const struct {
    uint32_t block, kind;
    std::string bytes;
  } expected[] = {{7, 1, before7}, {7, 0, after7}, {9, 0, DiskBlock("T", 9)}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].tag, "JFRH");
    EXPECT_EQ(records[i].block, expected[i].block);
    EXPECT_EQ(records[i].size, static_cast<uint32_t>(kBlock));
    EXPECT_EQ(records[i].kind, expected[i].kind);
    EXPECT_EQ(records[i].name, NameField(qbFileInfoName(file)));
    EXPECT_EQ(records[i].bytes, expected[i].bytes);
  }
  EXPECT_EQ(DiskBlock("T", 9)[0], 'A');
  EXPECT_FALSE(g_table_written_before_complete);
  // The table file reaches the device before the journal goes.
  EXPECT_NE(std::find(g_flushes.begin(), g_flushes.end(), std::string(qbFileInfoName(file))),
            g_flushes.end());
  EXPECT_FALSE(Exists("J.QB$"));
  EXPECT_FALSE(bm_.HasTransaction(4));
}

// Crash rule 4: one before-image per block, however often it changes.
TEST_F(BufferManagerTest, JournalOfTheExactSizeForOneBlockChangedTwice) {
  TqbFileInfo* file = OpenTable("T", TableBytes(8), 4);
  bm_.ReadHeaderBlock(file, false);
  bm_.StartTransaction(4, true, PathOf("J"));
  bm_.ReadBlock(file, 7, true)[40] = 1;
  bm_.ReadBlock(file, 7, true)[41] = 2;
  Record();
  g_watch_journal = PathOf("J.QB$");
  bm_.Commit(4);
  EXPECT_EQ(g_journal_at_reopen.size(), 8u + 2 * (276 + kBlock));
  EXPECT_EQ(g_writes.back().offset, 7 * kBlock);
}

// Crash rules 4 and 10: a partial commit adds no after-image, its writes
// outlive a rollback, and a page it wrote gets a new before-image.
TEST_F(BufferManagerTest, PartialCommitOfAFailSafeTransactionAddsNoAfterImages) {
  TqbFileInfo* file = OpenTable("T", TableBytes(4), 4);
  bm_.ReadHeaderBlock(file, false);
  bm_.StartTransaction(4, true, PathOf("J"));
  bm_.ReadBlock(file, 2, true)[40] = 'p';
  const std::string before = ReadBytes("J.QB$");
  bm_.CommitPartial(4);
  EXPECT_EQ(ReadBytes("J.QB$"), before);
  EXPECT_EQ(DiskBlock("T", 2)[40], 'p');
  EXPECT_TRUE(bm_.HasTransaction(4));
  // A change after the partial commit gets a new before-image.
  bm_.ReadBlock(file, 2, true)[41] = 'q';
  EXPECT_EQ(ReadBytes("J.QB$").size(), before.size() + 276 + kBlock);
  bm_.Rollback(4);
  EXPECT_EQ(DiskBlock("T", 2)[40], 'p');
  EXPECT_EQ(bm_.ReadBlock(file, 2, false)[41], static_cast<char>(Fill(2)));
}

// Crash rule 4: the before-images reach the device before a partial commit
// writes a page of the table.
TEST_F(BufferManagerTest, APartialCommitSyncsTheBeforeImagesBeforeItWritesAPage) {
  TqbFileInfo* file = OpenTable("T", TableBytes(4), 4);
  bm_.ReadHeaderBlock(file, false);
  bm_.StartTransaction(4, true, PathOf("J"));
  bm_.ReadBlock(file, 2, true)[40] = 'p';
  Record();
  bm_.CommitPartial(4);
  EXPECT_EQ(g_events, (std::vector<std::string>{"flush " + PathOf("J.QB$"),
                                                "write " + std::string(qbFileInfoName(file))}));
  bm_.Rollback(4);
}

// Crash rule 13: a manager that goes writes nothing; the journal of its open
// transaction stays on disk, not complete, for the next recovery.
TEST_F(BufferManagerTest, AManagerThatGoesWritesNoChangeAndLeavesItsJournal) {
  TqbFileInfo* file = OpenTable("T", TableBytes(4), 4);
  {
    TqbBufferManager manager;
    manager.ReadHeaderBlock(file, false);
    manager.StartTransaction(4, true, PathOf("J"));
    platform::StoreU32LE(manager.ReadHeaderBlock(file, true) + 36, 12);
    manager.ReadBlock(file, 2, true)[40] = 'x';
    manager.AddBlock(file, 4)[0] = 'n';
    Record();
  }
  EXPECT_TRUE(g_writes.empty());
  EXPECT_EQ(ReadBytes("T.QBD"), TableBytes(4));
  // The head (not complete) and the before-images of blocks 0 and 2.
  const std::string journal = ReadBytes("J.QB$");
  ASSERT_EQ(journal.size(), 8u + 2 * (276 + kBlock));
  EXPECT_EQ(journal.substr(0, 8), std::string("JQBH\0\0\0\0", 8));
}

// Crash rule 12: a failed start leaves no transaction and no journal.
TEST_F(BufferManagerTest, StartingTwiceKeepsTheFirstJournalAndAFailedStartLeavesNothing) {
  TqbFileInfo* file = OpenTable("T", TableBytes(4), 4);
  bm_.ReadHeaderBlock(file, false);
  bm_.StartTransaction(4, true, PathOf("J"));
  bm_.ReadBlock(file, 1, true);
  const std::string journal = ReadBytes("J.QB$");
  bm_.StartTransaction(4, true, PathOf("J"));
  bm_.StartTransaction(4, false, "");
  EXPECT_EQ(ReadBytes("J.QB$"), journal);
  bm_.Rollback(4);

  ExpectServer(RaisedBy([&] { bm_.StartTransaction(5, true, PathOf("missing/J")); }),
               kqbMsgFileOpen);
  EXPECT_FALSE(bm_.HasTransaction(5));

  // The journal cannot be made (a full disk): no transaction and no
  // half-made journal.
  routines_.Set(&TqbFileRoutines::CreateWhole, &FullDiskCreate);
  ExpectServer(RaisedBy([&] { bm_.StartTransaction(5, true, PathOf("K")); }), kqbMsgFileOpen);
  EXPECT_FALSE(bm_.HasTransaction(5));
  EXPECT_FALSE(Exists("K.QB$"));
}

// Crash rules 7 and 12: a journal never replaces an entry of its name (a
// journal another process holds, one left for recovery, a link, a FIFO):
// it takes another decimal name of the folder, atomically, so that two
// processes in one folder never share one.
TEST_F(BufferManagerTest, AJournalTakesANameNoEntryOfTheFolderHas) {
  TqbFileInfo* file = OpenTable("T", TableBytes(4), 4);
  bm_.ReadHeaderBlock(file, false);
  std::filesystem::create_directories(dir_ / "outside");
  const auto journals = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".QB$") && name != "J.QB$") names.push_back(name);
    }
    return names;
  };
  for (const char* taken : {"held", "complete", "link", "fifo"}) {
    SCOPED_TRACE(taken);
    std::filesystem::remove(dir_ / "J.QB$");
    TqbFileInfoPtr holder(qbFileInfoCreate(PathOf("J"), "QB$", nullptr));
    const std::string complete("JQBH\1\0\0\0", 8);
    if (taken == std::string("held")) {
      WriteBytes("J.QB$", "JQBH\0\0\0\0");
      qbFileOpen(holder.get(), true, false, false, false);
    } else if (taken == std::string("complete")) {
      WriteBytes("J.QB$", complete);
    } else if (taken == std::string("link")) {
      std::filesystem::create_symlink(dir_ / "outside" / "made", dir_ / "J.QB$");
    } else {
      ASSERT_EQ(mkfifo((dir_ / "J.QB$").c_str(), 0600), 0);
    }
    bm_.StartTransaction(4, true, PathOf("J"));
    ASSERT_TRUE(bm_.HasTransaction(4));
    const std::vector<std::string> made = journals();
    ASSERT_EQ(made.size(), 1u);
    const std::string number = made.front().substr(0, made.front().size() - 4);
    EXPECT_TRUE(!number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
      return c >= '0' && c <= '9';
    })) << made.front();
    EXPECT_EQ(ReadBytes(made.front()), std::string("JQBH\0\0\0\0", 8));
    bm_.ReadBlock(file, 2, true)[40] = 'j';
    bm_.Commit(4);
    EXPECT_TRUE(journals().empty());
    if (taken == std::string("complete")) {
      EXPECT_EQ(ReadBytes("J.QB$"), complete);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "outside" / "made"));
  }
  EXPECT_EQ(DiskBlock("T", 2)[40], 'j');
}

// ---- Failures in the middle of a commit ----------------------------------------------

// Crash rule 9.
// A commit without journal that fails part-way takes back what it wrote: the
// disk holds the blocks as before the transaction, which stays open with
// every change unwritten, so that a rollback or a second commit each leave a
// whole state on disk.
TEST_F(BufferManagerTest, WriteFailureMidCommitWithoutJournalTakesBackWhatItWrote) {
  for (bool commit_again : {false, true}) {
    SCOPED_TRACE(commit_again ? "committed again" : "rolled back");
    const std::string root = commit_again ? "U" : "T";
    TqbFileInfo* file = OpenTable(root, TableBytes(6), 2);
    bm_.StartTransaction(2, false, "");
    bm_.ReadHeaderBlock(file, false);
    for (uint32_t n : {1u, 3u, 5u}) bm_.ReadBlock(file, n, true)[10] = 'c';
    g_writes.clear();
    g_fail_write_at = 1;
    Record();
    ExpectServer(RaisedBy([&] { bm_.Commit(2); }), kqbMsgFileWrite);
    // Blocks are written from the last: 5 went to disk, 3 failed, 1 was not
    // reached; then 5 and 3 got their bytes of before back.
    ASSERT_GE(g_writes.size(), 4u);
    EXPECT_EQ(ReadBytes(root + ".QBD"), TableBytes(6));
    EXPECT_TRUE(bm_.HasTransaction(2));
    for (uint32_t n : {1u, 3u, 5u}) EXPECT_TRUE(bm_.PageState(file, n).dirty) << n;
    EXPECT_TRUE(g_reopens.empty());
    g_fail_write_at = -1;
    if (commit_again) {
      bm_.Commit(2);
      for (uint32_t n : {1u, 3u, 5u}) EXPECT_EQ(DiskBlock(root, n)[10], 'c') << n;
    } else {
      bm_.Rollback(2);
      EXPECT_EQ(ReadBytes(root + ".QBD"), TableBytes(6));
      for (uint32_t n : {1u, 3u, 5u})
        EXPECT_EQ(Bytes(bm_.ReadBlock(file, n, false)), DiskBlock(root, n));
    }
    EXPECT_FALSE(bm_.HasTransaction(2));
  }
}

// Crash rule 9: repairs.
// While the disk refuses the bytes of before too, they wait: reads are
// served from them, and the next commit writes them first.
TEST_F(BufferManagerTest, BytesTakenBackWaitWhileTheDiskRefusesThem) {
  TqbFileInfo* file = OpenTable("T", TableBytes(6), 2);
  bm_.StartTransaction(2, false, "");
  bm_.ReadHeaderBlock(file, false);
  for (uint32_t n : {1u, 3u, 5u}) bm_.ReadBlock(file, n, true)[10] = 'c';
  g_fail_write_at = 1;
  g_fail_from_then_on = true;
  Record();
  ExpectServer(RaisedBy([&] { bm_.Commit(2); }), kqbMsgFileWrite);
  EXPECT_EQ(DiskBlock("T", 5)[10], 'c');  // the disk still holds the change
  bm_.Rollback(2);
  // Served from the bytes taken back, not from the disk.
  EXPECT_NE(bm_.ReadBlock(file, 5, false)[10], 'c');
  // A change refuses while the disk does.
  bm_.StartTransaction(3, false, "");
  file->transaction = 3;
  ExpectServer(RaisedBy([&] { bm_.ReadBlock(file, 1, true); }), kqbMsgFileWrite);
  g_fail_write_at = -1;
  g_fail_from_then_on = false;
  bm_.ReadBlock(file, 1, true)[11] = 'd';
  bm_.Commit(3);
  std::string expected = TableBytes(6);
  expected[4096 + 11] = 'd';
  EXPECT_EQ(ReadBytes("T.QBD"), expected);
}

class FailSafeFailureTest : public BufferManagerTest {
 protected:
  // Changes block 0 and blocks 1, 3, 5 of T under fail-safe key 6, then runs
  // a commit whose write number |fail_at| fails.
  TqbFileInfo* FailCommitAt(int fail_at) {
    TqbFileInfo* file = OpenTable("T", TableBytes(6), 6);
    bm_.ReadHeaderBlock(file, false);
    bm_.StartTransaction(6, true, PathOf("J"));
    platform::StoreU32LE(bm_.ReadBlock(file, 0, true) + 36, 14);
    for (uint32_t n : {1u, 3u, 5u}) bm_.ReadBlock(file, n, true)[10] = 'c';
    g_fail_write_at = fail_at;
    Record();
    ExpectServer(RaisedBy([&] { bm_.Commit(6); }), kqbMsgFileWrite);
    EXPECT_TRUE(bm_.HasTransaction(6));
    return file;
  }
};

// Crash rule 5: before the commit point the table files are untouched.
TEST_F(FailSafeFailureTest, FailureWhileJournallingLeavesTheTableAndRollbackDeletesTheJournal) {
  // Writes 0/1 are the first after-image's head and bytes.
  TqbFileInfo* file = FailCommitAt(1);
  EXPECT_EQ(ReadBytes("T.QBD"), TableBytes(6));
  EXPECT_EQ(ReadBytes("J.QB$")[4], 0);
  bm_.Rollback(6);
  EXPECT_FALSE(Exists("J.QB$"));
  EXPECT_EQ(ReadBytes("T.QBD"), TableBytes(6));
  EXPECT_EQ(Word(bm_.ReadBlock(file, 0, false), 9), 11u);
}

// Crash rules 7 and 3.
// Past its commit point (the journal complete) a transaction only goes
// forward: the rollback that follows a failed commit finishes its writes.
TEST_F(FailSafeFailureTest, AfterTheJournalIsCompleteARollbackFinishesTheCommit) {
  // 4 after-images (8 writes) and the head make 9 writes; then block 0 (9)
  // and block 5 (10) are written, block 3 fails (11).
  const std::string table(qbFileInfoName(FailCommitAt(11)));
  ASSERT_GE(g_writes.size(), 11u);
  EXPECT_EQ(g_writes[9].file, table);
  EXPECT_EQ(g_writes[9].offset, 0);  // the header before any other page
  EXPECT_EQ(g_writes[10].file, table);
  EXPECT_EQ(g_writes[10].offset, 5 * kBlock);
  EXPECT_EQ(ReadBytes("J.QB$")[4], 1);
  EXPECT_EQ(DiskBlock("T", 5)[10], 'c');
  EXPECT_NE(DiskBlock("T", 3)[10], 'c');
  g_fail_write_at = -1;
  bm_.Rollback(6);
  EXPECT_FALSE(bm_.HasTransaction(6));
  EXPECT_FALSE(Exists("J.QB$"));
  std::string committed = TableBytes(6);
  platform::StoreU32LE(reinterpret_cast<uint8_t*>(committed.data()) + 36, 14);
  for (uint32_t n : {1u, 3u, 5u}) committed[n * kBlock + 10] = 'c';
  EXPECT_EQ(ReadBytes("T.QBD"), committed);
}

// Crash rule 7.
// When the disk refuses the rollback's writes too, the journal stays for the
// folder's recovery, and no later transaction may empty it.
TEST_F(FailSafeFailureTest, AJournalThatCannotBeFinishedStaysForTheRecovery) {
  TqbFileInfo* file = FailCommitAt(11);
  const std::string journal = ReadBytes("J.QB$");
  ASSERT_EQ(journal.size(), 8u + 8 * (276 + kBlock));  // 4 before-, 4 after-images
  const std::string disk = ReadBytes("T.QBD");
  g_fail_from_then_on = true;
  g_fail_write_at = static_cast<int>(g_writes.size());
  EXPECT_TRUE(RaisedBy([&] { bm_.Rollback(6); }).has_value());
  EXPECT_FALSE(bm_.HasTransaction(6));
  EXPECT_EQ(ReadBytes("J.QB$"), journal);  // the only complete after-images
  EXPECT_EQ(ReadBytes("T.QBD"), disk);
  for (uint32_t n = 0; n < 6; ++n) {
    EXPECT_EQ(Bytes(bm_.ReadBlock(file, n, false)), DiskBlock("T", n));
  }
  // A later transaction takes another name: this journal stays whole.
  bm_.StartTransaction(7, true, PathOf("J"));
  EXPECT_TRUE(bm_.HasTransaction(7));
  EXPECT_EQ(ReadBytes("J.QB$"), journal);
  bm_.Rollback(7);
  EXPECT_EQ(ReadBytes("J.QB$"), journal);
}

// Crash rules 7 and 6: the retry writes the rest and syncs the table.
TEST_F(FailSafeFailureTest, RetriedCommitFinishesTheWritesAndDeletesTheJournal) {
  TqbFileInfo* file = FailCommitAt(11);
  const size_t journal_size = ReadBytes("J.QB$").size();
  g_fail_write_at = -1;
  g_writes.clear();
  g_flushes.clear();
  bm_.Commit(6);
  EXPECT_FALSE(bm_.HasTransaction(6));
  EXPECT_FALSE(Exists("J.QB$"));
  ASSERT_EQ(g_writes.size(), 2u);  // blocks 3 and 1; the journal got nothing more
  for (const Io& w : g_writes) EXPECT_EQ(w.file, qbFileInfoName(file));
  EXPECT_GT(journal_size, 8u);
  EXPECT_EQ(g_flushes, std::vector<std::string>{std::string(qbFileInfoName(file))});
  std::string expected = TableBytes(6);
  platform::StoreU32LE(reinterpret_cast<uint8_t*>(expected.data()) + 36, 14);
  for (uint32_t n : {1u, 3u, 5u}) expected[n * kBlock + 10] = 'c';
  EXPECT_EQ(ReadBytes("T.QBD"), expected);
}

}  // namespace
