// The entry points and the engine object against the embedded server in a
// scratch folder: the engine's life, the handle checks of every entry point
// (nil, freed and wrong-kind handles, no current session, no engine object),
// nil result pointers, exceptions turned into codes, properties, sessions and
// database names. Tables and cursors come from the fake database
// (fake_database.h), made in the engine's current session.
#include "client/dbi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/bde_support.h"
#include "client/cached_cursor.h"
#include "client/client_session.h"
#include "client/client_strings.h"
#include "client/exception_codes.h"
#include "client/handle_registry.h"
#include "client/virt_engine.h"
#include "comms/embedded_server_lease.h"
#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/program_arguments.h"
#include "tests/client/client_server_fixture.h"
#include "tests/client/fake_cursor.h"
#include "tests/client/fake_database.h"
#include "tests/support/scoped_variable.h"

namespace qbtest {
namespace {

// Server settings that demand a login, so whether a start succeeds depends on the credentials in
// qbClientConfig alone.
constexpr const char* kSecure = "USELOGIN=TRUE\nADMINPASSWORD=secret\nNOAUTOSAVECFG=TRUE\n";

// A test starts the engine itself, usually through InitEngine, puts a fake database into the
// current session and then works through handles and entry points. Beyond the returned code the
// tests watch shared state: the handle registry, the session and cursor counts, the number of
// embedded server users, the last error and the message boxes collected in ui_.
class EntryPointTest : public ClientServerTest {
 protected:
  // Ends the engine even when a failed ASSERT left the test early, so the next test starts without
  // one. It runs before the base fixture is destroyed, while the members the engine worked with
  // still exist.
  ~EntryPointTest() override { DbiExit(); }

  // Dereferences the global pointer, so it may be used only between a successful start and
  // DbiExit.
  TVirtEng& Engine() { return *qbGlobalEngine(); }
  // Also needs a current session: after the last one is closed, or after nil was set, there is
  // nothing to refer to.
  TBaseSession& Current() { return *Engine().CurrentSession(); }

  // A fake database in the current session with the table "CARDS" (keys 10,
  // 20 and 30, indexed by "BYKEY").
  TFakeDatabase* AddFakeDatabase() {
    // The database is created under the current session and in that session's own list, so the
    // session has to be the intended one before this is called.
    TBaseSession& session = Current();
    auto* database = qbCreate<TFakeDatabase>(&session, &session.Databases());
    database->AddKeyedTable("CARDS", {10, 20, 30});
    return database;
  }
  // Opens "CARDS" of |database| through the entry point; its fields are
  // described (as the client cursor's are once it is open).
  hDBICur OpenCards(hDBIDb database) {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // refused open the handle stays nil, the lookup below finds no cursor and the caller receives
    // nil.
    hDBICur cursor{};
    EXPECT_EQ(DbiOpenTable(database, "CARDS", nullptr, nullptr, nullptr, 0, dbiREADWRITE,
                           dbiOPENSHARED, xltFIELD, 0, nullptr, &cursor),
              kqbResSuccess);
    if (auto* fake = qbLookUp<TFakeCursor>(cursor)) fake->CacheAllFields();
    return cursor;
  }
  // Answers 0 when the call fails, besides reporting the failure. The tests also use it as proof
  // that a cursor still works after refused calls.
  uint32_t CountOf(hDBICur cursor) {
    uint32_t count = 0;
    EXPECT_EQ(DbiGetRecordCount(cursor, &count), kqbResSuccess);
    return count;
  }
};

// ---- The engine's life ------------------------------------------------------------------

TEST_F(EntryPointTest, InitOnceExitAlwaysAndNothingRunsWithoutAnEngine) {
  // The shutdown has to be harmless without a start, because the fixture's destructor calls it
  // after every test.
  EXPECT_EQ(DbiExit(), kqbResSuccess);  // without DbiInit: nothing happens
  EXPECT_EQ(qbGlobalEngine(), nullptr);
  // The program names its data folder in the environment, which DbiInit reads.
  const ScopedVariable data_folder("QB_DATA_DIR");
  data_folder.Set(folder_.path().c_str());

  ASSERT_EQ(DbiInit(nullptr), kqbResSuccess);
  TVirtEng* engine = qbGlobalEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetInitResult(), kqbResSuccess);
  EXPECT_EQ(engine->Sessions().Count(), 1);
  // One session means one user of the embedded server; the count follows the sessions, as
  // SessionsStartBecomeCurrentAndClose shows with two.
  EXPECT_EQ(qbEmbeddedServerUsers(), 1);
  hDBISes session{};
  EXPECT_EQ(DbiGetCurrSession(&session), kqbResSuccess);
  EXPECT_NE(session.id, 0u);
  EXPECT_EQ(qbHandleRegistry().KindOf(session.id), TqbHandleKind::kSession);
  // DbiInit starts over the program's surroundings: the engine settings of
  // its environment, its first argument as the server's settings file, the
  // client's cursors.
  auto* client = dynamic_cast<TQBClientSession*>(engine->CurrentSession());
  // The cast gives null for another session class, so the test must stop here before it reads the
  // environment through |client|.
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Env().engine_settings.data_folder, folder_.path().string());
  // The same folder is checked at both ends: first in the client's settings, then in the
  // configuration the running server uses.
  EXPECT_EQ(qbEmbeddedServerEngine.load()->Configuration().DataFolder(), folder_.path().string());
  EXPECT_EQ(client->Env().server_settings_file, platform::ProgramArgument(1));
  EXPECT_TRUE(client->Env().cursor_makers.table && client->Env().cursor_makers.database_list);

  // A second DbiInit changes nothing.
  const size_t handles = qbHandleRegistry().Count();
  // The repeated call has a code of its own instead of success. The same engine pointer, one
  // session and an unchanged handle count together show that no second engine or session was made
  // and left registered.
  EXPECT_EQ(DbiInit(nullptr), kqbResEngineReinitialized);
  EXPECT_EQ(qbGlobalEngine(), engine);
  EXPECT_EQ(engine->Sessions().Count(), 1);
  EXPECT_EQ(qbHandleRegistry().Count(), handles);

  EXPECT_EQ(DbiExit(), kqbResSuccess);
  EXPECT_EQ(qbGlobalEngine(), nullptr);
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  // |session| still holds the old number, but the registry no longer knows it.
  EXPECT_EQ(qbHandleRegistry().KindOf(session.id), TqbHandleKind::kNone);
  EXPECT_EQ(DbiDLLExit(), kqbResSuccess);
  // The out-handle held a value from before the shutdown; it is set to nil although no engine is
  // there to answer.
  EXPECT_EQ(DbiGetCurrSession(&session), kqbResEngineNotInitialized);
  EXPECT_EQ(session.id, 0u);
}

// Runs the same start twice and changes only the password between the attempts. The first must
// take back everything it had made, or the second would find an engine, a server user or a handle
// left over.
TEST_F(EntryPointTest, AFailedStartLeavesNoEngineAndTheNextInitStartsAfresh) {
  UseServerSettings(kSecure);
  qbClientConfig.user_name = "ADMIN";
  qbClientConfig.password = "wrong";
  // Counted before the start, so the comparison after the failure covers the engine object as well
  // as its session.
  const size_t handles = qbHandleRegistry().Count();
  EXPECT_EQ(InitEngine(), kqbResUnknownUser);
  EXPECT_EQ(qbGlobalEngine(), nullptr);
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  EXPECT_EQ(qbHandleRegistry().Count(), handles);
  // Exactly one box: the failed login is reported once and the failing start adds nothing to it.
  ASSERT_EQ(ui_.Boxes().size(), 1u);  // the session's own box
  EXPECT_EQ(ui_.Boxes()[0].text, "Unknown user name or password.");

  // A number other than 0, so that the nil found afterwards must have been written by the call.
  hDBISes session{77};
  EXPECT_EQ(DbiGetCurrSession(&session), kqbResEngineNotInitialized);
  EXPECT_EQ(session.id, 0u);

  qbClientConfig.password = "secret";
  EXPECT_EQ(InitEngine(), kqbResSuccess);
  ASSERT_NE(qbGlobalEngine(), nullptr);
  EXPECT_EQ(qbGlobalEngine()->GetInitResult(), kqbResSuccess);
  EXPECT_EQ(DbiGetCurrSession(&session), kqbResSuccess);
  EXPECT_NE(session.id, 0u);
}

