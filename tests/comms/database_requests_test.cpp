/*
 * Tests the database requests: managing aliases, opening by alias or path, closing, asking for the
 * transaction state and listing tables. The fixture's helpers build a request and return the raw
 * reply, so each test judges errors and data itself. The tests work on a real folder, and several
 * compare list replies byte for byte with entries built by hand or with the files on disk. The
 * transaction cases also send a start-transaction request, because closing and listing behave in a
 * particular way while one is active. The final test compares the trace lines of a whole series of
 * requests.
 */
#include "comms/database_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "comms/request_codes.h"
#include "comms/transaction_requests.h"
#include "server/storage/server_log.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

class DatabaseRequestsTest : public TableRequestsFixture {
 protected:
  // One builder serves adding, changing and deleting. Deleting needs only the name, so its request
  // starts from the smaller size and the path stays at its empty default.
  Reply Alias(uint32_t code, std::string_view alias, std::string_view path = "") {
    return h_.Request(
        client_, code,
        RequestBuilder(code == qbrqDatabaseDeleteAlias ? kqbAliasNameSize : kqbAliasSize)
            .ShortStr(kqbAliasName, kqbNameMax, alias)
            .ShortStr(kqbAliasPath, kqbFolderPathMax, path)
            .bytes());
  }
  // The open mode is fixed at 1, and the share mode is 1 unless given: the alias tests are about
  // finding the folder, not about modes.
  Reply OpenAlias(std::string_view alias, uint8_t share_mode = 1) {
    return h_.Request(client_, qbrqDatabaseOpen,
                      RequestBuilder(kqbDatabaseOpenSize)
                          .ShortStr(kqbDatabaseOpenAlias, kqbNameMax, alias)
                          .Byte(kqbDatabaseOpenMode, 1)
                          .Byte(kqbDatabaseOpenShare, share_mode));
  }
  // Takes the client as an argument, unlike the other helpers, so that a second client can compete
  // for the same folder.
  Reply OpenPath(uint32_t client, std::string_view path, uint8_t open_mode, uint8_t share_mode) {
    return h_.Request(client, qbrqDatabaseOpenNoAlias,
                      RequestBuilder(kqbDatabaseOpenPathSize)
                          .ShortStr(kqbDatabaseOpenPath, kqbFolderPathMax, path)
                          .Byte(kqbDatabaseOpenPathMode, open_mode)
                          .Byte(kqbDatabaseOpenPathShare, share_mode));
  }
  // For the requests whose body is the database id alone: closing and asking for the transaction
  // state.
  Reply ById(uint32_t code, uint32_t database) {
    return h_.Request(client_, code, RequestBuilder().Id(kqbDatabaseId, database));
  }
  Reply TableList(uint32_t database, std::string_view mask) {
    return h_.Request(client_, qbrqDatabaseTableList,
                      RequestBuilder(kqbTableListSize)
                          .Id(kqbTableListDatabase, database)
                          .ShortStr(kqbTableListMask, kqbTableListMaskWidth, mask));
  }
  // The names ("name.ext") of a table list's entries, each entry checked.
  static std::vector<std::string> ListedNames(const Reply& reply) {
    // EXPECT and not ASSERT, since GoogleTest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(reply.error, kqbResSuccess);
    EXPECT_EQ(reply.is_stream, 1);
    EXPECT_EQ(reply.data.size() % kqbTableListRecSize, 0u);
    std::vector<std::string> names;
    // The condition asks for a whole entry, so a stray remainder at the end is reported by the
    // check above but not read.
    for (size_t at = 0; at + kqbTableListRecSize <= reply.data.size(); at += kqbTableListRecSize) {
      const uint8_t* entry = reply.data.data() + at;
      // The short strings fit their fields, and the bytes behind them are 0.
      EXPECT_LE(entry[0], 31);
      EXPECT_LE(entry[32], 3);
      // For "cards" the length byte is 5, the letters fill bytes 1 to 5, and bytes 6 to 31 must be
      // 0. The extension works the same way from byte 32; "QBD" fills its field, so the second
      // loop then has nothing to check.
      for (size_t i = 1 + entry[0]; i < 32; ++i) EXPECT_EQ(entry[i], 0) << "name byte " << i;
      for (size_t i = 33 + entry[32]; i < 36; ++i) EXPECT_EQ(entry[i], 0) << "extension byte " << i;
      names.push_back(std::string(reinterpret_cast<const char*>(entry + 1), entry[0]) + "." +
                      std::string(reinterpret_cast<const char*>(entry + 33), entry[32]));
    }
    return names;
  }
  // The 252-byte alias-list entry of |alias| and |path|.
  static Bytes AliasEntry(std::string_view alias, std::string_view path) {
    // The name field takes the first 32 bytes and the path field the remaining 220 of the 252.
    return RequestBuilder(kqbAliasListRecSize)
        .ShortStr(0, kqbNameMax, alias)
        .ShortStr(32, kqbFolderPathMax, path)
        .bytes();
  }
};

