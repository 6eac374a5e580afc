// What a cut-off reindex leaves in a table file, freed: the tree in the
// rebuild entry (whole, or chained half-way as a crash while freeing it
// leaves it), blocks taken off the free chain and never linked, blocks past
// the file's end that the header counts; nothing that a structure holds,
// nothing that holds something else, nothing at all in a file whose
// structures cannot be read whole; and a crash at any write of the freeing
// leaves what the next freeing finishes. Read by the independent reader.
#include "server/storage/rebuild_leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "server/storage/btree_index.h"
#include "server/storage/field_compare.h"
#include "server/storage/index_header.h"
#include "server/storage/record_storage.h"
#include "server/storage/recovery.h"
#include "tests/server/storage/table_test_support.h"
#include "tests/support/index_file_reader.h"

namespace {

// Index 1 (a 4-byte key) holds a tree; entries 0 and 1 are in use.
constexpr int32_t kIndexCount = 2;
constexpr uint32_t kBlock = 4096;

class RebuildLeftoversTest : public qbtest::TableTest {
 protected:
  // "cards" with records, index 1 of |keys| keys, a free chain of ten
  // blocks, then what a reindex cut off leaves: a tree of |aside_keys| keys
  // in the rebuild entry, a block taken off the free chain and never linked,
  // and two blocks past the end of the file that the header counts.
  void MakeLeftovers(uint32_t keys = 1200, uint32_t aside_keys = 1500) {
    BuildCards();
    Reopen();
    std::vector<uint8_t> record(100, 'r');
    for (int i = 0; i < 60; ++i) QBTblAddRecord(File(), record);
    QBTblAddIndex(File(), 1, 4, true, false);
    for (uint32_t v = 0; v < keys; ++v) Add(1, -1, v);
    std::vector<uint32_t> spare;
    uint8_t* header = qbReadHeader(File(), true);
    for (int i = 0; i < 10; ++i) spare.push_back(qbBlockWord(qbAllocBlock(File(), header), 2));
    for (const uint32_t block : spare) {
      qbFreeBlock(File(), qbReadHeader(File(), true), qbReadBlock(File(), block, true));
    }
    Commit();
    live_ = LiveBlocks();
    qbStartIndexRebuild(File(), 1);
    for (uint32_t v = 0; v < aside_keys; ++v) Add(1, kqbRebuildEntry, 1000 + v);
    Commit();
    // Off the free chain, never linked (still "DEAD" on disk).
    taken_ = qbBlockWord(qbAllocBlock(File(), qbReadHeader(File(), true)), kqbbwOwnNumber);
    Commit();
    Reopen();
    const uint32_t count = HeaderWord(kqbhwBlockCount);
    DropBufferManager();
    PatchWord("cards.QBD", 4 * kqbhwBlockCount, count + 2);
    Reopen();
  }

  void Add(int32_t index, int32_t entry, uint32_t value) {
    TqbIndexAccess access;
    access.file = File();
    access.index = index;
    access.entry = entry;
    access.compare = qbCompareRefKeys;
    TqbCompareInfo info{};
    info.key_length = 4;
    access.compare_info = &info;
    uint8_t key[4];
    platform::StoreU32LE(key, value);
    ASSERT_TRUE(QBTblAddKey(access, value, key));
  }

  std::vector<uint32_t> LiveBlocks() {
    TqbIndexAccess access;
    access.file = File();
    access.index = 1;
    return qbIndexNodeBlocks(access);
  }
  std::vector<uint32_t> AsideBlocks() {
    TqbIndexAccess access;
    access.file = File();
    access.index = 1;
    access.entry = kqbRebuildEntry;
    return qbIndexNodeBlocks(access);
  }

  std::vector<TqbFileInfo*> Files() {
    std::vector<TqbFileInfo*> files;
    for (const TqbFileInfoPtr& file : files_) files.push_back(file.get());
    return files;
  }
  TqbLeftoverReport Free() {
    return qbFreeRebuildLeftovers(*manager_, Files(), *dictionary_, dir_.string(), false);
  }
  std::vector<std::string> Problems() {
    qbtest::FileLayout layout;
    layout.records = true;
    return qbtest::CheckEveryBlock(dir_ / "cards.QBD", kIndexCount, layout);
  }
  std::vector<std::string> Journals() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().extension() == ".QB$") found.push_back(entry.path().filename());
    }
    return found;
  }

  std::vector<uint32_t> live_;
  uint32_t taken_ = 0;
};