TEST_F(EntryPointTest, SessionsStartBecomeCurrentAndClose) {
  ASSERT_EQ(InitEngine(), kqbResSuccess);
  hDBISes first{};
  ASSERT_EQ(DbiGetCurrSession(&first), kqbResSuccess);
  hDBISes second{};
  // Starting a session also makes it current; no DbiSetCurrSession is needed, and a caller that
  // wants the earlier session has to select it again.
  ASSERT_EQ(DbiStartSession("Second", &second, nullptr), kqbResSuccess);
  EXPECT_NE(second.id, first.id);
  hDBISes current{};
  EXPECT_EQ(DbiGetCurrSession(&current), kqbResSuccess);
  EXPECT_EQ(current, second);
  // Two sessions, two users of the server. The count falls to 0 once both are closed, although the
  // engine object itself lives on.
  EXPECT_EQ(qbEmbeddedServerUsers(), 2);

  EXPECT_EQ(DbiSetCurrSession(first), kqbResSuccess);
  EXPECT_EQ(DbiGetCurrSession(&current), kqbResSuccess);
  EXPECT_EQ(current, first);
  // Closing the current one makes the first remaining current.
  EXPECT_EQ(DbiCloseSession(first), kqbResSuccess);
  EXPECT_EQ(DbiGetCurrSession(&current), kqbResSuccess);
  EXPECT_EQ(current, second);
  // The handle still has its old number, but the session behind it is gone, so a repeated close is
  // refused instead of reaching another session.
  EXPECT_EQ(DbiCloseSession(first), kqbResInvalidSessionHandle);

  // Closing the only session leaves none: session calls answer 0x271B.
  EXPECT_EQ(DbiCloseSession(second), kqbResSuccess);
  EXPECT_EQ(DbiGetCurrSession(&current), kqbResInvalidSessionHandle);
  EXPECT_EQ(current.id, 0u);
  SESInfo info{};
  EXPECT_EQ(DbiGetSesInfo(&info), kqbResInvalidSessionHandle);
  // The engine outlives its sessions and can still record the error.
  EXPECT_EQ(Engine().LastError(), kqbResInvalidSessionHandle);
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  // A new session becomes current again.
  EXPECT_EQ(DbiStartSession(nullptr, &current, nullptr), kqbResSuccess);
  // The start above had no current session to build on and still produced one that answers.
  EXPECT_EQ(DbiGetSesInfo(&info), kqbResSuccess);

  // Setting nil is stored and answers 0x271B.
  EXPECT_EQ(DbiSetCurrSession(hDBISes{}), kqbResInvalidSessionHandle);
  EXPECT_EQ(DbiGetCurrSession(&current), kqbResInvalidSessionHandle);
}

// The private folder is one character longer than the limit, so the session is refused after the
// call has been given everything else it needs. The caller's variable keeps its 55, the session
// count returns to 1 and the first session is still current.
TEST_F(EntryPointTest, ARefusedSessionIsFreedAndTheCurrentOneStays) {
  ASSERT_EQ(InitEngine(), kqbResSuccess);
  hDBISes first{};
  ASSERT_EQ(DbiGetCurrSession(&first), kqbResSuccess);
  const std::string long_folder(DBIMAXPATHLEN + 1, 'd');
  hDBISes second{55};
  EXPECT_EQ(DbiStartSession("Second", &second, long_folder.c_str()), kqbResInvalidDirectory);
  EXPECT_EQ(second.id, 55u);
  EXPECT_EQ(Engine().Sessions().Count(), 1);
  hDBISes current{};
  EXPECT_EQ(DbiGetCurrSession(&current), kqbResSuccess);
  EXPECT_EQ(current, first);
}

// ---- Handle checks over every entry point --------------------------------------------------

// What an entry point checks first (after the engine object).
enum class Check {
  // No entry of |kinds| below carries this value, so such rows are left out of the bad-handle pass
  // and run only without a session, where an answer is given for that, and without an engine.
  kNone,      // nothing, or the current session only
  kCursor,    // a cursor handle: 0x2706
  kDatabase,  // a database handle: 0x2706
  kSession,   // a session handle: 0x271B
  kObject,    // any object (DbiGetProp, DbiSetProp): 0x2702
};

// One line of the table that three passes go through: bad handles, no current session, no engine.
// |call| may hold references to the buffers and handles of the test body, so the rows must not
// outlive them.
struct Row {
  const char* name;
  Check check;
  // The answer with no current session (nullopt: the call does not ask for
  // one).
  std::optional<DBIResult> without_session;
  // Calls the entry point with |id| as the checked handle (every other
  // argument valid).
  std::function<DBIResult(uint32_t id)> call;
  // A nil handle is a valid argument (DbiGetLdObj asks the session).
  bool nil_allowed = false;
};

