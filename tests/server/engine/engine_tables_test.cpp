// The engine's table operations: the share rules of an open, building,
// deleting, renaming and emptying tables, index changes and their
// rollbacks, table names, table locks and the auto-increment value.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/lock_guard.h"
#include "foundation/string_tables.h"
#include "platform/files.h"
#include "tests/server/engine/server_engine_test_support.h"
#include "tests/test_names.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;

class EngineTablesTest : public ServerEngineTest {
 protected:
  // A database of client |client| (attached when it is not kClient) in a
  // session of its own when |new_session|, on the fixture's folder.
  uint32_t OpenDatabase(int32_t client, bool new_session, int32_t share = kqbShareShared,
                        int32_t mode = kqbOpenReadWrite) {
    if (client != kClient) {
      uint32_t hash = 0;
      TqbSrClient* known = nullptr;
      TqbLockGuard guard(*engine_);
      if (engine_->LookupClient(client, known) != kqbResSuccess) {
        EXPECT_EQ(engine_->AttachServer(client, "other", "", hash), kqbResSuccess);
      }
    }
    if (new_session) {
      uint32_t session = 0;
      EXPECT_EQ(engine_->SessionAdd(client, session), kqbResSuccess);
      EXPECT_EQ(engine_->SessionSetCurrent(client, session), kqbResSuccess);
    }
    uint32_t database = 0;
    EXPECT_EQ(engine_->DatabaseOpenNoAlias(client, dir_.string(), mode, share, database),
              kqbResSuccess);
    return database;
  }

  TqbResult TryOpen(uint32_t database, const std::string& name, int32_t share,
                    int32_t index = 0, int32_t mode = kqbOpenReadWrite, uint32_t* out = nullptr) {
    uint32_t cursor = 0;
    const TqbResult r =
        engine_->OpenTable(database, name, "", index, mode, share, nullptr, cursor);
    if (out != nullptr) *out = cursor;
    return r;
  }

  int32_t OpenTables() {
    TqbLockGuard guard(*engine_);
    return engine_->Tables().Count();
  }
  TqbSrTable* OpenTableNamed(const std::string& name) {
    TqbLockGuard guard(*engine_);
    TqbSrDatabase* database = nullptr;
    if (engine_->LookupDatabase(db_, database) != kqbResSuccess) return nullptr;
    return engine_->FindOpenTable(database->Folder(), name);
  }
  int32_t IndexCountOf(uint32_t cursor) {
    TqbLockGuard guard(*engine_);
    TqbSrCursor* c = nullptr;
    if (engine_->LookupCursor(cursor, c) != kqbResSuccess) return -1;
    return c->Table().Dictionary().IndexCount();
  }
  int32_t RecCount(uint32_t cursor) {
    int32_t count = -1;
    EXPECT_EQ(engine_->GetTableRecCount(cursor, count), kqbResSuccess);
    return count;
  }
  bool InTransaction(uint32_t database) {
    bool in = true;
    EXPECT_EQ(engine_->DatabaseInTrans(database, in), kqbResSuccess);
    return in;
  }
  // The dictionary of |name| read back from GetTableDictionary.
  std::unique_ptr<TqbServerDataDict> DictionaryOf(const std::string& name) {
    platform::MemoryStream stream;
    EXPECT_EQ(engine_->GetTableDictionary(db_, name, stream), kqbResSuccess);
    stream.SetPosition(0);
    auto d = std::make_unique<TqbServerDataDict>(4096);
    d->ReadDictStream(stream);
    return d;
  }
  // Builds people and inserts |n| persons 1..n through a shared cursor that
  // is closed again.
  void PeopleWith(int32_t n, const std::string& name = "people", bool index_file = false) {
    BuildPeople(name, index_file);
    const uint32_t cursor = Open(name);
    for (int32_t i = 1; i <= n; ++i) InsertPerson(cursor, Person(i, NumberedName("P", i)));
    ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  }
  std::vector<std::string> FolderFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static TqbIndexDescRec IndexOnCity(const std::string& name = "ByCity") {
    TqbIndexDescRec desc{};
    desc.name = name;
    desc.field_count = 1;
    desc.field_numbers[0] = kCity;
    desc.allows_duplicates = true;
    desc.ascending = true;
    return desc;
  }
};

// Every write of a file fails as a full disk does.
int32_t FailingWrite(TqbFileInfo*, int32_t, const void*) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileWrite,
                                       {std::string("disk"), 112});
}

// ---- Share rules ---------------------------------------------------------------

struct ShareCase {
  const char* what;
  int32_t first_share;
  int32_t second_client;  // kClient or 2
  bool second_new_session;
  int32_t second_share;
  TqbResult expected;
};

