// The engine's session, database and alias operations: the exclusive rule
// of database opens, session re-seating, closing a database in a
// transaction, the table list's records and order, and the alias list and
// alias changes.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "tests/server/engine/server_engine_test_support.h"

namespace qbtest {
namespace {

class EngineSessions : public ServerEngineTest {
 protected:
  // Attaches client |client| (asserting success).
  void Attach(int32_t client) {
    uint32_t hash = 0;
    ASSERT_EQ(engine_->AttachServer(client, "other", "", hash), kqbResSuccess);
  }
  // Makes folder |name| under the test folder; its path.
  std::string SubFolder(const std::string& name) {
    const std::filesystem::path path = dir_ / name;
    std::filesystem::create_directories(path);
    return path.string();
  }
  TqbResult OpenNoAlias(int32_t client, const std::string& path, int32_t share,
                        uint32_t* database = nullptr) {
    uint32_t id = 0;
    const TqbResult result = engine_->DatabaseOpenNoAlias(client, path, kqbOpenReadWrite, share, id);
    if (database != nullptr) *database = id;
    return result;
  }
  // The number of databases holding the folder of |path|; 0 without one.
  int32_t FolderRefs(const std::string& path) {
    const int32_t at = engine_->Folders().Find(path);
    return at < 0 ? 0 : engine_->Folders().FolderAt(at)->RefCount();
  }
  TqbSrSessionList& SessionsOf(int32_t client) {
    return engine_->Clients().ClientById(client)->Sessions();
  }
  uint32_t Current(int32_t client) {
    uint32_t session = 0;
    EXPECT_EQ(engine_->SessionGetCurrent(client, session), kqbResSuccess);
    return session;
  }
};

// ---- Exclusive rule ----------------------------------------------------------------

TEST_F(EngineSessions, SharedOpensOfTwoClientsRefuseAThirdClientsExclusiveOpen) {
  Attach(2);
  Attach(3);
  // Client 1 holds db_ (shared) on the folder already.
  uint32_t second = 0;
  EXPECT_EQ(OpenNoAlias(2, dir_.string(), kqbShareShared, &second), kqbResSuccess);
  EXPECT_NE(second, 0u);
  uint32_t refused = 123;
  EXPECT_EQ(OpenNoAlias(3, dir_.string(), kqbShareExclusive, &refused), kqbResNeedExclusive);
  EXPECT_EQ(refused, 0u);
  // The refused open gave its folder reference back.
  EXPECT_EQ(FolderRefs(dir_.string()), 2);
  EXPECT_EQ(engine_->Databases().Count(), 2);
}

TEST_F(EngineSessions, AnExclusiveDatabaseAdmitsOnlyItsOwnSession) {
  const std::string sub = SubFolder("ex");
  EXPECT_EQ(OpenNoAlias(kClient, sub, kqbShareExclusive), kqbResSuccess);
  EXPECT_EQ(OpenNoAlias(kClient, sub, kqbShareShared), kqbResSuccess);
  EXPECT_EQ(OpenNoAlias(kClient, sub, kqbShareExclusive), kqbResSuccess);
  EXPECT_EQ(FolderRefs(sub), 3);

  // Another session of the same client.
  uint32_t other = 0;
  ASSERT_EQ(engine_->SessionAdd(kClient, other), kqbResSuccess);
  ASSERT_EQ(engine_->SessionSetCurrent(kClient, other), kqbResSuccess);
  EXPECT_EQ(OpenNoAlias(kClient, sub, kqbShareShared), kqbResNeedExclusive);
  EXPECT_EQ(OpenNoAlias(kClient, sub, kqbShareExclusive), kqbResNeedExclusive);
  // Another client.
  Attach(2);
  EXPECT_EQ(OpenNoAlias(2, sub, kqbShareShared), kqbResNeedExclusive);
  EXPECT_EQ(FolderRefs(sub), 3);
}

TEST_F(EngineSessions, AnExclusiveDatabaseBehindASharedOneStillExcludes) {
  // The folder's first database is shared, a later one exclusive: a check of
  // the first alone would let another client in.
  const std::string sub = SubFolder("mixed");
  EXPECT_EQ(OpenNoAlias(kClient, sub, kqbShareShared), kqbResSuccess);
  EXPECT_EQ(OpenNoAlias(kClient, sub, kqbShareExclusive), kqbResSuccess);
  Attach(2);
  EXPECT_EQ(OpenNoAlias(2, sub, kqbShareShared), kqbResNeedExclusive);
  EXPECT_EQ(FolderRefs(sub), 2);
}

TEST_F(EngineSessions, OpenByPathRefusals) {
  uint32_t database = 55;
  // The empty path is refused before the client is looked up.
  EXPECT_EQ(engine_->DatabaseOpenNoAlias(99, "", kqbOpenReadWrite, kqbShareShared, database),
            kqbResInvalidDirectory);
  EXPECT_EQ(database, 0u);
  EXPECT_EQ(OpenNoAlias(99, dir_.string(), kqbShareShared), kqbResInvalidHandle);
  EXPECT_EQ(OpenNoAlias(kClient, (dir_ / "missing").string(), kqbShareShared),
            kqbResInvalidDirectory);
  // A path longer than a folder path is refused, never cut to another one.
  const std::string longer = dir_.string() + "/" + std::string(230, 'x');
  EXPECT_EQ(OpenNoAlias(kClient, longer, kqbShareShared), kqbResInvalidDirectory);
  // A 0 byte does not end the path early.
  EXPECT_EQ(OpenNoAlias(kClient, dir_.string() + std::string(1, '\0') + "x", kqbShareShared),
            kqbResInvalidDirectory);
  EXPECT_EQ(engine_->Databases().Count(), 1);
  EXPECT_EQ(engine_->Folders().Count(), 1);
}

TEST_F(EngineSessions, OpenByAlias) {
  const std::string sub = SubFolder("aliased");
  ASSERT_EQ(engine_->DatabaseAddAlias("Sales", sub), kqbResSuccess);
  ASSERT_EQ(engine_->DatabaseAddAlias("Gone", (dir_ / "gone").string()), kqbResSuccess);
  uint32_t database = 0;
  // Alias names are compared without case.
  EXPECT_EQ(engine_->DatabaseOpen(kClient, "SALES", kqbOpenReadOnly, kqbShareShared, database),
            kqbResSuccess);
  EXPECT_EQ(FolderRefs(sub), 1);
  EXPECT_EQ(engine_->DatabaseOpen(kClient, "Nope", kqbOpenReadWrite, kqbShareShared, database),
            kqbResUnknownDatabase);
  EXPECT_EQ(database, 0u);
  EXPECT_EQ(engine_->DatabaseOpen(kClient, "Gone", kqbOpenReadWrite, kqbShareShared, database),
            kqbResInvalidDirectory);
  // A name longer than an alias name is not cut to "Sales...".
  EXPECT_EQ(engine_->DatabaseOpen(kClient, "Sales" + std::string(40, 's'), kqbOpenReadWrite,
                                  kqbShareShared, database),
            kqbResUnknownDatabase);
  EXPECT_EQ(engine_->DatabaseOpen(99, "Sales", kqbOpenReadWrite, kqbShareShared, database),
            kqbResInvalidHandle);
}

// ---- Closing ------------------------------------------------------------------------

TEST_F(EngineSessions, ClosingADatabaseRollsBackItsTransaction) {
  BuildPeople();
  uint32_t cursor = Open();
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  InsertPerson(cursor, Person(1, "Ann"));
  bool in_transaction = false;
  ASSERT_EQ(engine_->DatabaseInTrans(db_, in_transaction), kqbResSuccess);
  EXPECT_TRUE(in_transaction);

  ASSERT_EQ(engine_->DatabaseClose(db_), kqbResSuccess);
  EXPECT_EQ(engine_->Transactions().Count(), 0);
  EXPECT_EQ(engine_->TransactionCommit(transaction), kqbResInvalidHandle);
  EXPECT_EQ(engine_->DatabaseInTrans(db_, in_transaction), kqbResInvalidHandle);
  EXPECT_EQ(engine_->RecordGetNext(cursor, kqbLockNone, {}), kqbResInvalidHandle);
  EXPECT_EQ(engine_->Tables().Count(), 0);
  EXPECT_EQ(engine_->Folders().Count(), 0);

  ASSERT_EQ(OpenNoAlias(kClient, dir_.string(), kqbShareShared, &db_), kqbResSuccess);
  EXPECT_TRUE(Ids(Open()).empty());
  EXPECT_EQ(engine_->DatabaseClose(db_ + 1000), kqbResInvalidHandle);
}

// ---- Sessions -----------------------------------------------------------------------

TEST_F(EngineSessions, SessionGetCurrentOfAnUnknownClientAnswers9990AndNoSession) {
  uint32_t session = 77;
  EXPECT_EQ(engine_->SessionGetCurrent(42, session), kqbResInvalidHandle);
  EXPECT_EQ(session, 0u);
  EXPECT_EQ(engine_->SessionAdd(42, session), kqbResInvalidHandle);
  EXPECT_EQ(session, 0u);
}

TEST_F(EngineSessions, SessionsBelongToTheirClient) {
  Attach(2);
  const uint32_t first = Current(kClient);
  uint32_t added = 0;
  ASSERT_EQ(engine_->SessionAdd(kClient, added), kqbResSuccess);
  EXPECT_NE(added, first);
  EXPECT_EQ(Current(kClient), first);  // adding does not switch
  EXPECT_EQ(engine_->SessionSetCurrent(2, added), kqbResInvalidHandle);
  EXPECT_EQ(engine_->SessionClose(2, added), kqbResInvalidHandle);
  EXPECT_EQ(engine_->SessionSetCurrent(kClient, db_), kqbResInvalidHandle);
  ASSERT_EQ(engine_->SessionSetCurrent(kClient, added), kqbResSuccess);
  EXPECT_EQ(Current(kClient), added);
  // A database opens in the current session.
  uint32_t database = 0;
  ASSERT_EQ(OpenNoAlias(kClient, SubFolder("s"), kqbShareShared, &database), kqbResSuccess);
  EXPECT_EQ(engine_->Databases().DatabaseById(database)->Session().Id(), added);
}

TEST_F(EngineSessions, ClosingSessionsReseatsTheDefaultAndTheCurrentSession) {
  const uint32_t first = Current(kClient);
  uint32_t second = 0;
  uint32_t third = 0;
  ASSERT_EQ(engine_->SessionAdd(kClient, second), kqbResSuccess);
  ASSERT_EQ(engine_->SessionAdd(kClient, third), kqbResSuccess);
  ASSERT_EQ(engine_->SessionSetCurrent(kClient, third), kqbResSuccess);

  // The default goes with its database: the oldest session left becomes the
  // default, the current one stays.
  ASSERT_EQ(engine_->SessionClose(kClient, first), kqbResSuccess);
  bool in_transaction = false;
  EXPECT_EQ(engine_->DatabaseInTrans(db_, in_transaction), kqbResInvalidHandle);
  EXPECT_EQ(SessionsOf(kClient).DefaultSession()->Id(), second);
  EXPECT_EQ(Current(kClient), third);

  // The current one goes: the default becomes current.
  ASSERT_EQ(engine_->SessionClose(kClient, third), kqbResSuccess);
  EXPECT_EQ(Current(kClient), second);
  ASSERT_EQ(engine_->SessionSetCurrent(kClient, 0), kqbResInvalidHandle);

  // None left: no current session, and a database cannot be opened.
  ASSERT_EQ(engine_->SessionClose(kClient, second), kqbResSuccess);
  EXPECT_EQ(Current(kClient), 0u);
  EXPECT_EQ(OpenNoAlias(kClient, dir_.string(), kqbShareShared), kqbResInvalidHandle);
  EXPECT_EQ(engine_->Sessions().Count(), 0);

  // A new session becomes the default and the current one again.
  uint32_t fresh = 0;
  ASSERT_EQ(engine_->SessionAdd(kClient, fresh), kqbResSuccess);
  EXPECT_EQ(Current(kClient), fresh);
  EXPECT_EQ(SessionsOf(kClient).DefaultSession()->Id(), fresh);
  EXPECT_EQ(OpenNoAlias(kClient, dir_.string(), kqbShareShared), kqbResSuccess);
}

TEST_F(EngineSessions, ClosingASessionRollsBackAndFreesItsTables) {
  BuildPeople();
  const uint32_t cursor = Open();
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  InsertPerson(cursor, Person(7, "Bo"));
  ASSERT_EQ(engine_->SessionClose(kClient, Current(kClient)), kqbResSuccess);
  EXPECT_EQ(engine_->Transactions().Count(), 0);
  EXPECT_EQ(engine_->Tables().Count(), 0);
  EXPECT_EQ(engine_->Cursors().Count(), 0);
  uint32_t fresh = 0;
  ASSERT_EQ(engine_->SessionAdd(kClient, fresh), kqbResSuccess);
  ASSERT_EQ(OpenNoAlias(kClient, dir_.string(), kqbShareShared, &db_), kqbResSuccess);
  EXPECT_TRUE(Ids(Open()).empty());
}

// ---- Table list ---------------------------------------------------------------------

class EngineTableList : public EngineSessions {
 protected:
  struct Entry {
    std::string name;
    std::string extension;
    uint64_t size;
    uint32_t time_date;
  };

