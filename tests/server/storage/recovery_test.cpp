// The folder's recovery: fail-safe journals read back (complete: forward;
// not complete: back; damaged: kept with an error; in use: left alone) and
// table swaps that a crash interrupted at any step finished.
#include "server/storage/recovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/file_routines.h"
#include "server/storage/open_files.h"
#include "tests/server/storage/file_test_support.h"

namespace {

using qbtest::RaisedBy;

constexpr int32_t kBlock = 4096;

// A table file: a valid header block, then |count| - 1 blocks each filled
// with |fill| + its number.
std::string TableBytes(uint32_t count, char fill) {
  std::string bytes(static_cast<size_t>(kBlock) * count, '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  std::memcpy(p, "QBFH", 4);
  platform::StoreU32LE(p + 4, 0xFFFFFFFFu);
  platform::StoreU32LE(p + 8, 0);
  platform::StoreI32LE(p + 12, kBlock);
  for (uint32_t n = 1; n < count; ++n) {
    std::memset(p + n * kBlock, fill + static_cast<char>(n), kBlock);
  }
  return bytes;
}

std::string Block(char fill) {
  return std::string(kBlock, fill);
}

// Journal bytes, as the buffer manager writes them.
class JournalBuilder {
 public:
  explicit JournalBuilder(bool complete) {
    bytes_ = "JQBH";
    bytes_.append(4, '\0');
    bytes_[4] = complete ? 1 : 0;
  }
  JournalBuilder& Image(const std::string& file, uint32_t block, bool before,
                        const std::string& content, uint32_t size = kBlock) {
    std::string head(276, '\0');
    auto* p = reinterpret_cast<uint8_t*>(head.data());
    std::memcpy(p, "JFRH", 4);
    platform::StoreU32LE(p + 4, block);
    platform::StoreU32LE(p + 8, size);
    platform::StoreU32LE(p + 12, before ? kqbJournalImageBefore : kqbJournalImageAfter);
    std::memcpy(p + 16, file.data(), std::min<size_t>(file.size(), 260));
    bytes_ += head + content;
    return *this;
  }
  JournalBuilder& Raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  std::string bytes_;
};

class RecoveryTest : public qbtest::FileTest {
 protected:
  std::string Blk(const std::string& file, uint32_t n) {
    return ReadBytes(file).substr(static_cast<size_t>(n) * kBlock, kBlock);
  }
};

TEST_F(RecoveryTest, ACompleteJournalRollsForward) {
  WriteBytes("T.QBD", TableBytes(4, 'a'));
  const std::string table = PathOf("T.QBD");
  // Block 2 reached the file, block 3 did not.
  std::string partly = TableBytes(4, 'a');
  partly.replace(2 * kBlock, kBlock, Block('N'));
  WriteBytes("T.QBD", partly);
  WriteBytes("7.QB$", JournalBuilder(true)
                          .Image(table, 2, true, Block('b'))
                          .Image(table, 3, true, Block('d'))
                          .Image(table, 2, false, Block('N'))
                          .Image(table, 3, false, Block('M'))
                          .bytes_);
  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.journals_rolled_forward, 1);
  EXPECT_EQ(report.blocks_written, 2);
  EXPECT_TRUE(report.TablesChanged());
  EXPECT_FALSE(Exists("7.QB$"));
  EXPECT_EQ(Blk("T.QBD", 2), Block('N'));
  EXPECT_EQ(Blk("T.QBD", 3), Block('M'));
  EXPECT_EQ(Blk("T.QBD", 1), TableBytes(4, 'a').substr(kBlock, kBlock));
}

// Not complete: the first before-image of each block goes back (a block
// changed again after a partial commit has a second, later image); a last
// record cut short, or never written (zeros), ends the records.
TEST_F(RecoveryTest, AJournalNotCompleteRollsBackToTheFirstImages) {
  const std::string table = PathOf("T.QBD");
  for (const std::string& tail :
       {std::string(), std::string("JFRH\x02"), std::string(276, '\0') + Block('z'),
        JournalBuilder(false).Image(table, 1, true, Block('q')).bytes_.substr(8, 276 + 100)}) {
    SCOPED_TRACE(tail.size());
    std::string now = TableBytes(4, 'a');
    now.replace(2 * kBlock, kBlock, Block('P'));  // a partial commit wrote it
    WriteBytes("T.QBD", now);
    WriteBytes("9.QB$", JournalBuilder(false)
                            .Image(table, 2, true, Block('b'))
                            .Image(table, 2, true, Block('P'))
                            .Image(table, 0, false, TableBytes(1, 'x'))  // an after-image
                            .Raw(tail)
                            .bytes_);
    const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
    EXPECT_EQ(report.journals_rolled_back, 1);
    EXPECT_EQ(report.blocks_written, 1);
    EXPECT_FALSE(Exists("9.QB$"));
    std::string expected = TableBytes(4, 'a');
    expected.replace(2 * kBlock, kBlock, Block('b'));
    EXPECT_EQ(ReadBytes("T.QBD"), expected);
  }
  // A journal whose head was never written is deleted, nothing written.
  WriteBytes("3.QB$", "JQ");
  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.journals_rolled_back, 1);
  EXPECT_FALSE(report.TablesChanged());
  EXPECT_FALSE(Exists("3.QB$"));
}

