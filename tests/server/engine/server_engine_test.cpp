// The engine's own life, look-ups, clients and rights, transactions and
// record operations.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/lock_guard.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "server/storage/table_file.h"
#include "tests/server/engine/server_engine_test_support.h"
#include "tests/test_names.h"

namespace qbtest {
namespace {

// ---- Life, look-ups, clients ----------------------------------------------------------

using EngineCoreTest = ServerEngineTest;

// An engine's constructor writes itself into the global, and its destructor clears the global just
// when it still names that engine. The three engines cover both ends: the newest one dying, and an
// older one dying while a newer one is named.
TEST_F(EngineCoreTest, GlobalNamesTheNewestEngineAndIsClearedOnlyByIt) {
  EXPECT_EQ(qbEmbeddedServerEngine.load(), engine_.get());
  {
    TqbServerEngine second;
    EXPECT_EQ(qbEmbeddedServerEngine.load(), &second);
  }
  // The second engine named itself: freeing it clears the global.
  EXPECT_EQ(qbEmbeddedServerEngine.load(), nullptr);
  // The third engine names itself while the first is still alive, which sets up the case where the
  // engine being destroyed is not the one named.
  auto third = std::make_unique<TqbServerEngine>();
  engine_.reset();
  // The first engine's destruction leaves the global naming the third.
  EXPECT_EQ(qbEmbeddedServerEngine.load(), third.get());
  third.reset();
  EXPECT_EQ(qbEmbeddedServerEngine.load(), nullptr);
}

TEST_F(EngineCoreTest, LookUpsKnowOnlyLiveObjectsOfTheirOwnKind) {
  BuildPeople();
  const uint32_t cursor = Open();
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  uint32_t session = 0;
  ASSERT_EQ(engine_->SessionGetCurrent(kClient, session), kqbResSuccess);
  ASSERT_NE(session, 0u);

  // Look-ups hand out raw pointers to engine objects, so the lock is held while they are used. The
  // engine calls further down take the same lock again from this thread, which works because the
  // lock counts its depth.
  TqbLockGuard guard(*engine_);
  TqbSrCursor* c = nullptr;
  TqbSrDatabase* d = nullptr;
  TqbSrTransaction* t = nullptr;
  TqbSrClient* cl = nullptr;
  EXPECT_EQ(engine_->LookupCursor(cursor, c), kqbResSuccess);
  EXPECT_EQ(engine_->LookupDatabase(db_, d), kqbResSuccess);
  EXPECT_EQ(engine_->LookupTransaction(transaction, t), kqbResSuccess);
  EXPECT_EQ(engine_->LookupClient(kClient, cl), kqbResSuccess);
  // 0 and ids of another kind.
  for (uint32_t id : {0u, db_, transaction, session}) {
    EXPECT_EQ(engine_->LookupCursor(id, c), kqbResInvalidHandle) << id;
    // A failed look-up also clears the caller's pointer: in the first round c still held the
    // cursor found above.
    EXPECT_EQ(c, nullptr);
  }
  for (uint32_t id : {0u, cursor, transaction, session}) {
    EXPECT_EQ(engine_->LookupDatabase(id, d), kqbResInvalidHandle) << id;
  }
  for (uint32_t id : {0u, cursor, db_, session}) {
    EXPECT_EQ(engine_->LookupTransaction(id, t), kqbResInvalidHandle) << id;
  }
  EXPECT_EQ(engine_->LookupClient(2, cl), kqbResInvalidHandle);
  // Freed objects are not found again.
  ASSERT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
  // The objects go from the inside out, cursor before database before client, so that each call
  // still finds its own object and each look-up tests one removal.
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  EXPECT_EQ(engine_->LookupTransaction(transaction, t), kqbResInvalidHandle);
  EXPECT_EQ(engine_->LookupCursor(cursor, c), kqbResInvalidHandle);
  ASSERT_EQ(engine_->DatabaseClose(db_), kqbResSuccess);
  EXPECT_EQ(engine_->LookupDatabase(db_, d), kqbResInvalidHandle);
  ASSERT_EQ(engine_->DetachServer(kClient), kqbResSuccess);
  EXPECT_EQ(engine_->LookupClient(kClient, cl), kqbResInvalidHandle);
}

TEST_F(EngineCoreTest, EveryObjectKnowsItsClient) {
  BuildPeople();
  uint32_t other_db = 0;
  ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(7, "other", other_db));
  // The table was built through the first client's database, but the cursor is opened through
  // other_db, and it is the database that decides whose cursor it is.
  const uint32_t cursor = Open("people", 0, kqbOpenReadWrite, kqbShareShared, other_db);
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  uint32_t session = 0;
  ASSERT_EQ(engine_->SessionAdd(7, session), kqbResSuccess);
  // A rebuild status is not an open object like a cursor, yet its id goes through the same look-up
  // as the others.
  const TqbRebuildID rebuild = engine_->AddRebuildStatus(7, 10);

  // Asked twice: the second answer comes from the remembered kind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(engine_->ClientOfObject(rebuild), 7);
    EXPECT_EQ(engine_->ClientOfObject(db_), kClient);
    EXPECT_EQ(engine_->ClientOfObject(transaction), kClient);
    EXPECT_EQ(engine_->ClientOfObject(other_db), 7);
    EXPECT_EQ(engine_->ClientOfObject(cursor), 7);
    EXPECT_EQ(engine_->ClientOfObject(session), 7);
    // An id that belongs to nothing gives an empty optional, so it cannot be mistaken for a client
    // id.
    EXPECT_FALSE(engine_->ClientOfObject(0).has_value());
    EXPECT_FALSE(engine_->ClientOfObject(0xFFFFFFF0u).has_value());
  }
  // Objects freed after their kind was remembered are not found, and
  // objects made since (new ids, some in the same memory slots) are.
  ASSERT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  EXPECT_FALSE(engine_->ClientOfObject(transaction).has_value());
  EXPECT_FALSE(engine_->ClientOfObject(cursor).has_value());
  std::vector<uint32_t> cursors;
  for (int i = 0; i < 20; ++i) {
    cursors.push_back(Open("people", 0, kqbOpenReadWrite, kqbShareShared, other_db));
  }
  for (uint32_t each : cursors) EXPECT_EQ(engine_->ClientOfObject(each), 7);
  EXPECT_FALSE(engine_->ClientOfObject(cursor).has_value());
  EXPECT_EQ(engine_->ClientOfObject(session), 7);
  for (uint32_t each : cursors) ASSERT_EQ(engine_->CursorClose(each), kqbResSuccess);
  // These ids were asked for while the cursors were open, so their kind may be remembered; that
  // must not be taken as proof that the object still lives.
  for (uint32_t each : cursors) EXPECT_FALSE(engine_->ClientOfObject(each).has_value());
  // A status is known until its client detaches, and so is everything else
  // of the client.
  ASSERT_EQ(engine_->DetachServer(7), kqbResSuccess);
  EXPECT_FALSE(engine_->ClientOfObject(rebuild).has_value());
  EXPECT_FALSE(engine_->ClientOfObject(other_db).has_value());
  EXPECT_FALSE(engine_->ClientOfObject(session).has_value());
  EXPECT_EQ(engine_->ClientOfObject(db_), kClient);
}