TEST_F(RebuildLeftoversTest, WhatACutOffReindexLeftIsFreedAndNothingElse) {
  MakeLeftovers();
  const std::vector<uint32_t> aside = AsideBlocks();
  ASSERT_GT(aside.size(), 2u);
  ASSERT_TRUE(qbRebuildEntryInUse(File()));
  ASSERT_FALSE(Problems().empty());
  // An unreached block that holds something else stays as it is.
  const uint32_t other = qbBlockWord(qbAllocBlock(File(), qbReadHeader(File(), true)), 2);
  std::memcpy(qbReadBlock(File(), other, true), "QBDH", 4);
  Commit();
  const uint32_t free_before = HeaderWord(kqbhwFreeBlockCount);
  const uint32_t count = HeaderWord(kqbhwBlockCount);
  ASSERT_LT(other, count - 2);
  ASSERT_EQ(qbBlockWord(qbReadBlock(File(), taken_, false), kqbbwSignature), kqbSigFreeBlock);

  std::vector<uint32_t> expected = aside;
  expected.push_back(taken_);
  expected.push_back(count - 2);
  expected.push_back(count - 1);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(qbUnreachedBlocks(Files(), 0, *dictionary_), expected);

  const TqbLeftoverReport report = Free();
  EXPECT_EQ(report.entries_cleared, 1);
  EXPECT_EQ(report.blocks_freed, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(report.files_left, 0);
  EXPECT_FALSE(qbRebuildEntryInUse(File()));
  EXPECT_EQ(HeaderWord(kqbhwFreeBlockCount), free_before + expected.size());
  EXPECT_EQ(LiveBlocks(), live_);
  EXPECT_TRUE(Journals().empty());
  Reopen();
  EXPECT_EQ(Problems(), std::vector<std::string>{"cards.QBD: block " + std::to_string(other) +
                                                 " (QBDH) belongs to no structure"});
  EXPECT_EQ(ReadBytes("cards.QBD").size(), count * kBlock);
  EXPECT_EQ(std::string(ReadBytes("cards.QBD"), other * kBlock, 4), "QBDH");
  // Nothing more to free.
  EXPECT_EQ(Free().blocks_freed, 0);
}

// A tree half chained as free blocks (a crash while it was freed) is freed
// all the same.
TEST_F(RebuildLeftoversTest, ATreeHalfChainedAsFreeBlocksIsFreed) {
  MakeLeftovers();
  const std::vector<uint32_t> aside = AsideBlocks();
  TqbIndexAccess access;
  access.file = File();
  access.index = 1;
  access.entry = kqbRebuildEntry;
  const size_t half = aside.size() / 2;
  QBTblChainIndexNodes(access, std::span<const uint32_t>(aside).first(half), aside[half]);
  Commit();
  EXPECT_EQ(Free().blocks_freed, static_cast<int64_t>(aside.size() + 3));  // taken, 2 past the end
  Reopen();
  EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// A file with a structure that cannot be read whole is left exactly as it
// is: a guess could free a block that something still holds.
TEST_F(RebuildLeftoversTest, AFileWhoseStructuresCannotBeReadWholeIsLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"the free chain names a block in use",
       [this] { PatchWord("cards.QBD", 4 * kqbhwFirstFreeBlock, live_.front()); }},
      {"a node of a live tree is no node",
       [this] {
         PatchWord("cards.QBD", static_cast<int64_t>(live_.front()) * kBlock, 0x41414141);
       }},
      {"the data chain loops",
       [this] {
         const uint32_t first = ReadWord("cards.QBD", 4 * kqbhwFirstDataBlock);
         PatchWord("cards.QBD", static_cast<int64_t>(first) * kBlock + 4 * kqbdwNext, first);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DropBufferManager();
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove_all(entry.path());
    }
    NewBufferManager();
    MakeLeftovers();
    DropBufferManager();
    c.damage();
    const std::string before = ReadBytes("cards.QBD");
    Reopen();
    const TqbLeftoverReport report = Free();
    EXPECT_EQ(report.files_left, 1);
    EXPECT_EQ(report.blocks_freed + report.entries_cleared, 0);
    DropBufferManager();
    EXPECT_TRUE(ReadBytes("cards.QBD") == before);
    EXPECT_TRUE(Journals().empty());
    NewBufferManager();
  }
}

// A reindex's mark that no open holds says its reindex was cut off: the
// folder's recovery frees what it left, but only in the very files the mark
// was written for; a table whose files were replaced since (a backup put
// back, a copy) is left exactly as it is by the mark (its next open frees
// a tree left aside, on its own evidence).
TEST_F(RebuildLeftoversTest, AReindexMarkActsOnlyOnTheFilesItWasWrittenFor) {
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "files replaced since" : "the files it names");
    DropBufferManager();
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove_all(entry.path());
    }
    NewBufferManager();
    MakeLeftovers(600, 1100);
    TqbRebuildMark mark(dir_.string(), TqbRebuildMark::Kind::kReindex, "cards", "cards",
                        {{"QBD", true, qbFileIdentity(File())}});
    mark.Keep();
    DropBufferManager();
    if (replaced) {
      std::filesystem::copy_file(dir_ / "cards.QBD", dir_ / "copy");
      std::filesystem::remove(dir_ / "cards.QBD");
      std::filesystem::rename(dir_ / "copy", dir_ / "cards.QBD");
    }
    const std::string before = ReadBytes("cards.QBD");
    const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
    EXPECT_FALSE(Exists(".cards.QBT"));
    if (replaced) {
      EXPECT_FALSE(report.TablesChanged());
      EXPECT_TRUE(ReadBytes("cards.QBD") == before);
    } else {
      EXPECT_EQ(report.trees_freed, 1);
      EXPECT_GT(report.blocks_freed, 3);
      EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
    NewBufferManager();
  }
}