// A damaged journal writes nothing, stays in the folder, and the recovery
// answers server 48 naming it.
TEST_F(RecoveryTest, ADamagedJournalIsKeptAndAnswersAnError) {
  std::filesystem::create_directories(dir_ / "other");
  WriteBytes("other/U.QBD", TableBytes(2, 'o'));
  const std::string table = PathOf("T.QBD");
  const std::string whole = JournalBuilder(true).Image(table, 1, false, Block('N')).bytes_;
  std::string bad_tag = whole;
  bad_tag[8] = 'X';
  std::string no_nul = whole;
  no_nul.replace(8 + 16, 260, std::string(260, 'n'));
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"head tag", "JQBX" + whole.substr(4)},
      {"complete flag 2", whole.substr(0, 4) + std::string("\x02\0\0\0", 4) + whole.substr(8)},
      {"record tag", bad_tag},
      {"image kind 7",
       JournalBuilder(true).Image(table, 1, false, Block('N')).bytes_.replace(8 + 12, 1, "\x07")},
      {"block size 1000", JournalBuilder(true).Image(table, 1, false, Block('N'), 1000).bytes_},
      {"name without its end", no_nul},
      {"a file of another folder",
       JournalBuilder(true).Image(PathOf("other/U.QBD"), 1, false, Block('N')).bytes_},
      {"a missing file",
       JournalBuilder(true).Image(PathOf("gone.QBD"), 1, false, Block('N')).bytes_},
      {"complete but cut short", whole.substr(0, whole.size() - 1)},
      {"a block far past the end",
       JournalBuilder(true).Image(table, 0x7FFFFFFF, false, Block('N')).bytes_},
      {"a block past the end with a gap",
       JournalBuilder(true).Image(table, 4, false, Block('N')).bytes_},
      {"an image of another block size",
       JournalBuilder(true).Image(table, 1, false, std::string(8192, 'N'), 8192).bytes_},
      {"a name that is no table file's",
       JournalBuilder(true).Image(PathOf("5.QB$"), 1, false, Block('N')).bytes_},
      {"a file that is no table file",
       JournalBuilder(true).Image(PathOf("plain.QBD"), 0, false, Block('N')).bytes_},
      {"a folder", JournalBuilder(true).Image(PathOf("dir.QBD"), 1, false, Block('N')).bytes_},
  };
  WriteBytes("plain.QBD", Block('p'));
  std::filesystem::create_directories(dir_ / "dir.QBD");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes("T.QBD", TableBytes(3, 'a'));
    WriteBytes("5.QB$", c.bytes);
    const auto raised = RaisedBy([&] { qbRecoverFolder(dir_.string()); });
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->MessageNumber(), 48);
    EXPECT_NE(std::string(raised->what()).find("5.QB$"), std::string::npos) << raised->what();
    EXPECT_EQ(ReadBytes("5.QB$"), c.bytes);
    EXPECT_EQ(ReadBytes("T.QBD"), TableBytes(3, 'a'));
    EXPECT_EQ(ReadBytes("other/U.QBD"), TableBytes(2, 'o'));
    EXPECT_EQ(ReadBytes("plain.QBD"), Block('p'));
  }
}