// Builds one live object of each kind and one freed object for the kinds that get one, then calls
// the table's rows with handles they must refuse. After each refusal the live objects are compared
// with their earlier state. The order of the passes matters: the bad-handle pass needs the current
// session, the next one takes it away and restores it, and the last ends the engine for good.
TEST_F(EntryPointTest, EveryEntryPointChecksItsHandleAndChangesNothing) {
  ASSERT_EQ(InitEngine(), kqbResSuccess);
  hDBISes session{};
  ASSERT_EQ(DbiGetCurrSession(&session), kqbResSuccess);
  TFakeDatabase* database = AddFakeDatabase();
  const hDBIDb db = qbHandleOf<hDBIDb>(database);
  const hDBICur cursor = OpenCards(db);
  hDBIFilter filter{};
  // Serves twice: as the valid filter argument of the filter rows and as a handle of the wrong
  // kind where a cursor or an object is expected.
  ASSERT_EQ(DbiAddFilter(cursor, 0, 0, 0, nullptr, nullptr, &filter), kqbResSuccess);
  hDBIObj engine{};
  ASSERT_EQ(DbiGetObjFromName(objCLIENT, nullptr, &engine), kqbResSuccess);

  // Freed objects of each kind.
  hDBICur freed_cursor = OpenCards(db);
  ASSERT_EQ(DbiCloseCursor(&freed_cursor), kqbResSuccess);
  freed_cursor = OpenCards(db);
  // DbiCloseCursor sets the variable to nil, so the number has to be saved first.
  const uint32_t freed_cursor_id = freed_cursor.id;
  ASSERT_EQ(DbiCloseCursor(&freed_cursor), kqbResSuccess);
  TFakeDatabase* gone = AddFakeDatabase();
  const uint32_t freed_db_id = gone->HandleId();
  // Freed directly, because DbiCloseDatabase refuses the fake database, which is not open on the
  // server.
  TGraniteObject::Free(gone);
  hDBISes freed_session{};
  // Starting "Gone" makes it current. DbiCloseSession takes the handle by value, so freed_session
  // keeps the number of the freed session, and the original session is then selected explicitly
  // for the checks that follow.
  ASSERT_EQ(DbiStartSession("Gone", &freed_session, nullptr), kqbResSuccess);
  ASSERT_EQ(DbiCloseSession(freed_session), kqbResSuccess);
  ASSERT_EQ(DbiSetCurrSession(session), kqbResSuccess);

  // Ample buffers for records, keys, bookmarks and values, so that a refusal can only come from
  // the handle and not from a missing argument.
  std::vector<uint8_t> record(1024), key(1024), bookmark(1024), value(64);
  FLDDesc fields[8] = {};
  IDXDesc indexes[8] = {};
  const std::string folder = folder_.path().string();
  const hDBICur kOut{0xABCDEF};  // an out-handle that must stay as it is

  const std::vector<Row> rows = {
      {"DbiExit", Check::kNone, std::nullopt, [](uint32_t) { return DbiExit(); }},
      {"DbiDLLExit", Check::kNone, std::nullopt, [](uint32_t) { return DbiDLLExit(); }},
      {"DbiStartSession", Check::kNone, std::nullopt,
       [](uint32_t) {
         // Reached only without an engine, since this row has neither a handle check nor an answer
         // for a missing session. The marked out-handle must stay as it is.
         hDBISes out{0xABCDEF};
         const DBIResult r = DbiStartSession(nullptr, &out, nullptr);
         EXPECT_EQ(out.id, 0xABCDEFu);
         return r;
       }},
      {"DbiGetCurrSession", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) {
         hDBISes out{};
         return DbiGetCurrSession(&out);
       }},
      // Nil is stored (no current session), see SessionsStartBecomeCurrentAndClose.
      {"DbiSetCurrSession", Check::kSession, std::nullopt,
       [](uint32_t id) { return DbiSetCurrSession(hDBISes{id}); }, true},
      {"DbiCloseSession", Check::kSession, std::nullopt,
       [](uint32_t id) { return DbiCloseSession(hDBISes{id}); }},
      {"DbiGetSesInfo", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) {
         SESInfo info{};
         return DbiGetSesInfo(&info);
       }},
      {"DbiSetPrivateDir", Check::kNone, kqbResSuccess,
       [](uint32_t) { return DbiSetPrivateDir("/tmp"); }},
      {"DbiOpenDatabase", Check::kNone, kqbResInvalidSessionHandle,
       [&](uint32_t) {
         // A marked value shows that a refused open leaves the caller's variable alone. It is
         // checked both without a session and without an engine.
         hDBIDb out{0xABCDEF};
         const DBIResult r = DbiOpenDatabase(folder.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED,
                                             nullptr, 0, nullptr, nullptr, &out);
         EXPECT_EQ(out.id, 0xABCDEFu);
         return r;
       }},
      {"DbiCloseDatabase", Check::kDatabase, kqbResInvalidSessionHandle,
       [](uint32_t id) {
         // A refused close must keep the caller's handle; only a close that reaches its database
         // clears the variable.
         hDBIDb variable{id};
         const DBIResult r = DbiCloseDatabase(&variable);
         EXPECT_EQ(variable.id, id);
         return r;
       }},
      {"DbiGetDatabaseDesc", Check::kNone, kqbResInvalidSessionHandle,
       [&](uint32_t) {
         DBDesc desc{};
         return DbiGetDatabaseDesc(folder.c_str(), &desc);
       }},
      {"DbiSetDirectory", Check::kDatabase, std::nullopt,
       [&](uint32_t id) { return DbiSetDirectory(hDBIDb{id}, folder.c_str()); }},
      {"DbiOpenTable", Check::kDatabase, std::nullopt,
       [&](uint32_t id) {
         // Copied afresh for each call, so a variable changed by one call cannot hide behind the
         // next.
         hDBICur out = kOut;
         const DBIResult r = DbiOpenTable(hDBIDb{id}, "CARDS", nullptr, nullptr, nullptr, 0,
                                          dbiREADWRITE, dbiOPENSHARED, xltFIELD, 0, nullptr, &out);
         EXPECT_EQ(out, kOut);
         return r;
       }},
      {"DbiOpenFieldList", Check::kDatabase, std::nullopt,
       [&](uint32_t id) {
         hDBICur out = kOut;
         const DBIResult r = DbiOpenFieldList(hDBIDb{id}, "CARDS", nullptr, 0, &out);
         EXPECT_EQ(out, kOut);
         return r;
       }},
      {"DbiOpenVchkList", Check::kDatabase, std::nullopt,
       [&](uint32_t id) {
         hDBICur out = kOut;
         const DBIResult r = DbiOpenVchkList(hDBIDb{id}, "CARDS", nullptr, &out);
         EXPECT_EQ(out, kOut);
         return r;
       }},
      {"DbiFormFullName", Check::kDatabase, std::nullopt,
       [](uint32_t id) {
         DBIPATH name = {};
         return DbiFormFullName(hDBIDb{id}, "CARDS", nullptr, name);
       }},
      {"DbiGetLdNameFromDB", Check::kDatabase, std::nullopt,
       [](uint32_t id) {
         DBINAME name = {};
         return DbiGetLdNameFromDB(hDBIDb{id}, nullptr, name);
       }},
      {"DbiGetCursorProps", Check::kCursor, std::nullopt,
       [](uint32_t id) {
         CURProps props{};
         return DbiGetCursorProps(hDBICur{id}, &props);
       }},
      {"DbiGetFieldDescs", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiGetFieldDescs(hDBICur{id}, fields); }},
      {"DbiCloneCursor", Check::kCursor, std::nullopt,
       [&](uint32_t id) {
         hDBICur out = kOut;
         const DBIResult r = DbiCloneCursor(hDBICur{id}, 0, 0, &out);
         EXPECT_EQ(out, kOut);
         return r;
       }},
      {"DbiCloseCursor", Check::kCursor, std::nullopt,
       [](uint32_t id) {
         // As with the database: a handle that names no cursor is handed back untouched, whether
         // it was freed, of another kind or nil.
         hDBICur variable{id};
         const DBIResult r = DbiCloseCursor(&variable);
         EXPECT_EQ(variable.id, id);
         return r;
       }},
      {"DbiOpenIndex", Check::kCursor, std::nullopt,
       [](uint32_t id) { return DbiOpenIndex(hDBICur{id}, "BYKEY", 0); }},
      {"DbiCloseIndex", Check::kCursor, std::nullopt,
       [](uint32_t id) { return DbiCloseIndex(hDBICur{id}, "BYKEY", 0); }},
      {"DbiSwitchToIndex", Check::kCursor, std::nullopt,
       [](uint32_t id) {
         // The cursor is passed by address here, so besides the code the test checks that a
         // refusal does not exchange or clear the handle.
         hDBICur variable{id};
         const DBIResult r = DbiSwitchToIndex(&variable, "BYKEY", nullptr, 0, 0);
         EXPECT_EQ(variable.id, id);
         return r;
       }},
      {"DbiGetIndexDesc", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiGetIndexDesc(hDBICur{id}, 1, &indexes[0]); }},
      {"DbiGetIndexDescs", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiGetIndexDescs(hDBICur{id}, indexes); }},
      {"DbiExtractKey", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiExtractKey(hDBICur{id}, record.data(), key.data()); }},
      {"DbiSetRange", Check::kCursor, std::nullopt,
       [&](uint32_t id) {
         return DbiSetRange(hDBICur{id}, 1, 0, 0, key.data(), 1, 0, 0, nullptr, 0);
       }},
      {"DbiResetRange", Check::kCursor, std::nullopt,
       [](uint32_t id) { return DbiResetRange(hDBICur{id}); }},
      {"DbiGetRecordForKey", Check::kCursor, std::nullopt,
       [&](uint32_t id) {
         return DbiGetRecordForKey(hDBICur{id}, 1, 0, 0, key.data(), record.data());
       }},
      {"DbiGetVchkDesc", Check::kCursor, std::nullopt,
       [](uint32_t id) {
         VCHKDesc desc{};
         return DbiGetVchkDesc(hDBICur{id}, 1, &desc);
       }},
      {"DbiSetToBegin", Check::kCursor, std::nullopt,
       [](uint32_t id) { return DbiSetToBegin(hDBICur{id}); }},
      {"DbiSetToEnd", Check::kCursor, std::nullopt,
       [](uint32_t id) { return DbiSetToEnd(hDBICur{id}); }},
      {"DbiSetToCursor (source)", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiSetToCursor(cursor, hDBICur{id}); }},
      {"DbiSetToCursor (destination)", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiSetToCursor(hDBICur{id}, cursor); }},
      {"DbiGetBookMark", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiGetBookMark(hDBICur{id}, bookmark.data()); }},
      {"DbiSetToBookMark", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiSetToBookMark(hDBICur{id}, bookmark.data()); }},
      {"DbiGetNextRecord", Check::kCursor, std::nullopt,
       [&](uint32_t id) {
         return DbiGetNextRecord(hDBICur{id}, dbiNOLOCK, record.data(), nullptr);
       }},
      {"DbiGetPriorRecord", Check::kCursor, std::nullopt,
       [&](uint32_t id) {
         return DbiGetPriorRecord(hDBICur{id}, dbiNOLOCK, record.data(), nullptr);
       }},
      {"DbiGetRecord", Check::kCursor, std::nullopt,
       [&](uint32_t id) {
         return DbiGetRecord(hDBICur{id}, dbiWRITELOCK, record.data(), nullptr);
       }},
      {"DbiInitRecord", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiInitRecord(hDBICur{id}, record.data()); }},
      {"DbiInsertRecord", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiInsertRecord(hDBICur{id}, dbiNOLOCK, record.data()); }},
      {"DbiModifyRecord", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiModifyRecord(hDBICur{id}, record.data(), 1); }},
      {"DbiGetRecordCount", Check::kCursor, std::nullopt,
       [](uint32_t id) {
         // A count no table of this test has, so an untouched result can be told from a written
         // one.
         uint32_t count = 99;
         const DBIResult r = DbiGetRecordCount(hDBICur{id}, &count);
         EXPECT_EQ(count, 99u);
         return r;
       }},
      {"DbiGetField", Check::kCursor, std::nullopt,
       [&](uint32_t id) {
         // Not a value the flag would take for true or false, so writing either of them would
         // show.
         BOOL16 blank = 7;
         const DBIResult r = DbiGetField(hDBICur{id}, 1, record.data(), value.data(), &blank);
         EXPECT_EQ(blank, 7);
         return r;
       }},
      {"DbiPutField", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiPutField(hDBICur{id}, 1, record.data(), value.data()); }},
      {"DbiOpenBlob", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiOpenBlob(hDBICur{id}, record.data(), 1, dbiREADONLY); }},
      {"DbiGetBlobSize", Check::kCursor, std::nullopt,
       [&](uint32_t id) {
         uint32_t size = 0;
         return DbiGetBlobSize(hDBICur{id}, record.data(), 1, &size);
       }},
      {"DbiGetBlob", Check::kCursor, std::nullopt,
       [&](uint32_t id) {
         uint32_t read = 0;
         return DbiGetBlob(hDBICur{id}, record.data(), 1, 0, 8, value.data(), &read);
       }},
      {"DbiPutBlob", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiPutBlob(hDBICur{id}, record.data(), 1, 0, 8, value.data()); }},
      {"DbiTruncateBlob", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiTruncateBlob(hDBICur{id}, record.data(), 1, 0); }},
      {"DbiFreeBlob", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiFreeBlob(hDBICur{id}, record.data(), 1); }},
      {"DbiRelRecordLock", Check::kCursor, std::nullopt,
       [](uint32_t id) { return DbiRelRecordLock(hDBICur{id}, 1); }},
      {"DbiAddFilter", Check::kCursor, std::nullopt,
       [](uint32_t id) {
         // A refused filter hands out no handle.
         hDBIFilter out{0xABCDEF};
         const DBIResult r = DbiAddFilter(hDBICur{id}, 0, 0, 0, nullptr, nullptr, &out);
         EXPECT_EQ(out.id, 0xABCDEFu);
         return r;
       }},
      {"DbiDropFilter", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiDropFilter(hDBICur{id}, filter); }},
      {"DbiActivateFilter", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiActivateFilter(hDBICur{id}, filter); }},
      {"DbiDeactivateFilter", Check::kCursor, std::nullopt,
       [&](uint32_t id) { return DbiDeactivateFilter(hDBICur{id}, filter); }},
      {"DbiBeginDelayedUpdates", Check::kCursor, std::nullopt,
       [](uint32_t id) {
         // These two calls exchange the handle on success. On refusal the variable has to name the
         // same cursor as before, or the caller would lose it.
         hDBICur variable{id};
         const DBIResult r = DbiBeginDelayedUpdates(&variable);
         EXPECT_EQ(variable.id, id);
         return r;
       }},
      {"DbiEndDelayedUpdates", Check::kCursor, std::nullopt,
       [](uint32_t id) {
         hDBICur variable{id};
         const DBIResult r = DbiEndDelayedUpdates(&variable);
         EXPECT_EQ(variable.id, id);
         return r;
       }},
      {"DbiGetLdObj", Check::kCursor, std::nullopt,
       [](uint32_t id) {
         // Starts as an address other than null. Nil is left out of the bad handles for this row
         // because a nil cursor is a valid question to the session; the next row covers that case.
         void* locale = &locale;
         return DbiGetLdObj(hDBICur{id}, &locale);
       },
       true},
      {"DbiGetLdObj (nil cursor)", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) {
         void* locale = nullptr;
         return DbiGetLdObj(hDBICur{}, &locale);
       }},
      {"DbiGetErrorEntry", Check::kNone, kqbResSuccess,
       [](uint32_t) {
         uint32_t native = 0;
         DBIMSG message = {};
         return DbiGetErrorEntry(1, &native, message);
       }},
      {"DbiGetErrorString", Check::kNone, kqbResSuccess,
       [](uint32_t) {
         // The text is compared inside the call, so it is checked without a session and again
         // without an engine, where this entry point still has to work.
         DBIMSG message = {};
         const DBIResult r = DbiGetErrorString(kqbResEndOfTable, message);
         EXPECT_STREQ(message, "At end of table.");
         return r;
       }},
      {"DbiRegisterCallBack", Check::kNone, kqbResInvalidSessionHandle,
       [&](uint32_t) { return DbiRegisterCallBack(cursor, 0, 0, 0, nullptr, nullptr); }},
      {"DbiNativeToAnsi", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) {
         char text[] = "abc";
         BOOL16 loss = 0;
         return DbiNativeToAnsi(nullptr, text, text, 3, &loss);
       }},
      {"DbiAnsiToNative", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) {
         char text[] = "abc";
         BOOL16 loss = 0;
         return DbiAnsiToNative(nullptr, text, text, 3, &loss);
       }},
      {"DbiGetLdName", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) {
         DBINAME name = {};
         return DbiGetLdName(nullptr, nullptr, name);
       }},
      {"DbiAddPassword", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) { return DbiAddPassword("x"); }},
      {"DbiDropPassword", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) { return DbiDropPassword("x"); }},
      {"DbiCfgPosition", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) { return DbiCfgPosition(hDBICfg{}, "\\SYSTEM"); }},
      {"DbiCfgAddRecord", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) { return DbiCfgAddRecord(hDBICfg{}, "\\X", 0, nullptr, nullptr); }},
      {"DbiCfgDropRecord", Check::kNone, kqbResInvalidSessionHandle,
       [](uint32_t) { return DbiCfgDropRecord(hDBICfg{}, "\\X"); }},
      {"OsLdLoadBySymbName", Check::kNone, std::nullopt,
       [](uint32_t) {
         void* locale = nullptr;
         return OsLdLoadBySymbName("ascii", &locale);
       }},
      {"OsLdUnloadObj", Check::kNone, std::nullopt,
       [](uint32_t) {
         void* locale = nullptr;
         return OsLdUnloadObj(&locale);
       }},
      {"DbiGetObjFromName", Check::kNone, std::nullopt,
       [](uint32_t) {
         hDBIObj out{};
         return DbiGetObjFromName(objCLIENT, nullptr, &out);
       }},
      {"DbiGetProp", Check::kObject, std::nullopt,
       [](uint32_t id) {
         uint32_t value = 0;
         // Preset to 9 because this result, unlike the out-handles above, is reset on refusal: the
         // length must read 0.
         uint16_t length = 9;
         const DBIResult r = DbiGetProp(hDBIObj{id}, kqbPropEngineClientValue, &value, 4, &length);
         EXPECT_EQ(length, 0u);
         return r;
       }},
      {"DbiSetProp", Check::kObject, std::nullopt,
       [](uint32_t id) { return DbiSetProp(hDBIObj{id}, kqbPropEngineClientValue, 5); }},
  };
  // Every entry point but DbiInit (which the calls without an engine leave
  // out); DbiSetToCursor is checked on both of its cursors, DbiGetLdObj with
  // and without one.
  std::set<std::string> names;
  // Cuts a name at its first space, so "DbiSetToCursor (source)" and "DbiSetToCursor
  // (destination)" count as one. A name without a space is kept whole, since find then answers
  // npos.
  for (const Row& row : rows)
    names.insert(std::string(row.name).substr(0, std::string(row.name).find(' ')));
  // Guards the table against gaps: a new entry point needs its own row and a higher number here.
  ASSERT_EQ(names.size(), 75u);

  // Pairs each kind of check with its code and the handles it must refuse. For kObject the list is
  // shorter, because cursors, databases, sessions and the engine all count as objects there; a
  // filter does not.
  const struct {
    Check check;
    DBIResult code;
    std::vector<uint32_t> bad;  // nil, freed, other kinds
  } kinds[] = {
      {Check::kCursor,
       kqbResInvalidHandle,
       {0, freed_cursor_id, db.id, session.id, filter.id, engine.id}},
      {Check::kDatabase, kqbResInvalidHandle, {0, freed_db_id, cursor.id, session.id, engine.id}},
      {Check::kSession,
       kqbResInvalidSessionHandle,
       {0, freed_session.id, db.id, cursor.id, engine.id}},
      {Check::kObject, kqbResInvalidParameter, {0, freed_cursor_id, filter.id}},
  };

  // Whether the live objects are as they were: every handle still resolves,
  // nothing was freed or added, the cursor still reads its three records.
  const size_t handles = qbHandleRegistry().Count();
  // Compares the state with the handle count taken after the whole setup. It makes an engine call
  // of its own, so the last error has to be read before this runs.
  auto unchanged = [&](const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(qbHandleRegistry().Count(), handles);
    EXPECT_EQ(qbHandleRegistry().KindOf(cursor.id), TqbHandleKind::kCursor);
    EXPECT_EQ(qbHandleRegistry().KindOf(db.id), TqbHandleKind::kDatabase);
    // One cursor: the live one. A refused open or clone that left something behind would raise the
    // count.
    EXPECT_EQ(database->Cursors().Count(), 1);
    EXPECT_TRUE(ui_.Boxes().empty());
    hDBISes now{};
    EXPECT_EQ(DbiGetCurrSession(&now), kqbResSuccess);
    EXPECT_EQ(now, session);
  };

  for (const Row& row : rows) {
    for (const auto& kind : kinds) {
      if (kind.check != row.check) continue;
      for (const uint32_t id : kind.bad) {
        // For these rows nil is a meaningful argument with an effect or an answer of its own, so
        // it does not belong among the refused handles.
        if (id == 0 && row.nil_allowed) continue;
        SCOPED_TRACE(std::string(row.name) + " with handle " + std::to_string(id));
        EXPECT_EQ(row.call(id), kind.code);
        // The refusal has to be recorded by the engine too, because callers may ask for the last
        // error instead of using the returned code.
        EXPECT_EQ(Engine().LastError(), kind.code);
        unchanged(row.name);
      }
    }
  }
  // The refused calls included closing, inserting, modifying and setting ranges; the table still
  // shows its three records.
  EXPECT_EQ(CountOf(cursor), 3u);

  // No current session.
  ASSERT_EQ(DbiSetCurrSession(hDBISes{}), kqbResInvalidSessionHandle);
  for (const Row& row : rows) {
    if (!row.without_session) continue;
    SCOPED_TRACE(std::string(row.name) + " without a session");
    // A database row gets a live handle, so that the missing session and not the handle is the
    // reason for the refusal. The other rows in this pass do not use the number.
    const uint32_t live = row.check == Check::kDatabase ? db.id : 0;
    EXPECT_EQ(row.call(live), *row.without_session);
  }
  EXPECT_TRUE(ui_.Boxes().empty());
  // Restored before the comparison, which expects this session to be current.
  ASSERT_EQ(DbiSetCurrSession(session), kqbResSuccess);
  unchanged("after the calls without a session");

  // No engine object: only DbiExit, DbiDLLExit and DbiGetErrorString answer.
  ASSERT_EQ(DbiExit(), kqbResSuccess);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " without an engine");
    const bool answers = std::string(row.name) == "DbiExit" ||
                         std::string(row.name) == "DbiDLLExit" ||
                         std::string(row.name) == "DbiGetErrorString";
    // The numbers were valid until DbiExit. If an entry point looked at its handle before the
    // engine, it would answer with a handle code here instead of kqbResEngineNotInitialized.
    const uint32_t id = row.check == Check::kCursor     ? cursor.id
                        : row.check == Check::kDatabase ? db.id
                        : row.check == Check::kSession  ? session.id
                                                        : engine.id;
    EXPECT_EQ(row.call(id), answers ? kqbResSuccess : kqbResEngineNotInitialized);
    // A call without an engine must not bring one into being.
    EXPECT_EQ(qbGlobalEngine(), nullptr);
  }
  // This one returns a flag, not a result code, so without an engine it can only answer 0.
  EXPECT_EQ(DatabaseIsSQLBased(db), 0);
}