TEST_F(EngineTablesTest, ShareMatrixAcrossSessionsClientsAndDatabases) {
  const ShareCase cases[] = {
      {"shared, shared from another client", kqbShareShared, 2, false, kqbShareShared,
       kqbResSuccess},
      {"shared, shared from another session", kqbShareShared, kClient, true, kqbShareShared,
       kqbResSuccess},
      {"shared, exclusive from the same session", kqbShareShared, kClient, false,
       kqbShareExclusive, kqbResNeedExclusive},
      {"shared, exclusive from another client", kqbShareShared, 2, false, kqbShareExclusive,
       kqbResNeedExclusive},
      {"exclusive, shared from the same session", kqbShareExclusive, kClient, false,
       kqbShareShared, kqbResSuccess},
      {"exclusive, exclusive from the same session", kqbShareExclusive, kClient, false,
       kqbShareExclusive, kqbResSuccess},
      {"exclusive, shared from another session", kqbShareExclusive, kClient, true,
       kqbShareShared, kqbResRecordLocked},
      {"exclusive, exclusive from another client", kqbShareExclusive, 2, false,
       kqbShareExclusive, kqbResRecordLocked},
  };
  BuildPeople();
  uint32_t first_session = 0;
  ASSERT_EQ(engine_->SessionGetCurrent(kClient, first_session), kqbResSuccess);
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(engine_->SessionSetCurrent(kClient, first_session), kqbResSuccess);
    uint32_t first = 0;
    ASSERT_EQ(TryOpen(db_, "people", c.first_share, 0, kqbOpenReadWrite, &first), kqbResSuccess);
    // A second database of the same session, or one of another session or
    // client, on the same folder.
    const uint32_t other = OpenDatabase(c.second_client, c.second_new_session);
    uint32_t second = 0;
    EXPECT_EQ(TryOpen(other, "people", c.second_share, 0, kqbOpenReadWrite, &second), c.expected);
    EXPECT_EQ(OpenTables(), 1);  // one table object, shared by both cursors
    if (c.expected == kqbResSuccess) {
      // Closing one cursor leaves the table open for the other.
      ASSERT_EQ(engine_->CursorClose(first), kqbResSuccess);
      EXPECT_NE(OpenTableNamed("people"), nullptr);
      ASSERT_EQ(engine_->CursorClose(second), kqbResSuccess);
    } else {
      EXPECT_EQ(second, 0u);
      ASSERT_EQ(engine_->CursorClose(first), kqbResSuccess);
    }
    EXPECT_EQ(OpenTables(), 0);
    ASSERT_EQ(engine_->DatabaseClose(other), kqbResSuccess);
  }
}

TEST_F(EngineTablesTest, AnOpenThroughAnExclusiveDatabaseIsExclusive) {
  BuildPeople();
  ASSERT_EQ(engine_->DatabaseClose(db_), kqbResSuccess);
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(kClient, dir_.string(), kqbOpenReadWrite,
                                         kqbShareExclusive, db_),
            kqbResSuccess);
  const uint32_t cursor = Open("people", 0, kqbOpenReadWrite, kqbShareShared);
  TqbSrTable* table = OpenTableNamed("people");
  ASSERT_NE(table, nullptr);
  EXPECT_FALSE(table->Shared());
  EXPECT_NE(table->ExclusiveOwner(), 0u);
  // The same session may open it again; the table stays exclusive.
  const uint32_t again = Open("people", kById, kqbOpenReadOnly, kqbShareShared);
  EXPECT_NE(again, 0u);
  EXPECT_FALSE(OpenTableNamed("people")->Shared());
  EXPECT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
}

TEST_F(EngineTablesTest, ReadWriteOpenOfAReadOnlyDatabaseIsRefused) {
  BuildPeople();
  const uint32_t ro = OpenDatabase(kClient, false, kqbShareShared, kqbOpenReadOnly);
  EXPECT_EQ(TryOpen(ro, "people", kqbShareShared), kqbResReadOnlyDatabase);
  uint32_t cursor = 0;
  EXPECT_EQ(TryOpen(ro, "people", kqbShareShared, 0, kqbOpenReadOnly, &cursor), kqbResSuccess);
  EXPECT_EQ(engine_->BuildTable(ro, true, *PeopleDictionary(), "people"), kqbResReadOnlyDatabase);
  EXPECT_EQ(engine_->DeleteTable(ro, "people"), kqbResReadOnlyDatabase);
  EXPECT_EQ(engine_->RenameTable(ro, "people", "folk"), kqbResReadOnlyDatabase);
}

TEST_F(EngineTablesTest, AnIndexThatDoesNotExistLeavesNothingOpen) {
  BuildPeople();
  const int32_t count = PeopleDictionary()->IndexCount();
  for (const int32_t index : {count, count + 1, -1}) {
    SCOPED_TRACE(index);
    uint32_t cursor = 7;
    EXPECT_EQ(TryOpen(db_, "people", kqbShareShared, index, kqbOpenReadWrite, &cursor),
              kqbResNoSuchIndex);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(OpenTables(), 0);
  }
  uint32_t cursor = 0;
  EXPECT_EQ(engine_->OpenTable(db_, "people", "NoSuchIndex", 0, kqbOpenReadWrite, kqbShareShared,
                               nullptr, cursor),
            kqbResNoSuchIndex);
  EXPECT_EQ(OpenTables(), 0);
  // The last index and an index by name (without case) open.
  EXPECT_EQ(TryOpen(db_, "people", kqbShareShared, count - 1), kqbResSuccess);
  platform::MemoryStream reply;
  ASSERT_EQ(engine_->OpenTable(db_, "people", "byid", 0, kqbOpenReadWrite, kqbShareShared,
                               &reply, cursor),
            kqbResSuccess);
  reply.SetPosition(0);
  uint8_t word[4];
  reply.ReadBuffer(word, 4);
  EXPECT_EQ(platform::LoadU32LE(word), cursor);
  TqbServerDataDict dictionary(4096);
  dictionary.ReadDictStream(reply);
  EXPECT_EQ(dictionary.IndexCount(), count);
  reply.ReadBuffer(word, 4);
  EXPECT_EQ(platform::LoadU32LE(word), static_cast<uint32_t>(kById));
}