// A name is found by its last component in the journal's own folder,
// opened beneath it without following a link: a link to a file outside is
// refused (and the file outside keeps its bytes), while a folder moved
// after the crash recovers into its own files. A commit that grew a file
// may name the blocks just past its end.
TEST_F(RecoveryTest, AJournalNamesOnlyFilesOfItsOwnFolder) {
  std::filesystem::create_directories(dir_ / "outside");
  WriteBytes("outside/L.QBD", TableBytes(3, 'o'));
  std::filesystem::create_directories(dir_ / "db");
  std::filesystem::create_symlink(dir_ / "outside" / "L.QBD", dir_ / "db" / "L.QBD");
  const std::string linked =
      JournalBuilder(true).Image(PathOf("db/L.QBD"), 1, false, Block('N')).bytes_;
  WriteBytes("db/1.QB$", linked);
  const auto raised = RaisedBy([&] { qbRecoverFolder(PathOf("db")); });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->MessageNumber(), 48);
  EXPECT_EQ(ReadBytes("db/1.QB$"), linked);
  EXPECT_EQ(ReadBytes("outside/L.QBD"), TableBytes(3, 'o'));
  std::filesystem::remove_all(dir_ / "db");

  // Written in "old" (which also holds a table of that name), recovered in
  // "moved": only the moved folder's file changes, and grows by two blocks.
  std::filesystem::create_directories(dir_ / "old");
  std::filesystem::create_directories(dir_ / "moved");
  WriteBytes("old/T.QBD", TableBytes(3, 'a'));
  WriteBytes("moved/T.QBD", TableBytes(3, 'a'));
  WriteBytes("moved/6.QB$", JournalBuilder(true)
                                .Image(PathOf("old/T.QBD"), 1, true, Block('b'))
                                .Image(PathOf("old/T.QBD"), 1, false, Block('N'))
                                .Image(PathOf("old/T.QBD"), 3, false, Block('G'))
                                .Image("C:\\old\\T.QBD", 4, false, Block('H'))
                                .bytes_);
  const TqbRecoveryReport report = qbRecoverFolder(PathOf("moved"));
  EXPECT_EQ(report.journals_rolled_forward, 1);
  EXPECT_EQ(report.blocks_written, 3);
  EXPECT_FALSE(Exists("moved/6.QB$"));
  EXPECT_EQ(ReadBytes("moved/T.QBD"), TableBytes(3, 'a').replace(kBlock, kBlock, Block('N')) +
                                          Block('G') + Block('H'));
  EXPECT_EQ(ReadBytes("old/T.QBD"), TableBytes(3, 'a'));
}

// A journal that an open holds belongs to a transaction that still runs.
TEST_F(RecoveryTest, AJournalInUseIsLeftAlone) {
  WriteBytes("T.QBD", TableBytes(3, 'a'));
  const std::string journal =
      JournalBuilder(false).Image(PathOf("T.QBD"), 1, true, Block('b')).bytes_;
  WriteBytes("4.QB$", journal);
  TqbFileInfoPtr held = Record("4", "QB$");
  qbFileOpen(held.get(), true, false, false, false);
  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.journals_rolled_back + report.journals_rolled_forward, 0);
  EXPECT_EQ(ReadBytes("4.QB$"), journal);
  EXPECT_EQ(ReadBytes("T.QBD"), TableBytes(3, 'a'));
  held.reset();
  qbRecoverFolder(dir_.string());
  EXPECT_FALSE(Exists("4.QB$"));
}

// ---- Swaps ----------------------------------------------------------------------------

// Every delete and rename from the |cut_at|-th on is dropped, as when the
// process dies there; writes and syncs after it are dropped too.
int64_t g_changes = 0;
int64_t g_cut_at = 0;
std::vector<std::string> g_log;
bool Cut() {
  return g_cut_at > 0 && g_changes >= g_cut_at;
}
int32_t CutWrite(TqbFileInfo* info, int32_t count, const void* buffer) {
  ++g_changes;
  g_log.push_back("write " + std::string(qbFileInfoName(info)));
  return Cut() ? count : qbioWrite(info, count, buffer);
}
void CutFlush(TqbFileInfo* info) {
  g_log.push_back("flush " + std::string(qbFileInfoName(info)));
  if (!Cut()) qbioFlush(info);
}
void CutDelete(std::string_view name) {
  ++g_changes;
  g_log.push_back("delete " + std::string(name));
  if (!Cut()) qbioDelete(name);
}
void CutRename(std::string_view from, std::string_view to) {
  ++g_changes;
  g_log.push_back("rename " + std::string(from));
  if (!Cut()) qbioRename(from, to);
}
void LogSyncFolder(std::string_view folder) {
  g_log.push_back("sync folder");
  if (!Cut()) qbioSyncFolder(folder);
}