// Calls the entry points with valid handles and a nil where a result or a required buffer belongs.
// They must refuse before doing any work, because an object created first would have no way back
// to the caller and would stay behind.
TEST_F(EntryPointTest, NilResultPointersAnswerInvalidParameter) {
  ASSERT_EQ(InitEngine(), kqbResSuccess);
  TFakeDatabase* database = AddFakeDatabase();
  const hDBIDb db = qbHandleOf<hDBIDb>(database);
  const hDBICur cursor = OpenCards(db);
  std::vector<uint8_t> record(1024), key(1024);
  char text[] = "abc";
  DBIMSG message = {};
  const std::string folder = folder_.path().string();

  const struct {
    const char* name;
    std::function<DBIResult()> call;
  } cases[] = {
      {"DbiStartSession", [] { return DbiStartSession(nullptr, nullptr, nullptr); }},
      {"DbiGetCurrSession", [] { return DbiGetCurrSession(nullptr); }},
      {"DbiGetSesInfo", [] { return DbiGetSesInfo(nullptr); }},
      {"DbiOpenDatabase",
       [&] {
         return DbiOpenDatabase(folder.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                nullptr, nullptr, nullptr);
       }},
      {"DbiCloseDatabase", [] { return DbiCloseDatabase(nullptr); }},
      {"DbiGetDatabaseDesc", [&] { return DbiGetDatabaseDesc(folder.c_str(), nullptr); }},
      {"DbiOpenTable",
       [&] {
         // Everything but the result pointer would make this open succeed, so the cursor count
         // below shows whether a cursor was made before the pointer was looked at.
         return DbiOpenTable(db, "CARDS", nullptr, nullptr, nullptr, 0, dbiREADWRITE, dbiOPENSHARED,
                             xltFIELD, 0, nullptr, nullptr);
       }},
      {"DbiOpenFieldList", [&] { return DbiOpenFieldList(db, "CARDS", nullptr, 0, nullptr); }},
      {"DbiOpenVchkList", [&] { return DbiOpenVchkList(db, "CARDS", nullptr, nullptr); }},
      {"DbiGetCursorProps", [&] { return DbiGetCursorProps(cursor, nullptr); }},
      {"DbiGetFieldDescs", [&] { return DbiGetFieldDescs(cursor, nullptr); }},
      {"DbiCloneCursor", [&] { return DbiCloneCursor(cursor, 0, 0, nullptr); }},
      {"DbiCloseCursor", [] { return DbiCloseCursor(nullptr); }},
      {"DbiSwitchToIndex", [] { return DbiSwitchToIndex(nullptr, "BYKEY", nullptr, 0, 0); }},
      {"DbiGetIndexDesc", [&] { return DbiGetIndexDesc(cursor, 1, nullptr); }},
      {"DbiGetIndexDescs", [&] { return DbiGetIndexDescs(cursor, nullptr); }},
      {"DbiExtractKey", [&] { return DbiExtractKey(cursor, record.data(), nullptr); }},
      {"DbiGetRecordForKey",
       [&] { return DbiGetRecordForKey(cursor, 1, 0, 0, nullptr, record.data()); }},
      {"DbiGetVchkDesc", [&] { return DbiGetVchkDesc(cursor, 1, nullptr); }},
      {"DbiGetBookMark", [&] { return DbiGetBookMark(cursor, nullptr); }},
      {"DbiSetToBookMark", [&] { return DbiSetToBookMark(cursor, nullptr); }},
      {"DbiInsertRecord", [&] { return DbiInsertRecord(cursor, dbiNOLOCK, nullptr); }},
      {"DbiModifyRecord", [&] { return DbiModifyRecord(cursor, nullptr, 1); }},
      {"DbiGetRecordCount", [&] { return DbiGetRecordCount(cursor, nullptr); }},
      {"DbiGetField", [&] { return DbiGetField(cursor, 1, record.data(), nullptr, nullptr); }},
      {"DbiGetBlobSize", [&] { return DbiGetBlobSize(cursor, record.data(), 1, nullptr); }},
      {"DbiGetBlob",
       [&] { return DbiGetBlob(cursor, record.data(), 1, 0, 4, key.data(), nullptr); }},
      {"DbiPutBlob", [&] { return DbiPutBlob(cursor, record.data(), 1, 0, 4, nullptr); }},
      {"DbiAddFilter", [&] { return DbiAddFilter(cursor, 0, 0, 0, nullptr, nullptr, nullptr); }},
      {"DbiBeginDelayedUpdates", [] { return DbiBeginDelayedUpdates(nullptr); }},
      {"DbiEndDelayedUpdates", [] { return DbiEndDelayedUpdates(nullptr); }},
      {"DbiGetLdObj", [&] { return DbiGetLdObj(cursor, nullptr); }},
      {"DbiGetLdObj (nil cursor)", [] { return DbiGetLdObj(hDBICur{}, nullptr); }},
      {"DbiGetErrorEntry", [&] { return DbiGetErrorEntry(1, nullptr, message); }},
      {"DbiGetErrorString", [] { return DbiGetErrorString(kqbResEndOfTable, nullptr); }},
      {"DbiNativeToAnsi", [&] { return DbiNativeToAnsi(nullptr, text, text, 3, nullptr); }},
      {"DbiAnsiToNative", [&] { return DbiAnsiToNative(nullptr, text, text, 3, nullptr); }},
      {"DbiGetObjFromName", [] { return DbiGetObjFromName(objCLIENT, nullptr, nullptr); }},
      {"DbiGetProp",
       [] {
         // Fetches the engine's handle inside the call, so the object and the buffer are valid and
         // just the length pointer is missing.
         hDBIObj engine{};
         DbiGetObjFromName(objCLIENT, nullptr, &engine);
         uint32_t value = 0;
         return DbiGetProp(engine, kqbPropEngineClientValue, &value, 4, nullptr);
       }},
  };
  // Taken after the setup and before the first call, so a session, cursor or filter left by a
  // refused call shows at the case that caused it.
  const size_t handles = qbHandleRegistry().Count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), kqbResInvalidParameter);
    EXPECT_EQ(qbHandleRegistry().Count(), handles);
    EXPECT_EQ(Engine().Sessions().Count(), 1);
    EXPECT_EQ(database->Cursors().Count(), 1);
  }
  // The two conversions were given the same buffer as source and destination; it must not have
  // been changed before they refused.
  EXPECT_EQ(std::string(text), "abc");
  EXPECT_EQ(CountOf(cursor), 3u);
  EXPECT_TRUE(ui_.Boxes().empty());
}

