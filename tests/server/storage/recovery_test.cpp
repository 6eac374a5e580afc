// The folder's recovery: fail-safe journals read back (complete: forward;
// not complete: back; damaged: kept and refused for the tables it names; in
// use: left alone), table swaps that a crash interrupted at any step
// finished (also from markers of older layouts), temporary tables of
// rebuilds cut off deleted, and nothing else touched: not a user's table
// that looks like the engine's or sits where one of its files was, not a
// special file.
#include "server/storage/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/elf_hash.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/file_routines.h"
#include "server/storage/open_files.h"
#include "server/storage/server_log.h"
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
  // The identity of |name| now.
  platform::FileIdentity IdentityOf(const std::string& name) const {
    platform::FileHandle handle = platform::kInvalidFileHandle;
    platform::FileIdentity identity;
    EXPECT_EQ(platform::OpenFileInside(dir_.string(), name, handle, false), 0) << name;
    EXPECT_EQ(platform::GetFileIdentity(handle, identity), 0) << name;
    platform::CloseFile(handle);
    return identity;
  }
  // The inode number of |name| (what the older layouts named).
  uint64_t Inode(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    return static_cast<uint64_t>(st.st_ino);
  }
  // A mark's file |extension| noted as |name| is now.
  TqbRebuildMark::File Noted(const std::string& extension, const std::string& name) const {
    return {extension, true, IdentityOf(name)};
  }
  // Empties the test folder.
  void Clear() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove_all(entry.path());
    }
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

// Expects |report| to hold one refusal: of |file| (its last component), with
// server 48 naming it, stopping |tables| (empty: every table).
void ExpectRefused(const TqbRecoveryReport& report, const std::string& file,
                   const std::vector<std::string>& tables) {
  ASSERT_EQ(report.refused.size(), 1u);
  const TqbRecoveryRefusal& refusal = report.refused.front();
  EXPECT_TRUE(refusal.file.ends_with("/" + file)) << refusal.file;
  EXPECT_EQ(refusal.tables, tables);
  const auto raised = RaisedBy([&] { std::rethrow_exception(refusal.failure); });
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->MessageNumber(), 48);
  EXPECT_NE(std::string(raised->what()).find(file), std::string::npos) << raised->what();
}

// A damaged journal writes nothing, stays in the folder, and is refused for
// the tables its records name as far as they can be read (for every table
// when not one name can be read): server 48 naming it.
TEST_F(RecoveryTest, ADamagedJournalIsKeptAndStopsTheTablesItNames) {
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
    std::vector<std::string> stops;
  };
  const std::vector<std::string> t = {"T"};
  const std::vector<std::string> every;
  const Case cases[] = {
      {"head tag", "JQBX" + whole.substr(4), t},
      {"complete flag 2", whole.substr(0, 4) + std::string("\x02\0\0\0", 4) + whole.substr(8), t},
      {"record tag", bad_tag, every},
      {"image kind 7",
       JournalBuilder(true).Image(table, 1, false, Block('N')).bytes_.replace(8 + 12, 1, "\x07"),
       every},
      {"block size 1000", JournalBuilder(true).Image(table, 1, false, Block('N'), 1000).bytes_,
       every},
      {"name without its end", no_nul, every},
      {"a file of another folder",
       JournalBuilder(true).Image(PathOf("other/U.QBD"), 1, false, Block('N')).bytes_,
       {"U"}},
      {"a missing file",
       JournalBuilder(true).Image(PathOf("gone.QBD"), 1, false, Block('N')).bytes_,
       {"gone"}},
      {"complete but cut short", whole.substr(0, whole.size() - 1), t},
      {"a block far past the end",
       JournalBuilder(true).Image(table, 0x7FFFFFFF, false, Block('N')).bytes_, t},
      {"a block past the end with a gap",
       JournalBuilder(true).Image(table, 4, false, Block('N')).bytes_, t},
      {"an image of another block size",
       JournalBuilder(true).Image(table, 1, false, std::string(8192, 'N'), 8192).bytes_, t},
      {"a name that is no table file's",
       JournalBuilder(true).Image(PathOf("5.QB$"), 1, false, Block('N')).bytes_, every},
      {"a file that is no table file",
       JournalBuilder(true).Image(PathOf("plain.QBD"), 0, false, Block('N')).bytes_,
       {"plain"}},
      {"a folder",
       JournalBuilder(true).Image(PathOf("dir.QBD"), 1, false, Block('N')).bytes_,
       {"dir"}},
      {"the second of two tables damaged",
       JournalBuilder(true)
           .Image(table, 1, false, Block('N'))
           .Image(PathOf("V.QBD"), 9, false, Block('N'))
           .bytes_,
       {"T", "V"}},
  };
  WriteBytes("plain.QBD", Block('p'));
  WriteBytes("V.QBD", TableBytes(2, 'v'));
  std::filesystem::create_directories(dir_ / "dir.QBD");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes("T.QBD", TableBytes(3, 'a'));
    WriteBytes("5.QB$", c.bytes);
    const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
    ExpectRefused(report, "5.QB$", c.stops);
    EXPECT_EQ(report.RefusalOf("t") != nullptr,
              c.stops.empty() || std::count(c.stops.begin(), c.stops.end(), "T") > 0);
    EXPECT_EQ(report.RefusalOf("people") != nullptr, c.stops.empty());
    EXPECT_FALSE(report.TablesChanged());
    EXPECT_EQ(ReadBytes("5.QB$"), c.bytes);
    EXPECT_EQ(ReadBytes("T.QBD"), TableBytes(3, 'a'));
    EXPECT_EQ(ReadBytes("V.QBD"), TableBytes(2, 'v'));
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
  ExpectRefused(qbRecoverFolder(PathOf("db")), "1.QB$", {"L"});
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