class SwapTest : public RecoveryTest {
 protected:
  // "people" (data and index file) and its rebuilt "_PACK1" (the same
  // files, other bytes; with |extra_old| the old table has a third file).
  void MakeTables(bool extra_old = false) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove_all(entry.path());
    }
    WriteBytes("people.QBD", TableBytes(3, 'o'));
    WriteBytes("people.QBX", TableBytes(2, 'p'));
    if (extra_old) WriteBytes("people.QBM", TableBytes(2, 'q'));
    WriteBytes("_PACK1.QBD", TableBytes(2, 'N'));
    WriteBytes("_PACK1.QBX", TableBytes(2, 'X'));
  }
  void ExpectNew() {
    EXPECT_EQ(ReadBytes("people.QBD"), TableBytes(2, 'N'));
    EXPECT_EQ(ReadBytes("people.QBX"), TableBytes(2, 'X'));
    EXPECT_FALSE(Exists("people.QBM"));
    EXPECT_FALSE(Exists("_PACK1.QBD"));
    EXPECT_FALSE(Exists("_PACK1.QBX"));
    EXPECT_FALSE(Exists(".people.QB!"));
  }
  void Install(int64_t cut_at) {
    g_changes = 0;
    g_cut_at = cut_at;
    g_log.clear();
    routines_.Set(&TqbFileRoutines::Write, CutWrite);
    routines_.Set(&TqbFileRoutines::Flush, CutFlush);
    routines_.Set(&TqbFileRoutines::Delete, CutDelete);
    routines_.Set(&TqbFileRoutines::Rename, CutRename);
    routines_.Set(&TqbFileRoutines::SyncFolder, LogSyncFolder);
  }
};

TEST_F(SwapTest, TheNewFilesAndTheMarkerReachTheDeviceBeforeAnyOldFileGoes) {
  MakeTables(true);
  Install(0);
  qbSwapTableFiles(dir_.string(), "people", "_PACK1");
  ExpectNew();
  const auto at = [&](const std::string& entry) {
    return std::find(g_log.begin(), g_log.end(), entry) - g_log.begin();
  };
  const auto first_delete = at("delete " + PathOf("people.QBD"));
  ASSERT_LT(first_delete, static_cast<long>(g_log.size()));
  EXPECT_LT(at("flush " + PathOf("_PACK1.QBD")), first_delete);
  EXPECT_LT(at("flush " + PathOf("_PACK1.QBX")), first_delete);
  EXPECT_LT(at("flush " + PathOf(".people.QB!")), first_delete);
  EXPECT_LT(at("sync folder"), first_delete);
  // The data file moves last.
  EXPECT_EQ(g_log[g_log.size() - 3], "rename " + PathOf("_PACK1.QBD")) << g_log.size();
}

// A crash at any delete, rename or write of the swap leaves a folder whose
// recovery ends with the table either wholly old or wholly new.
TEST_F(SwapTest, ACrashAtAnyStepIsFinishedOrUndoneByTheRecovery) {
  MakeTables(true);
  Install(0);
  qbSwapTableFiles(dir_.string(), "people", "_PACK1");
  const int64_t changes = g_changes;
  ASSERT_GE(changes, 7);  // the marker, 3 deletions, 2 renames, the marker's deletion
  int32_t old_outcomes = 0;
  for (int64_t cut = 1; cut <= changes; ++cut) {
    SCOPED_TRACE("cut at change " + std::to_string(cut));
    MakeTables(true);
    Install(cut);
    qbSwapTableFiles(dir_.string(), "people", "_PACK1");
    routines_.Restore();
    qbRecoverFolder(dir_.string());
    EXPECT_FALSE(Exists(".people.QB!"));
    if (ReadBytes("people.QBD") == TableBytes(3, 'o')) {
      // Before the marker was whole: the old table stands, the new one too.
      ++old_outcomes;
      EXPECT_EQ(cut, 1);
      EXPECT_EQ(ReadBytes("people.QBX"), TableBytes(2, 'p'));
      EXPECT_EQ(ReadBytes("_PACK1.QBD"), TableBytes(2, 'N'));
    } else {
      ExpectNew();
    }
  }
  EXPECT_EQ(old_outcomes, 1);
}