// ---- Exceptions ---------------------------------------------------------------------------

// A fake cursor whose record count and close raise what a test hands them.
class RaisingCursor : public TFakeCursor {
 public:
  using TFakeCursor::TFakeCursor;

  // Raised once and then cleared by GetRecordCount, so the count after it works again.
  std::exception_ptr raise_on_count;
  // Not cleared when raised: a close fails for as long as this is set.
  std::exception_ptr raise_on_close;
  TqbResult close_answer = kqbResSuccess;  // what a close that does not raise answers

  TqbResult GetRecordCount(uint32_t& count) override {
    if (raise_on_count) {
      std::exception_ptr raise;
      // Takes the exception out of the member before throwing. If it stayed, the follow-up count
      // that proves the cursor usable would raise as well.
      std::swap(raise, raise_on_count);
      std::rethrow_exception(raise);
    }
    return TFakeCursor::GetRecordCount(count);
  }
  // Raises before the base class has closed anything, so a caller sees a close that broke off at
  // once. Otherwise the base class closes and its answer is replaced by close_answer, which lets a
  // test combine a completed close with an error code.
  TqbResult Close() override {
    if (raise_on_close) std::rethrow_exception(raise_on_close);
    TFakeCursor::Close();
    return Done(close_answer);
  }
};

