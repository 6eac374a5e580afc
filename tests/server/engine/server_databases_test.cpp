/*
 * Exercises the ownership chain from client to session to database to cursor, and the share check
 * that decides whether a session may open a folder. A client owns its sessions and is itself owned
 * by the client list, so removing it there takes down the whole chain, and the databases and
 * cursors also drop out of the separate lists they were inserted in. Reference counts and list
 * counts are the evidence that this happened.
 */
#include "server/engine/server_databases.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/server/engine/engine_test_support.h"

namespace {

class ServerDatabases : public qbtest::EngineTest {
 protected:
  // Takes a folder reference for the new database, which gives it back when it is freed: the
  // freeing test sees the count go from 1 to 2 and back to 1. An empty path means the fixture's
  // own folder. Freeing the client frees the database, so callers do not delete it.
  TqbSrDatabase* Open(TqbSrSession& session, bool shared, const std::string& path = "") {
    const std::string where = path.empty() ? dir_.string() : path;
    return new TqbSrDatabase(session, shared, true, folders_, *folders_.AddRef(where));
  }
};

TEST_F(ServerDatabases, ANewClientHasOneSessionThatIsDefaultAndCurrent) {
  ASSERT_TRUE(config_.AddUser("anna", "Lastname-that-is-long-enough-to-be-cut-at-31",
                              "Anna", 77, 6));
  const TqbUserItem* user = config_.UserList().Item(0);
  TqbSrClient client(-1, user, "config");
  EXPECT_EQ(client.ClientId(), -1);
  EXPECT_EQ(client.Name(), "config");
  EXPECT_EQ(client.UserId(), "anna");
  // The name passed in has 44 characters; what the client keeps of it stops at 31.
  EXPECT_EQ(client.LastName().size(), 31u);
  EXPECT_EQ(client.Rights(), 6);
  TqbSrSessionList& sessions = client.Sessions();
  ASSERT_EQ(sessions.Count(), 1);
  TqbSrSession* first = sessions.SessionAt(0);
  EXPECT_EQ(sessions.DefaultSession(), first);
  EXPECT_EQ(sessions.CurrentSession(), first);
  EXPECT_EQ(&first->Client(), &client);

  // The constructor enters the session in its client's list, which is why no insert precedes the
  // count of 2, and the destructor takes it out again.
  auto* second = new TqbSrSession(client);
  EXPECT_EQ(sessions.Count(), 2);
  sessions.SetCurrent(second);
  EXPECT_EQ(sessions.CurrentSession(), second);
  // Null does not leave the client without a current session; it selects the default one.
  sessions.SetCurrent(nullptr);
  EXPECT_EQ(sessions.CurrentSession(), first);
  // A current session that is closed gives way to the default.
  sessions.SetCurrent(second);
  delete second;
  EXPECT_EQ(sessions.Count(), 1);
  EXPECT_EQ(sessions.CurrentSession(), first);

  // A null user is allowed and yields an empty user id and no rights.
  TqbSrClient anonymous(5, nullptr, "x");
  EXPECT_EQ(anonymous.UserId(), "");
  EXPECT_EQ(anonymous.Rights(), 0);
}

TEST_F(ServerDatabases, FreeingAClientFreesItsSessionsDatabasesAndCursors) {
  BuildPeople();
  TqbSrClientList clients;
  TqbSrDatabaseList all_databases;
  TqbSrCursorList all_cursors;
  auto* client = new TqbSrClient(-1, nullptr, "c");
  clients.Insert(client);
  clients.Insert(new TqbSrClient(7, nullptr, "other"));
  EXPECT_EQ(clients.ClientById(-1), client);
  TqbSrDatabase* db = Open(*client->Sessions().CurrentSession(), true);
  all_databases.Insert(db);
  // One reference was there before the database was opened; the second is the database's.
  EXPECT_EQ(folder_->RefCount(), 2);
  EXPECT_EQ(all_databases.FindByFolder(folder_->Id()), db);
  EXPECT_EQ(all_databases.DatabaseById(db->Id()), db);
  TqbSrCursor* cursor = nullptr;
  ASSERT_EQ(tables_.OpenCursor(*db, "people", "", 0, true, true, manager_.get(), &config_, 0,
                               cursor),
            kqbResSuccess);
  all_cursors.Insert(cursor);
  ASSERT_EQ(cursor->GetNextRecord({}, kqbLockWrite), kqbResEndOfTable);
  EXPECT_EQ(&cursor->Database()->Client(), client);
  EXPECT_EQ(cursor->ClientId(), -1);

  clients.RemoveById(-1);
  clients.RemoveById(12345);  // unknown: nothing
  EXPECT_EQ(clients.Count(), 1);
  EXPECT_EQ(clients.ClientById(-1), nullptr);
  EXPECT_EQ(all_databases.Count(), 0);  // they left the engine's lists too
  EXPECT_EQ(all_cursors.Count(), 0);
  EXPECT_EQ(folder_->RefCount(), 1);
  EXPECT_EQ(tables_.TableAt(0)->Cursors().Count(), 0);
  // The table outlives its last cursor: it stays in the list with no cursors until unused tables
  // are freed.
  tables_.FreeUnused();
  EXPECT_EQ(tables_.Count(), 0);
}

TEST_F(ServerDatabases, ShareRulesCheckEveryDatabaseOnTheFolder) {
  TqbSrClient one(1, nullptr, "one");
  TqbSrClient two(2, nullptr, "two");
  TqbSrSession& s1 = *one.Sessions().CurrentSession();
  // The client's session list takes ownership, so the test does not delete this session.
  auto* s1b = new TqbSrSession(one);
  TqbSrSession& s2 = *two.Sessions().CurrentSession();
  TqbSrDatabaseList all;

  // Nothing open: anything goes.
  EXPECT_EQ(qbCheckDatabaseShare(all, *folder_, s1, false), kqbResSuccess);
  all.Insert(Open(s1, true));
  EXPECT_EQ(qbCheckDatabaseShare(all, *folder_, s2, true), kqbResSuccess);
  all.Insert(Open(s2, true));
  // The first database found is this session's own, but the second belongs
  // to another client: an exclusive open is refused.
  EXPECT_EQ(qbCheckDatabaseShare(all, *folder_, s1, false), kqbResNeedExclusive);
  EXPECT_EQ(qbCheckDatabaseShare(all, *folder_, s1, true), kqbResSuccess);
  // The same client's other session counts as another owner.
  all.Clear();
  all.Insert(Open(s1, true));
  EXPECT_EQ(qbCheckDatabaseShare(all, *folder_, *s1b, false), kqbResNeedExclusive);
  EXPECT_EQ(qbCheckDatabaseShare(all, *folder_, s1, false), kqbResSuccess);
  // An exclusive database admits only its own session, shared or not.
  all.Clear();
  all.Insert(Open(s1, false));
  EXPECT_EQ(qbCheckDatabaseShare(all, *folder_, s1, true), kqbResSuccess);
  EXPECT_EQ(qbCheckDatabaseShare(all, *folder_, s2, true), kqbResNeedExclusive);
  // Databases on other folders do not count.
  std::filesystem::create_directory(dir_ / "other");
  TqbSrFolder* other = folders_.AddRef((dir_ / "other").string());
  EXPECT_EQ(qbCheckDatabaseShare(all, *other, s2, false), kqbResSuccess);
  // No database was opened with this reference, so the test gives it back itself.
  folders_.Release(other->Id());
}

}  // namespace