TEST_F(SwapTest, AMarkerCutShortWithoutTheTableIsDamaged) {
  MakeTables();
  WriteBytes(".people.QB!", "QBSW\x10");
  std::filesystem::remove(dir_ / "people.QBD");
  const auto raised = RaisedBy([&] { qbRecoverFolder(dir_.string()); });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->MessageNumber(), 48);
  EXPECT_TRUE(Exists(".people.QB!"));
  EXPECT_TRUE(Exists("_PACK1.QBD"));
  // With the table there, such a marker was never acted on: it goes.
  WriteBytes("people.QBD", TableBytes(3, 'o'));
  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.swaps_dropped, 1);
  EXPECT_FALSE(Exists(".people.QB!"));
  EXPECT_EQ(ReadBytes("people.QBD"), TableBytes(3, 'o'));
}

TEST_F(SwapTest, ASwapRefusesAnUnfinishedEarlierOneAndATempWithoutData) {
  MakeTables();
  WriteBytes(".people.QB!", "left");
  EXPECT_EQ(RaisedBy([&] { qbSwapTableFiles(dir_.string(), "people", "_PACK1"); })->MessageNumber(),
            kqbMsgFileOpen);
  std::filesystem::remove(dir_ / ".people.QB!");
  std::filesystem::remove(dir_ / "_PACK1.QBD");
  EXPECT_TRUE(RaisedBy([&] { qbSwapTableFiles(dir_.string(), "people", "_PACK1"); }).has_value());
  EXPECT_EQ(ReadBytes("people.QBD"), TableBytes(3, 'o'));
  EXPECT_FALSE(Exists(".people.QB!"));
}

// ---- Temporary tables ------------------------------------------------------------------

// A temporary table whose mark no open holds was cut off before its swap:
// it goes with its mark. A mark held open (its rebuild runs), a table
// without a mark, and a mark of a name that is not a rebuild's stay.
TEST_F(RecoveryTest, TemporaryTablesOfRebuildsCutOffAreDeleted) {
  WriteBytes("people.QBD", TableBytes(3, 'o'));
  for (const char* temp : {"_PACK1", "_rest2", "_PACK3", "_PACK4"}) {
    WriteBytes(std::string(temp) + ".QBD", TableBytes(2, 'n'));
    WriteBytes(std::string(temp) + ".QBX", TableBytes(2, 'x'));
  }
  WriteBytes("._PACK1.QBT", "QBTM");
  WriteBytes("._rest2.QBT", "QBTM");
  WriteBytes(".people.QBT", "QBTM");
  WriteBytes("._PACK5.QBT", "");  // a mark whose table was never built
  TqbTempTableMark running(dir_.string(), "_PACK3");
  EXPECT_TRUE(Exists("._PACK3.QBT"));

  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.temps_deleted, 3);
  for (const char* gone : {"_PACK1.QBD", "_PACK1.QBX", "._PACK1.QBT", "_rest2.QBD", "_rest2.QBX",
                           "._rest2.QBT", "._PACK5.QBT"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  for (const char* kept : {"people.QBD", ".people.QBT", "_PACK3.QBD", "_PACK3.QBX",
                           "._PACK3.QBT", "_PACK4.QBD", "_PACK4.QBX"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  EXPECT_EQ(ReadBytes("_PACK4.QBD"), TableBytes(2, 'n'));

  // Once its rebuild is over the mark goes; its table is the engine's to
  // delete (or was swapped into place).
  running.Release();
  EXPECT_FALSE(Exists("._PACK3.QBT"));
  EXPECT_TRUE(Exists("_PACK3.QBD"));
}

// A swap that had begun is finished first; its temporary table's mark then
// finds nothing left to delete.
TEST_F(SwapTest, AMarkOfATableWhoseSwapHadBegunDeletesNothingOfIt) {
  MakeTables();
  WriteBytes("._PACK1.QBT", "QBTM");
  Install(3);  // the process dies after the marker and the first deletion
  qbSwapTableFiles(dir_.string(), "people", "_PACK1");
  routines_.Restore();
  ASSERT_TRUE(Exists(".people.QB!"));
  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.swaps_finished, 1);
  EXPECT_EQ(report.temps_deleted, 1);
  ExpectNew();
  EXPECT_FALSE(Exists("._PACK1.QBT"));
}

}  // namespace