template <class E>
std::exception_ptr Raised(const TbwStringResource& table, int32_t id) {
  // Builds the exception from a string table and a message number and only stores it; nothing is
  // thrown until the cursor raises it.
  return std::make_exception_ptr(E(table, id));
}

// Every case goes the same way: the cursor raises, the entry point turns the exception into a
// code, and the next call succeeds and clears the error. This shows that no exception leaves an
// entry point and that none leaves the engine unusable.
TEST_F(EntryPointTest, AnExceptionInAnOperationComesBackAsItsCodeAndTheNextCallWorks) {
  ASSERT_EQ(InitEngine(), kqbResSuccess);
  TFakeDatabase* database = AddFakeDatabase();
  auto* raising =
      qbCreate<RaisingCursor>(database, &database->Cursors(), "CARDS", qbFakeKeyedFields());
  // Made directly instead of through DbiOpenTable, so the test has to open it itself. The single
  // row added below is what makes the later count 1.
  ASSERT_EQ(raising->Open(), kqbResSuccess);
  raising->AddRow(raising->RecordOf({1, 2}));
  const hDBICur cursor = qbHandleOf<hDBICur>(raising);

  // Three groups: messages with a code of their own, such as server message 189, which becomes the
  // end of the table; messages of known classes without one, which become kqbResSrUnknownCode; and
  // foreign exceptions, which become kqbResSrUnexpectedException, apart from bad_alloc, which has
  // its own code.
  const struct {
    const char* what;
    std::exception_ptr error;
    DBIResult code;
  } cases[] = {
      {"server message 189", Raised<EqbServerException>(qbServerStringTable(), 189),
       kqbResEndOfTable},
      {"server message 55", Raised<EqbServerException>(qbServerStringTable(), 55),
       kqbResInvalidBLOBHandle},
      {"communications message 128", Raised<EqbCommsException>(qbGeneralStringTable(), 128),
       kqbResNetworkError},
      {"client message 717",
       Raised<EqbClientException>(qbClientStringTable(), kqbTxtInvalidParameter),
       kqbResInvalidParameter},
      {"client message 776", Raised<EqbClientException>(qbClientStringTable(), kqbTxtQuillbaseOnly),
       kqbResNotApplicable},
      {"another client message", Raised<EqbClientException>(qbClientStringTable(), kqbTxtDbList),
       kqbResSrUnknownCode},
      {"a dictionary message", Raised<EqbException>(qbGeneralStringTable(), 100),
       kqbResSrUnknownCode},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()), kqbResNoMemory},
      {"a library exception", std::make_exception_ptr(std::out_of_range("index")),
       kqbResSrUnexpectedException},
      {"not an exception class", std::make_exception_ptr(42), kqbResSrUnexpectedException},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raising->raise_on_count = c.error;
    uint32_t count = 0;
    EXPECT_EQ(DbiGetRecordCount(cursor, &count), c.code);
    // The code is kept in two places, by the engine object and by the program-wide last error;
    // both have to agree with the returned one.
    EXPECT_EQ(Engine().LastError(), c.code);
    EXPECT_EQ(qbLastErrorCode(), c.code);
    EXPECT_EQ(CountOf(cursor), 1u);
    // A successful call replaces the error, so each case starts from a cleared state.
    EXPECT_EQ(Engine().LastError(), kqbResSuccess);
  }
  // A null exception pointer must not be rethrown; it gets the same code as an unknown exception.
  EXPECT_EQ(qbClientExceptionToResult(nullptr), kqbResSrUnexpectedException);

  // A close that raises: the cursor is freed all the same and the variable
  // cleared.
  raising->raise_on_close = std::make_exception_ptr(std::bad_alloc());
  // A copy, so that |cursor| keeps the number for the checks after the variable has been cleared.
  hDBICur variable = cursor;
  EXPECT_EQ(DbiCloseCursor(&variable), kqbResNoMemory);
  EXPECT_EQ(variable.id, 0u);
  EXPECT_EQ(qbHandleRegistry().KindOf(cursor.id), TqbHandleKind::kNone);
  EXPECT_EQ(database->Cursors().Count(), 0);
  // The handle is checked before the result pointer: both are bad here, and the answer is the one
  // for the handle. |raising| points to a freed cursor by now.
  EXPECT_EQ(DbiGetRecordCount(cursor, nullptr), kqbResInvalidHandle);
}

// ---- Cursors handed out and closed ----------------------------------------------------------

TEST_F(EntryPointTest, CursorsAreHandedOutOnSuccessOnlyAndCloseClearsTheVariable) {
  ASSERT_EQ(InitEngine(), kqbResSuccess);
  TFakeDatabase* database = AddFakeDatabase();
  const hDBIDb db = qbHandleOf<hDBIDb>(database);

  // A refused open hands out nothing and leaves no cursor behind.
  database->FailOpen(kqbResFileLocked);
  // Tried first with a table that refuses to open, then with one the database does not have.
  // Neither may write the variable or leave a cursor in the database's list.
  hDBICur out{0xABCDEF};
  EXPECT_EQ(DbiOpenTable(db, "CARDS", nullptr, nullptr, nullptr, 0, dbiREADWRITE, dbiOPENSHARED,
                         xltFIELD, 0, nullptr, &out),
            kqbResFileLocked);
  EXPECT_EQ(out.id, 0xABCDEFu);
  EXPECT_EQ(database->Cursors().Count(), 0);
  // Turns the forced refusal off again, so the next failure comes from the unknown table name.
  database->FailOpen(kqbResSuccess);
  EXPECT_EQ(DbiOpenTable(db, "NOPE", nullptr, nullptr, nullptr, 0, dbiREADWRITE, dbiOPENSHARED,
                         xltFIELD, 0, nullptr, &out),
            kqbResNoSuchTable);
  EXPECT_EQ(database->Cursors().Count(), 0);

  hDBICur cursor = OpenCards(db);
  EXPECT_EQ(database->Cursors().Count(), 1);
  EXPECT_EQ(CountOf(cursor), 3u);

  // The close's answer is the result; the cursor is freed whatever it
  // answered, and the caller's variable is cleared.
  auto* refusing =
      qbCreate<RaisingCursor>(database, &database->Cursors(), "CARDS", qbFakeKeyedFields());
  // A close may report an error and still have ended the cursor. The caller must not keep the
  // handle in that case, so the variable is cleared although the code is not success.
  refusing->close_answer = kqbResUnlockFailed;
  hDBICur closing = qbHandleOf<hDBICur>(refusing);
  // Keeps the number, because the close sets |closing| to nil.
  const hDBICur before = closing;
  EXPECT_EQ(DbiCloseCursor(&closing), kqbResUnlockFailed);
  EXPECT_EQ(closing.id, 0u);
  EXPECT_EQ(database->Cursors().Count(), 1);
  EXPECT_EQ(DbiGetRecordCount(before, nullptr), kqbResInvalidHandle);
  // Three different refusals follow: a nil handle, a nil pointer and the number of a freed cursor.
  // The last leaves the variable as it was, since no cursor was closed on its behalf.
  EXPECT_EQ(DbiCloseCursor(&closing), kqbResInvalidHandle);  // nil now
  EXPECT_EQ(DbiCloseCursor(nullptr), kqbResInvalidParameter);
  closing = before;
  EXPECT_EQ(DbiCloseCursor(&closing), kqbResInvalidHandle);
  EXPECT_EQ(closing, before);
  EXPECT_EQ(DbiCloseCursor(&cursor), kqbResSuccess);
  EXPECT_EQ(cursor.id, 0u);
  EXPECT_EQ(database->Cursors().Count(), 0);

  // DbiCloseDatabase frees a database of the current session and clears the
  // variable; a database of no session is refused.
  hDBIDb variable = db;
  EXPECT_EQ(DatabaseIsSQLBased(db), 0);
  EXPECT_EQ(DbiCloseDatabase(&variable), kqbResInvalidHandle);  // not open on the server
  EXPECT_EQ(variable, db);
  hDBIDb real{};
  const std::string folder = folder_.path().string();
  // Opened on the embedded server, unlike the fake database, so this close gets through: it clears
  // the variable and removes the handle from the registry.
  ASSERT_EQ(DbiOpenDatabase(folder.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                            nullptr, nullptr, &real),
            kqbResSuccess);
  EXPECT_EQ(qbHandleRegistry().KindOf(real.id), TqbHandleKind::kDatabase);
  EXPECT_EQ(DatabaseIsSQLBased(real), 0);
  const hDBIDb real_before = real;
  EXPECT_EQ(DbiCloseDatabase(&real), kqbResSuccess);
  EXPECT_EQ(real.id, 0u);
  EXPECT_EQ(qbHandleRegistry().KindOf(real_before.id), TqbHandleKind::kNone);
}