TEST_F(DatabaseRequestsTest, AliasesAreAddedListedChangedAndDeleted) {
  const std::string path = Folder();
  const Reply empty_list = h_.Request(client_, qbrqDatabaseAliasList);
  ASSERT_EQ(empty_list.error, kqbResSuccess);
  // The list may already hold entries, so later lists are compared with this one plus the entry
  // the test added.
  const Bytes before = empty_list.data;

  EXPECT_EQ(Alias(qbrqDatabaseAddAlias, "Cards", path).error, kqbResSuccess);
  // Names are compared without regard to case, so "CARDS" collides with "Cards". The list checked
  // below must still show the first path.
  EXPECT_EQ(Alias(qbrqDatabaseAddAlias, "CARDS", "/elsewhere").error, kqbResNameNotUnique);
  Reply list = h_.Request(client_, qbrqDatabaseAliasList);
  EXPECT_EQ(list.error, kqbResSuccess);
  EXPECT_EQ(list.is_stream, 1);
  Bytes expected = before;
  const Bytes entry = AliasEntry("Cards", path);
  expected.insert(expected.end(), entry.begin(), entry.end());
  EXPECT_EQ(list.data, expected);

  const Reply opened = OpenAlias("cards");
  ASSERT_EQ(opened.error, kqbResSuccess);
  // The database opened through the alias must belong to the client that asked for it.
  EXPECT_EQ(h_.face().ClientOfObject(ReplyU32(opened)), Engine(client_));
  EXPECT_EQ(OpenAlias("nothere").error, kqbResUnknownDatabase);

  // This folder is not created. Changing the alias to it succeeds, because the path is not checked
  // until the alias is opened, which then fails.
  const std::string gone = path + "/gone";
  EXPECT_EQ(Alias(qbrqDatabaseChgAliasPath, "Cards", gone).error, kqbResSuccess);
  list = h_.Request(client_, qbrqDatabaseAliasList);
  // Cuts the expected list back to the old entries, so that the changed entry replaces the first
  // one instead of following it.
  expected.resize(before.size());
  const Bytes changed = AliasEntry("Cards", gone);
  expected.insert(expected.end(), changed.begin(), changed.end());
  EXPECT_EQ(list.data, expected);
  EXPECT_EQ(OpenAlias("Cards").error, kqbResInvalidDirectory);

  EXPECT_EQ(Alias(qbrqDatabaseDeleteAlias, "cards").error, kqbResSuccess);
  EXPECT_EQ(h_.Request(client_, qbrqDatabaseAliasList).data, before);
  EXPECT_EQ(Alias(qbrqDatabaseDeleteAlias, "cards").error, kqbResUnknownDatabase);
  EXPECT_EQ(Alias(qbrqDatabaseChgAliasPath, "cards", path).error, kqbResUnknownDatabase);
}

// Checks first that bad paths and modes are refused without returning a database id, and then that
// a second client is held to the sharing of a folder already in use.
TEST_F(DatabaseRequestsTest, OpensByPathObeyTheFoldersExclusiveUse) {
  struct Case {
    const char* what;
    std::string path;
    uint8_t open_mode;
    uint8_t share_mode;
    TqbResult code;
  };
  const std::vector<Case> cases = {
      {"missing folder", Folder() + "/none", 1, 1, kqbResInvalidDirectory},
      {"empty path", "", 1, 1, kqbResInvalidDirectory},
      {"open mode 5", Folder(), 5, 1, kqbResInvalidParameter},
      {"share mode 9", Folder(), 1, 9, kqbResInvalidParameter},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Reply reply = OpenPath(client_, k.path, k.open_mode, k.share_mode);
    EXPECT_EQ(reply.error, k.code);
    EXPECT_TRUE(reply.data.empty());
  }
  // Another client may share the folder, not take it for itself.
  const uint32_t other = h_.Attach("other");
  // Share mode 0 asks for the folder alone, which cannot be granted while the first client has it
  // open. Share mode 1 on the same folder succeeds just below.
  EXPECT_EQ(OpenPath(other, Folder(), 1, 0).error, kqbResNeedExclusive);
  const Reply shared = OpenPath(other, Folder(), 0, 1);
  EXPECT_EQ(shared.error, kqbResSuccess);
  EXPECT_EQ(h_.face().ClientOfObject(ReplyU32(shared)), Engine(other));
}