  void WriteFile(const std::string& name, size_t bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << std::string(bytes, 'x');
  }

  // The files of DatabaseTableList(db_, |mask|), asserting its answer and
  // that every name fits its record's fields (the records themselves are
  // the requests' tests' business).
  std::vector<Entry> List(const std::string& mask) {
    std::vector<TqbListedTable> tables;
    EXPECT_EQ(engine_->DatabaseTableList(db_, mask, tables), kqbResSuccess) << mask;
    std::vector<Entry> entries;
    for (const TqbListedTable& t : tables) {
      EXPECT_LE(t.root.size(), 31u);
      EXPECT_LE(t.extension.size(), 3u);
      entries.push_back({t.root, t.extension, t.size, t.dos_time_date});
    }
    return entries;
  }
  static std::vector<std::string> Names(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const Entry& e : entries) names.push_back(e.name + "." + e.extension);
    return names;
  }
};

TEST_F(EngineTableList, ListsFilesSortedWithSizesAndDosTimes) {
  WriteFile("c.txt", 3);
  WriteFile("B.QBD", 0);
  WriteFile("a.qbd", 5);
  std::filesystem::create_directories(dir_ / "d.qbd");
  // B.QBD beyond 4 GiB (sparse): its size needs the high word.
  std::filesystem::resize_file(dir_ / "B.QBD", (uint64_t{1} << 32) + 7);
  // a.qbd last written 2021-03-14 15:26:54, local time.
  std::tm when{};
  when.tm_year = 2021 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 14;
  when.tm_hour = 15;
  when.tm_min = 26;
  when.tm_sec = 54;
  when.tm_isdst = -1;
  const std::time_t stamp = std::mktime(&when);
  const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "a.qbd").c_str(), times, 0), 0);

  // The empty mask: data files only, sorted by name without case.
  const std::vector<Entry> tables = List("");
  ASSERT_EQ(Names(tables), (std::vector<std::string>{"a.qbd", "B.QBD"}));
  EXPECT_EQ(tables[0].size, 5u);
  const uint32_t dos_date = (41u << 9) | (3u << 5) | 14u;
  const uint32_t dos_time = (15u << 11) | (26u << 5) | 27u;
  EXPECT_EQ(tables[0].time_date, dos_date << 16 | dos_time);
  EXPECT_EQ(tables[1].size, (uint64_t{1} << 32) + 7);

  // A mask that matches every name: every file, the folder left out.
  EXPECT_EQ(Names(List("*.*")), (std::vector<std::string>{"a.qbd", "B.QBD", "c.txt"}));
  EXPECT_EQ(Names(List("C*")), (std::vector<std::string>{"c.txt"}));
  EXPECT_TRUE(List("*.none").empty());
}