// ---- Cached updates: the caller's variable ---------------------------------------------

TEST_F(EntryPointTest, DelayedUpdatesExchangeTheCallersCursorVariable) {
  // Goes through the exchange in order: begin, a second begin, end, an end too many, a begin that
  // fails, and an end after the base was closed. In each step the variable has to name something
  // the caller can still use, or nil.
  ASSERT_EQ(InitEngine(), kqbResSuccess);
  TFakeDatabase* database = AddFakeDatabase();
  const hDBICur base = OpenCards(qbHandleOf<hDBIDb>(database));

  // Begin: the variable names the cached cursor; the base stays reachable.
  hDBICur cursor = base;
  ASSERT_EQ(DbiBeginDelayedUpdates(&cursor), kqbResSuccess);
  EXPECT_NE(cursor, base);
  auto* cached = qbLookUp<TBaseCacheTable>(cursor);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->BaseCursor(), qbLookUp<TBaseTable>(base));
  ASSERT_NE(cached->Changes(), nullptr);
  // Saved as a number because ending frees the cached cursor and its changes; |cached| must not be
  // used after that.
  const uint32_t changes_id = cached->Changes()->HandleId();
  EXPECT_EQ(qbHandleRegistry().KindOf(changes_id), TqbHandleKind::kCursor);
  // With no changes pending, the count through the cached cursor equals that of the base.
  EXPECT_EQ(CountOf(cursor), 3u);
  // Not a second time over a cached cursor: silent 0x3001, the variable kept.
  hDBICur again = cursor;
  EXPECT_EQ(DbiBeginDelayedUpdates(&again), kqbResNotSupported);
  EXPECT_EQ(again, cursor);

  // End: the variable names the base again; the cached cursor and its
  // changes are gone.
  const hDBICur was_cached = cursor;
  EXPECT_EQ(DbiEndDelayedUpdates(&cursor), kqbResSuccess);
  EXPECT_EQ(cursor, base);
  EXPECT_EQ(qbHandleRegistry().KindOf(was_cached.id), TqbHandleKind::kNone);
  EXPECT_EQ(qbHandleRegistry().KindOf(changes_id), TqbHandleKind::kNone);
  EXPECT_EQ(CountOf(cursor), 3u);
  // Checked before the next step, which is expected to raise the first box of this test.
  EXPECT_TRUE(ui_.Boxes().empty());

  // End over a plain cursor: the not-supported box, the variable kept.
  EXPECT_EQ(DbiEndDelayedUpdates(&cursor), kqbResNotSupported);
  EXPECT_EQ(cursor, base);
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].text, "BDE Call DBIENDDELAYEDUPDATES not supported.");

  // A base whose field descriptors cannot be read: its code, nothing made.
  auto* fake = qbLookUp<TFakeCursor>(base);
  ASSERT_NE(fake, nullptr);
  // OpenCards had all fields described in advance. One description is dropped so that starting
  // cached updates has to ask for it again and runs into the failure set on the next line.
  fake->DropCachedField(2);
  fake->Fail("GetNativeDesc", kqbResCannotOpenFile);
  const size_t handles = qbHandleRegistry().Count();
  EXPECT_EQ(DbiBeginDelayedUpdates(&cursor), kqbResCannotOpenFile);
  EXPECT_EQ(cursor, base);
  // The failure comes while the cached cursor is being prepared, so neither it nor a cursor for
  // its changes may stay registered.
  EXPECT_EQ(qbHandleRegistry().Count(), handles);
  EXPECT_EQ(database->Cursors().Count(), 1);

  // Once the base has gone, ending hands back nil.
  fake->Heal("GetNativeDesc");
  ASSERT_EQ(DbiBeginDelayedUpdates(&cursor), kqbResSuccess);
  // |cursor| names the cached cursor at this point, so the base is closed through its own handle,
  // out from under it.
  hDBICur closing = base;
  ASSERT_EQ(DbiCloseCursor(&closing), kqbResSuccess);
  // The cached cursor is still freed, but there is no base left to hand back: the code says so and
  // the variable becomes nil instead of keeping a dead number.
  EXPECT_EQ(DbiEndDelayedUpdates(&cursor), kqbResInvalidHandle);
  EXPECT_EQ(cursor.id, 0u);
  EXPECT_EQ(database->Cursors().Count(), 0);
}

// ---- Objects and properties -----------------------------------------------------------------

TEST_F(EntryPointTest, TheSystemObjectCarriesTheClientProperty) {
  ASSERT_EQ(InitEngine(), kqbResSuccess);
  hDBIObj engine{};
  EXPECT_EQ(DbiGetObjFromName(objCLIENT, nullptr, &engine), kqbResSuccess);
  EXPECT_EQ(qbHandleRegistry().KindOf(engine.id), TqbHandleKind::kEngine);

  EXPECT_EQ(DbiSetProp(engine, kqbPropEngineClientValue, 0x12345678), kqbResSuccess);
  EXPECT_EQ(Engine().ClientValue(), 0x12345678u);
  uint8_t value[8];
  // The pattern shows how far the call writes: after a property of 4 bytes, the fifth byte must
  // still be 0xEE.
  std::memset(value, 0xEE, sizeof value);
  uint16_t length = 0;
  EXPECT_EQ(DbiGetProp(engine, kqbPropEngineClientValue, value, 4, &length), kqbResSuccess);
  EXPECT_EQ(length, 4u);
  uint32_t read = 0;
  // Copied instead of read through a cast pointer, because a byte array need not be aligned for a
  // 32-bit value.
  std::memcpy(&read, value, 4);
  EXPECT_EQ(read, 0x12345678u);
  EXPECT_EQ(value[4], 0xEE);

  // Too small a buffer: nothing written, length 0.
  std::memset(value, 0xEE, sizeof value);
  length = 9;
  // Three bytes are one too few for this property. The value is refused whole, not cut, and the
  // length goes from 9 to 0.
  EXPECT_EQ(DbiGetProp(engine, kqbPropEngineClientValue, value, 3, &length),
            kqbResInvalidParameter);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(value[0], 0xEE);
  EXPECT_EQ(DbiGetProp(engine, kqbPropEngineClientValue, nullptr, 4, &length),
            kqbResInvalidParameter);
  // Another property of the engine object.
  EXPECT_EQ(DbiGetProp(engine, 0xFF070003, value, 4, &length), kqbResNotSupported);
  // Setting an unknown property succeeds without effect, whereas reading it is refused; the client
  // value set earlier stays as it was.
  EXPECT_EQ(DbiSetProp(engine, 0xFF070003, 1), kqbResSuccess);
  EXPECT_EQ(Engine().ClientValue(), 0x12345678u);
  // The session's own property, through the same calls.
  hDBISes session{};
  ASSERT_EQ(DbiGetCurrSession(&session), kqbResSuccess);
  // A session handle is accepted where an object is expected, so sessions and the engine share
  // these two calls while each keeps its own value.
  EXPECT_EQ(DbiSetProp(session, kqbPropSessionValue, 99), kqbResSuccess);
  EXPECT_EQ(DbiGetProp(session, kqbPropSessionValue, value, 4, &length), kqbResSuccess);
  std::memcpy(&read, value, 4);
  EXPECT_EQ(read, 99u);
  EXPECT_TRUE(ui_.Boxes().empty());

  // Any other object or a name: nil and the not-supported box.
  hDBIObj other{55};
  EXPECT_EQ(DbiGetObjFromName(objCLIENT, "ENGINE", &other), kqbResNotSupported);
  EXPECT_EQ(other.id, 0u);
  EXPECT_EQ(Engine().LastError(), kqbResNotSupported);
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].text, "BDE Call DBIGETOBJFROMNAME not supported.");
  EXPECT_EQ(ui_.Boxes()[0].caption, "Quillbase System Message");
  // Set again because the call before cleared it; otherwise the nil after the next refusal would
  // prove nothing.
  other = hDBIObj{55};
  EXPECT_EQ(DbiGetObjFromName(static_cast<DBIOBJType>(3), nullptr, &other), kqbResNotSupported);
  EXPECT_EQ(other.id, 0u);

  // The native error is recorded and answered.
  EXPECT_EQ(Engine().NativeError(0x2801), 0x2801);
  EXPECT_EQ(qbNativeErrorCode(), 0x2801);
  // The native error is kept outside the engine and would survive its end. Another test expects
  // that none is recorded, so it is put back here.
  qbSetNativeError(kqbNoResultCode);
}

