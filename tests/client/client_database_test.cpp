// The client database against the embedded server in a scratch folder: table
// creation, opens through the client cursors' makers (the client cursor, and
// a stand-in where a test makes a step fail), dictionaries, rename, delete,
// empty, index drops, transactions, and which calls send nothing.
#include "client/client_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_session.h"
#include "client/client_table.h"
#include "comms/request_codes.h"
#include "foundation/data_dictionary.h"
#include "foundation/exceptions.h"
#include "platform/memory_stream.h"
#include "tests/client/client_server_fixture.h"
#include "tests/client/fake_client_cursor.h"
#include "tests/client/fake_database.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;

// Runs a client database's calls against the embedded server and checks result codes, the effect
// on files and records, and often the number of requests sent. SetUp makes the session and a
// database in a scratch folder, and the helpers and tests share both. Most tests create the cards
// table first and then open cursors through the database; a ReplyCounter is built or reset just
// before the calls it is to judge. Where a step has to fail, a test swaps the session's cursor
// makers for those of FakeClientCursor, which static knobs steer.
class ClientDatabaseTest : public ClientServerTest {
 protected:
  void SetUp() override {
    // The knobs are static members, so a setting from one test would otherwise reach the next.
    FakeClientCursor::ResetKnobs();
    session_ = NewSession();
    // A failed ASSERT here leaves SetUp at once and the test body is skipped, but TearDown still
    // runs, which is why both members start as null.
    ASSERT_TRUE(session_->IsConnected());
    db_ = OpenScratchDatabase(*session_);
    ASSERT_NE(db_, nullptr);
  }
  // The database is not freed on its own, since it goes with its session. The last test frees the
  // session itself, so FreeSession runs on the same member twice there.
  void TearDown() override { FreeSession(session_); }

  // |base| comes without an extension. The check spells it in capitals, as the server writes it,
  // so a name passed as "cards.qbd" would look for "cards.qbd.QBD".
  bool TableFileExists(const std::string& base) const {
    return fs::exists(folder_.path() / (base + ".QBD"));
  }
  // The ASSERT leaves only this helper, not the calling test, which goes on until one of its own
  // checks fails. Overwrite is off, so a second call in the same folder fails.
  void CreateCards() {
    CardsDesc cards;
    ASSERT_EQ(db_->CreateTable(false, cards.table), kqbResSuccess);
  }
  // A table cursor opened through the database.
  TQBClientTable* Open(const char* name, const char* index_name = nullptr,
                       DBIShareMode share_mode = dbiOPENSHARED) {
    TBaseTable* cursor = nullptr;
    // ASSERT cannot be used in a function that returns a value, so a failed open is reported and
    // the run goes on; callers assert the pointer before they use it.
    EXPECT_EQ(db_->OpenTable(name, nullptr, index_name, nullptr, 0, dbiREADWRITE, share_mode,
                             xltFIELD, false, nullptr, cursor),
              kqbResSuccess);
    return qbAsClientTable(cursor);
  }
  // The dictionary of |name| as the server gives it.
  std::unique_ptr<TqbDataDictionary> ServerDictionary(const char* name) {
    platform::MemoryStream stream;
    // The last argument forces the request. Without it the dictionary of an open cursor could
    // answer, and a test would compare the client's copy with itself.
    EXPECT_EQ(db_->GetDictionary(name, stream, true), kqbResSuccess);
    auto dictionary = std::make_unique<TqbDataDictionary>(kqbClientDictBlockSize);
    // Reading starts at the stream's position, so it is put back to the beginning of what was just
    // written.
    stream.SetPosition(0);
    dictionary->ReadDictStream(stream);
    return dictionary;
  }
  // Note takes InsertCard's default "n", which satisfies the required field; the tests here tell
  // records apart by count alone.
  TqbResult Insert(TQBClientTable& cursor, int32_t id) { return InsertCard(*db_, cursor, id); }
  // The records of |cursor|'s table.
  uint32_t Count(TQBClientTable& cursor) {
    uint32_t count = 0;
    EXPECT_EQ(cursor.CountRecords(count), kqbResSuccess);
    return count;
  }
  // Takes the pointer by reference to null it, so a test can open into the same variable again.
  // Freeing a real cursor also closes it on the server, which costs one request.
  template <class T>
  void FreeCursor(T*& cursor) {
    TGraniteObject::Free(cursor);
    cursor = nullptr;
  }