// A journal whose records name one file in two spellings is damaged (its
// two opens of the file would refuse each other): refused for that table,
// nothing written.
TEST_F(RecoveryTest, AJournalNamingOneFileInTwoSpellingsIsDamaged) {
  WriteBytes("rows.QBD", TableBytes(3, 'a'));
  const std::string journal = JournalBuilder(true)
                                  .Image(PathOf("rows.QBD"), 1, false, Block('N'))
                                  .Image(PathOf("ROWS.QBD"), 2, false, Block('M'))
                                  .bytes_;
  WriteBytes("8.QB$", journal);
  ExpectRefused(qbRecoverFolder(dir_.string()), "8.QB$", {"rows"});
  EXPECT_TRUE(ReadBytes("8.QB$") == journal);
  EXPECT_TRUE(ReadBytes("rows.QBD") == TableBytes(3, 'a'));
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
void CutDelete(TqbFileInfo* held, std::string_view folder, std::string_view name) {
  ++g_changes;
  g_log.push_back("delete " + std::string(name));
  if (!Cut()) qbioDeleteInside(held, folder, name);
}
void CutRename(TqbFileInfo* held, std::string_view folder, std::string_view from,
               std::string_view to) {
  ++g_changes;
  g_log.push_back("rename " + std::string(from));
  if (!Cut()) qbioRenameInside(held, folder, from, to);
}
void LogSyncFolder(std::string_view folder) {
  g_log.push_back("sync folder");
  if (!Cut()) qbioSyncFolder(folder);
}
// Once cut, nothing is made: the handle reaches nowhere.
int32_t CutCreate(std::string_view folder, std::string_view name, std::string_view bytes) {
  ++g_changes;
  g_log.push_back("create " + std::string(name));
  if (Cut()) return ::open("/dev/null", O_RDWR | O_CLOEXEC);
  return qbioCreateWhole(folder, name, bytes);
}

// Bytes of markers and marks as the format has them (little-endian), made
// here field by field.
std::string U32(uint32_t v) {
  std::string bytes(4, '\0');
  platform::StoreU32LE(reinterpret_cast<uint8_t*>(bytes.data()), v);
  return bytes;
}
std::string U64(uint64_t v) {
  return U32(static_cast<uint32_t>(v)) + U32(static_cast<uint32_t>(v >> 32));
}
std::string Short(const std::string& text) {
  return std::string(1, static_cast<char>(text.size())) + text;
}
// A file's identity as the current layout names it: noted, or not noted yet.
std::string IdentityBytes(const platform::FileIdentity& id) {
  std::string bytes = std::string(1, '\1') + U64(id.device) + U64(id.inode);
  bytes += static_cast<char>((id.has_birth ? 1 : 0) | (id.handle_size > 0 ? 2 : 0));
  if (id.has_birth)
    bytes += U64(static_cast<uint64_t>(id.birth_seconds)) + U32(id.birth_nanoseconds);
  if (id.handle_size > 0) {
    bytes += U32(static_cast<uint32_t>(id.handle_type)) + static_cast<char>(id.handle_size);
    bytes.append(reinterpret_cast<const char*>(id.handle), id.handle_size);
  }
  return bytes;
}
const std::string kNotNoted(1, '\0');
using Files = std::vector<std::pair<std::string, std::string>>;  // extension, identity bytes
std::string FileList(const Files& files) {
  std::string bytes(1, static_cast<char>(files.size()));
  for (const auto& [extension, identity] : files) bytes += Short(extension) + identity;
  return bytes;
}
std::string Framed(const char* tag, const std::string& body) {
  return std::string(tag) + U32(static_cast<uint32_t>(body.size())) +
         U32(qbHashBytes(body.data(), body.size())) + body;
}
std::string MarkerBytes(const std::string& table, const std::string& temp, const Files& old_files,
                        const Files& new_files, const char* tag = "QBSI") {
  return Framed(tag, Short(table) + Short(temp) + FileList(old_files) + FileList(new_files));
}
std::string MarkBytes(uint8_t kind, const std::string& table, const std::string& name,
                      const Files& files, const char* tag = "QBTI") {
  return Framed(
      tag, std::string(1, static_cast<char>(kind)) + Short(table) + Short(name) + FileList(files));
}
constexpr uint8_t kTempMark = 1;
constexpr uint8_t kReindexMark = 2;

class SwapTest : public RecoveryTest {
 protected:
  // "people" (data and index file) and its rebuilt "_PACK1" (the same
  // files, other bytes; with |extra_old| the old table has a BLOB file).
  void MakeTables(bool extra_old = false) {
    Clear();
    WriteBytes("people.QBD", TableBytes(3, 'o'));
    WriteBytes("people.QBX", TableBytes(2, 'p'));
    if (extra_old) WriteBytes("people.QBB", TableBytes(2, 'q'));
    WriteBytes("_PACK1.QBD", TableBytes(2, 'N'));
    WriteBytes("_PACK1.QBX", TableBytes(2, 'X'));
  }
  void ExpectNew() {
    EXPECT_EQ(ReadBytes("people.QBD"), TableBytes(2, 'N'));
    EXPECT_EQ(ReadBytes("people.QBX"), TableBytes(2, 'X'));
    EXPECT_FALSE(Exists("people.QBB"));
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
    routines_.Set(&TqbFileRoutines::DeleteInside, CutDelete);
    routines_.Set(&TqbFileRoutines::RenameInside, CutRename);
    routines_.Set(&TqbFileRoutines::SyncFolder, LogSyncFolder);
    routines_.Set(&TqbFileRoutines::CreateWhole, CutCreate);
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
  const auto first_delete =
      std::find_if(g_log.begin(), g_log.end(),
                   [](const std::string& e) { return e.starts_with("delete "); }) -
      g_log.begin();
  ASSERT_LT(first_delete, static_cast<long>(g_log.size()));
  // The marker is made whole (written, synced, linked in, the folder
  // synced) in one step, after the new files are on the device.
  EXPECT_LT(at("flush " + PathOf("_PACK1.QBD")), at("create .people.QB!"));
  EXPECT_LT(at("flush " + PathOf("_PACK1.QBX")), at("create .people.QB!"));
  EXPECT_LT(at("create .people.QB!"), first_delete);
  // The data file moves last.
  EXPECT_EQ(g_log[g_log.size() - 3], "rename _PACK1.QBD") << g_log.size();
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
  ExpectRefused(qbRecoverFolder(dir_.string()), ".people.QB!", {"people"});
  EXPECT_TRUE(Exists(".people.QB!"));
  EXPECT_TRUE(Exists("_PACK1.QBD"));
  // With the table there, such a marker was never acted on: it goes.
  WriteBytes("people.QBD", TableBytes(3, 'o'));
  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.swaps_dropped, 1);
  EXPECT_FALSE(Exists(".people.QB!"));
  EXPECT_EQ(ReadBytes("people.QBD"), TableBytes(3, 'o'));
}

// A whole marker of an older layout names files by name only (the first
// layout by extension alone, and its swap deleted the old data file first;
// the second by inode number, which a later file can share): its swap is
// finished by name, each file checked to be a table file, never taken as
// cut short. One naming a file that is no table file changes nothing.
TEST_F(SwapTest, AWholeMarkerOfAnOlderLayoutIsFinishedByName) {
  const auto extensions = [](std::initializer_list<const char*> list) {
    std::string bytes(1, static_cast<char>(list.size()));
    for (const char* extension : list) bytes += Short(extension);
    return bytes;
  };
  const auto inodes = [&](const std::string& table, std::initializer_list<const char*> list) {
    std::string bytes(1, static_cast<char>(list.size()));
    for (const char* extension : list) {
      bytes += Short(extension) + U64(Inode(table + "." + extension));
    }
    return bytes;
  };
  {
    SCOPED_TRACE("extensions only, the old data file gone");
    MakeTables(true);
    WriteBytes(".people.QB!",
               Framed("QBSW", Short("people") + Short("_PACK1") +
                                  extensions({"QBD", "QBX", "QBB"}) + extensions({"QBD", "QBX"})));
    std::filesystem::remove(dir_ / "people.QBD");
    const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
    EXPECT_TRUE(report.refused.empty());
    EXPECT_EQ(report.swaps_finished, 1);
    ExpectNew();
  }
  {
    SCOPED_TRACE("inode numbers, the index file moved already");
    MakeTables(true);
    const std::string marker =
        Framed("QBSW", Short("people") + Short("_PACK1") + inodes("people", {"QBD", "QBX", "QBB"}) +
                           inodes("_PACK1", {"QBD", "QBX"}));
    WriteBytes(".people.QB!", marker);
    std::filesystem::remove(dir_ / "people.QBB");
    std::filesystem::remove(dir_ / "people.QBX");
    std::filesystem::rename(dir_ / "_PACK1.QBX", dir_ / "people.QBX");
    EXPECT_EQ(qbRecoverFolder(dir_.string()).swaps_finished, 1);
    ExpectNew();
  }
  {
    SCOPED_TRACE("a new file that is no table file");
    MakeTables();
    WriteBytes("_PACK1.QBX", "no table file");
    const std::string marker =
        Framed("QBSW", Short("people") + Short("_PACK1") + extensions({"QBD", "QBX"}) +
                           extensions({"QBD", "QBX"}));
    WriteBytes(".people.QB!", marker);
    ExpectRefused(qbRecoverFolder(dir_.string()), ".people.QB!", {"people", "_PACK1"});
    EXPECT_EQ(ReadBytes("people.QBD"), TableBytes(3, 'o'));
    EXPECT_EQ(ReadBytes("people.QBX"), TableBytes(2, 'p'));
    EXPECT_EQ(ReadBytes("_PACK1.QBD"), TableBytes(2, 'N'));
    EXPECT_EQ(ReadBytes(".people.QB!"), marker);
  }
}

// A swap holds every file of both tables: one that another open holds, one
// of a reserved extension, a temporary table that is no rebuild's, or one
// without a data file is refused before anything changes.
TEST_F(SwapTest, ASwapRefusesWhatItCannotFinishBeforeItChangesAnything) {
  MakeTables();
  WriteBytes(".people.QB!", "left");
  EXPECT_EQ(RaisedBy([&] { qbSwapTableFiles(dir_.string(), "people", "_PACK1"); })->MessageNumber(),
            kqbMsgFileOpen);
  std::filesystem::remove(dir_ / ".people.QB!");
  {
    TqbFileInfoPtr other = Record("people", "QBX");
    qbFileOpen(other.get(), false, true, false, false);
    const auto raised = RaisedBy([&] { qbSwapTableFiles(dir_.string(), "people", "_PACK1"); });
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->MessageNumber(), kqbMsgFileOpen);
    EXPECT_NE(std::string(raised->what()).find("error 32"), std::string::npos) << raised->what();
  }
  WriteBytes("_PACK1.QBT", TableBytes(2, 'm'));
  EXPECT_TRUE(RaisedBy([&] { qbSwapTableFiles(dir_.string(), "people", "_PACK1"); }).has_value());
  std::filesystem::remove(dir_ / "_PACK1.QBT");
  std::filesystem::copy_file(dir_ / "_PACK1.QBD", dir_ / "rows.QBD");
  EXPECT_TRUE(RaisedBy([&] { qbSwapTableFiles(dir_.string(), "people", "rows"); }).has_value());
  std::filesystem::remove(dir_ / "_PACK1.QBD");
  EXPECT_TRUE(RaisedBy([&] { qbSwapTableFiles(dir_.string(), "people", "_PACK1"); }).has_value());
  EXPECT_EQ(ReadBytes("people.QBD"), TableBytes(3, 'o'));
  EXPECT_EQ(ReadBytes("people.QBX"), TableBytes(2, 'p'));
  EXPECT_EQ(ReadBytes("_PACK1.QBX"), TableBytes(2, 'X'));
  EXPECT_FALSE(Exists(".people.QB!"));
}