// Crash safety: the freeing cut off at any change (a write, a journal made,
// a deletion; the rest dropped, as when the process dies there) leaves the
// live structures whole, and the next freeing (after the folder's recovery
// reads a journal back) frees everything.
int64_t g_changes = 0;
int64_t g_cut_at = 0;
bool Cut() {
  ++g_changes;
  return g_cut_at > 0 && g_changes >= g_cut_at;
}
int32_t CutWrite(TqbFileInfo* info, int32_t count, const void* buffer) {
  return Cut() ? count : qbioWrite(info, count, buffer);
}
void CutFlush(TqbFileInfo* info) {
  if (g_cut_at == 0 || g_changes < g_cut_at) qbioFlush(info);
}
int32_t CutCreate(std::string_view folder, std::string_view name, std::string_view bytes) {
  if (Cut()) return ::open("/dev/null", O_RDWR | O_CLOEXEC);
  return qbioCreateWhole(folder, name, bytes);
}
void CutDelete(TqbFileInfo* held, std::string_view folder, std::string_view name) {
  if (!Cut()) qbioDeleteInside(held, folder, name);
}

TEST_F(RebuildLeftoversTest, AFreeingCutOffAnywhereIsFinishedByTheNext) {
  MakeLeftovers(600, 1100);
  const std::string template_bytes = ReadBytes("cards.QBD");
  routines_.Set(&TqbFileRoutines::Write, CutWrite)
      .Set(&TqbFileRoutines::Flush, CutFlush)
      .Set(&TqbFileRoutines::CreateWhole, CutCreate)
      .Set(&TqbFileRoutines::DeleteInside, CutDelete);
  g_changes = 0;
  g_cut_at = 0;
  Free();
  const int64_t changes = g_changes;
  ASSERT_GT(changes, 3);
  for (int64_t cut = 1; cut <= changes; ++cut) {
    SCOPED_TRACE("cut at change " + std::to_string(cut));
    DropBufferManager();
    WriteBytes("cards.QBD", template_bytes);
    Reopen();
    g_changes = 0;
    g_cut_at = cut;
    Free();
    g_cut_at = 0;
    DropBufferManager();
    for (const std::string& problem : Problems()) {
      EXPECT_TRUE(problem.find("belongs to no structure") != std::string::npos ||
                  problem.find("beyond the file") != std::string::npos ||
                  problem.find("entry 255 in use") != std::string::npos)
          << problem;
    }
    qbRecoverFolder(dir_.string());
    Reopen();
    Free();
    DropBufferManager();
    EXPECT_EQ(Problems(), std::vector<std::string>{});
    EXPECT_TRUE(Journals().empty());
    NewBufferManager();
  }
}

}  // namespace