  TQBClientSession* session_ = nullptr;
  // Belongs to the session and must not be used once that is freed.
  TQBClientDatabase* db_ = nullptr;
};

// ---- Creating tables ----------------------------------------------------------------

TEST_F(ClientDatabaseTest, CreateTableBuildsTheDictionaryItDescribes) {
  ReplyCounter replies(*session_->CommsEngine());
  CreateCards();
  EXPECT_EQ(replies.Of(qbrqBuildTable), 1);
  EXPECT_TRUE(TableFileExists("cards"));
  const auto dictionary = ServerDictionary("cards");
  ASSERT_EQ(dictionary->FieldCount(), 3);
  EXPECT_EQ(dictionary->FieldRec(1).name, "Title");
  // Title is declared with 20 units, and the terminating zero makes it 21.
  EXPECT_EQ(dictionary->LengthOfField(1), 21);
  // Field 3: required by its first validity descriptor, the second does not
  // undo it.
  EXPECT_TRUE(dictionary->FieldIsRequired(2));
  // Id is named by no validity descriptor, so it stays optional.
  EXPECT_FALSE(dictionary->FieldIsRequired(0));
  // CardsDesc describes two indexes. The dictionary's own sequential access index takes number 0,
  // so the described ones start at 1.
  ASSERT_EQ(dictionary->IndexCount(), 3);
  const TqbIndexDescRec& by_id = dictionary->IndexRec(1);
  EXPECT_EQ(by_id.name, "ById");
  EXPECT_FALSE(by_id.allows_duplicates);
  EXPECT_TRUE(by_id.ascending);
  // Key fields 1 and 3 are the dictionary's fields 0 and 2.
  const TqbIndexDescRec& by_id_note = dictionary->IndexRec(2);
  ASSERT_EQ(by_id_note.field_count, 2);
  EXPECT_EQ(by_id_note.field_numbers[0], 0);
  EXPECT_EQ(by_id_note.field_numbers[1], 2);
  EXPECT_TRUE(by_id_note.allows_duplicates);
  EXPECT_TRUE(by_id_note.case_insensitive);

  // Once more without overwrite: the server refuses; with it, a new table.
  CardsDesc again;
  EXPECT_EQ(db_->CreateTable(false, again.table), kqbResTableExists);
  EXPECT_EQ(db_->CreateTable(true, again.table), kqbResSuccess);
}