TEST_F(EngineTableList, LeavesOutFilesWhoseNamesCannotBeTableNames) {
  WriteFile("ok.qbd", 1);
  WriteFile("noext", 1);
  WriteFile("two.dots.qbd", 1);            // a dot in the name
  WriteFile("long.qbdx", 1);               // extension beyond 3 characters
  WriteFile(std::string(32, 'n') + ".qbd", 1);  // name beyond 31 characters
  WriteFile(std::string(31, 'm') + ".qbd", 1);
  WriteFile(".hidden", 1);                 // no name at all
  WriteFile("trailing.", 1);
  WriteFile("with space.qbd", 1);
  const std::vector<Entry> all = List("*");
  EXPECT_EQ(Names(all), (std::vector<std::string>{std::string(31, 'm') + ".qbd", "noext.",
                                                  "ok.qbd"}));
  EXPECT_EQ(all[1].extension, "");
}

TEST_F(EngineTableList, NeverListsAFailSafeJournal) {
  WriteFile("cards.qbd", 1);
  WriteFile("notes.txt", 1);
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, true, transaction), kqbResSuccess);
  const std::string journal = std::to_string(db_) + ".QB$";
  ASSERT_TRUE(std::filesystem::exists(dir_ / journal));
  EXPECT_EQ(Names(List("")), (std::vector<std::string>{"cards.qbd"}));
  for (const std::string& mask : {std::string("*"), std::string("*.*"), journal,
                                  std::string("*.qb$"), std::string("*.QB?")}) {
    const std::vector<std::string> names = Names(List(mask));
    EXPECT_EQ(std::count(names.begin(), names.end(), journal), 0) << mask;
  }
  EXPECT_EQ(Names(List("*")), (std::vector<std::string>{"cards.qbd", "notes.txt"}));
  EXPECT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
  EXPECT_FALSE(std::filesystem::exists(dir_ / journal));
}