TEST_F(DatabaseRequestsTest, CloseRollsBackAndInTransTellsTheTransaction) {
  // Opens a database of its own, because the test closes it.
  const uint32_t db = OpenDatabase(client_);
  // Bytes{0} is one byte with the value 0, not an empty reply; after the close the same request
  // must answer with no data at all.
  EXPECT_EQ(ById(qbrqDatabaseInTrans, db).data, Bytes{0});
  const Reply started = h_.Request(
      client_, qbrqStartTransaction,
      RequestBuilder().Id(kqbStartTransactionDatabase, db).Byte(kqbStartTransactionFailSafe, 0));
  ASSERT_EQ(started.error, kqbResSuccess);
  EXPECT_EQ(ById(qbrqDatabaseInTrans, db).data, Bytes{1});
  const Reply closed = ById(qbrqDatabaseClose, db);
  EXPECT_EQ(closed.error, kqbResSuccess);
  EXPECT_TRUE(closed.data.empty());
  // The close was sent with the transaction still active. A count of 0 shows that closing ended it
  // rather than leaving it without a database.
  EXPECT_EQ(h_.engine().Transactions().Count(), 0);
  const Reply gone = ById(qbrqDatabaseInTrans, db);
  EXPECT_EQ(gone.error, kqbResInvalidHandle);
  EXPECT_TRUE(gone.data.empty());
  EXPECT_EQ(ById(qbrqDatabaseClose, db).error, kqbResInvalidHandle);
}

TEST_F(DatabaseRequestsTest, TheTableListWithAnEmptyMaskListsOnlyDataFiles) {
  BuildCards("cards");
  BuildCards("decks");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // list is asked for.
  std::ofstream(h_.folder().path() / "notes.txt") << "not a table";
  // A fail-safe transaction keeps its journal in the folder.
  const Reply started = h_.Request(
      client_, qbrqStartTransaction,
      RequestBuilder().Id(kqbStartTransactionDatabase, db_).Byte(kqbStartTransactionFailSafe, 1));
  ASSERT_EQ(started.error, kqbResSuccess);
  // The journal is named after the database id. Its presence is asserted first, since its absence
  // from the lists would otherwise mean nothing.
  const std::string journal = std::to_string(db_) + ".QB$";
  ASSERT_TRUE(std::filesystem::exists(h_.folder().path() / journal));

  const Reply list = TableList(db_, "");
  // The text file, the server log and the journal share the folder but are left out: an empty mask
  // means tables only, not everything.
  EXPECT_EQ(ListedNames(list), (std::vector<std::string>{"cards.QBD", "decks.QBD"}));
  ASSERT_EQ(list.data.size(), 2 * kqbTableListRecSize);
  // An entry byte for byte: zero-filled name and extension fields, the
  // size in two words, a DOS time stamp.
  Bytes head = RequestBuilder(36).ShortStr(0, kqbNameMax, "cards").ShortStr(32, 3, "QBD").bytes();
  EXPECT_EQ(Bytes(list.data.begin(), list.data.begin() + 36), head);
  const uint64_t size = std::filesystem::file_size(h_.folder().path() / "cards.QBD");
  // The fields behind the 36 bytes of name and extension: the low size word at 36, the high one at
  // 40 and the time stamp at 44. The stamp is only checked for not being 0, as it depends on when
  // the test runs.
  EXPECT_EQ(platform::LoadU32LE(list.data.data() + 36), static_cast<uint32_t>(size));
  EXPECT_EQ(platform::LoadU32LE(list.data.data() + 40), static_cast<uint32_t>(size >> 32));
  EXPECT_NE(platform::LoadU32LE(list.data.data() + 44), 0u);

  // Every file (the server log too), the journal apart.
  EXPECT_EQ(ListedNames(TableList(db_, "*")),
            (std::vector<std::string>{"cards.QBD", "decks.QBD", "notes.txt", kqbServerLogName}));
  // The journal stays hidden even when the mask is its exact name.
  EXPECT_TRUE(ListedNames(TableList(db_, journal)).empty());

  // A folder without tables: an empty stream, and success.
  std::filesystem::create_directory(h_.folder().path() / "empty");
  const Reply opened = OpenPath(client_, Folder() + "/empty", 1, 1);
  ASSERT_EQ(opened.error, kqbResSuccess);
  const Reply none = TableList(ReplyU32(opened), "");
  EXPECT_EQ(none.error, kqbResSuccess);
  EXPECT_EQ(none.is_stream, 1);
  EXPECT_TRUE(none.data.empty());
  // A mask that leads out of the database's folder is refused as a bad table name.
  EXPECT_EQ(TableList(db_, "../*").error, kqbResInvalidTableName);

  // A file beyond 4 GiB (sparse): its size needs the record's high word.
  const std::filesystem::path big = h_.folder().path() / "empty" / "big.qbd";
  std::ofstream(big).put('x');
  // The size is 2^32 + 7, so the low word must be 7 and the high word 1. The constant has to be 64
  // bits wide, since shifting a 32-bit value by 32 is undefined. The lower-case extension is
  // listed like the upper-case one.
  std::filesystem::resize_file(big, (uint64_t{1} << 32) + 7);
  const Reply listed = TableList(ReplyU32(opened), "");
  ASSERT_EQ(listed.data.size(), kqbTableListRecSize);
  EXPECT_EQ(platform::LoadU32LE(listed.data.data() + kqbTableListSizeLow), 7u);
  EXPECT_EQ(platform::LoadU32LE(listed.data.data() + kqbTableListSizeHigh), 1u);
}