TEST_F(EngineCoreTest, AttachOnOpenAndSecureServers) {
  TqbServerConfiguration& config = engine_->Configuration();
  // The last argument is a set of right bits: 0x1F has five, 0x01 just the lowest. The one before
  // it is the hash that attaching hands back.
  ASSERT_TRUE(config.AddUser("ADMIN", "Istrator", "Ad", 0x1234u, 0x1F));
  ASSERT_TRUE(config.AddUser("clerk", "Clerk", "", 0x99u, 0x01));
  // Starts at 1 so that the 0 expected below shows that the call wrote it.
  uint32_t hash = 1;

  // Open server: anybody, hash 0, and rights are not checked.
  ASSERT_EQ(engine_->AttachServer(2, "open", "nobody", hash), kqbResSuccess);
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(engine_->CheckClientRights(2, 0x1F), kqbResSuccess);
  // Client 99 was never attached. An open server passes the check regardless; once the server is
  // secure, the same id gets an invalid handle.
  EXPECT_EQ(engine_->CheckClientRights(99, 0x1F), kqbResSuccess);

  config.GeneralInfo().secure = true;
  // A user unknown to a secure server is refused and leaves no client behind, which the look-up
  // under the lock confirms.
  EXPECT_EQ(engine_->AttachServer(3, "stranger", "nobody", hash), kqbResUnknownUser);
  TqbSrClient* client = nullptr;
  {
    TqbLockGuard guard(*engine_);
    EXPECT_EQ(engine_->LookupClient(3, client), kqbResInvalidHandle);
  }
  // User ids match without regard to case: admin finds ADMIN here, and CLERK finds clerk next.
  ASSERT_EQ(engine_->AttachServer(4, "boss", "admin", hash), kqbResSuccess);
  EXPECT_EQ(hash, 0x1234u);
  ASSERT_EQ(engine_->AttachServer(5, "clerk", "CLERK", hash), kqbResSuccess);
  EXPECT_EQ(hash, 0x99u);
  EXPECT_EQ(engine_->CheckClientRights(4, 0x1F), kqbResSuccess);
  EXPECT_EQ(engine_->CheckClientRights(5, 0x01), kqbResSuccess);
  // All the asked bits must be present. The clerk has 0x01, and 0x03 also asks for 0x02, so one
  // matching bit is not enough.
  EXPECT_EQ(engine_->CheckClientRights(5, 0x03), kqbResNoRights);
  EXPECT_EQ(engine_->CheckClientRights(99, 0x01), kqbResInvalidHandle);
  // A client id already attached keeps its first client.
  EXPECT_EQ(engine_->AttachServer(4, "again", "clerk", hash), kqbResInvalidHandle);
  // Had the second attach replaced the client, the rights would now be the clerk's 0x01 and 0x1F
  // would be refused.
  EXPECT_EQ(engine_->CheckClientRights(4, 0x1F), kqbResSuccess);
}

// The engine remembers the client it looked up last: an id whose client
// detached and attached again (the same id, perhaps the same memory, other
// rights) must find the new client, and another client's detach must not
// disturb the one remembered.
TEST_F(EngineCoreTest, TheClientLookedUpLastIsFoundAfreshAfterAnyDetach) {
  TqbServerConfiguration& config = engine_->Configuration();
  ASSERT_TRUE(config.AddUser("ADMIN", "Istrator", "Ad", 0x1234u, 0x1F));
  ASSERT_TRUE(config.AddUser("clerk", "Clerk", "", 0x99u, 0x01));
  config.GeneralInfo().secure = true;
  uint32_t hash = 0;
  ASSERT_EQ(engine_->AttachServer(9, "clerk", "clerk", hash), kqbResSuccess);
  ASSERT_EQ(engine_->AttachServer(8, "boss", "admin", hash), kqbResSuccess);
  // Each round begins and ends with client 9 attached as the clerk, so the next can repeat the
  // switch. In between its rights go from 0x01 to no client at all, to 0x1F and back.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(engine_->CheckClientRights(9, 0x03), kqbResNoRights);  // remembered now
    ASSERT_EQ(engine_->DetachServer(9), kqbResSuccess);
    // The client just looked up is gone; an answer from memory would use a freed object.
    EXPECT_EQ(engine_->CheckClientRights(9, 0x01), kqbResInvalidHandle);
    ASSERT_EQ(engine_->AttachServer(9, "boss again", "admin", hash), kqbResSuccess);
    EXPECT_EQ(engine_->CheckClientRights(9, 0x1F), kqbResSuccess);
    ASSERT_EQ(engine_->DetachServer(9), kqbResSuccess);
    ASSERT_EQ(engine_->AttachServer(9, "clerk again", "clerk", hash), kqbResSuccess);
  }
  // Another client goes while client 9 is remembered.
  EXPECT_EQ(engine_->CheckClientRights(9, 0x01), kqbResSuccess);
  ASSERT_EQ(engine_->DetachServer(8), kqbResSuccess);
  EXPECT_EQ(engine_->CheckClientRights(8, 0x01), kqbResInvalidHandle);
  // The refusal proves that the clerk's rights were used: a lost client would give an invalid
  // handle, and the admin's rights would pass.
  EXPECT_EQ(engine_->CheckClientRights(9, 0x03), kqbResNoRights);
  TqbSrClient* client = nullptr;
  TqbLockGuard guard(*engine_);
  ASSERT_EQ(engine_->LookupClient(9, client), kqbResSuccess);
  EXPECT_EQ(client->Name(), "clerk again");
}