TEST_F(EngineTableList, RefusesMasksThatLeaveTheFolderAndUnknownDatabases) {
  SubFolder("sub");
  WriteFile("sub/inner.qbd", 1);
  std::vector<TqbListedTable> tables;
  for (const std::string& mask :
       {std::string("sub/*.qbd"), std::string("sub\\*.qbd"), std::string("../*"),
        std::string("/etc/*"), std::string("*\0.qbd", 6)}) {
    EXPECT_EQ(engine_->DatabaseTableList(db_, mask, tables), kqbResInvalidTableName) << mask;
  }
  EXPECT_EQ(engine_->DatabaseTableList(db_ + 1000, "", tables), kqbResInvalidHandle);
  EXPECT_TRUE(tables.empty());
  // Nothing matching is not a failure.
  EXPECT_EQ(engine_->DatabaseTableList(db_, "", tables), kqbResSuccess);
  EXPECT_TRUE(tables.empty());
  // A folder that has gone since the open is.
  uint32_t gone = 0;
  ASSERT_EQ(OpenNoAlias(kClient, SubFolder("gone"), kqbShareShared, &gone), kqbResSuccess);
  std::filesystem::remove(dir_ / "gone");
  EXPECT_EQ(engine_->DatabaseTableList(gone, "", tables), kqbResInvalidDirectory);
}