TEST_F(DatabaseRequestsTest, TracesOfTheDatabaseRequests) {
  const std::string id = std::to_string(client_);
  h_.SetTrace(true);
  // Tracing is already on, so the open is traced as well; its id is then needed for the expected
  // lines of the requests that follow.
  const Reply opened = OpenPath(client_, Folder(), 0, 1);
  const std::string db = std::to_string(ReplyU32(opened));
  ById(qbrqDatabaseInTrans, ReplyU32(opened));
  TableList(ReplyU32(opened), "*.qbd");
  Alias(qbrqDatabaseAddAlias, "A", "/p");
  Alias(qbrqDatabaseChgAliasPath, "A", "/q");
  // No alias "B" exists, so this open fails. Its trace has no database id line and ends with 271E,
  // hexadecimal for 10014.
  OpenAlias("B");
  Alias(qbrqDatabaseDeleteAlias, "A");
  ById(qbrqDatabaseClose, ReplyU32(opened));
  // The lines are in the order of the requests, read from left to right; the columns have no
  // meaning. A successful open writes "DBase ID", the other requests "DBaseID". The table list is
  // empty here and leaves no block line.
  EXPECT_EQ(h_.folder().LogLines(),
            (std::vector<std::string>{
                "DatabaseOpenNoAlias", "  ClientID " + id,     "  Path     [" + Folder() + "]",
                "  OpenMode 0",        "  ShrMode  1",         "  DBase ID " + db,
                "  *ERROR*  0",        "DatabaseInTrans",      "  ClientID " + id,
                "  DBaseID  " + db,    "  InTrans  0",         "  *ERROR*  0",
                "DatabaseTableList",   "  ClientID " + id,     "  DBaseID  " + db,
                "  Mask     [*.qbd]",  "  *ERROR*  0",         "DatabaseAddAlias",
                "  ClientID " + id,    "  Alias    [A]",       "  Path     [/p]",
                "  *ERROR*  0",        "DatabaseChgAliasPath", "  ClientID " + id,
                "  Alias    [A]",      "  NewPath  [/q]",      "  *ERROR*  0",
                "DatabaseOpen",        "  ClientID " + id,     "  Alias    [B]",
                "  OpenMode 1",        "  ShrMode  1",         "  *ERROR*  271E",
                "DatabaseDeleteAlias", "  ClientID " + id,     "  Alias    [A]",
                "  *ERROR*  0",        "DatabaseClose",        "  ClientID " + id,
                "  DBaseID  " + db,    "  *ERROR*  0"}));

  // A list traces its whole stream as a block.
  ASSERT_EQ(h_.engine().DatabaseAddAlias("Z", "/z"), kqbResSuccess);
  // The alias was added through the engine and not by a request, so the list has at least one
  // entry. Switching tracing on again makes lines[0] the first line of the list request.
  h_.SetTrace(true);
  const Reply aliases = h_.Request(client_, qbrqDatabaseAliasList);
  const std::vector<std::string> lines = h_.folder().LogLines();
  // Four lines are the least needed for the indexes and back() below. The lines between the
  // heading and the error are the dump, whose length depends on the list, so they are not
  // compared.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "DatabaseAliasList");
  EXPECT_EQ(lines[1], "  ClientID " + id);
  EXPECT_EQ(lines[2], "  List (Size: " + std::to_string(aliases.data.size()) + ")");
  EXPECT_EQ(lines.back(), "  *ERROR*  0");
}

}  // namespace
}  // namespace qbtest