TEST_F(EngineCoreTest, SecureServerWithoutUsersAttachesAnybody) {
  engine_->Configuration().GeneralInfo().secure = true;
  uint32_t hash = 5;
  // With no users configured there is nobody to check the name against, so it is let in with hash
  // 0. The client then has no user and therefore no rights, and 0x01 is refused.
  ASSERT_EQ(engine_->AttachServer(2, "x", "whoever", hash), kqbResSuccess);
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(engine_->CheckClientRights(2, 0x01), kqbResNoRights);
}

TEST_F(EngineCoreTest, DetachFreesUnusedTablesAndStatusesAndRollsBack) {
  BuildPeople();
  uint32_t db2 = 0;
  ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(2, "two", db2));
  // This is the one cursor on the table, so closing it with client 2 leaves the table unused and
  // ready to be freed.
  const uint32_t cursor = Open("people", kById, kqbOpenReadWrite, kqbShareShared, db2);
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db2, false, transaction), kqbResSuccess);
  InsertPerson(cursor, Person(1, "Lost"));
  // The status goes straight into the engine's list under client 2, the link by which the detach
  // finds it.
  const TqbRebuildID status = engine_->RebuildStatuses().Add(2, 10);

  ASSERT_EQ(engine_->DetachServer(2), kqbResSuccess);
  TqbRebuildStatusRec rec;
  EXPECT_FALSE(engine_->RebuildStatuses().GetStatus(status, rec));
  {
    TqbLockGuard guard(*engine_);
    EXPECT_EQ(engine_->Tables().Count(), 0);
    EXPECT_EQ(engine_->Transactions().Count(), 0);
  }
  // The folder is free again and the insert was rolled back.
  const uint32_t mine = Open("people", kById);
  EXPECT_TRUE(Ids(mine).empty());
  uint32_t again = 0;
  // A folder takes one transaction at a time, so this start can succeed because the detach ended
  // the one of client 2.
  EXPECT_EQ(engine_->StartTransaction(db_, false, again), kqbResSuccess);
  // Detaching an unknown client still answers 0.
  EXPECT_EQ(engine_->DetachServer(12345), kqbResSuccess);
}

// An inner operation leaves the outer operation's pages pinned, even when
// the cache then runs past its size.
TEST_F(EngineCoreTest, NestedOperationsKeepTheOuterOperationsPagesPinned) {
  BuildPeople();
  // A table of one record per block, big enough to fill the cache.
  TqbServerDataDict wide(4096);
  wide.NameTable("wide");
  wide.DefineField("Id", "", qbfldInt32, 0, 0, false);
  // With 4 bytes of Id and 2500 of Pad, two records need at least 5008 bytes and a block has 4096,
  // so each record takes a block of its own.
  wide.DefineField("Pad", "", qbfldBytes, 2500, 0, false);
  ASSERT_EQ(engine_->BuildTable(db_, false, wide, "wide"), kqbResSuccess);
  const uint32_t wide_cursor = Open("wide");
  const int32_t wide_length = wide.RecordByteCount();
  // This is 100 more records than the cache's page limit, so reading their blocks within one
  // operation has to go past it.
  const int32_t count = kqbbmMaximumPages + 100;
  std::vector<uint8_t> records(static_cast<size_t>(wide_length) * count);
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* r = records.data() + static_cast<size_t>(i) * wide_length;
    wide.BlankRecord(r);
    uint8_t id[4];
    platform::StoreU32LE(id, static_cast<uint32_t>(i));
    wide.WriteFieldValue(0, r, id);
  }
  std::vector<int32_t> results(static_cast<size_t>(count));
  // One batch is used because single inserts outside a client transaction would each commit on
  // their own.
  ASSERT_EQ(engine_->RecordInsertBatch(wide_cursor, count, records, wide_length, results),
            kqbResSuccess);

  const uint32_t people = Open();
  InsertPerson(people, Person(42, "Pinned"));
  TqbFileInfo* file = nullptr;
  TqbFileInfo* wide_file = nullptr;
  // This lock opens the outer operation, which lasts until the matching unlock. Pages read
  // meanwhile must stay where they are, because the test keeps a raw pointer into one of them.
  engine_->Lock();
  {
    TqbSrCursor* c = nullptr;
    ASSERT_EQ(engine_->LookupCursor(people, c), kqbResSuccess);
    // Both files are fetched now so that the reads below can go straight to the cache, without a
    // cursor.
    file = c->Table().FileInfo(0);
    ASSERT_EQ(engine_->LookupCursor(wide_cursor, c), kqbResSuccess);
    wide_file = c->Table().FileInfo(0);
  }
  const uint8_t* page = qbReadBlock(file, 0, false);
  // qbReadBlock gives a pointer into the cached page. The bytes are copied here so that the same
  // pointer can be compared with them after the walk.
  const std::vector<uint8_t> before(page, page + 4096);
  // A nested operation, then a walk over more blocks than the cache holds.
  ASSERT_EQ(engine_->CursorSetToBegin(people), kqbResSuccess);
  // The nested call took the lock to depth 2 and back to 1. Pages may be let go when the depth
  // reaches 0, not when an inner call returns.
  EXPECT_EQ(engine_->LockDepth(), 1);
  uint32_t blocks = 0;
  // Block 0 is passed over, and as many blocks are read as there are records.
  for (uint32_t block = 1; blocks < static_cast<uint32_t>(count); ++block, ++blocks) {
    qbReadBlock(wide_file, block, false);
  }
  // The cache grows past its limit instead of reusing a pinned page, which is why the old pointer
  // still shows the same bytes and the page still counts as cached.
  EXPECT_GT(engine_->BufferManager().PageCount(), kqbbmMaximumPages);
  EXPECT_EQ(std::vector<uint8_t>(page, page + 4096), before);
  EXPECT_TRUE(engine_->BufferManager().PageState(file, 0).cached);
  engine_->Unlock();
  EXPECT_EQ(engine_->LockDepth(), 0);
}

// ---- Transactions -----------------------------------------------------------------------

using EngineTransactionTest = ServerEngineTest;