TEST_F(EngineTablesTest, AnIndexEntryThatDisagreesWithTheDictionaryIsRefusedOnOpen) {
  PeopleWith(2);
  // Index ById's key length: the 16-bit entry at offset 32 + 2 * 2 of the
  // index header (block 1 of the 4 KB data file).
  const std::streamoff entry = 4096 + 32 + 2 * kById;
  const auto patch = [&](uint16_t value) {
    std::fstream f(dir_ / "people.QBD", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(entry);
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    f.write(bytes, 2);
  };
  patch(1);
  uint32_t cursor = 0;
  EXPECT_EQ(TryOpen(db_, "people", kqbShareShared, kById, kqbOpenReadWrite, &cursor),
            kqbResSrNotIndexBlock);
  EXPECT_EQ(OpenTables(), 0);
  patch(static_cast<uint16_t>(PeopleDictionary()->KeyLengthOfIndex(kById)));
  cursor = Open("people", kById);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2}));
}

// ---- Names ------------------------------------------------------------------------

TEST_F(EngineTablesTest, ANameWithTheDataExtensionAndAnyCaseSelectsOneTable) {
  PeopleWith(2, "Cards");
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  ASSERT_EQ(TryOpen(db_, "Cards.QBD", kqbShareShared, 0, kqbOpenReadWrite, &a), kqbResSuccess);
  ASSERT_EQ(TryOpen(db_, "cards.qbd", kqbShareShared, 0, kqbOpenReadWrite, &b), kqbResSuccess);
  ASSERT_EQ(TryOpen(db_, "CARDS", kqbShareShared, 0, kqbOpenReadWrite, &c), kqbResSuccess);
  EXPECT_EQ(OpenTables(), 1);
  EXPECT_EQ(RecCount(b), 2);
  EXPECT_EQ(engine_->DeleteTable(db_, "cards.QBD"), kqbResTableOpen);
  EXPECT_EQ(engine_->BuildTable(db_, true, *PeopleDictionary(), "CARDS.qbd"), kqbResTableOpen);
  EXPECT_EQ(DictionaryOf("cards.Qbd")->IndexCount(), PeopleDictionary()->IndexCount());
  for (uint32_t cursor : {a, b, c}) ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);

  EXPECT_EQ(engine_->BuildTable(db_, false, *PeopleDictionary(), "cards.qbd"),
            kqbResTableExists);
  EXPECT_EQ(engine_->DeleteTable(db_, "cards.qbd"), kqbResSuccess);
  EXPECT_FALSE(fs::exists(dir_ / "Cards.QBD"));
  EXPECT_EQ(engine_->DeleteTable(db_, "Cards"), kqbResNoSuchTable);
}

TEST_F(EngineTablesTest, NamesThatAreNoTableNamesAreRefusedBeforeAnyFile) {
  PeopleWith(1);
  std::ofstream(dir_ / "people.txt") << "not a table";
  for (const char* bad :
       {"people.txt", "people.QBDX", "peo*", "p?ople", "../people", "sub/people", "sub\\people",
        "", "abcdefghijklmnopqrstuvwxyz0123456", "people.qbd.qbd"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(engine_->DeleteTable(db_, bad), kqbResInvalidTableName);
    EXPECT_EQ(engine_->RenameTable(db_, bad, "folk"), kqbResInvalidTableName);
    EXPECT_EQ(engine_->RenameTable(db_, "people", bad), kqbResInvalidTableName);
    EXPECT_EQ(engine_->BuildTable(db_, true, *PeopleDictionary(), bad), kqbResInvalidTableName);
    EXPECT_EQ(TryOpen(db_, bad, kqbShareShared), kqbResInvalidTableName);
    platform::MemoryStream stream;
    EXPECT_EQ(engine_->GetTableDictionary(db_, bad, stream), kqbResInvalidTableName);
  }
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"people.QBD", "people.txt"}));
  const uint32_t cursor = Open();
  EXPECT_EQ(RecCount(cursor), 1);
}

// ---- Build and delete -------------------------------------------------------------

TEST_F(EngineTablesTest, BuildOverAnExistingTableNeedsTheOverwriteFlag) {
  PeopleWith(3, "people", /*index_file=*/true);
  EXPECT_EQ(engine_->BuildTable(db_, false, *PeopleDictionary(), "people"), kqbResTableExists);
  uint32_t cursor = Open();
  EXPECT_EQ(RecCount(cursor), 3);
  EXPECT_EQ(engine_->BuildTable(db_, true, *PeopleDictionary(), "people"), kqbResTableOpen);
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);

  // A file of the same name that is not the table's stays.
  std::ofstream(dir_ / "people.txt") << "notes";
  ASSERT_EQ(engine_->BuildTable(db_, true, *PeopleDictionary(false), "people"), kqbResSuccess);
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"people.QBD", "people.txt"}));
  cursor = Open("people", kById);
  EXPECT_EQ(RecCount(cursor), 0);
  EXPECT_TRUE(Ids(cursor).empty());
}

TEST_F(EngineTablesTest, ABuildNeverCreatesAnewAFileThatIsNotATables) {
  // "people.QBX" is the user's own file, not a table file: the build that
  // would create it is refused and the file keeps its bytes.
  std::ofstream(dir_ / "people.QBX") << "my notes";
  EXPECT_EQ(engine_->BuildTable(db_, true, *PeopleDictionary(true), "people"),
            kqbResTableExists);
  std::ifstream in(dir_ / "people.QBX");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "my notes");
  EXPECT_EQ(FolderFiles(), std::vector<std::string>{"people.QBX"});
}