TEST_F(ClientDatabaseTest, CreateTableRefusesWhatItCannotBuildBeforeSendingAnything) {
  ReplyCounter replies(*session_->CommsEngine());
  // Each case spoils a fresh CardsDesc in one place, so the expected result can come from that
  // change alone.
  const struct {
    const char* title;
    std::function<void(CardsDesc&)> spoil;
    TqbResult result;
  } cases[] = {
      {"no key field", [](CardsDesc& d) { d.indexes[1].iFldsInKey = 0; }, kqbResInvalidIndexDesc},
      {"17 key fields", [](CardsDesc& d) { d.indexes[0].iFldsInKey = 17; }, kqbResInvalidIndexDesc},
      {"fields without their array", [](CardsDesc& d) { d.table.pfldDesc = nullptr; },
       kqbResInvalidParameter},
      {"indexes without their array", [](CardsDesc& d) { d.table.pidxDesc = nullptr; },
       kqbResInvalidParameter},
      {"a name of 32 characters",
       [](CardsDesc& d) { std::strcpy(d.table.szTblName, std::string(32, 'c').c_str()); },
       kqbResInvalidTableName},
      {"another folder", [](CardsDesc& d) { std::strcpy(d.table.szTblName, "/elsewhere/cards"); },
       kqbResInvalidTableName},
      {"another extension", [](CardsDesc& d) { std::strcpy(d.table.szTblName, "cards.txt"); },
       kqbResInvalidTableName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    CardsDesc cards;
    c.spoil(cards);
    EXPECT_EQ(db_->CreateTable(false, cards.table), c.result);
    // A refusal made on the client is kept as the database's last error too, just like an answer
    // from the server.
    EXPECT_EQ(db_->LastError(), c.result);
  }
  // Counted once after the loop, so a request sent in whichever case would show here.
  EXPECT_EQ(replies.All(), 0);
  EXPECT_FALSE(TableFileExists("cards"));
}

TEST_F(ClientDatabaseTest, BuildTableTakesOnlyAClientDatabase) {
  TqbDataDictionary dictionary(kqbClientDictBlockSize);
  dictionary.DefineField("Id", "", qbfldInt32, 0, 0, true);
  // A null database is answered with a result code, while a database of another class, below,
  // raises an exception.
  EXPECT_EQ(qbBuildTable(nullptr, false, "cards", dictionary), kqbResInvalidHandle);
  TGraniteCollection databases;
  auto* other = qbCreate<TFakeDatabase>(nullptr, &databases);
  try {
    qbBuildTable(other, false, "cards", dictionary);
    // Reached only if the call returns normally; without it a missing exception would let the test
    // pass.
    ADD_FAILURE() << "no exception";
  } catch (const EqbClientException& e) {
    EXPECT_EQ(e.MessageNumber(), 776);
    EXPECT_STREQ(e.what(), "Function only applicable to Quillbase data components");
  }
  // The name may carry the extension: "deck.QBD" and "deck" mean the same table, so the next build
  // without overwrite finds it there.
  EXPECT_EQ(qbBuildTable(db_, false, "deck.QBD", dictionary), kqbResSuccess);
  EXPECT_TRUE(TableFileExists("deck"));
  EXPECT_EQ(qbBuildTable(db_, false, "deck", dictionary), kqbResTableExists);
  EXPECT_EQ(db_->LastError(), kqbResTableExists);
}

// ---- Opening tables -----------------------------------------------------------------------

TEST_F(ClientDatabaseTest, BuildOpenDictionaryWithoutARequestRenameDelete) {
  CreateCards();
  ReplyCounter replies(*session_->CommsEngine());
  // The extension is accepted in small letters although the file is "cards.QBD".
  TQBClientTable* cursor = Open("cards.qbd");
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(replies.Of(qbrqOpenTable), 1);
  EXPECT_EQ(db_->Cursors().IndexOf(cursor), 0);
  // The field cache holds every field, described from the dictionary.
  ASSERT_EQ(cursor->FieldCache().Count(), 3);
  TFieldCacheItem* note = nullptr;
  // The cursor numbers fields from 1 and the dictionary from 0, so field 3 here is the
  // dictionary's field 2.
  ASSERT_TRUE(cursor->FindCachedField(3, note));
  EXPECT_STREQ(note->Desc().szName, "Note");

  // The open cursor's dictionary answers: nothing is sent.
  replies.Reset();
  platform::MemoryStream stream;
  // The open cursor is found whatever the case of the name, and although it was opened with an
  // extension.
  EXPECT_EQ(db_->GetDictionary("CARDS", stream, false), kqbResSuccess);
  EXPECT_EQ(replies.All(), 0);
  TqbDataDictionary copy(kqbClientDictBlockSize);
  stream.SetPosition(0);
  copy.ReadDictStream(stream);
  EXPECT_EQ(copy.FieldCount(), 3);
  EXPECT_EQ(copy.IndexCount(), 3);
  // Forced, the server's.
  platform::MemoryStream forced;
  EXPECT_EQ(db_->GetDictionary("cards", forced, true), kqbResSuccess);
  EXPECT_EQ(replies.Of(qbrqGetTableDictionary), 1);
  // Equal sizes show that the cursor's copy and the server's dictionary are written alike; the
  // bytes themselves are not compared.
  EXPECT_EQ(forced.Size(), stream.Size());

  // An open table is not renamed; closed, it is, and then deleted.
  EXPECT_EQ(db_->RenameTable("cards", nullptr, "decks"), kqbResTableOpen);
  replies.Reset();
  // The close has to come before the rename further down, which the server grants only when no
  // cursor holds the table.
  FreeCursor(cursor);
  EXPECT_EQ(replies.Of(qbrqCursorClose), 1);
  // Without an open cursor the dictionary is asked for.
  replies.Reset();
  platform::MemoryStream asked;
  EXPECT_EQ(db_->GetDictionary("cards", asked, false), kqbResSuccess);
  EXPECT_EQ(replies.Of(qbrqGetTableDictionary), 1);

  EXPECT_EQ(db_->RenameTable("cards.qbd", nullptr, "decks"), kqbResSuccess);
  EXPECT_FALSE(TableFileExists("cards"));
  EXPECT_TRUE(TableFileExists("decks"));
  EXPECT_EQ(db_->DeleteTable("decks.QBD", nullptr), kqbResSuccess);
  EXPECT_FALSE(TableFileExists("decks"));
  EXPECT_EQ(db_->DeleteTable("decks", nullptr), kqbResNoSuchTable);
}

TEST_F(ClientDatabaseTest, ARefusedOpenLeavesNoCursorBehind) {
  CreateCards();
  session_->TEST_SetCursorMakers(FakeClientCursor::Makers());
  // The cases fail at successive steps of an open: before a server cursor exists, while the fields
  // are described, and at the index switch. The first therefore has nothing to close, and the
  // other two have one cursor each.
  const struct {
    const char* title;
    const char* table;
    const char* index_name;
    uint16_t fail_field;
    TqbResult switch_result;
    TqbResult result;
    size_t closes;  // server cursors opened and closed again
  } cases[] = {
      {"no such table", "nothing", nullptr, 0, kqbResSuccess, kqbResNoSuchTable, 0},
      {"a field that cannot be described", "cards", nullptr, 2, kqbResSuccess,
       kqbResInvalidParameter, 1},
      {"an index that cannot be switched to", "cards", "ByNothing", 0, kqbResNoSuchIndex,
       kqbResNoSuchIndex, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    FakeClientCursor::ResetKnobs();
    FakeClientCursor::fail_field = c.fail_field;
    FakeClientCursor::switch_result = c.switch_result;
    // A non-null value that is never followed, here the variable's own address, shows that a
    // failed open sets the result to null itself.
    TBaseTable* cursor = reinterpret_cast<TBaseTable*>(&cursor);
    EXPECT_EQ(db_->OpenTable(c.table, nullptr, c.index_name, nullptr, 0, dbiREADWRITE,
                             dbiOPENSHARED, xltFIELD, false, nullptr, cursor),
              c.result);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(db_->LastError(), c.result);
    EXPECT_EQ(db_->Cursors().Count(), 0);
    // The count above shows the cursor is no longer listed; this one shows the object itself is
    // gone.
    EXPECT_EQ(FakeClientCursor::live, 0);
    EXPECT_EQ(FakeClientCursor::close_results.size(), c.closes);
  }
  // Only the third case names an index, and the list holds it once: the open reached the switch
  // and did not try it again.
  EXPECT_EQ(FakeClientCursor::switched_to, std::vector<std::string>{"ByNothing"});
  session_->TEST_SetCursorMakers(env_.cursor_makers);
  // The client cursor refuses an index its dictionary lacks without asking.
  {
    ReplyCounter replies(*session_->CommsEngine());
    TBaseTable* cursor = nullptr;
    EXPECT_EQ(db_->OpenTable("cards", nullptr, "ByNothing", nullptr, 0, dbiREADWRITE, dbiOPENSHARED,
                             xltFIELD, false, nullptr, cursor),
              kqbResNoSuchIndex);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(replies.Of(qbrqSwitchToIndex), 0);
    // The index is looked up in the dictionary that comes with the open, so the table is already
    // open on the server by then and has to be closed again.
    EXPECT_EQ(replies.Of(qbrqCursorClose), 1);
  }
  // Nothing holds the table open any more.
  EXPECT_EQ(db_->DeleteTable("cards", nullptr), kqbResSuccess);

  // Without the cursor's maker nothing can be opened.
  session_->TEST_SetCursorMakers(TqbClientCursorMakers{});
  TBaseTable* cursor = nullptr;
  EXPECT_EQ(db_->OpenTable("cards", nullptr, nullptr, nullptr, 0, dbiREADWRITE, dbiOPENSHARED,
                           xltFIELD, false, nullptr, cursor),
            kqbResInvalidHandle);
  EXPECT_EQ(cursor, nullptr);
}

TEST_F(ClientDatabaseTest, AnIndexNamedAtTheOpenIsSwitchedTo) {
  CreateCards();
  ReplyCounter replies(*session_->CommsEngine());
  TQBClientTable* cursor = Open("cards", "ByIdNote");
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(replies.Of(qbrqSwitchToIndex), 1);
  // Number 0 is sequential access and 1 is ById, so ByIdNote is 2.
  EXPECT_EQ(cursor->GetCurrentIndexNumber(), 2);
  // An empty index name counts as none. The counter is not reset, so the 1 below is still the
  // first open's switch.
  TQBClientTable* plain = Open("cards", "");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(replies.Of(qbrqSwitchToIndex), 1);
  EXPECT_EQ(plain->GetCurrentIndexNumber(), 0);
}

TEST_F(ClientDatabaseTest, ListCursorsAreHandedOutWhateverTheirOpenAnswered) {
  // Without makers: nil and 0x2706.
  session_->TEST_SetCursorMakers(TqbClientCursorMakers{});
  TBaseTable* list = nullptr;
  EXPECT_EQ(db_->OpenFieldList("cards", nullptr, false, list), kqbResInvalidHandle);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(db_->OpenTableList(false, false, nullptr, list), kqbResInvalidHandle);
  EXPECT_EQ(db_->OpenIndexList("cards", nullptr, list), kqbResInvalidHandle);
  EXPECT_EQ(db_->OpenVchkList("cards", nullptr, list), kqbResInvalidHandle);
  EXPECT_EQ(list, nullptr);
  session_->TEST_SetCursorMakers(env_.cursor_makers);

  // With them: the list made, opened (a base cursor's open answers 0x2706)
  // and handed out in every case.
  std::vector<std::string> made;
  // Notes which maker was called with what name, then creates a plain base cursor in the
  // database's own list. The makers below hold |made| and |make| by reference, so they may be
  // called only while this test body runs.
  auto make = [&made](TQBClientDatabase& database, const std::string& what) -> TBaseTable* {
    made.push_back(what);
    return qbCreate<TBaseTable>(&database, &database.Cursors(), what.c_str(), dbiREADONLY,
                                dbiOPENEXCL);
  };
  // Starts from the fake's set and replaces the four list makers.
  TqbClientCursorMakers makers = FakeClientCursor::Makers();
  makers.table_list = [&](TQBClientDatabase& d, bool, bool, const char*) {
    return make(d, "tables");
  };
  makers.field_list = [&](TQBClientDatabase& d, const char* name, bool) {
    return make(d, std::string("fields of ") + name);
  };
  makers.index_list = [&](TQBClientDatabase& d, const char* name) {
    return make(d, std::string("indexes of ") + name);
  };
  makers.vchk_list = [&](TQBClientDatabase& d, const char* name) {
    return make(d, std::string("checks of ") + name);
  };
  session_->TEST_SetCursorMakers(std::move(makers));
  std::vector<TBaseTable*> lists(4, nullptr);
  EXPECT_EQ(db_->OpenTableList(false, true, nullptr, lists[0]), kqbResInvalidHandle);
  EXPECT_EQ(db_->OpenFieldList("cards", nullptr, true, lists[1]), kqbResInvalidHandle);
  EXPECT_EQ(db_->OpenIndexList("cards", nullptr, lists[2]), kqbResInvalidHandle);
  EXPECT_EQ(db_->OpenVchkList("cards", nullptr, lists[3]), kqbResInvalidHandle);
  EXPECT_EQ(made, (std::vector<std::string>{"tables", "fields of cards", "indexes of cards",
                                            "checks of cards"}));
  // A list stays with the database although its open failed, unlike a table cursor, which a failed
  // open removes.
  for (TBaseTable* each : lists) EXPECT_GE(db_->Cursors().IndexOf(each), 0);
}

// ---- Directory ------------------------------------------------------------------------------

TEST_F(ClientDatabaseTest, SetDirectoryChangesOnlyWhatTheClientReports) {
  const std::string opened = db_->OpenPath();
  EXPECT_EQ(db_->SetDirectory("/reported/elsewhere/"), kqbResSuccess);
  // One byte beyond the longest path, for the terminating zero.
  char directory[DBIMAXPATHLEN + 1] = {};
  EXPECT_EQ(db_->GetDirectory(false, directory), kqbResSuccess);
  EXPECT_STREQ(directory, "/reported/elsewhere/");
  EXPECT_EQ(db_->OpenPath(), opened);
  // Tables are still made in the folder the database was opened on.
  CreateCards();
  EXPECT_TRUE(TableFileExists("cards"));
  // Null and a path one character too long are refused with different codes. The directory is read
  // again below to show that neither call changed it.
  EXPECT_EQ(db_->SetDirectory(nullptr), kqbResInvalidHandle);
  EXPECT_EQ(db_->SetDirectory(std::string(DBIMAXPATHLEN + 1, 'd').c_str()), kqbResInvalidDirectory);
  EXPECT_EQ(db_->GetDirectory(false, directory), kqbResSuccess);
  EXPECT_STREQ(directory, "/reported/elsewhere/");
}

// ---- Emptying and index drops -------------------------------------------------------------

TEST_F(ClientDatabaseTest, EmptyTableThroughACursorOrByName) {
  CreateCards();
  // Emptying takes the table for itself: the cursor holds it alone.
  TQBClientTable* cursor = Open("cards", nullptr, dbiOPENEXCL);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(Insert(*cursor, 1), kqbResSuccess);
  ASSERT_EQ(Insert(*cursor, 2), kqbResSuccess);
  EXPECT_EQ(Count(*cursor), 2);
  EXPECT_EQ(db_->EmptyTable(cursor, nullptr, nullptr), kqbResSuccess);
  EXPECT_EQ(Count(*cursor), 0);

  // Gives the emptying by name a record to remove; on an empty table the final count of 0 would
  // prove nothing.
  ASSERT_EQ(Insert(*cursor, 3), kqbResSuccess);
  // The exclusive cursor has to go first, because emptying by name needs the table to itself as
  // well.
  FreeCursor(cursor);
  EXPECT_EQ(db_->EmptyTable(nullptr, "cards.qbd", nullptr), kqbResSuccess);
  cursor = Open("cards");
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(Count(*cursor), 0);
  // A name with a folder in it is refused, also when the folder is relative.
  EXPECT_EQ(db_->EmptyTable(nullptr, "other/cards", nullptr), kqbResInvalidTableName);
}

TEST_F(ClientDatabaseTest, DeleteIndexRefreshesTheDictionaryOfTheOpenCursor) {
  CreateCards();
  TQBClientTable* cursor = Open("cards", nullptr, dbiOPENEXCL);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(cursor->Dictionary().IndexCount(), 3);
  ReplyCounter replies(*session_->CommsEngine());

  // Neither a name nor an id: refused, nothing sent.
  EXPECT_EQ(db_->DeleteIndex(cursor, nullptr, nullptr, "", nullptr, 0), kqbResIndexReadOnly);
  EXPECT_EQ(db_->DeleteIndex(cursor, nullptr, nullptr, nullptr, nullptr, 0), kqbResIndexReadOnly);
  EXPECT_EQ(replies.All(), 0);

  // Through the cursor: dropped, and the cursor's dictionary fetched anew.
  EXPECT_EQ(db_->DeleteIndex(cursor, nullptr, nullptr, "ByIdNote", nullptr, 0), kqbResSuccess);
  EXPECT_EQ(replies.Of(qbrqDropIndex), 1);
  EXPECT_EQ(replies.Of(qbrqGetTableDictionary), 1);
  EXPECT_EQ(cursor->Dictionary().IndexCount(), 2);
  EXPECT_EQ(cursor->Dictionary().FindIndexNumber("ByIdNote"), -1);

  // By the table's name: the database's open cursor on it is refreshed.
  EXPECT_EQ(db_->DeleteIndex(nullptr, "cards", nullptr, nullptr, nullptr, 1), kqbResSuccess);
  EXPECT_EQ(cursor->Dictionary().IndexCount(), 1);
  // A refused drop is the result; the refresh does not change it.
  EXPECT_EQ(db_->DeleteIndex(cursor, nullptr, nullptr, "NoSuchIndex", nullptr, 0),
            kqbResNoSuchIndex);
  // The last error is still the refused drop's, even with the refresh coming after it.
  EXPECT_EQ(db_->LastError(), kqbResNoSuchIndex);
  EXPECT_EQ(cursor->Dictionary().IndexCount(), 1);
}

// ---- Transactions ---------------------------------------------------------------------------

TEST_F(ClientDatabaseTest, TransactionBeginAndEndStates) {
  CreateCards();
  TQBClientTable* cursor = Open("cards");
  ASSERT_NE(cursor, nullptr);
  ReplyCounter replies(*session_->CommsEngine());
  EXPECT_FALSE(db_->InTransaction());

  hDBIXact transaction{};
  EXPECT_EQ(db_->BeginTran(xilREADCOMMITTED, transaction), kqbResSuccess);
  EXPECT_TRUE(db_->InTransaction());
  EXPECT_NE(db_->TransactionId(), kqbNoServerId);
  // The handle carries the client database's id, not the transaction id that the server gave.
  EXPECT_EQ(transaction.id, db_->HandleId());
  XInfo info{};
  EXPECT_EQ(db_->GetTranInfo(transaction, info), kqbResSuccess);
  EXPECT_EQ(info.exState, xsACTIVE);
  // A second begin: refused, nothing sent, the first goes on.
  const uint32_t id = db_->TransactionId();
  EXPECT_EQ(db_->BeginTran(xilREADCOMMITTED, transaction), kqbResTransactionActive);
  // Still the first begin's request, as the counter has not been reset.
  EXPECT_EQ(replies.Of(qbrqStartTransaction), 1);
  EXPECT_EQ(db_->TransactionId(), id);

  // Abort rolls back.
  ASSERT_EQ(Insert(*cursor, 1), kqbResSuccess);
  EXPECT_EQ(db_->EndTran(transaction, xendABORT), kqbResSuccess);
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(db_->TransactionId(), kqbNoServerId);
  EXPECT_EQ(Count(*cursor), 0);
  // Commit-keep commits.
  ASSERT_EQ(db_->BeginTran(xilREADCOMMITTED, transaction), kqbResSuccess);
  ASSERT_EQ(Insert(*cursor, 2), kqbResSuccess);
  // The transaction ends here as with a plain commit: its state reads inactive below, under the
  // same handle.
  EXPECT_EQ(db_->EndTran(transaction, xendCOMMITKEEP), kqbResSuccess);
  EXPECT_EQ(Count(*cursor), 1);
  EXPECT_EQ(db_->GetTranInfo(transaction, info), kqbResSuccess);
  EXPECT_EQ(info.exState, xsINACTIVE);

  // An end outside a transaction is the server's to refuse; the state stays.
  EXPECT_NE(db_->EndTran(transaction, xendCOMMIT), kqbResSuccess);
  EXPECT_FALSE(db_->InTransaction());
  // A begin the server refuses (the database closed there) leaves it too.
  FreeCursor(cursor);
  ASSERT_EQ(db_->CloseOnServer(), kqbResSuccess);
  EXPECT_NE(db_->BeginTran(xilREADCOMMITTED, transaction), kqbResSuccess);
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(db_->TransactionId(), kqbNoServerId);
}

// ---- What sends nothing ---------------------------------------------------------------------

TEST_F(ClientDatabaseTest, RequestCounterShowsWhichCallsSendNothing) {
  CreateCards();
  TQBClientTable* cursor = Open("cards");
  ASSERT_NE(cursor, nullptr);
  hDBIXact transaction{};
  // The cases below rely on this transaction and on the open cursor, so both must exist before the
  // loop.
  ASSERT_EQ(db_->BeginTran(xilREADCOMMITTED, transaction), kqbResSuccess);
  ReplyCounter replies(*session_->CommsEngine());
  platform::MemoryStream stream;
  CardsDesc bad_index;
  bad_index.indexes[0].iFldsInKey = 0;
  const std::string long_name(32, 'n');
  // The functions hold the locals by reference and run in the loop, not here. What the client can
  // judge alone costs 0 requests; the forced dictionary and the delete of an open table, which the
  // server refuses, cost 1 each.
  const struct {
    const char* call;
    std::function<TqbResult()> run;
    TqbResult result;
    int sent;
  } cases[] = {
      {"GetDictionary of an open table", [&] { return db_->GetDictionary("cards", stream, false); },
       kqbResSuccess, 0},
      {"GetDictionary forced", [&] { return db_->GetDictionary("cards", stream, true); },
       kqbResSuccess, 1},
      {"BeginTran in a transaction", [&] { return db_->BeginTran(xilREADCOMMITTED, transaction); },
       kqbResTransactionActive, 0},
      {"DeleteIndex without name or id",
       [&] { return db_->DeleteIndex(cursor, nullptr, nullptr, nullptr, nullptr, 0); },
       kqbResIndexReadOnly, 0},
      {"CreateTable with a key of no field",
       [&] { return db_->CreateTable(false, bad_index.table); }, kqbResInvalidIndexDesc, 0},
      {"DeleteTable of a 32-character name",
       [&] { return db_->DeleteTable(long_name.c_str(), nullptr); }, kqbResInvalidTableName, 0},
      {"RenameTable to another folder",
       [&] { return db_->RenameTable("cards", nullptr, "/tmp/decks"); }, kqbResInvalidTableName, 0},
      {"GetDictionary of a text file",
       [&] { return db_->GetDictionary("cards.txt", stream, true); }, kqbResInvalidTableName, 0},
      {"DeleteTable of an open table", [&] { return db_->DeleteTable("cards", nullptr); },
       kqbResTableOpen, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Reset for each case, so |sent| is that one call's count and not a running total.
    replies.Reset();
    EXPECT_EQ(c.run(), c.result);
    EXPECT_EQ(replies.All(), c.sent);
  }
  // None of the calls above, refused or not, ended the transaction.
  EXPECT_TRUE(db_->InTransaction());
}

// ---- The session goes first ------------------------------------------------------------------

TEST_F(ClientDatabaseTest, ASessionFreesItsCommsEngineBeforeItsDatabases) {
  CreateCards();
  // The fake notes its close results in a static list, which can still be read when the cursor
  // itself is gone.
  session_->TEST_SetCursorMakers(FakeClientCursor::Makers());
  TBaseTable* cursor = nullptr;
  ASSERT_EQ(db_->OpenTable("cards", nullptr, nullptr, nullptr, 0, dbiREADWRITE, dbiOPENSHARED,
                           xltFIELD, false, nullptr, cursor),
            kqbResSuccess);
  // Cleared so that the list holds just the close made while the session is freed.
  FakeClientCursor::close_results.clear();
  FreeSession(session_);
  // The cursor's close, freed with its database, found no comms engine.
  EXPECT_EQ(FakeClientCursor::close_results, std::vector<TqbResult>{kqbResCannotConnect});
  EXPECT_EQ(FakeClientCursor::live, 0);
  // This session was the embedded server's last user, so freeing it must bring the count back to
  // 0.
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
}

}  // namespace
}  // namespace qbtest