TEST_F(EngineTransactionTest, OneTransactionPerFolderAcrossDatabases) {
  BuildPeople();
  uint32_t second_db = 0;
  // The same folder is given with a trailing slash. Both spellings must lead to one folder, or the
  // conflicts below would go unnoticed.
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(kClient, dir_.string() + "/", kqbOpenReadWrite,
                                         kqbShareShared, second_db),
            kqbResSuccess);
  const uint32_t other_cursor = Open("people", kById, kqbOpenReadWrite, kqbShareShared, second_db);
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, first), kqbResSuccess);
  EXPECT_EQ(engine_->StartTransaction(db_, false, second), kqbResTransactionActive);
  EXPECT_EQ(engine_->StartTransaction(second_db, false, second), kqbResTransactionActive);
  // A change through the other database waits for the folder.
  std::vector<uint8_t> record = PersonRecord(Person(1, "Wait"));
  // Outside a client transaction an insert needs one of its own on the folder, so it meets the
  // same refusal as an explicit start. The very same record goes in once the first transaction is
  // committed.
  EXPECT_EQ(engine_->RecordInsert(other_cursor, kqbLockNone, record), kqbResTransactionActive);
  bool in = false;
  ASSERT_EQ(engine_->DatabaseInTrans(db_, in), kqbResSuccess);
  EXPECT_TRUE(in);
  ASSERT_EQ(engine_->TransactionCommit(first), kqbResSuccess);
  ASSERT_EQ(engine_->DatabaseInTrans(db_, in), kqbResSuccess);
  EXPECT_FALSE(in);
  // The commit freed the transaction, so its id is no longer a handle.
  EXPECT_EQ(engine_->TransactionCommit(first), kqbResInvalidHandle);
  EXPECT_EQ(engine_->RecordInsert(other_cursor, kqbLockNone, record), kqbResSuccess);
  EXPECT_EQ(engine_->StartTransaction(second_db, false, second), kqbResSuccess);
}

TEST_F(EngineTransactionTest, JournalIsNamedByDatabaseAndGoneAfterCommitAndRollback) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  const std::filesystem::path journal = dir_ / (std::to_string(db_) + ".QB$");
  // The name is made of the folder and the database id, and a trailing slash on the folder must
  // not double the separator.
  EXPECT_EQ(qbJournalName(dir_.string(), db_), journal.string());
  EXPECT_EQ(qbJournalName(dir_.string() + "/", db_), journal.string());
  // The first round commits record 1 and the second rolls back record 2, so the walk at the end
  // has to find 1 alone.
  for (bool commit : {true, false}) {
    uint32_t transaction = 0;
    // The true asks for a fail-safe transaction, the kind that keeps a journal. The file exists
    // from the start, before any change is made.
    ASSERT_EQ(engine_->StartTransaction(db_, true, transaction), kqbResSuccess);
    EXPECT_TRUE(std::filesystem::exists(journal));
    InsertPerson(cursor, Person(commit ? 1 : 2, "J"));
    ASSERT_EQ(commit ? engine_->TransactionCommit(transaction)
                     : engine_->TransactionRollback(transaction),
              kqbResSuccess);
    EXPECT_FALSE(std::filesystem::exists(journal)) << commit;
  }
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), std::vector<int32_t>{1});
}

TEST_F(EngineTransactionTest, PartialRollbackKeepsWhatThePartialCommitWrote) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  InsertPerson(cursor, Person(1, "Kept"));
  // A partial commit writes what has been done so far and leaves the transaction open under the
  // same id. It also moves the point that a partial rollback returns to, so the one below drops
  // record 2 and leaves record 1.
  ASSERT_EQ(engine_->TransactionCommitPartial(transaction), kqbResSuccess);
  InsertPerson(cursor, Person(2, "Dropped"));
  ASSERT_EQ(engine_->TransactionRollbackPartial(transaction), kqbResSuccess);
  // The partial rollback did not end the transaction either; this insert joins it and goes out
  // with the final commit.
  InsertPerson(cursor, Person(3, "After"));
  ASSERT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 3}));
}

TEST_F(EngineTransactionTest, TableStampsAreClearedWhenTheTransactionEnds) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  // This pointer is used again after the rollback. It stays valid because a rollback does not
  // close the cursor.
  TqbSrCursor* c = nullptr;
  {
    TqbLockGuard guard(*engine_);
    ASSERT_EQ(engine_->LookupCursor(cursor, c), kqbResSuccess);
    // No change has been made yet: starting the transaction is enough to stamp the open table and
    // its file with the id.
    EXPECT_EQ(c->Table().Transaction(), transaction);
    EXPECT_EQ(c->Table().FileInfo(0)->transaction, transaction);
  }
  ASSERT_EQ(engine_->TransactionRollback(transaction), kqbResSuccess);
  TqbLockGuard guard(*engine_);
  // A stamp of 0 means no transaction. One left behind would tie later changes to a transaction
  // that no longer exists.
  EXPECT_EQ(c->Table().Transaction(), 0u);
  EXPECT_EQ(c->Table().FileInfo(0)->transaction, 0u);
}

// A table first opened by another database of the folder while a
// transaction runs there still belongs to that transaction: a change made
// through the transaction's database is committed with it and on disk for
// a fresh engine. Variant: a later change of the first client (its own
// transaction) leaves a header whose record count is its records'.
TEST_F(EngineTransactionTest, ATableOpenedDuringAFoldersTransactionJoinsIt) {
  for (const bool later_change : {false, true}) {
    SCOPED_TRACE(later_change ? "with a later change of client 1" : "alone");
    BuildPeople("rows");
    uint32_t db2 = 0;
    ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(2, "second", db2));
    uint32_t transaction = 0;
    ASSERT_EQ(engine_->StartTransaction(db2, false, transaction), kqbResSuccess);
    const uint32_t first = Open("rows");  // client 1 opens it first
    // The order matters: the transaction starts while the table is closed, client 1 opens it
    // without having a transaction, and client 2 then joins an already open table. Membership has
    // to follow from the folder, not from who opened the table.
    const uint32_t second = Open("rows", 0, kqbOpenReadWrite, kqbShareShared, db2);
    std::vector<uint8_t> record = PersonRecord(Person(7, "Committed"));
    ASSERT_EQ(engine_->RecordInsert(second, kqbLockNone, record), kqbResSuccess);
    ASSERT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
    std::vector<int32_t> expected{7};
    if (later_change) {
      // Client 1 has no transaction running, so this insert commits by itself. It builds on the
      // record count that the commit of client 2 left in memory, so a count gone wrong there would
      // reach the header.
      InsertPerson(first, Person(8, "Later"));
      expected.push_back(8);
    }

    // Shut down; a fresh engine reads the files.
    engine_ = std::make_unique<TqbServerEngine>();
    // Assigning the new engine builds it before the old one is destroyed. Nothing is opened until
    // this attach, and by then the old engine is gone.
    ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(kClient, "tester", db_));
    // Index 0 reads the records without a key and the other two go through their keys. All three
    // must give the same rows, though in different orders, which is why the ids are sorted before
    // the comparison.
    for (const int32_t index : {0, kById, kByName}) {
      const uint32_t cursor = Open("rows", index);
      std::vector<int32_t> ids = Ids(cursor);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, expected) << "index " << index;
      int32_t count = -1;
      ASSERT_EQ(engine_->GetTableRecCount(cursor, count), kqbResSuccess);
      EXPECT_EQ(count, static_cast<int32_t>(expected.size()));
      ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
    }
    // The next round builds the table again under the same name, so it has to be gone. The cursors
    // opened on it in this engine were closed in the loop.
    ASSERT_EQ(engine_->DeleteTable(db_, "rows"), kqbResSuccess);
  }
}