// ---- Aliases ------------------------------------------------------------------------

TEST_F(EngineSessions, AliasListRecords) {
  const std::string zeta = (dir_ / "z").string();
  ASSERT_EQ(engine_->DatabaseAddAlias("Zeta", zeta), kqbResSuccess);
  ASSERT_EQ(engine_->DatabaseAddAlias("alpha", dir_.string()), kqbResSuccess);
  std::vector<TqbListedAlias> aliases;
  ASSERT_EQ(engine_->DatabaseAliasList(aliases), kqbResSuccess);
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[0].name, "alpha");
  EXPECT_EQ(aliases[0].path, dir_.string());
  EXPECT_EQ(aliases[1].name, "Zeta");
  EXPECT_EQ(aliases[1].path, zeta);
}

TEST_F(EngineSessions, AliasChanges) {
  TqbAliasList& aliases = engine_->Configuration().AliasList();
  const std::string one = SubFolder("one");
  const std::string two = SubFolder("two");
  const std::string too_long = dir_.string() + "/" + std::string(230, 'p');
  ASSERT_EQ(engine_->DatabaseAddAlias("Data", one), kqbResSuccess);
  EXPECT_EQ(engine_->DatabaseAddAlias("DATA", two), kqbResNameNotUnique);
  EXPECT_EQ(aliases.PathOf("data"), one);
  // Neither an alias name nor a path is cut to fit.
  EXPECT_EQ(engine_->DatabaseAddAlias(std::string(32, 'a'), one), kqbResInvalidParameter);
  EXPECT_EQ(engine_->DatabaseAddAlias("a/b", one), kqbResInvalidParameter);
  EXPECT_EQ(engine_->DatabaseAddAlias("Long", too_long), kqbResInvalidDirectory);
  EXPECT_EQ(aliases.Count(), 1);
  // The path need not exist.
  EXPECT_EQ(engine_->DatabaseAddAlias("Later", (dir_ / "later").string()), kqbResSuccess);

  EXPECT_EQ(engine_->DatabaseChgAliasPath("nope", two), kqbResUnknownDatabase);
  EXPECT_EQ(engine_->DatabaseChgAliasPath("data", too_long), kqbResInvalidDirectory);
  EXPECT_EQ(aliases.PathOf("Data"), one);  // a refused change keeps the alias
  EXPECT_EQ(engine_->DatabaseChgAliasPath("data", two), kqbResSuccess);
  EXPECT_EQ(aliases.PathOf("Data"), two);

  EXPECT_EQ(engine_->DatabaseDeleteAlias("nope"), kqbResUnknownDatabase);
  EXPECT_EQ(engine_->DatabaseDeleteAlias("LATER"), kqbResSuccess);
  EXPECT_EQ(engine_->DatabaseDeleteAlias("Later"), kqbResUnknownDatabase);
  EXPECT_EQ(aliases.Count(), 1);
}

TEST_F(EngineSessions, AliasChangesRunWhileAnotherThreadHoldsTheEngineLock) {
  engine_->Lock();
  auto added = std::async(std::launch::async, [&] {
    return engine_->DatabaseAddAlias("Busy", dir_.string());
  });
  const bool finished = added.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  engine_->Unlock();
  EXPECT_TRUE(finished);
  EXPECT_EQ(added.get(), kqbResSuccess);
}

}  // namespace
}  // namespace qbtest