TEST_F(EngineTablesTest, AFailedBuildLeavesTheNameFree) {
  routines_.Set(&TqbFileRoutines::Write, &FailingWrite);
  EXPECT_NE(engine_->BuildTable(db_, false, *PeopleDictionary(true), "people"), kqbResSuccess);
  routines_.Restore();
  EXPECT_FALSE(InTransaction(db_));
  EXPECT_TRUE(FolderFiles().empty());
  BuildPeople();
  const uint32_t cursor = Open();
  InsertPerson(cursor, Person(1, "A"));
  EXPECT_EQ(RecCount(cursor), 1);
}

TEST_F(EngineTablesTest, DeleteTakesOnlyTheTablesOwnFiles) {
  PeopleWith(2, "people", /*index_file=*/true);
  std::ofstream(dir_ / "people.log") << "a file of the user, not of the table";
  const uint32_t cursor = Open();
  EXPECT_EQ(engine_->DeleteTable(db_, "people"), kqbResTableOpen);
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  EXPECT_EQ(engine_->DeleteTable(db_, "People"), kqbResSuccess);
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"people.log"}));
  EXPECT_EQ(engine_->DeleteTable(db_, "people"), kqbResNoSuchTable);
  EXPECT_EQ(TryOpen(db_, "people", kqbShareShared), kqbResNoSuchTable);

  // A data file that is no table is not a table to delete.
  std::ofstream(dir_ / "notes.QBD") << "plain text of the user";
  EXPECT_EQ(engine_->DeleteTable(db_, "notes"), kqbResNoSuchTable);
  EXPECT_TRUE(fs::exists(dir_ / "notes.QBD"));
  EXPECT_EQ(engine_->DeleteTable(99999, "people"), kqbResInvalidHandle);
}

// An open that finds no data file while another open holds the table's swap
// marker (another process's swap is under way) waits for the swap and
// opens the table once it is over; a swap that does not end within the
// wait answers that the table is in use; without a marker the table does
// not exist. The waits go through the file routines' sleep, counted here.
int32_t g_sleeps = 0;
int32_t g_swap_ends_at = 0;  // the sleep after which the swap is over (0: never)
platform::FileHandle g_marker = platform::kInvalidFileHandle;
std::filesystem::path g_swap_folder;
// A swap of people in g_swap_folder as another process's looks from here:
// the data file moved away and the marker held by an open of its own.
void BeginHeldSwap() {
  fs::rename(g_swap_folder / "people.QBD", g_swap_folder / "people.moved");
  std::ofstream(g_swap_folder / ".people.QB!") << "QBSW";
  platform::FileOpenMode exclusive;
  exclusive.read_write = true;
  ASSERT_EQ(platform::OpenFile((g_swap_folder / ".people.QB!").string(), exclusive, g_marker), 0);
}
// Its end: the data file back, the marker released and gone.
void EndHeldSwap() {
  fs::rename(g_swap_folder / "people.moved", g_swap_folder / "people.QBD");
  platform::CloseFile(g_marker);
  g_marker = platform::kInvalidFileHandle;
  fs::remove(g_swap_folder / ".people.QB!");
}
void SwapSleep(uint32_t) {
  if (++g_sleeps == g_swap_ends_at) EndHeldSwap();
}

TEST_F(EngineTablesTest, AnOpenWaitsForASwapThatAnotherOpenRuns) {
  PeopleWith(2);
  TqbScopedFileRoutines routines(&TqbFileRoutines::Sleep, &SwapSleep);
  g_swap_folder = dir_;
  for (const int32_t ends_at : {3, 0}) {
    SCOPED_TRACE(ends_at);
    fs::rename(dir_ / "people.QBD", dir_ / "people.moved");
    std::ofstream(dir_ / ".people.QB!") << "QBSW";
    platform::FileOpenMode exclusive;
    exclusive.read_write = true;
    ASSERT_EQ(platform::OpenFile((dir_ / ".people.QB!").string(), exclusive, g_marker), 0);
    g_sleeps = 0;
    g_swap_ends_at = ends_at;
    uint32_t cursor = 0;
    const TqbResult result = TryOpen(db_, "people", kqbShareShared, 0, kqbOpenReadWrite, &cursor);
    if (ends_at != 0) {
      EXPECT_EQ(result, kqbResSuccess);
      EXPECT_EQ(g_sleeps, ends_at);
      EXPECT_EQ(Ids(cursor).size(), 2u);
      EXPECT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
    } else {
      EXPECT_EQ(result, kqbResSrFileOpen);
      EXPECT_GT(g_sleeps, 1);
      platform::CloseFile(g_marker);
      fs::remove(dir_ / ".people.QB!");
      fs::rename(dir_ / "people.moved", dir_ / "people.QBD");
    }
  }
  g_sleeps = 0;
  EXPECT_EQ(TryOpen(db_, "nothing", kqbShareShared), kqbResNoSuchTable);
  EXPECT_EQ(g_sleeps, 0);
}

// While an open waits for another process's swap, the engine lock is free:
// another thread's request is answered during the wait. The open's first
// wait blocks here until that request has been answered, or a minute has
// gone (far more than the request needs on a loaded machine); a wait that
// ran out means that the request could not be served while the open waited.
struct BlockedWait {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;     // the first wait has begun and not ended
  bool released = false;    // the test lets it end
  bool opener_done = false;
};
BlockedWait* g_blocked_wait = nullptr;
void BlockingSwapSleep(uint32_t) {
  BlockedWait& wait = *g_blocked_wait;
  std::unique_lock<std::mutex> lock(wait.mutex);
  if (wait.released) return;
  wait.waiting = true;
  wait.changed.notify_all();
  wait.changed.wait_for(lock, std::chrono::minutes(1), [&] { return wait.released; });
  wait.waiting = false;
  EndHeldSwap();
}