// Three things vary between the calls: the code, whether a box appears, and whether the answer
// becomes the last error. The table states all three, and each case begins with a known earlier
// error so that an unrecorded answer can be recognized.
TEST_F(EntryPointTest, TheCallsTheEngineDoesNotOfferAnswerNotSupported) {
  ASSERT_EQ(InitEngine(), kqbResSuccess);
  const hDBIDb db = qbHandleOf<hDBIDb>(AddFakeDatabase());
  DBIPATH name = {};
  const struct {
    const char* call;
    std::function<DBIResult()> run;
    DBIResult code;
    const char* box;   // nullptr: silent
    // False for the two OsLd calls: they return their code without touching either record of the
    // last error.
    bool kept = true;  // the answer becomes the last error
  } cases[] = {
      {"DbiFormFullName", [&] { return DbiFormFullName(db, "CARDS", nullptr, name); },
       kqbResNotSupported, nullptr},
      {"DbiGetLdName", [&] { return DbiGetLdName(nullptr, nullptr, name); }, kqbResNotSupported,
       nullptr},
      {"DbiRegisterCallBack",
       [] { return DbiRegisterCallBack(hDBICur{}, 0, 0, 0, nullptr, nullptr); }, kqbResNotSupported,
       nullptr},
      {"DbiCfgPosition", [] { return DbiCfgPosition(hDBICfg{}, "\\"); }, kqbResNotSupported,
       nullptr},
      {"DbiAddPassword", [] { return DbiAddPassword("x"); }, kqbResNotSupported,
       "BDE Call DBIADDPASSWORD not supported."},
      {"DbiDropPassword", [] { return DbiDropPassword("x"); }, kqbResNotSupported,
       "BDE Call DBIDROPPASSWORD not supported."},
      {"DbiGetLdNameFromDB", [&] { return DbiGetLdNameFromDB(db, nullptr, name); },
       kqbResNotApplicable, nullptr},
      {"OsLdLoadBySymbName", [] { return OsLdLoadBySymbName("x", nullptr); }, kqbResNotApplicable,
       nullptr, false},
      {"OsLdUnloadObj", [] { return OsLdUnloadObj(nullptr); }, kqbResNotApplicable, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The boxes are counted per case, so those of the case before have to go first.
    ui_.Clear();
    // The last error a call before leaves.
    uint32_t count = 0;
    // Leaves kqbResInvalidHandle as the last error, a code none of the cases answers with.
    // Whatever stands there afterwards shows whether the call recorded its own.
    ASSERT_EQ(DbiGetRecordCount(hDBICur{}, &count), kqbResInvalidHandle);
    const DBIResult noted = qbLastErrorCode();
    EXPECT_EQ(c.run(), c.code);
    EXPECT_EQ(Engine().LastError(), c.kept ? c.code : kqbResInvalidHandle);
    EXPECT_EQ(qbLastErrorCode(), c.kept ? c.code : noted);
    if (c.box == nullptr) {
      EXPECT_TRUE(ui_.Boxes().empty());
    } else {
      ASSERT_EQ(ui_.Boxes().size(), 1u);
      EXPECT_EQ(ui_.Boxes()[0].text, c.box);
    }
  }
  // The buffer is shared by the three name calls in the table; none of them may have written to
  // it.
  EXPECT_EQ(name[0], '\0');
}

TEST_F(EntryPointTest, ErrorTextsAndEntriesWithAndWithoutAnEngine) {
  DBIMSG message = {};
  // Asked before any engine exists. A known code gives its text, and an unknown one gives a text
  // made from its number, so the caller gets a message either way.
  EXPECT_EQ(DbiGetErrorString(kqbResNotSupported, message), kqbResSuccess);
  EXPECT_STREQ(message, "Not Supported");
  EXPECT_EQ(DbiGetErrorString(1, message), kqbResSuccess);
  EXPECT_STREQ(message, "BDE Error 1.");

  ASSERT_EQ(InitEngine(), kqbResSuccess);
  // Planted so that the end of the test can show that asking for error texts does not disturb the
  // error being asked about.
  Engine().SetError(kqbResEndOfTable);
  EXPECT_EQ(DbiGetErrorString(kqbResRecordLocked, message), kqbResSuccess);
  EXPECT_STREQ(message, "Record locked by another user.");
  // A value of the test's own: with no native error recorded, the call succeeds and leaves the
  // variable alone.
  uint32_t native = 7;
  EXPECT_EQ(DbiGetErrorEntry(1, &native, message), kqbResSuccess);  // no native error recorded
  EXPECT_EQ(native, 7u);
  // Neither answer is kept as the engine's last error.
  EXPECT_EQ(Engine().LastError(), kqbResEndOfTable);
}

// ---- Database names -------------------------------------------------------------------------

TEST(StripDatabasePrefix, OnlyABracketedPrefixAtTheStartGoes) {
  // Exactly as long as a name may be, so one more character is enough to be refused.
  const std::string long_name(kqbDatabaseNameMax, 'x');
  const struct {
    const char* name;
    TqbResult code;
    std::string stripped;
  } cases[] = {
      {"[WORK] /data/cards", kqbResSuccess, "/data/cards"},
      {"[WORK]/data/cards", kqbResSuccess, "data/cards"},  // the one character after "]" goes
      {"[WORK]", kqbResSuccess, ""},
      {"[WORK] ", kqbResSuccess, ""},
      {"/data/[old] cards", kqbResSuccess, "/data/[old] cards"},
      {" [WORK] /data", kqbResSuccess, " [WORK] /data"},
      {"[no end /data", kqbResSuccess, "[no end /data"},
      {"/data", kqbResSuccess, "/data"},
      {"", kqbResSuccess, ""},
      {nullptr, kqbResSuccess, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "nil" : c.name);
    // Old content shows that the result is replaced even when the stripped name is empty or the
    // name is nil.
    std::string stripped = "left over";
    EXPECT_EQ(qbStripDatabasePrefix(c.name, stripped), c.code);
    EXPECT_EQ(stripped, c.stripped);
  }
  std::string stripped;
  EXPECT_EQ(qbStripDatabasePrefix(long_name.c_str(), stripped), kqbResSuccess);
  EXPECT_EQ(stripped, long_name);
  // One character over the limit. The result is emptied, not cut, so a caller that ignores the
  // code does not get a different folder.
  EXPECT_EQ(qbStripDatabasePrefix((long_name + "y").c_str(), stripped), kqbResInvalidDirectory);
  EXPECT_EQ(stripped, "");
  // The limit holds for the name without its prefix.
  EXPECT_EQ(qbStripDatabasePrefix(("[A] " + long_name).c_str(), stripped), kqbResSuccess);
  EXPECT_EQ(stripped, long_name);
}

TEST_F(EntryPointTest, DatabaseNamesLoseTheirBracketedPrefix) {
  ASSERT_EQ(InitEngine(), kqbResSuccess);
  const std::string folder = folder_.path().string();
  // The descriptions give the folder with a final separator, which the name passed in does not
  // have.
  const std::string expected = folder + "/";

  hDBIDb db{};
  // The joined string is a temporary that lives until the end of this statement, long enough for
  // the call that reads it.
  ASSERT_EQ(DbiOpenDatabase(("[WORK] " + folder).c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED,
                            nullptr, 0, nullptr, nullptr, &db),
            kqbResSuccess);
  auto* database = qbLookUp<TBaseDatabase>(db);
  ASSERT_NE(database, nullptr);
  EXPECT_STREQ(database->Desc().szPhyName, expected.c_str());
  EXPECT_EQ(DbiCloseDatabase(&db), kqbResSuccess);

  DBDesc desc{};
  // Asking for the description strips the prefix in the same way as opening does, without a
  // database being opened.
  EXPECT_EQ(DbiGetDatabaseDesc(("[WORK] " + folder).c_str(), &desc), kqbResSuccess);
  EXPECT_STREQ(desc.szPhyName, expected.c_str());

  // A bracketed alias alone leaves the empty name, a folder that the server
  // refuses.
  db = hDBIDb{};
  EXPECT_EQ(DbiOpenDatabase("[WORK]", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0, nullptr,
                            nullptr, &db),
            kqbResInvalidDirectory);
  EXPECT_EQ(db.id, 0u);

  // A name over 260 characters is refused, never cut.
  const std::string too_long = "/" + std::string(kqbDatabaseNameMax, 'd');
  const int databases = Current().Databases().Count();
  EXPECT_EQ(DbiOpenDatabase(too_long.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                            nullptr, nullptr, &db),
            kqbResInvalidDirectory);
  EXPECT_EQ(DbiGetDatabaseDesc(too_long.c_str(), &desc), kqbResInvalidDirectory);
  // The refused names must not have left a half-opened database in the session's list.
  EXPECT_EQ(Current().Databases().Count(), databases);
  EXPECT_EQ(db.id, 0u);
}

}  // namespace
}  // namespace qbtest