namespace {

// Writes to anything but a journal fail (a full disk).
int32_t TableWritesFail(TqbFileInfo* info, int32_t count, const void* buffer) {
  if (!qbFileInfoName(info).ends_with(".QB$")) {
    // The routine raises and does not return, so no byte reaches the table and the commit fails by
    // exception.
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileWrite,
                                         {qbFileInfoName(info), 112});
  }
  return qbioWrite(info, count, buffer);
}
// A file routine is a plain function and cannot carry state, so the flag lives outside it and the
// test resets it before use.
bool g_table_write_failed = false;
// The first write to anything but a journal fails.
int32_t FirstTableWriteFails(TqbFileInfo* info, int32_t count, const void* buffer) {
  if (!g_table_write_failed && !qbFileInfoName(info).ends_with(".QB$")) {
    // The flag is set first, since nothing after the raise runs. The next write then goes through.
    g_table_write_failed = true;
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileWrite,
                                         {qbFileInfoName(info), 112});
  }
  return qbioWrite(info, count, buffer);
}

}  // namespace

// A fail-safe commit that reached its commit point (journal complete) but
// none of whose table writes got through: the rollback that follows
// finishes it; an engine that ends (as if killed) leaves the journal, which
// the next engine reads back before the table opens.
TEST_F(EngineTransactionTest, ACommitPastItsCommitPointIsFinishedOrReadBackAtTheNextOpen) {
  BuildPeople();
  uint32_t cursor = Open("people", kById);
  InsertPerson(cursor, Person(1, "Before"));

  // In the same engine: the rollback after the failed commit finishes it.
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, true, transaction), kqbResSuccess);
  InsertPerson(cursor, Person(2, "Finished"));
  g_table_write_failed = false;
  // The routine is swapped after the start and the insert, so that the failure falls on the
  // commit. Journal writes are let through, and the first write to a table file raises.
  routines_.Set(&TqbFileRoutines::Write, &FirstTableWriteFails);
  EXPECT_NE(engine_->TransactionCommit(transaction), kqbResSuccess);
  EXPECT_EQ(engine_->TransactionRollback(transaction), kqbResSuccess);
  routines_.Restore();
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2}));
  const std::filesystem::path journal = dir_ / (std::to_string(db_) + ".QB$");
  EXPECT_FALSE(std::filesystem::exists(journal));

  // An engine that ends with the disk refusing every table write.
  ASSERT_EQ(engine_->StartTransaction(db_, true, transaction), kqbResSuccess);
  InsertPerson(cursor, Person(3, "Journalled"));
  routines_.Set(&TqbFileRoutines::Write, &TableWritesFail);
  EXPECT_NE(engine_->TransactionCommit(transaction), kqbResSuccess);
  // The engine has to go while table writes still fail. With the routines restored first, its
  // shutdown could finish the commit and remove the journal that the next part needs.
  engine_.reset();
  routines_.Restore();
  ASSERT_TRUE(std::filesystem::exists(journal));

  engine_ = std::make_unique<TqbServerEngine>();
  // This overwrites db_ with an id from the new engine. The journal path was built from the old id
  // and goes on naming the leftover file.
  ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(kClient, "again", db_));
  cursor = Open("people", kById);
  // Opening the table requires the journal to be read back first, so the file is looked for after
  // the open. Record 3 then appears although no table write of its commit got through.
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3}));
}

// A journal or marker that the folder's recovery refuses is kept and stops
// only the tables it names: their opens (and deletes, renames, dictionary
// reads) answer "Cannot open file." until it is dealt with, while every
// other table of the folder opens and a transaction starts. A journal of
// which not one name can be read stops every table; one that is a link or
// a FIFO (no journal of this engine) stops nothing.
TEST_F(EngineTransactionTest, ARefusedJournalOrMarkerStopsOnlyTheTablesItNames) {
  BuildPeople();
  BuildPeople("others");
  // A record naming people.QBD whose block lies far past its end.
  std::string record(276, '\0');
  // The record is 276 zero bytes filled in place: the tag at 0, the block number at 4, the length
  // 4096 at 8 and the file name at 16. The zeros left after the name end it.
  std::memcpy(record.data(), "JFRH", 4);
  // 0x7FFFFFF is 134217727; at 4096 bytes a block that lies about 549 billion bytes into the file.
  platform::StoreU32LE(reinterpret_cast<uint8_t*>(record.data()) + 4, 0x7FFFFFF);
  platform::StoreU32LE(reinterpret_cast<uint8_t*>(record.data()) + 8, 4096);
  const std::string people = (dir_ / "people.QBD").string();
  std::memcpy(record.data() + 16, people.data(), people.size());
  // The explicit length of 8 keeps the zero bytes of the header; without it the string would stop
  // after 5 characters. The whole journal comes to 8 + 276 + 4096 = 4380 bytes.
  const std::string naming_people =
      std::string("JQBH\1\0\0\0", 8) + record + std::string(4096, 'x');
  struct Case {
    const char* what;
    const char* file;
    std::string bytes;  // empty: a FIFO
    bool people_stopped;
    bool others_stopped;
  };
  // A marker carries its table in its file name, so unreadable contents still stop people alone. A
  // journal carries the names inside, and when none can be read there is no telling which tables
  // it concerns, so both are stopped.
  const Case cases[] = {
      {"a journal naming people", "77.QB$", naming_people, true, false},
      {"a marker of people that is none", ".people.QB!", "no marker's bytes", true, false},
      {"a journal without a name", "77.QB$", std::string("JQBH\x07\0\0\0", 8), true, true},
      {"a FIFO as a journal", "77.QB$", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = dir_ / c.file;
    if (c.bytes.empty()) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      // The temporary stream closes at the end of the statement, so the bytes are in the file
      // before the new engine starts.
      std::ofstream(path, std::ios::binary) << c.bytes;
    }
    // A new engine knows nothing of the folder yet, so it meets the planted file afresh in every
    // round.
    engine_ = std::make_unique<TqbServerEngine>();
    ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(kClient, "again", db_));
    for (const auto& [table, stopped] :
         {std::pair<std::string, bool>{"people", c.people_stopped}, {"others", c.others_stopped}}) {
      SCOPED_TRACE(table);
      uint32_t cursor = 0;
      const TqbResult opened =
          engine_->OpenTable(db_, table, "", 0, kqbOpenReadWrite, kqbShareShared, nullptr, cursor);
      EXPECT_EQ(opened, stopped ? kqbResCannotOpenFile : kqbResSuccess);
      if (opened == kqbResSuccess) {
        EXPECT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
      }
      if (stopped) {
        // A refused delete or rename leaves the table in place, which the open at the end of the
        // round relies on.
        EXPECT_EQ(engine_->DeleteTable(db_, table), kqbResCannotOpenFile);
        EXPECT_EQ(engine_->RenameTable(db_, table, "renamed"), kqbResCannotOpenFile);
      }
    }
    // The refusal belongs to tables and not to the folder, so an empty transaction starts and
    // commits in all four cases, even where both tables are stopped.
    uint32_t transaction = 0;
    ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
    ASSERT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
    // The FIFO is not read back, because opening one for reading waits for a writer. In the other
    // cases the refused file must still hold exactly the bytes planted.
    if (!c.bytes.empty()) {
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                c.bytes);
    }
    // Once it is removed, its tables open again.
    std::filesystem::remove(path);
    // The same engine is asked again, so it must not go on refusing once the file is gone.
    EXPECT_EQ(engine_->CursorClose(Open("people")), kqbResSuccess);
  }
}