TEST_F(EngineTablesTest, AnOpenWaitingForASwapLeavesTheEngineToOtherThreads) {
  PeopleWith(2);
  g_swap_folder = dir_;
  ASSERT_NO_FATAL_FAILURE(BeginHeldSwap());
  BlockedWait wait;
  g_blocked_wait = &wait;
  TqbScopedFileRoutines routines(&TqbFileRoutines::Sleep, &BlockingSwapSleep);
  TqbResult opened = -1;
  uint32_t cursor = 0;
  std::thread opener([&] {
    opened = TryOpen(db_, "people", kqbShareShared, 0, kqbOpenReadWrite, &cursor);
    std::lock_guard<std::mutex> lock(wait.mutex);
    wait.opener_done = true;
    wait.changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(wait.mutex);
    wait.changed.wait_for(lock, std::chrono::minutes(1),
                          [&] { return wait.waiting || wait.opener_done; });
  }
  // Another thread's trivial request while the open waits.
  bool in_transaction = true;
  const TqbResult asked = engine_->DatabaseInTrans(db_, in_transaction);
  bool answered_during_the_wait = false;
  {
    std::lock_guard<std::mutex> lock(wait.mutex);
    answered_during_the_wait = wait.waiting;
    wait.released = true;
    wait.changed.notify_all();
  }
  opener.join();
  g_blocked_wait = nullptr;
  EXPECT_EQ(asked, kqbResSuccess);
  EXPECT_FALSE(in_transaction);
  EXPECT_TRUE(answered_during_the_wait);
  // The swap ended at the end of the wait: the open then found the table.
  ASSERT_EQ(opened, kqbResSuccess);
  EXPECT_EQ(Ids(cursor).size(), 2u);
  EXPECT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
}

// Under the engine lock nothing waits for another process's swap (the whole
// engine would wait with it): an open inside a request's hold, the index
// changes by table name and every rebuild's preparation answer at once that
// the table is in use, and change nothing; so do the reads and changes of a
// table by name that meet the swap.
TEST_F(EngineTablesTest, UnderTheEngineLockASwapAnswersInUseWithoutWaiting) {
  PeopleWith(2);
  g_swap_folder = dir_;
  TqbScopedFileRoutines routines(&TqbFileRoutines::Sleep, &SwapSleep);
  uint32_t database = 0;
  std::string name;
  TqbRebuildID id = 0;
  const auto people = PeopleDictionary();
  struct Case {
    const char* what;
    std::function<TqbResult()> run;
  };
  const Case cases[] = {
      {"an open in a request's hold",
       [&] {
         TqbLockGuard hold(*engine_);
         return TryOpen(db_, "people", kqbShareShared);
       }},
      {"AddIndex by name",
       [&] { return engine_->AddIndex(database = db_, 0, IndexOnCity(), name = "people"); }},
      {"DropIndex by name", [&] { return engine_->DropIndex(db_, 0, "ByName", 0, "people"); }},
      {"reindex", [&] { return engine_->ReindexTable(db_, "people", "ByName", 0, id); }},
      {"pack", [&] { return engine_->PackTable(db_, "people", id); }},
      {"restructure", [&] { return engine_->RestructureTable(db_, "people", *people, nullptr, id); }},
      // Neither waits, nor says that the table does not exist.
      {"the dictionary by name",
       [&] {
         platform::MemoryStream stream;
         return engine_->GetTableDictionary(db_, "people", stream);
       }},
      {"EmptyTable by name", [&] { return engine_->EmptyTable(db_, 0, "people"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(BeginHeldSwap());
    g_sleeps = 0;
    g_swap_ends_at = 0;
    EXPECT_EQ(c.run(), kqbResSrFileOpen);
    EXPECT_EQ(g_sleeps, 0);
    EndHeldSwap();
  }
  engine_->JoinRebuildWorkers(true);
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"people.QBD"}));
  const uint32_t cursor = Open("people");
  EXPECT_EQ(IndexCountOf(cursor), 4);
  EXPECT_EQ(Ids(cursor).size(), 2u);
  EXPECT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
}

// No FIFO named like a table's file, a rebuild's mark, a temporary table
// or a swap marker holds up an open of a table of the folder: the table
// beside them opens, and a FIFO in a table's place answers an error.
TEST_F(EngineTablesTest, FifosNamedLikeTheEnginesFilesHoldUpNoOpen) {
  PeopleWith(2);
  for (const char* fifo : {"._PACK7.QBT", "_PACK7.QBD", ".people.QB!", ".rows.QB!", "rows.QBD"}) {
    ASSERT_EQ(mkfifo((dir_ / fifo).c_str(), 0600), 0) << fifo;
  }
  uint32_t database = 0;
  ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(2, "other", database));
  uint32_t cursor = 0;
  ASSERT_EQ(TryOpen(database, "people", kqbShareShared, 0, kqbOpenReadWrite, &cursor),
            kqbResSuccess);
  EXPECT_EQ(Ids(cursor).size(), 2u);
  EXPECT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  EXPECT_NE(TryOpen(database, "rows", kqbShareShared), kqbResSuccess);
  EXPECT_EQ(TryOpen(database, "nothing", kqbShareShared), kqbResNoSuchTable);
}

// ---- Rename ------------------------------------------------------------------------