// A whole marker is obeyed only for what this engine's swap makes: the
// table and a rebuild's temporary table, table files of extensions that
// are not reserved, and the very files it names (their identities).
// Anything else is kept, refused for its table, and changes no file.
TEST_F(SwapTest, AMarkerIsObeyedOnlyForTheFilesOfARebuildItNames) {
  const std::vector<std::string> files = {"CARDS.QBD", "CARDS.QBX", "CARDS.QBB", "CARDS.TXT",
                                          "ORDERS.QBD", "ORDERS.QBX", "rows.QBD", "_PACK9.QBD"};
  const auto fill = [&] {
    Clear();
    char c = 'a';
    for (const std::string& f : files) WriteBytes(f, TableBytes(2, c++));
    WriteBytes("CARDS.TXT", "notes beside the table\n");
  };
  // Identities are taken once the files are made afresh for each case.
  const auto id = [&](const std::string& f) { return IdentityBytes(IdentityOf(f)); };
  platform::FileIdentity gone;
  gone.inode = 77;
  gone.has_birth = true;
  const auto cards = [&] {
    return Files{{"QBD", id("CARDS.QBD")}, {"QBX", id("CARDS.QBX")}, {"QBB", id("CARDS.QBB")}};
  };
  struct Case {
    const char* what;
    std::function<std::string()> marker;
  };
  const Case cases[] = {
      {"a temporary name that is no rebuild's",
       [&] {
         return MarkerBytes("CARDS", "ORDERS", cards(),
                            {{"QBD", id("ORDERS.QBD")}, {"QBX", id("ORDERS.QBX")}});
       }},
      {"a user's table as the new one",
       [&] {
         return MarkerBytes("CARDS", "rows", cards(), {{"QBD", id("rows.QBD")}});
       }},
      {"old files only", [&] { return MarkerBytes("CARDS", "_PACK3", cards(), {}); }},
      {"new files that are gone",
       [&] {
         return MarkerBytes("CARDS", "_PACK3", cards(), {{"QBD", IdentityBytes(gone)}});
       }},
      {"a file that is no table file",
       [&] {
         Files old_files = cards();
         old_files.push_back({"TXT", id("CARDS.TXT")});
         return MarkerBytes("CARDS", "_PACK9", old_files, {{"QBD", id("_PACK9.QBD")}});
       }},
      {"a reserved extension",
       [&] {
         return MarkerBytes("CARDS", "_PACK9", {{"QB$", id("CARDS.QBX")}},
                            {{"QBD", id("_PACK9.QBD")}});
       }},
      {"a new file that is not the one named",
       [&] {
         return MarkerBytes("CARDS", "_PACK9", cards(), {{"QBD", id("CARDS.TXT")}});
       }},
      {"an old file in the way that is not the one named",
       [&] {
         return MarkerBytes("CARDS", "_PACK9", {{"QBD", id("CARDS.TXT")}},
                            {{"QBD", id("_PACK9.QBD")}});
       }},
      {"one extension twice",
       [&] {
         return MarkerBytes("CARDS", "_PACK9", cards(),
                            {{"QBD", id("_PACK9.QBD")}, {"qbd", kNotNoted}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill();
    const std::string marker = c.marker();
    WriteBytes(".CARDS.QB!", marker);
    std::map<std::string, std::string> before;
    for (const std::string& f : files) before[f] = ReadBytes(f);
    const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
    ASSERT_EQ(report.refused.size(), 1u);
    EXPECT_TRUE(report.refused.front().file.ends_with("/.CARDS.QB!"));
    EXPECT_NE(report.RefusalOf("cards"), nullptr);
    EXPECT_EQ(report.RefusalOf("people"), nullptr);
    for (const std::string& f : files) EXPECT_TRUE(ReadBytes(f) == before[f]) << f;
    EXPECT_TRUE(ReadBytes(".CARDS.QB!") == marker);
  }
  // The same marker with the files it names finishes the swap.
  fill();
  WriteBytes(".CARDS.QB!", MarkerBytes("CARDS", "_PACK9", cards(), {{"QBD", id("_PACK9.QBD")}}));
  const std::string packed = ReadBytes("_PACK9.QBD");
  EXPECT_EQ(qbRecoverFolder(dir_.string()).swaps_finished, 1);
  EXPECT_EQ(ReadBytes("CARDS.QBD"), packed);
  EXPECT_FALSE(Exists("CARDS.QBX") || Exists("CARDS.QBB") || Exists("_PACK9.QBD") ||
               Exists(".CARDS.QB!"));
  EXPECT_TRUE(Exists("CARDS.TXT") && Exists("ORDERS.QBD") && Exists("rows.QBD"));
}

// ---- Rebuilds' marks -----------------------------------------------------------------------

// A temporary table whose mark no open holds was cut off before its swap:
// its files go with the mark when they are the ones the mark names (by
// identity; a file whose identity the mark does not know yet must be
// empty), and only those. A table whose files do not match is left whole.
TEST_F(SwapTest, ATemporaryTableGoesWhenItsFilesAreTheOnesItsMarkNames) {
  Clear();
  WriteBytes("people.QBD", TableBytes(3, 'o'));
  for (const char* temp : {"_PACK1", "_rest2", "_PACK6", "_PACK7", "_PACK9"}) {
    WriteBytes(std::string(temp) + ".QBD", TableBytes(2, 'n'));
    WriteBytes(std::string(temp) + ".QBX", TableBytes(2, 'x'));
  }
  WriteBytes("_PACK4.QBD", "");  // made, nothing written yet
  WriteBytes("_PACK4.QBX", "");
  WriteBytes("_PACK7.TXT", "a user's");
  const auto named = [&](const std::string& temp) {
    return Files{{"QBD", IdentityBytes(IdentityOf(temp + ".QBD"))},
                 {"QBX", IdentityBytes(IdentityOf(temp + ".QBX"))}};
  };
  WriteBytes("._PACK1.QBT", MarkBytes(kTempMark, "people", "_PACK1", named("_PACK1")));
  WriteBytes("._rest2.QBT", MarkBytes(kTempMark, "people", "_REST2", named("_rest2")));
  WriteBytes("._PACK4.QBT",
             MarkBytes(kTempMark, "people", "_PACK4", {{"QBD", kNotNoted}, {"QBX", kNotNoted}}));
  WriteBytes("._PACK6.QBT",
             MarkBytes(kTempMark, "people", "_PACK6",
                       {{"QBD", IdentityBytes(IdentityOf("people.QBD"))}, {"QBX", kNotNoted}}));
  WriteBytes("._PACK7.QBT", MarkBytes(kTempMark, "people", "_PACK7", named("_PACK7")));
  WriteBytes("._PACK9.QBT",
             MarkBytes(kTempMark, "people", "_PACK9", {{"QBD", kNotNoted}, {"QBX", kNotNoted}}));

  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.temps_deleted, 4);
  for (const char* gone : {"_PACK1.QBD", "_PACK1.QBX", "_rest2.QBD", "_rest2.QBX", "_PACK4.QBD",
                           "_PACK4.QBX", "_PACK7.QBD", "_PACK7.QBX"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  for (const char* whole : {"_PACK6.QBD", "_PACK6.QBX", "_PACK9.QBD", "_PACK9.QBX"}) {
    EXPECT_TRUE(ReadBytes(whole) ==
                TableBytes(2, std::string(whole).ends_with("QBD") ? 'n' : 'x'))
        << whole;
  }
  EXPECT_EQ(ReadBytes("_PACK7.TXT"), "a user's");
  EXPECT_EQ(ReadBytes("people.QBD"), TableBytes(3, 'o'));
  for (const char* mark : {"._PACK1.QBT", "._rest2.QBT", "._PACK4.QBT", "._PACK6.QBT",
                           "._PACK7.QBT", "._PACK9.QBT"}) {
    EXPECT_FALSE(Exists(mark)) << mark;
  }
}

// A user's table named like a temporary one is never touched by a mark that
// does not name its files by an identity a later file cannot share: not by
// an empty mark, the 4-byte marks of earlier engines or a mark of an older
// layout naming its files by inode number (all of which go), nor by
// anything else (which stays).
TEST_F(SwapTest, AUsersTableNamedLikeATemporaryOneIsNeverTouched) {
  struct Case {
    const char* what;
    const char* mark_name;
    std::function<std::string()> mark;
    bool mark_stays;
  };
  const auto inodes = [&] {
    std::string files(1, '\3');
    for (const char* ext : {"QBD", "QBX", "QBB"})
      files += Short(ext) + U64(Inode(std::string("_PACK1.") + ext));
    return files;
  };
  const Case cases[] = {
      {"an empty mark", "._PACK1.QBT", [] { return std::string(); }, false},
      {"an empty mark of another case", "._pack1.qbt", [] { return std::string(); }, false},
      {"an earlier engine's mark", "._PACK1.QBT", [] { return std::string("QBTM"); }, false},
      {"a mark cut short", "._PACK1.QBT",
       [] { return MarkBytes(kTempMark, "t", "_PACK1", {}).substr(0, 15); }, false},
      {"a mark of the inode layout naming the files", "._PACK1.QBT",
       [&] {
         return Framed("QBTM", std::string(1, static_cast<char>(kTempMark)) + Short("t") +
                                   Short("_PACK1") + inodes());
       },
       false},
      {"not a mark", "._PACK1.QBT", [] { return std::string("these are no mark's bytes"); }, true},
      {"a mark of another name", "._PACK1.QBT",
       [] { return MarkBytes(kTempMark, "t", "_PACK2", {}); }, true},
      {"a mark of no rebuild", "._PACK1.QBT", [] { return MarkBytes(9, "t", "_PACK1", {}); }, true},
      {"a mark naming other files", "._PACK1.QBT",
       [] {
         platform::FileIdentity other;
         other.inode = 1;
         other.has_birth = true;
         return MarkBytes(kTempMark, "t", "_PACK1",
                          {{"QBD", IdentityBytes(other)},
                           {"QBX", IdentityBytes(other)},
                           {"QBB", IdentityBytes(other)}});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    WriteBytes("_PACK1.QBD", TableBytes(3, 'u'));
    WriteBytes("_PACK1.QBX", TableBytes(2, 'v'));
    WriteBytes("_PACK1.QBB", TableBytes(2, 'w'));
    WriteBytes(c.mark_name, c.mark());
    const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
    EXPECT_EQ(report.temps_deleted, 0);
    EXPECT_EQ(ReadBytes("_PACK1.QBD"), TableBytes(3, 'u'));
    EXPECT_EQ(ReadBytes("_PACK1.QBX"), TableBytes(2, 'v'));
    EXPECT_EQ(ReadBytes("_PACK1.QBB"), TableBytes(2, 'w'));
    EXPECT_EQ(Exists(c.mark_name), c.mark_stays);
  }
}

// A pack's temporary table that went (a kill between the deletion of its
// files and of its mark), and a user's table made later under its name in
// the place of its files (ext4 hands the freed inode numbers to the new
// files at once): the mark names the old files by an identity the new ones
// do not share, so the user's table stays.
TEST_F(SwapTest, AUsersTableMadeWhereATemporaryTableWasIsNeverTaken) {
  Clear();
  {
    TqbRebuildMark mark(dir_.string(), TqbRebuildMark::Kind::kTemporaryTable, "people", "_PACK1",
                        {{"QBD", false, {}}, {"QBX", false, {}}});
    WriteBytes("_PACK1.QBD", TableBytes(2, 'n'));
    WriteBytes("_PACK1.QBX", TableBytes(2, 'x'));
    mark.NoteFiles({Noted("QBD", "_PACK1.QBD"), Noted("QBX", "_PACK1.QBX")});
    mark.Keep();
  }
  const uint64_t old_data = Inode("_PACK1.QBD");
  std::filesystem::remove(dir_ / "_PACK1.QBD");
  std::filesystem::remove(dir_ / "_PACK1.QBX");
  WriteBytes("_PACK1.QBD", TableBytes(3, 'u'));
  WriteBytes("_PACK1.QBX", TableBytes(2, 'v'));
  std::printf("the user's data file %s the temporary table's inode number\n",
              Inode("_PACK1.QBD") == old_data ? "took" : "did not take");
  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.temps_deleted, 0);
  EXPECT_EQ(ReadBytes("_PACK1.QBD"), TableBytes(3, 'u'));
  EXPECT_EQ(ReadBytes("_PACK1.QBX"), TableBytes(2, 'v'));
  EXPECT_FALSE(Exists("._PACK1.QBT"));
}

// A temporary table goes whole or not at all: while another open holds any
// of its files, or its mark (its rebuild runs), nothing of it goes.
TEST_F(SwapTest, ATemporaryTableWithAFileInUseStaysWhole) {
  Clear();
  for (const char* temp : {"_PACK3", "_PACK5"}) {
    WriteBytes(std::string(temp) + ".QBD", TableBytes(2, 'n'));
    WriteBytes(std::string(temp) + ".QBX", TableBytes(2, 'x'));
  }
  WriteBytes("._PACK3.QBT", MarkBytes(kTempMark, "people", "_PACK3",
                                      {{"QBD", IdentityBytes(IdentityOf("_PACK3.QBD"))},
                                       {"QBX", IdentityBytes(IdentityOf("_PACK3.QBX"))}}));
  TqbRebuildMark running(dir_.string(), TqbRebuildMark::Kind::kTemporaryTable, "people", "_PACK5",
                         {Noted("QBD", "_PACK5.QBD")});
  {
    TqbFileInfoPtr other = Record("_PACK3", "QBX");
    qbFileOpen(other.get(), false, true, false, false);
    EXPECT_EQ(qbRecoverFolder(dir_.string()).temps_deleted, 0);
    for (const char* kept : {"_PACK3.QBD", "_PACK3.QBX", "._PACK3.QBT", "_PACK5.QBD",
                             "._PACK5.QBT"}) {
      EXPECT_TRUE(Exists(kept)) << kept;
    }
  }
  EXPECT_EQ(qbRecoverFolder(dir_.string()).temps_deleted, 1);
  EXPECT_FALSE(Exists("_PACK3.QBD") || Exists("_PACK3.QBX") || Exists("._PACK3.QBT"));
  // The mark left behind by a rebuild that failed is the recovery's; a
  // released one goes at once.
  running.Keep();
  EXPECT_EQ(qbRecoverFolder(dir_.string()).temps_deleted, 1);
  EXPECT_FALSE(Exists("_PACK5.QBD") || Exists("._PACK5.QBT"));
  EXPECT_TRUE(Exists("_PACK5.QBX"));  // not named by the mark
  TqbRebuildMark released(dir_.string(), TqbRebuildMark::Kind::kTemporaryTable, "people",
                          "_PACK6", {});
  EXPECT_TRUE(Exists("._PACK6.QBT"));
  released.Release();
  EXPECT_FALSE(Exists("._PACK6.QBT"));
}

// A swap that had begun is finished first; its temporary table's mark then
// finds nothing left to delete.
TEST_F(SwapTest, AMarkOfATableWhoseSwapHadBegunDeletesNothingOfIt) {
  MakeTables();
  TqbRebuildMark mark(dir_.string(), TqbRebuildMark::Kind::kTemporaryTable, "people", "_PACK1",
                      {Noted("QBD", "_PACK1.QBD"), Noted("QBX", "_PACK1.QBX")});
  mark.Keep();
  Install(3);  // the process dies after the marker and the first deletion
  qbSwapTableFiles(dir_.string(), "people", "_PACK1");
  routines_.Restore();
  ASSERT_TRUE(Exists(".people.QB!"));
  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.swaps_finished, 1);
  EXPECT_EQ(report.temps_deleted, 0);
  ExpectNew();
  EXPECT_FALSE(Exists("._PACK1.QBT"));
}

// ---- Special files ----------------------------------------------------------------------

// No FIFO, link or other special file named like a journal, a marker, a
// mark or a temporary table's file holds recovery up or leads it out of
// the folder: each is left alone, named in the server log, and stops
// nothing.
class SpecialFileTest : public SwapTest {
 protected:
  void SetUp() override { qbLogStart(log_dir_.string()); }
  std::string Log() const {
    std::ifstream in(log_dir_ / "QBSERVER.LOG", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Fifo(const std::string& name) { ASSERT_EQ(mkfifo((dir_ / name).c_str(), 0600), 0); }

  qbtest::ScratchFolder log_scratch_{"qb_log"};
  const std::filesystem::path log_dir_ = log_scratch_.path();
};

TEST_F(SpecialFileTest, SpecialFilesNeitherHoldRecoveryUpNorLeadItOutOfTheFolder) {
  std::filesystem::create_directories(dir_ / "outside");
  WriteBytes("outside/._PACK2.QBT", MarkBytes(kTempMark, "rows", "_PACK2", {{"QBD", kNotNoted}}));
  WriteBytes("rows.QBD", TableBytes(3, 'r'));
  WriteBytes("_PACK2.QBD", "");
  Fifo("._PACK7.QBT");
  Fifo("_PACK8.QBD");
  WriteBytes("._PACK8.QBT", MarkBytes(kTempMark, "rows", "_PACK8", {{"QBD", kNotNoted}}));
  Fifo(".rows.QB!");
  std::filesystem::create_symlink(dir_ / "outside" / "._PACK2.QBT", dir_ / "._PACK2.QBT");
  const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
  EXPECT_EQ(report.temps_deleted + report.swaps_finished + report.swaps_dropped, 0);
  for (const char* kept : {"._PACK7.QBT", "_PACK8.QBD", ".rows.QB!", "_PACK2.QBD", "rows.QBD"}) {
    EXPECT_TRUE(std::filesystem::symlink_status(dir_ / kept).type() !=
                std::filesystem::file_type::not_found)
        << kept;
  }
  EXPECT_TRUE(Exists("outside/._PACK2.QBT"));
  const std::string log = Log();
  for (const char* named : {"._PACK7.QBT", ".rows.QB!", "._PACK2.QBT", "_PACK8"}) {
    EXPECT_NE(log.find(named), std::string::npos) << named << " in " << log;
  }

  // A journal that is a FIFO, or a link to a journal outside the folder,
  // is none this engine wrote: it is left alone, named in the log, writes
  // nothing and stops nothing.
  const std::string journal =
      JournalBuilder(true).Image(PathOf("rows.QBD"), 1, false, Block('N')).bytes_;
  WriteBytes("outside/1.QB$", journal);
  std::filesystem::create_symlink(dir_ / "outside" / "1.QB$", dir_ / "1.QB$");
  Fifo("2.QB$");
  const TqbRecoveryReport journals = qbRecoverFolder(dir_.string());
  EXPECT_TRUE(journals.refused.empty());
  EXPECT_EQ(journals.journals_rolled_forward + journals.journals_rolled_back, 0);
  EXPECT_EQ(ReadBytes("rows.QBD"), TableBytes(3, 'r'));
  EXPECT_EQ(ReadBytes("outside/1.QB$"), journal);
  for (const char* name : {"1.QB$", "2.QB$"}) {
    EXPECT_TRUE(std::filesystem::symlink_status(dir_ / name).type() !=
                std::filesystem::file_type::not_found)
        << name;
    EXPECT_NE(Log().find(name), std::string::npos) << name;
  }
}

// A rebuild's mark and a swap's marker never replace anything: a link
// planted in their place fails the step, and nothing is written or made
// where it points.
TEST_F(SpecialFileTest, AMarkOrAMarkerIsNeverWrittenThroughALink) {
  MakeTables();
  std::filesystem::create_directories(dir_ / "outside");
  WriteBytes("outside/kept", "kept");
  std::filesystem::create_symlink(dir_ / "outside" / "kept", dir_ / "._PACK1.QBT");
  std::filesystem::create_symlink(dir_ / "outside" / "made", dir_ / ".people.QB!");
  EXPECT_TRUE(RaisedBy([&] {
                TqbRebuildMark mark(dir_.string(), TqbRebuildMark::Kind::kTemporaryTable, "people",
                                    "_PACK1", {{"QBD", false, {}}});
              }).has_value());
  EXPECT_TRUE(RaisedBy([&] { qbSwapTableFiles(dir_.string(), "people", "_PACK1"); }).has_value());
  EXPECT_EQ(ReadBytes("outside/kept"), "kept");
  EXPECT_FALSE(Exists("outside/made"));
  EXPECT_EQ(ReadBytes("people.QBD"), TableBytes(3, 'o'));
  EXPECT_EQ(ReadBytes("_PACK1.QBD"), TableBytes(2, 'N'));
}

// ---- Files made whole, deleted while held ------------------------------------------------

// What another process sees of the engine's own files in |folder| (a fork,
// so that its locks are its own): each journal, mark and marker under its
// name must be held by an open and whole (a journal's head, a mark or
// marker that reads whole). Answers what it found wrong.
std::string LookAsAnotherProcess(const std::filesystem::path& folder) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string wrong;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      const bool journal = name.ends_with(".QB$");
      const bool mark = name.starts_with(".") && name.ends_with(".QBT");
      const bool marker = name.starts_with(".") && name.ends_with(".QB!");
      if (!journal && !mark && !marker) continue;
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd == -1) continue;  // gone meanwhile
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) wrong += name + " unlocked; ";
      std::vector<uint8_t> bytes(8192);
      const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
      ::close(fd);
      bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
      const bool whole = journal ? bytes.size() >= 8 && std::memcmp(bytes.data(), "JQBH", 4) == 0
                         : mark  ? qbDecodeRebuildMark(bytes).has_value()
                                 : qbDecodeSwapMarker(bytes).has_value();
      if (!whole) wrong += name + " not whole (" + std::to_string(bytes.size()) + " bytes); ";
    }
    const size_t n = std::min<size_t>(wrong.size(), 4000);
    _exit(write(fds[1], wrong.data(), n) == static_cast<ssize_t>(n) ? 0 : 1);
  }
  close(fds[1]);
  std::string seen(4000, '\0');
  const ssize_t got = read(fds[0], seen.data(), seen.size());
  seen.resize(got > 0 ? static_cast<size_t>(got) : 0);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return seen;
}

std::filesystem::path g_watched;
std::vector<std::string> g_seen_wrong;
void Look(const char* step) {
  const std::string wrong = LookAsAnotherProcess(g_watched);
  if (!wrong.empty()) g_seen_wrong.push_back(std::string(step) + ": " + wrong);
}
int32_t LookingWrite(TqbFileInfo* info, int32_t count, const void* buffer) {
  Look("write");
  return qbioWrite(info, count, buffer);
}
void LookingFlush(TqbFileInfo* info) {
  Look("flush");
  qbioFlush(info);
}
void LookingSyncFolder(std::string_view folder) {
  Look("sync");
  qbioSyncFolder(folder);
}
int32_t LookingCreate(std::string_view folder, std::string_view name, std::string_view bytes) {
  Look("create");
  const int32_t handle = qbioCreateWhole(folder, name, bytes);
  Look("created");
  return handle;
}
void LookingClose(TqbFileInfo* info) {
  Look("close");
  qbioClose(info);
}

// A second process that steps in at any step of the engine's making,
// writing and deleting of a journal, a mark or a marker never finds one of
// them under its name unlocked or incomplete (where its recovery would take
// it for one a crash cut short and delete it from under its maker).
TEST_F(SwapTest, NoOtherProcessSeesAJournalMarkOrMarkerUnlockedOrIncomplete) {
  MakeTables();
  g_watched = dir_;
  g_seen_wrong.clear();
  routines_.Set(&TqbFileRoutines::Write, LookingWrite)
      .Set(&TqbFileRoutines::Flush, LookingFlush)
      .Set(&TqbFileRoutines::SyncFolder, LookingSyncFolder)
      .Set(&TqbFileRoutines::CreateWhole, LookingCreate)
      .Set(&TqbFileRoutines::Close, LookingClose);
  {
    TqbBufferManager manager;
    TqbFileInfoPtr table = Record("people", "QBD");
    table->buffer_manager = &manager;
    qbFileOpen(table.get(), true, false, false, false);
    manager.ReadHeaderBlock(table.get(), false);
    table->transaction = 4;
    manager.StartTransaction(4, true, PathOf("1"));
    manager.ReadBlock(table.get(), 1, true)[100] = 'c';
    manager.Commit(4);
    manager.StartTransaction(5, true, PathOf("1"));
    table->transaction = 5;
    manager.ReadBlock(table.get(), 2, true)[100] = 'r';
    manager.Rollback(5);
    manager.ReleaseFile(table.get());
  }
  {
    TqbRebuildMark mark(dir_.string(), TqbRebuildMark::Kind::kTemporaryTable, "people", "_PACK1",
                        {{"QBD", false, {}}, {"QBX", false, {}}});
    mark.NoteFiles({Noted("QBD", "_PACK1.QBD"), Noted("QBX", "_PACK1.QBX")});
    mark.Release();
  }
  qbSwapTableFiles(dir_.string(), "people", "_PACK1");
  routines_.Restore();
  ExpectNew();
  EXPECT_TRUE(g_seen_wrong.empty())
      << g_seen_wrong.size()
      << " looks went wrong, first: " << (g_seen_wrong.empty() ? "" : g_seen_wrong.front());
}

// A mark goes while its maker still holds it (deleted, then closed), as a
// journal does: no other process's recovery can take it in between.
std::vector<std::string> g_order;
void OrderDeleteInside(TqbFileInfo* held, std::string_view folder, std::string_view name) {
  g_order.push_back("delete " + std::string(name));
  qbioDeleteInside(held, folder, name);
}
void OrderDelete(std::string_view name) {
  g_order.push_back("delete by name " + std::string(name));
  qbioDelete(name);
}
void OrderClose(TqbFileInfo* info) {
  const std::string name(qbFileInfoName(info));
  g_order.push_back("close " + name.substr(name.find_last_of('/') + 1));
  qbioClose(info);
}

TEST_F(RecoveryTest, AMarkAndAJournalGoWhileTheirMakerHoldsThem) {
  WriteBytes("T.QBD", TableBytes(3, 'a'));
  g_order.clear();
  routines_.Set(&TqbFileRoutines::DeleteInside, OrderDeleteInside)
      .Set(&TqbFileRoutines::Delete, OrderDelete)
      .Set(&TqbFileRoutines::Close, OrderClose);
  {
    TqbRebuildMark mark(dir_.string(), TqbRebuildMark::Kind::kReindex, "T", "T",
                        {Noted("QBD", "T.QBD")});
  }
  {
    TqbBufferManager manager;
    manager.StartTransaction(3, true, PathOf("1"));
    manager.Rollback(3);
  }
  routines_.Restore();
  EXPECT_EQ(g_order, (std::vector<std::string>{"delete .T.QBT", "close .T.QBT", "delete 1.QB$",
                                               "close 1.QB$"}));
  EXPECT_FALSE(Exists(".T.QBT") || Exists("1.QB$"));
}

// Recovery that takes a mark whose name is gone by the time it would delete
// it (its maker deleted it) has nothing to do: it fails nothing.
int32_t OpenThenLoseTheName(std::string_view folder, std::string_view name, bool for_update) {
  const int32_t handle = qbioOpenInside(folder, name, for_update);
  if (name.ends_with(".QBT")) std::filesystem::remove(std::filesystem::path(folder) / name);
  return handle;
}

TEST_F(RecoveryTest, AMarkWhoseNameGoesWhileRecoveryHoldsItFailsNothing) {
  for (const char* mark : {"._PACK1.QBT", "._PACK2.QBT"}) WriteBytes(mark, "QBTM");
  routines_.Set(&TqbFileRoutines::OpenInside, OpenThenLoseTheName);
  TqbRecoveryReport report;
  EXPECT_FALSE(RaisedBy([&] { report = qbRecoverFolder(dir_.string()); }).has_value());
  EXPECT_TRUE(report.refused.empty());
  EXPECT_FALSE(Exists("._PACK1.QBT") || Exists("._PACK2.QBT"));
}

// Two processes in one folder: one makes and releases a rebuild's mark
// again and again (as rebuilds in a loop do), the other recovers the folder
// again and again meanwhile. The recovery never fails and never refuses.
TEST_F(RecoveryTest, RecoveryBesideAnotherProcesssMarksNeverFails) {
  WriteBytes("T.QBD", TableBytes(3, 'a'));
  constexpr int32_t kMarks = 400;
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      for (int32_t i = 0; i < kMarks; ++i) {
        TqbRebuildMark mark(dir_.string(), TqbRebuildMark::Kind::kReindex, "T", "T",
                            {{"QBD", false, {}}});
      }
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  int32_t rounds = 0;
  int32_t failures = 0;
  std::string first;
  int status = 0;
  for (bool ended = false; !ended; ++rounds) {
    ended = waitpid(child, &status, WNOHANG) == child;
    try {
      const TqbRecoveryReport report = qbRecoverFolder(dir_.string());
      if (!report.refused.empty()) throw std::runtime_error(report.refused.front().file);
    } catch (const std::exception& e) {
      if (failures++ == 0) first = e.what();
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(failures, 0) << "of " << rounds << " recoveries; first: " << first;
  EXPECT_GT(rounds, 1);
  EXPECT_EQ(ReadBytes("T.QBD"), TableBytes(3, 'a'));
}

}  // namespace