// A cursor that stood inside pages of a rolled-back transaction finds its
// place again in what is left.
TEST_F(EngineTransactionTest, CursorsResyncAfterARollback) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  // Outside a transaction each insert commits by itself, so these five survive the rollback. Steps
  // of 1000 leave room for temporary keys between them.
  for (int32_t id = 1; id <= 5; ++id) InsertPerson(cursor, Person(id * 1000, "Base"));
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  // Enough keys to split the index's pages inside the transaction.
  for (int32_t id = 1; id < 1500; ++id) {
    // Id 1000 is already there and this index refuses duplicates, so it is left out.
    if (id % 1000 != 0) InsertPerson(cursor, Person(id, "Tmp"));
  }
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  // The reads take the cursor past 1000 and short of 2000, onto a temporary record. The rollback
  // removes that record from under it, so the cursor must find its place among the keys that
  // remain.
  for (int i = 0; i < 1200; ++i) {
    ASSERT_EQ(engine_->RecordGetNext(cursor, kqbLockNone, record), kqbResSuccess);
  }
  ASSERT_EQ(engine_->TransactionRollback(transaction), kqbResSuccess);
  // The cursor stood after 1000 (on 1201): the next records are 2000..5000.
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{2000, 3000, 4000, 5000}));
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1000, 2000, 3000, 4000, 5000}));
}

// ---- Records --------------------------------------------------------------------------

using EngineRecordsTest = ServerEngineTest;

TEST_F(EngineRecordsTest, ChangesOutsideAClientTransactionAreOnDiskForAFreshEngine) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  // The records go in as 2, 1, 3, so that the ordered ids read later show the index at work and
  // not the order of insertion.
  InsertPerson(cursor, Person(2, "Bea"));
  InsertPerson(cursor, Person(1, "Al"));
  InsertPerson(cursor, Person(3, "Cy"));
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  ASSERT_EQ(engine_->RecordGetNext(cursor, kqbLockNone, record), kqbResSuccess);
  std::vector<uint8_t> changed = PersonRecord(Person(1, "Alfred"));
  ASSERT_EQ(engine_->RecordModify(cursor, changed, false), kqbResSuccess);
  // Starts as true so that the false expected below shows that the call wrote it. The inserts and
  // the modify each ran in a transaction that ended with the call.
  bool in_transaction = true;
  ASSERT_EQ(engine_->DatabaseInTrans(db_, in_transaction), kqbResSuccess);
  EXPECT_FALSE(in_transaction);

  // The old engine is destroyed before the new one is built, so what the new one reads comes from
  // disk and not from the old cache.
  engine_.reset();
  engine_ = std::make_unique<TqbServerEngine>();
  ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(kClient, "again", db_));
  const uint32_t fresh = Open("people", kById);
  EXPECT_EQ(Ids(fresh), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_EQ(engine_->CursorSetToBegin(fresh), kqbResSuccess);
  ASSERT_EQ(engine_->RecordGetNext(fresh, kqbLockNone, record), kqbResSuccess);
  // The whole record is compared, because the walk over the ids would pass even if the old name
  // had stayed.
  EXPECT_EQ(record, changed);
}