TEST_F(EngineTablesTest, RenameMovesEveryFileOfTheTable) {
  PeopleWith(2, "people", /*index_file=*/true);
  std::ofstream(dir_ / "people.log") << "user file";
  ASSERT_EQ(engine_->RenameTable(db_, "people.QBD", "folk"), kqbResSuccess);
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"folk.QBD", "folk.QBX", "people.log"}));
  uint32_t cursor = Open("folk", kById);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(engine_->RenameTable(db_, "folk", "people"), kqbResTableOpen);
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  // Only the case changes.
  ASSERT_EQ(engine_->RenameTable(db_, "folk", "Folk"), kqbResSuccess);
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"Folk.QBD", "Folk.QBX", "people.log"}));
  cursor = Open("FOLK", kById);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(engine_->RenameTable(db_, "nobody", "somebody"), kqbResNoSuchTable);
}

TEST_F(EngineTablesTest, RenameOntoAnExistingTableIsRefusedAndBothStayWhole) {
  PeopleWith(2, "people", /*index_file=*/true);
  PeopleWith(3, "folk");
  for (const char* target : {"folk", "FOLK.qbd"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(engine_->RenameTable(db_, "people", target), kqbResTableExists);
  }
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"folk.QBD", "people.QBD", "people.QBX"}));
  const uint32_t people = Open("people", kById);
  const uint32_t folk = Open("folk", kById);
  EXPECT_EQ(Ids(people), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Ids(folk), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(EngineTablesTest, AMoveThatFailsUndoesTheMovesBeforeIt) {
  PeopleWith(2, "people", /*index_file=*/true);
  // A third file of the table (a table-file header makes it one of its own).
  fs::copy_file(dir_ / "people.QBX", dir_ / "people.QBY");
  // The moves go in name order, the data file last: a stray file of the new
  // name blocks the second move (people.QBY), the first one (people.QBX) is
  // undone, and the data file never moves.
  std::ofstream(dir_ / "folk.QBY") << "stray";
  EXPECT_NE(engine_->RenameTable(db_, "people", "folk"), kqbResSuccess);
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"folk.QBY", "people.QBD", "people.QBX",
                                                     "people.QBY"}));
  fs::remove(dir_ / "folk.QBY");
  fs::remove(dir_ / "people.QBY");

  // A table whose data file another open holds is not renamed.
  const int fd = ::open((dir_ / "people.QBD").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
  EXPECT_NE(engine_->RenameTable(db_, "people", "folk"), kqbResSuccess);
  ::close(fd);
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"people.QBD", "people.QBX"}));
  const uint32_t cursor = Open("people", kById);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2}));
}

// ---- Empty ---------------------------------------------------------------------------

TEST_F(EngineTablesTest, EmptyThroughACursorUsesItsDatabaseAndEndsItsTransaction) {
  PeopleWith(3);
  const uint32_t shared = Open("people", kById);
  EXPECT_EQ(engine_->EmptyTable(db_, shared, ""), kqbResNeedExclusive);
  EXPECT_FALSE(InTransaction(db_));
  ASSERT_EQ(engine_->CursorClose(shared), kqbResSuccess);

  const uint32_t cursor = Open("people", kById, kqbOpenReadWrite, kqbShareExclusive);
  const uint32_t reader = Open("people", 0, kqbOpenReadOnly, kqbShareExclusive);
  EXPECT_EQ(engine_->EmptyTable(db_, reader, ""), kqbResReadOnlyTable);
  // The database argument is not the cursor's: the cursor's is used.
  EXPECT_EQ(engine_->EmptyTable(0, cursor, "whatever"), kqbResSuccess);
  EXPECT_FALSE(InTransaction(db_));
  EXPECT_EQ(RecCount(cursor), 0);
  EXPECT_TRUE(Ids(reader).empty());
  InsertPerson(cursor, Person(9, "New"));
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{9}));
  // A user transaction of the folder keeps the change out.
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  EXPECT_EQ(engine_->EmptyTable(db_, cursor, ""), kqbResTransactionActive);
  ASSERT_EQ(engine_->TransactionRollback(transaction), kqbResSuccess);
  EXPECT_EQ(engine_->EmptyTable(db_, 12345, ""), kqbResInvalidHandle);
}

TEST_F(EngineTablesTest, EmptyWithoutACursorRebuildsTheTableFromItsDictionary) {
  PeopleWith(3, "people", /*index_file=*/true);
  EXPECT_EQ(engine_->EmptyTable(db_, 0, "nobody"), kqbResNoSuchTable);
  ASSERT_EQ(engine_->EmptyTable(db_, 0, "People.qbd"), kqbResSuccess);
  EXPECT_FALSE(InTransaction(db_));
  const uint32_t cursor = Open("people", kById);
  EXPECT_EQ(RecCount(cursor), 0);
  EXPECT_EQ(IndexCountOf(cursor), PeopleDictionary(true)->IndexCount());
  EXPECT_EQ(engine_->EmptyTable(db_, 0, "people"), kqbResTableOpen);
}

// ---- Indexes ---------------------------------------------------------------------

// A client holds a key in 1024 bytes: a table or an index whose key would
// be longer is refused, and nothing is built or changed.
TEST_F(EngineTablesTest, AKeyLongerThan1024BytesIsRefusedAtBuildAndAtAddIndex) {
  // Id, then two text fields of |units| characters; with |index|, an
  // index over both texts.
  const auto wide = [](int32_t units, bool index) {
    auto d = std::make_unique<TqbServerDataDict>(4096);
    d->DefineField("Id", "", qbfldInt32, 0, 0, true);
    d->DefineField("A", "", qbfldZStr, units, 0, false);
    d->DefineField("B", "", qbfldZStr, units, 0, false);
    const int32_t over_both[] = {1, 2};
    if (index) d->DefineCompositeIndex("ByAB", "", 0, over_both, true, true, false);
    return d;
  };
  ASSERT_GT(wide(600, true)->LongestKeyLength(), kqbMaxKeyLength);
  ASSERT_LE(wide(500, true)->LongestKeyLength(), kqbMaxKeyLength);
  EXPECT_EQ(engine_->BuildTable(db_, false, *wide(600, true), "wide"), kqbResInvalidIndexDesc);
  EXPECT_TRUE(FolderFiles().empty());
  EXPECT_FALSE(InTransaction(db_));
  ASSERT_EQ(engine_->BuildTable(db_, false, *wide(500, true), "fits"), kqbResSuccess);

  ASSERT_EQ(engine_->BuildTable(db_, false, *wide(600, false), "wide"), kqbResSuccess);
  TqbIndexDescRec desc{};
  desc.name = "ByAB";
  desc.field_count = 2;
  desc.field_numbers[0] = 1;
  desc.field_numbers[1] = 2;
  desc.allows_duplicates = true;
  desc.ascending = true;
  uint32_t database = db_;
  std::string name = "wide";
  EXPECT_EQ(engine_->AddIndex(database, 0, desc, name), kqbResInvalidIndexDesc);
  EXPECT_EQ(DictionaryOf("wide")->IndexCount(), wide(600, false)->IndexCount());
}

TEST_F(EngineTablesTest, AddAndDropIndexWithAndWithoutACursor) {
  PeopleWith(2);
  const int32_t base = PeopleDictionary()->IndexCount();
  uint32_t database = 0;
  std::string name = "people";
  ASSERT_EQ(engine_->AddIndex(database = db_, 0, IndexOnCity(), name), kqbResSuccess);
  EXPECT_EQ(OpenTables(), 0);  // the operation's own cursor is closed
  EXPECT_EQ(DictionaryOf("people")->IndexCount(), base + 1);
  EXPECT_EQ(engine_->AddIndex(database = db_, 0, IndexOnCity(), name), kqbResIndexExists);

  const uint32_t shared = Open();
  std::string ignored = "ignored";
  database = 0;
  EXPECT_EQ(engine_->AddIndex(database, shared, IndexOnCity("Other"), ignored),
            kqbResNeedExclusive);
  EXPECT_EQ(database, db_);
  EXPECT_EQ(ignored, "people");
  EXPECT_EQ(engine_->AddIndex(database = db_, 0, IndexOnCity("Other"), name), kqbResNeedExclusive);
  ASSERT_EQ(engine_->CursorClose(shared), kqbResSuccess);

  const uint32_t cursor = Open("people", kById, kqbOpenReadWrite, kqbShareExclusive);
  EXPECT_EQ(engine_->DropIndex(db_, cursor, "", 0, ""), kqbResNoSuchIndex);
  EXPECT_EQ(engine_->DropIndex(db_, cursor, "", base + 1, ""), kqbResNoSuchIndex);
  EXPECT_EQ(engine_->DropIndex(db_, cursor, "byid", 0, ""), kqbResIndexInUse);
  EXPECT_EQ(engine_->DropIndex(db_, cursor, "BYCITY", 0, ""), kqbResSuccess);
  EXPECT_EQ(IndexCountOf(cursor), base);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2}));
  EXPECT_FALSE(InTransaction(db_));
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  EXPECT_EQ(engine_->DropIndex(db_, 0, "ByCityName", 0, "people"), kqbResSuccess);
  EXPECT_EQ(DictionaryOf("people")->IndexCount(), base - 1);
}

TEST_F(EngineTablesTest, ARolledBackIndexChangeReloadsTheDictionary) {
  PeopleWith(2);
  const int32_t base = PeopleDictionary()->IndexCount();
  const uint32_t cursor = Open("people", kById, kqbOpenReadWrite, kqbShareExclusive);
  uint32_t database = db_;
  std::string name;

  // The commit cannot write: the transaction is rolled back and the table's
  // dictionary in memory is the file's again.
  routines_.Set(&TqbFileRoutines::Write, &FailingWrite);
  EXPECT_NE(engine_->AddIndex(database, cursor, IndexOnCity(), name), kqbResSuccess);
  routines_.Restore();
  EXPECT_FALSE(InTransaction(db_));
  EXPECT_EQ(IndexCountOf(cursor), base);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2}));
  ASSERT_EQ(engine_->AddIndex(database, cursor, IndexOnCity(), name), kqbResSuccess);
  EXPECT_EQ(IndexCountOf(cursor), base + 1);

  routines_.Set(&TqbFileRoutines::Write, &FailingWrite);
  EXPECT_NE(engine_->DropIndex(db_, cursor, "ByCity", 0, ""), kqbResSuccess);
  routines_.Restore();
  EXPECT_EQ(IndexCountOf(cursor), base + 1);
  EXPECT_EQ(engine_->CursorSwitchToIndex(cursor, "ByCity", 0, false), kqbResSuccess);
  EXPECT_TRUE(Ids(cursor).empty());  // the new index is filled by a reindex
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  EXPECT_EQ(DictionaryOf("people")->IndexCount(), base + 1);
}

// ---- Dictionary and record count ----------------------------------------------------