// A record delete is all or nothing: when a step fails (here the record's
// BLOB was deleted before), the record keeps every key and its place,
// inside a client transaction that then commits as well.
TEST_F(EngineRecordsTest, AFailedDeleteLeavesTheRecordAndEveryKey) {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->NameTable("notes");
  d->DefineField("Id", "", qbfldInt32, 0, 0, false);
  d->DefineField("Name", "", qbfldLenStr, 20, 0, false);
  d->DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
  // Field numbers start at 0: the first index is keyed on field 1, Name, and the second on field
  // 0, Id.
  const int32_t by_name[] = {1};
  const int32_t by_id[] = {0};
  d->DefineCompositeIndex("ByName", "", 0, by_name, true, true, true);
  d->DefineCompositeIndex("ById", "", 0, by_id, false, true, false);
  ASSERT_EQ(engine_->BuildTable(db_, false, *d, "notes"), kqbResSuccess);
  const uint32_t cursor = Open("notes", 2);
  std::vector<uint32_t> blobs;
  for (int32_t id = 1; id <= 3; ++id) {
    std::vector<uint8_t> record(static_cast<size_t>(d->RecordByteCount()));
    d->BlankRecord(record.data());
    uint8_t word[4];
    platform::StoreU32LE(word, static_cast<uint32_t>(id));
    d->WriteFieldValue(0, record.data(), word);
    // A length-prefixed string of up to 20 characters takes 21 bytes. Byte 0 holds the length 2,
    // followed by the letter and the digit, which gives n1 for record 1.
    std::vector<uint8_t> name(21, 0);
    name[0] = 2;
    name[1] = 'n';
    name[2] = static_cast<uint8_t>('0' + id);
    d->WriteFieldValue(1, record.data(), name.data());
    // The BLOB is made before its record, because the record stores the BLOB's number in field 2.
    // Its 5000 bytes are more than one 4096-byte block can hold.
    uint32_t blob = 0;
    ASSERT_EQ(engine_->CreateBLOB(cursor, blob), kqbResSuccess);
    ASSERT_EQ(engine_->WriteBLOB(cursor, blob, 0, std::vector<uint8_t>(5000, 'm')), kqbResSuccess);
    platform::StoreU32LE(word, blob);
    d->WriteFieldValue(2, record.data(), word);
    ASSERT_EQ(engine_->RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
    blobs.push_back(blob);
  }
  // Walks the table by all three routes with cursors of its own, so the outer cursor keeps its
  // place. The table's record count is compared as well, since it could drift even with the keys
  // intact.
  auto expect_three = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const int32_t index : {0, 1, 2}) {
      const uint32_t walker = Open("notes", index);
      std::vector<int32_t> ids = Ids(walker);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3})) << "index " << index;
      int32_t count = -1;
      ASSERT_EQ(engine_->GetTableRecCount(walker, count), kqbResSuccess);
      EXPECT_EQ(count, 3);
      ASSERT_EQ(engine_->CursorClose(walker), kqbResSuccess);
    }
  };

  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  // Record 2 still carries this BLOB's number, so deleting the record will try to delete a BLOB
  // that is gone and fail there.
  ASSERT_EQ(engine_->DeleteBLOB(cursor, blobs[1]), kqbResSuccess);
  std::vector<uint8_t> probe(static_cast<size_t>(d->RecordByteCount()));
  std::vector<uint8_t> found(probe.size());
  d->BlankRecord(probe.data());
  uint8_t two[4];
  platform::StoreU32LE(two, 2);
  d->WriteFieldValue(0, probe.data(), two);
  ASSERT_EQ(engine_->RecordGetForKey(cursor, false, 0, 0, probe, found), kqbResSuccess);
  // Which code comes back does not matter here. The transaction stays open, so a key taken out and
  // not put back would be missed by the walk that follows.
  EXPECT_NE(engine_->RecordDelete(cursor, {}), kqbResSuccess);
  expect_three("inside the transaction");
  // The failed delete must undo its own steps and leave the transaction fit to commit, with the
  // earlier BLOB deletion still in it.
  ASSERT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
  expect_three("after the commit");
  // The other records' BLOBs are whole.
  for (const uint32_t blob : {blobs[0], blobs[2]}) {
    int32_t length = 0;
    ASSERT_EQ(engine_->GetBLOBLength(cursor, blob, length), kqbResSuccess);
    EXPECT_EQ(length, 5000);
  }
  engine_ = std::make_unique<TqbServerEngine>();
  ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(kClient, "again", db_));
  expect_three("for a fresh engine");
}

TEST_F(EngineRecordsTest, RefusedChangesStartNoTransaction) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  const uint32_t reader = Open("people", kById, kqbOpenReadOnly);
  std::vector<uint8_t> record = PersonRecord(Person(1, "X"));
  // The cursor has just been opened and stands on no record, so there is nothing to change or
  // delete.
  EXPECT_EQ(engine_->RecordModify(cursor, record, false), kqbResNoCurrentRecord);
  EXPECT_EQ(engine_->RecordDelete(cursor, {}), kqbResNoCurrentRecord);
  EXPECT_EQ(engine_->RecordInsert(reader, kqbLockNone, record), kqbResReadOnlyTable);
  // A key violation in an own transaction leaves none behind either.
  InsertPerson(cursor, Person(1, "One"));
  // Outside a client transaction the insert runs in one of its own. The duplicate Id 1 makes it
  // fail, and that transaction has to be ended as well, as the count of 0 confirms.
  EXPECT_EQ(engine_->RecordInsert(cursor, kqbLockNone, record), kqbResKeyViolation);
  TqbLockGuard guard(*engine_);
  EXPECT_EQ(engine_->Transactions().Count(), 0);
  // Read-only refuses even inside a client transaction.
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  EXPECT_EQ(engine_->RecordInsert(reader, kqbLockNone, record), kqbResReadOnlyTable);
}

TEST_F(EngineRecordsTest, InsertInsideAClientTransactionIsUndoneByItsRollback) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  InsertPerson(cursor, Person(1, "Stays"));
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  // With a client transaction running, the insert joins it instead of committing by itself as the
  // insert of record 1 did.
  InsertPerson(cursor, Person(2, "Goes"));
  ASSERT_EQ(engine_->TransactionRollback(transaction), kqbResSuccess);
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), std::vector<int32_t>{1});
}

TEST_F(EngineRecordsTest, BatchInsertKeepsTheGoodRecordsAndReportsEach) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  const int32_t length = RecordLength();
  std::vector<uint8_t> batch;
  // The middle record repeats Id 1 and the last one is good, so the batch has to go on past a
  // failure.
  for (const Person& p : {Person(1, "A"), Person(1, "Dup"), Person(3, "C")}) {
    const std::vector<uint8_t> r = PersonRecord(p);
    batch.insert(batch.end(), r.begin(), r.end());
  }
  // Filled with -1, so that a result the engine did not write would stand out from 0.
  std::vector<int32_t> results(3, -1);
  // The call as a whole succeeds even though one record is refused; the caller has to go through
  // results to learn which.
  ASSERT_EQ(engine_->RecordInsertBatch(cursor, 3, batch, length, results), kqbResSuccess);
  EXPECT_EQ(results, (std::vector<int32_t>{0, kqbResKeyViolation, 0}));
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 3}));

  // Refusals: sizes that do not fit, a read-only cursor, a client transaction.
  EXPECT_EQ(engine_->RecordInsertBatch(cursor, 4, batch, length, results),
            kqbResInvalidParameter);
  // The length must match the table's record length exactly; one byte less is refused although the
  // buffer is large enough.
  EXPECT_EQ(engine_->RecordInsertBatch(cursor, 1, batch, length - 1, results),
            kqbResInvalidParameter);
  EXPECT_EQ(engine_->RecordInsertBatch(cursor, -1, batch, length, results),
            kqbResInvalidParameter);
  const uint32_t reader = Open("people", kById, kqbOpenReadOnly);
  EXPECT_EQ(engine_->RecordInsertBatch(reader, 1, batch, length, results), kqbResReadOnlyTable);
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  // While a client transaction is open a batch is refused, even one of a single record.
  EXPECT_EQ(engine_->RecordInsertBatch(cursor, 1, batch, length, results),
            kqbResTransactionActive);
}

TEST_F(EngineRecordsTest, BatchReadStopsAtTheEndAndChecksItsSizes) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  for (int32_t id = 1; id <= 3; ++id) InsertPerson(cursor, Person(id, "B"));
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  const int32_t length = RecordLength();
  // There is room for five records and the table has three, so the end of the table stops the read
  // and not the buffer.
  std::vector<uint8_t> buffer(static_cast<size_t>(length) * 5);
  int32_t count = -1;
  ASSERT_EQ(engine_->RecordGetBatch(cursor, 5, buffer, length, count), kqbResSuccess);
  EXPECT_EQ(count, 3);
  // Records lie back to back, so the third starts at twice the record length.
  EXPECT_EQ(IdOf(std::span<const uint8_t>(buffer).subspan(2 * static_cast<size_t>(length))), 3);
  // At the end the call still answers success; the count of 0 is what tells the caller to stop.
  ASSERT_EQ(engine_->RecordGetBatch(cursor, 5, buffer, length, count), kqbResSuccess);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(engine_->RecordGetBatch(cursor, 6, buffer, length, count), kqbResInvalidParameter);
  EXPECT_EQ(engine_->RecordGetBatch(cursor, 1, buffer, length + 1, count),
            kqbResInvalidParameter);
  // This count times the record length does not fit in 32 bits. The size check has to refuse it
  // and not accept a product that wrapped around to a small number.
  EXPECT_EQ(engine_->RecordGetBatch(cursor, 0x7FFFFFFF, buffer, length, count),
            kqbResInvalidParameter);
  EXPECT_EQ(engine_->RecordGetBatch(12345, 1, buffer, length, count), kqbResInvalidHandle);
}

TEST_F(EngineRecordsTest, ReadsKeysAndLocks) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  const uint32_t plain = Open("people", 0);
  const uint32_t other = Open("people", kById);
  for (int32_t id = 1; id <= 3; ++id) InsertPerson(cursor, Person(id, NumberedName("N", id)));
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  std::vector<uint8_t> key(static_cast<size_t>(PeopleDictionary()->KeyLengthOfIndex(kById)));
  EXPECT_EQ(engine_->RecordExtractKey(plain, {}, key), kqbResNoAssociatedIndex);
  // The key extracted from a record finds that record as a direct key.
  ASSERT_EQ(engine_->RecordExtractKey(cursor, PersonRecord(Person(3)), key), kqbResSuccess);
  ASSERT_EQ(engine_->RecordGetForKey(cursor, true, 0, 0, key, record), kqbResSuccess);
  EXPECT_EQ(IdOf(record), 3);
  std::vector<uint8_t> want = PersonRecord(Person(2));
  // Here the search value is a whole record and not a ready key, as the false says, so the key has
  // to be taken from its fields.
  ASSERT_EQ(engine_->RecordGetForKey(cursor, false, 1, 0, want, record), kqbResSuccess);
  EXPECT_EQ(IdOf(record), 2);
  std::vector<uint8_t> missing = PersonRecord(Person(9));
  EXPECT_EQ(engine_->RecordGetForKey(cursor, false, 1, 0, missing, record),
            kqbResRecordNotFound);
  EXPECT_EQ(engine_->RecordGetForKey(plain, false, 1, 0, want, record), kqbResInvalidIndexType);

  // A write lock of one cursor keeps the other from changing the record.
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  // cursor locks record 1. The other cursor may still read that record without a lock and is
  // stopped when it tries to change it.
  ASSERT_EQ(engine_->RecordGetNext(cursor, kqbLockWrite, record), kqbResSuccess);
  ASSERT_EQ(engine_->CursorSetToBegin(other), kqbResSuccess);
  ASSERT_EQ(engine_->RecordGetNext(other, kqbLockNone, record), kqbResSuccess);
  std::vector<uint8_t> changed = PersonRecord(Person(1, "Other"));
  EXPECT_EQ(engine_->RecordModify(other, changed, false), kqbResRecordLocked);
  // Between records the single release does nothing; the all-locks one frees.
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(engine_->RecordRelLock(cursor, false), kqbResSuccess);
  // The lock on record 1 outlives the move to the beginning, so moving a cursor away is no way to
  // give up its locks.
  EXPECT_EQ(engine_->RecordModify(other, changed, false), kqbResRecordLocked);
  EXPECT_EQ(engine_->RecordRelLock(cursor, true), kqbResSuccess);
  EXPECT_EQ(engine_->RecordModify(other, changed, false), kqbResSuccess);
  // This cursor has not been moved since it was opened, so nothing lies before it.
  EXPECT_EQ(engine_->RecordGetPrev(plain, kqbLockNone, record), kqbResBeginOfTable);
}

// ---- Failed commits --------------------------------------------------------------------

std::atomic<int> g_failing_writes{0};

// Fails as many writes as the counter says, whatever file they go to, and passes the rest on to
// qbioWrite.
int32_t FailingWrite(TqbFileInfo* info, int32_t count, const void* buffer) {
  if (g_failing_writes.load() > 0) {
    // Counting down before the raise uses the failure up, so a later write can succeed.
    g_failing_writes.fetch_sub(1);
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileWrite,
                                         {std::string(qbFileInfoName(info)), 28});
  }
  return qbioWrite(info, count, buffer);
}

TEST_F(EngineRecordsTest, AFailedCommitRollsBackAndTheNextChangeSucceeds) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  InsertPerson(cursor, Person(1, "Before"));
  routines_.Set(&TqbFileRoutines::Write, &FailingWrite);
  // The failure is armed after record 1 is stored, so it falls on the first write made for record
  // 2.
  g_failing_writes = 1;
  std::vector<uint8_t> record = PersonRecord(Person(2, "Fails"));
  const TqbResult failed = engine_->RecordInsert(cursor, kqbLockNone, record);
  // A server exception reaches the caller as a result code, the message number added to the server
  // base, so the cause of the failure is kept.
  EXPECT_EQ(failed, kqbResServerBase + kqbMsgFileWrite);
  {
    TqbLockGuard guard(*engine_);
    // The insert's own transaction has to be rolled back and freed when its commit fails; left
    // behind, it would hold the folder against the next insert.
    EXPECT_EQ(engine_->Transactions().Count(), 0);
  }
  record = PersonRecord(Person(3, "Works"));
  // FailingWrite is still installed, but its counter is down to 0, so this commit goes through.
  EXPECT_EQ(engine_->RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
  routines_.Restore();
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 3}));
}

}  // namespace
}  // namespace qbtest