TEST_F(EngineTablesTest, DictionaryOfAClosedTableAndOfAnOpenOne) {
  PeopleWith(1, "people", /*index_file=*/true);
  const auto closed = DictionaryOf("people");
  EXPECT_EQ(OpenTables(), 0);
  EXPECT_EQ(closed->FileCount(), 2);
  const uint32_t cursor = Open();
  EXPECT_EQ(DictionaryOf("PEOPLE")->IndexCount(), closed->IndexCount());
  platform::MemoryStream stream;
  EXPECT_EQ(engine_->GetTableDictionary(db_, "nobody", stream), kqbResNoSuchTable);
  EXPECT_EQ(engine_->GetTableDictionary(0, "people", stream), kqbResInvalidHandle);
  EXPECT_EQ(RecCount(cursor), 1);
  int32_t count = 0;
  EXPECT_EQ(engine_->GetTableRecCount(cursor + 1000, count), kqbResInvalidHandle);
}

// ---- Table locks ---------------------------------------------------------------------

TEST_F(EngineTablesTest, TableLocksBelongToSessions) {
  BuildPeople();
  const uint32_t mine = Open();
  const uint32_t mine_too = Open("people", kById);
  const uint32_t other_db = OpenDatabase(2, false);
  uint32_t theirs = 0;
  ASSERT_EQ(TryOpen(other_db, "people", kqbShareShared, 0, kqbOpenReadWrite, &theirs),
            kqbResSuccess);

  // Type 0 does nothing, not even a look-up.
  bool locked = true;
  EXPECT_EQ(engine_->IsTableLocked(424242, kqbLockNone, locked), kqbResSuccess);
  EXPECT_FALSE(locked);
  EXPECT_EQ(engine_->AcqTableLock(424242, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(engine_->RelTableLock(424242, true, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(engine_->AcqTableLock(424242, kqbLockRead), kqbResInvalidHandle);

  ASSERT_EQ(engine_->AcqTableLock(mine, kqbLockWrite), kqbResSuccess);
  EXPECT_EQ(engine_->IsTableLocked(mine_too, kqbLockWrite, locked), kqbResSuccess);
  EXPECT_TRUE(locked);  // the session's lock, seen by its other cursor
  EXPECT_EQ(engine_->IsTableLocked(theirs, kqbLockWrite, locked), kqbResSuccess);
  EXPECT_FALSE(locked);
  EXPECT_EQ(engine_->AcqTableLock(theirs, kqbLockRead), kqbResRecordLocked);
  EXPECT_EQ(engine_->AcqTableLock(theirs, kqbLockWrite), kqbResRecordLocked);
  // Type 0 with the all-locks flag releases nothing.
  EXPECT_EQ(engine_->RelTableLock(mine, true, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(engine_->IsTableLocked(mine, kqbLockWrite, locked), kqbResSuccess);
  EXPECT_TRUE(locked);
  EXPECT_EQ(engine_->RelTableLock(mine, false, kqbLockWrite), kqbResSuccess);
  EXPECT_EQ(engine_->RelTableLock(mine, false, kqbLockWrite), kqbResUnlockFailed);
  EXPECT_EQ(engine_->RelTableLock(mine, false, kqbLockRead), kqbResUnlockFailed);

  ASSERT_EQ(engine_->AcqTableLock(theirs, kqbLockRead), kqbResSuccess);
  EXPECT_EQ(engine_->AcqTableLock(mine, kqbLockWrite), kqbResRecordLocked);
  EXPECT_EQ(engine_->AcqTableLock(mine, kqbLockRead), kqbResSuccess);
  EXPECT_EQ(engine_->IsTableLocked(mine, kqbLockRead, locked), kqbResSuccess);
  EXPECT_TRUE(locked);
  EXPECT_EQ(engine_->RelTableLock(theirs, true, kqbLockRead), kqbResSuccess);
  EXPECT_EQ(engine_->IsTableLocked(theirs, kqbLockRead, locked), kqbResSuccess);
  EXPECT_FALSE(locked);
}

// ---- Auto-increment value ----------------------------------------------------------

TEST_F(EngineTablesTest, AutoIncValueIsRaisedNeverLowered) {
  BuildPeople();
  const uint32_t cursor = Open();
  const auto counter = [&]() {
    TqbLockGuard guard(*engine_);
    TqbSrCursor* c = nullptr;
    EXPECT_EQ(engine_->LookupCursor(cursor, c), kqbResSuccess);
    return c->Table().AutoIncValue();
  };
  ASSERT_EQ(engine_->SetTableAutoIncValue(cursor, 10), kqbResSuccess);
  EXPECT_EQ(counter(), 10u);
  EXPECT_EQ(engine_->SetTableAutoIncValue(cursor, 5), kqbResSuccess);
  EXPECT_EQ(counter(), 10u);
  EXPECT_FALSE(InTransaction(db_));
  // Inside a user transaction the raise goes with a rollback.
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  ASSERT_EQ(engine_->SetTableAutoIncValue(cursor, 0x80000000u), kqbResSuccess);
  EXPECT_EQ(counter(), 0x80000000u);
  ASSERT_EQ(engine_->TransactionRollback(transaction), kqbResSuccess);
  EXPECT_EQ(counter(), 10u);

  const uint32_t reader = Open("people", 0, kqbOpenReadOnly);
  EXPECT_EQ(engine_->SetTableAutoIncValue(reader, 50), kqbResReadOnlyTable);
  EXPECT_EQ(counter(), 10u);
}

}  // namespace
}  // namespace qbtest
