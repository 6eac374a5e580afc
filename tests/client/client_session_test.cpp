// The client session against the embedded server in a scratch folder: the
// connection procedure through the headless UI, the shared server, the
// request road and the session's database and alias operations.
#include "client/client_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "client/client_strings.h"
#include "comms/client_settings.h"
#include "comms/database_requests.h"
#include "comms/embedded_server_lease.h"
#include "comms/packets.h"
#include "comms/request_codes.h"
#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "platform/settings_store.h"
#include "platform/user_name.h"
#include "tests/client/client_server_fixture.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;

// The two texts differ only in USELOGIN: under kSecure the server checks the name and password,
// under kOpen it takes an empty login.
constexpr const char* kSecure = "USELOGIN=TRUE\nADMINPASSWORD=secret\nNOAUTOSAVECFG=TRUE\n";
constexpr const char* kOpen = "USELOGIN=FALSE\nADMINPASSWORD=secret\nNOAUTOSAVECFG=TRUE\n";

// A session whose discovery finds the servers a test names, and whose
// comms engine can be made to fail.
class ScriptedSession : public TQBClientSession {
 public:
  using TQBClientSession::TQBClientSession;

  // The script is static because a session connects while it is being created: by the time a test
  // holds the object, the search and the start are over. Set these before NewSession.
  static inline std::vector<std::string> servers;
  static inline std::exception_ptr fail_start;  // raised by the start when set
  static inline int searches = 0;

 protected:
  std::unique_ptr<TqbClientCommsEngine> StartCommsEngine(std::string_view name) override {
    // With nothing set here the real engine starts, so a test that only scripts the servers still
    // connects to the embedded one.
    if (fail_start) std::rethrow_exception(fail_start);
    return TQBClientSession::StartCommsEngine(name);
  }
  void LookForServers(TqbStringList& found) override {
    ++searches;
    for (const std::string& server : servers) found.Insert(server);
  }
};

// A session whose discovery is the real one, counted.
class CountingSession : public TQBClientSession {
 public:
  using TQBClientSession::TQBClientSession;

  static inline int searches = 0;

 protected:
  void LookForServers(TqbStringList& found) override {
    // The count comes first and the real search still runs, so its waiting time shows on the test
    // clock.
    ++searches;
    TQBClientSession::LookForServers(found);
  }
};

class ClientSessionTest : public ClientServerTest {
 protected:
  // Static members keep their values from one test to the next, so each test starts with them
  // cleared. CountingSession's counter is set to 0 by the test that reads it.
  ClientSessionTest() {
    ScriptedSession::servers.clear();
    ScriptedSession::fail_start = nullptr;
    ScriptedSession::searches = 0;
  }

  std::string CommsCaption() const { return qbClientText(kqbTxtCommsErrorCaption); }

  // Writes the client's "Protocol" setting.
  void SetProtocolSetting(const std::string& protocol) {
    platform::SettingsKey key;
    ASSERT_TRUE(key.Open(qbClientConfigKey(), true));
    ASSERT_TRUE(key.WriteString(kqbProtocolValue, protocol));
  }
};

// ---- The connection procedure --------------------------------------------------------

struct Press {
  // False means the dialog is cancelled, and the user and password are then ignored.
  bool ok;
  std::string user;
  std::string password;
};

// Each case writes the server's settings, the configured login and the scripted answers, then
// creates a session, which runs the whole connection procedure. The checks compare what the
// session and the headless UI recorded.
TEST_F(ClientSessionTest, ConnectionProcedureAsATableOfCases) {
  // One character over the 31 that a name may have. The string is declared before the table
  // because a row keeps its c_str() pointer.
  const std::string long_name(32, 'A');
  const struct {
    const char* title;
    const char* settings;
    const char* config_user;  // nullptr: none configured
    const char* config_password;
    // Answers to the login dialog, in order. Three refusals use up login_tries (3 from the
    // fixture), so the fourth answer in "refused three times" is never taken although it is right.
    std::vector<Press> presses;
    bool connected;
    TqbResult error;
    // An OK with an empty field does not open a new dialog: two such presses and then a right one
    // give 1 dialog and 2 beeps. A refused login does: wrong, then right gives 2 dialogs and 1
    // beep.
    size_t dialogs;
    size_t beeps;
  } cases[] = {
      {"empty login accepted", kOpen, nullptr, nullptr, {}, true, kqbResSuccess, 0, 0},
      {"user configured", kSecure, "ADMIN", "secret", {}, true, kqbResSuccess, 0, 0},
      {"configured user refused", kSecure, "ADMIN", "wrong", {}, false, kqbResUnknownUser, 0, 0},
      {"configured user over 31",
       kSecure,
       long_name.c_str(),
       "secret",
       {},
       false,
       kqbResUnknownUser,
       0,
       0},
      {"right at the first round",
       kSecure,
       nullptr,
       nullptr,
       {{true, "ADMIN", "secret"}},
       true,
       kqbResSuccess,
       1,
       0},
      {"wrong, then right",
       kSecure,
       nullptr,
       nullptr,
       {{true, "ADMIN", "wrong"}, {true, "ADMIN", "secret"}},
       true,
       kqbResSuccess,
       2,
       1},
      {"refused three times",
       kSecure,
       nullptr,
       nullptr,
       {{true, "ADMIN", "no"},
        {true, "nobody", "x"},
        {true, "ADMIN", "nope"},
        {true, "ADMIN", "secret"}},
       false,
       kqbResUnknownUser,
       3,
       3},
      {"OK with an empty field only beeps",
       kSecure,
       nullptr,
       nullptr,
       {{true, "", "secret"}, {true, "ADMIN", ""}, {true, "ADMIN", "secret"}},
       true,
       kqbResSuccess,
       1,
       2},
      {"cancelled", kSecure, nullptr, nullptr, {{false, "", ""}}, false, kqbResUnknownUser, 1, 0},
      {"a password over 31 is refused",
       kSecure,
       nullptr,
       nullptr,
       {{true, "ADMIN", std::string(32, 's')}},
       false,
       kqbResUnknownUser,
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Drops the recorded dialogs and beeps and any answer left over. Without it, the unused right
    // answer of "refused three times" would log the next case in at its first press.
    ui_.Clear();
    // The settings must be written before the session is made, because its creation starts the
    // server that reads them.
    UseServerSettings(c.settings);
    // An empty name stands for no configured user. Both values are set in every round, so nothing
    // carries over from the case before.
    qbClientConfig.user_name = c.config_user != nullptr ? c.config_user : "";
    qbClientConfig.password = c.config_password != nullptr ? c.config_password : "";
    for (const Press& press : c.presses) {
      if (press.ok) {
        ui_.ScriptLoginOk(press.user, press.password);
      } else {
        ui_.ScriptLoginCancel();
      }
    }
    TQBClientSession* session = NewSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->IsConnected(), c.connected);
    EXPECT_EQ(session->LastError(), c.error);
    EXPECT_EQ(ui_.LoginDialogs().size(), c.dialogs);
    EXPECT_EQ(ui_.BeepCount(), c.beeps);
    const std::vector<platform::MessageBoxRequest> boxes = ui_.Boxes();
    if (c.connected) {
      EXPECT_TRUE(boxes.empty());
    } else {
      // A refused login, a cancelled dialog and a refused configured user all end in the same
      // single box.
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].caption, CommsCaption());
      EXPECT_EQ(boxes[0].text, "Unknown user name or password.");
      EXPECT_EQ(boxes[0].buttons, platform::MessageButtons::kOk);
    }
    // Every dialog names the server; a later round shows what was typed.
    for (const platform::LoginDialogRequest& dialog : ui_.LoginDialogs()) {
      EXPECT_EQ(dialog.server_name, "");
    }
    if (c.dialogs > 1) {
      // Checking for one name is enough, since each case with more than one dialog types ADMIN in
      // its first round.
      EXPECT_EQ(ui_.LoginDialogs()[1].user_name, "ADMIN");
    }
    // The session is freed inside the loop so that the server stops and the next case starts one
    // with its own settings.
    FreeSession(session);
    EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  }
}

TEST_F(ClientSessionTest, LoginTriesBoundTheRounds) {
  UseServerSettings(kSecure);
  // One try allows one dialog, so the second answer, which would be accepted, stays in the script
  // and ScriptLeft gives 1.
  qbClientConfig.login_tries = 1;
  ui_.ScriptLoginOk("ADMIN", "wrong");
  ui_.ScriptLoginOk("ADMIN", "secret");
  TQBClientSession* session = NewSession();
  EXPECT_FALSE(session->IsConnected());
  EXPECT_EQ(ui_.LoginDialogs().size(), 1u);
  EXPECT_EQ(ui_.ScriptLeft(), 1u);
}

TEST_F(ClientSessionTest, ServerNameFromTheSettingsElseFromASearch) {
  // A transport that carries discovery: the search decides.
  SetProtocolSetting("TCP/IP");
  // Named in the settings: no search, the name part is attached to.
  SetServerNameSetting("Main@here");
  auto* named = NewSession<ScriptedSession>();
  EXPECT_TRUE(named->IsConnected());
  EXPECT_EQ(ScriptedSession::searches, 0);
  // The setting holds "Main@here", and only the part before the '@' is used as the server's name.
  EXPECT_EQ(named->CommsEngine()->ServerName(), "Main");
  FreeSession(named);
  // An empty setting counts as no name, which sends the sessions below to the search.
  SetServerNameSetting("");

  // One server found: taken without the dialog.
  ScriptedSession::servers = {"alpha@1"};
  auto* one = NewSession<ScriptedSession>();
  EXPECT_TRUE(one->IsConnected());
  EXPECT_EQ(one->CommsEngine()->ServerName(), "alpha");
  EXPECT_TRUE(ui_.PickServerDialogs().empty());
  FreeSession(one);

  // Several: offered in the list's order (case ignored), the choice taken.
  ScriptedSession::servers = {"gamma@3", "Beta@2", "alpha@1"};
  // The dialog offers and returns the full entry; the cut at the '@' comes afterwards, so the
  // engine's name is "Beta".
  ui_.ScriptPickServer("Beta@2");
  auto* several = NewSession<ScriptedSession>();
  EXPECT_TRUE(several->IsConnected());
  ASSERT_EQ(ui_.PickServerDialogs().size(), 1u);
  // The servers were given as gamma, Beta, alpha. An order that minded case would put "Beta@2"
  // first, so this also checks that case is ignored.
  EXPECT_EQ(ui_.PickServerDialogs()[0], (std::vector<std::string>{"alpha@1", "Beta@2", "gamma@3"}));
  EXPECT_EQ(several->CommsEngine()->ServerName(), "Beta");
  FreeSession(several);
  // The named session added 0 and the two after it 1 each; picking from the dialog causes no
  // further search.
  EXPECT_EQ(ScriptedSession::searches, 2);
}

// No server named: in single-user mode (named, or the default) the attach
// reaches this process's server at once, with no search and no wait; under
// another transport's name the search runs its whole time and finds none
// (the transport in use carries no datagram), and the attach then connects.
TEST_F(ClientSessionTest, NoServerNamedSearchesOnlyOutsideSingleUserMode) {
  const struct {
    const char* protocol;  // the "Protocol" setting ("": none)
    uint32_t least_ms;
    // A search may end up to 999 ms after its nominal time. For the single-user rows both bounds
    // are 0, so the clock must not have moved at all.
    uint32_t most_ms;
    int searches;
  } cases[] = {
      {"", 0, 0, 0},
      {"Single User", 0, 0, 0},
      {"single user", 0, 0, 0},
      {"TCP/IP", kqbServerSearchTime, kqbServerSearchTime + 999, 1},
      {"NetBIOS", kqbServerSearchTime, kqbServerSearchTime + 999, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    SetProtocolSetting(c.protocol);
    // The counter is static and is set back for each row, so the expected number is that of one
    // session.
    CountingSession::searches = 0;
    const uint32_t start = clock_.Now();
    TQBClientSession* session = NewSession<CountingSession>();
    // The test clock moves only when a wait runs out: no wait, no tick.
    EXPECT_GE(clock_.Now() - start, c.least_ms);
    EXPECT_LE(clock_.Now() - start, c.most_ms);
    EXPECT_EQ(CountingSession::searches, c.searches);
    EXPECT_TRUE(session->IsConnected());
    // A search that finds nothing leaves the name empty, and the session connects all the same,
    // without asking the user to pick.
    EXPECT_EQ(session->CommsEngine()->ServerName(), "");
    EXPECT_TRUE(ui_.PickServerDialogs().empty());
    FreeSession(session);
  }
}

// The start of the comms engine is made to throw. The session must take in the exception, report
// it in one box and remain a usable object without a connection.
TEST_F(ClientSessionTest, AServerThatCannotStartGivesTheProtocolBoxAndNoSuccess) {
  const struct {
    const char* what;
    // The second row throws a plain int, so a handler that catches only exception classes would
    // let it through.
    std::exception_ptr raised;
  } cases[] = {
      {"a comms exception",
       std::make_exception_ptr(EqbCommsException(qbGeneralStringTable(), 128))},
      {"no exception class", std::make_exception_ptr(42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui_.Clear();
    ScriptedSession::fail_start = c.raised;
    // NewSession returns an object even though the start threw: the error shows in LastError and
    // in the box, not as an exception in the test.
    auto* session = NewSession<ScriptedSession>();
    EXPECT_FALSE(session->IsConnected());
    EXPECT_EQ(session->CommsEngine(), nullptr);
    EXPECT_EQ(session->LastError(), kqbResCannotConnect);
    ASSERT_EQ(ui_.Boxes().size(), 1u);
    EXPECT_EQ(ui_.Boxes()[0].text, "Network Protocol Failure");
    EXPECT_EQ(ui_.Boxes()[0].caption, CommsCaption());
    // A failed start must not leave a user counted on the embedded server, or the server would not
    // stop with the last session.
    EXPECT_EQ(qbEmbeddedServerUsers(), 0);
    // Unconnected: opening a database answers 0x2706; a request 0x2C0E.
    TBaseDatabase* database = nullptr;
    const std::string path = folder_.path().string();
    EXPECT_EQ(session->OpenDatabase(path.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                    nullptr, nullptr, database),
              kqbResInvalidHandle);
    EXPECT_EQ(database, nullptr);
    TqbExchange exchange;
    exchange.code = qbrqDatabaseAliasList;
    // Without a comms engine the request is answered by the session itself, with the same code
    // that the failed connection left in LastError.
    EXPECT_EQ(session->Request(exchange), kqbResCannotConnect);
    FreeSession(session);
  }
}

TEST_F(ClientSessionTest, AFolderTooLongForTheSessionConnectsNothing) {
  const std::string net_dir(DBIMAXPATHLEN + 1, 'd');
  // The folder is passed to qbCreate directly because NewSession gives none. At DBIMAXPATHLEN + 1
  // characters it is refused before an engine is made.
  auto* session = qbCreate<TQBClientSession>(nullptr, &sessions_, "Default", net_dir.c_str(), env_);
  EXPECT_EQ(session->LastError(), kqbResInvalidDirectory);
  EXPECT_EQ(session->CommsEngine(), nullptr);
  // No call at all reached the UI: this refusal shows no box, unlike a failed start or login.
  EXPECT_TRUE(ui_.calls().empty());
}

TEST_F(ClientSessionTest, TheClientNameIsTheEffectiveUsersLoginName) {
  TQBClientSession* session = NewSession();
  // The comms engine keeps 31 of the session's 63 characters.
  EXPECT_EQ(session->CommsEngine()->ClientName(),
            platform::EffectiveUserName().substr(0, kqbNameMax));
}

// ---- One server for every session ----------------------------------------------------

TEST_F(ClientSessionTest, TwoSessionsShareOneServerWhichStopsOnceWithTheLast) {
  TQBClientSession* first = NewSession();
  TQBClientSession* second = NewSession("Second");
  ASSERT_TRUE(first->IsConnected());
  ASSERT_TRUE(second->IsConnected());
  EXPECT_EQ(qbEmbeddedServerUsers(), 2);
  // Both engines hold the same server object, yet the server knows them as two clients with
  // different ids.
  EXPECT_EQ(first->CommsEngine()->EmbeddedServer(), second->CommsEngine()->EmbeddedServer());
  EXPECT_NE(first->CommsEngine()->ClientId(), second->CommsEngine()->ClientId());

  // The second session has a database open while the first one ends, so the server is in use at
  // that moment.
  TQBClientDatabase* kept = OpenScratchDatabase(*second);
  ASSERT_NE(kept, nullptr);
  FreeSession(first);
  // The server goes on for the second session.
  EXPECT_EQ(qbEmbeddedServerUsers(), 1);
  // Another open needs an answer from the server, which shows that it still works and is not
  // merely counted.
  EXPECT_NE(OpenScratchDatabase(*second), nullptr);
  FreeSession(second);
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  EXPECT_EQ(sessions_.Count(), 0);
}

// ---- The request road ------------------------------------------------------------------

TEST_F(ClientSessionTest, OneRequestValueTravelsUnchangedAndReportsItsReplyLength) {
  TQBClientSession* session = NewSession();
  TQBClientDatabase* database = OpenScratchDatabase(*session);
  ASSERT_NE(database, nullptr);
  // The in-transaction flag is one byte: asked for into four, the reply says
  // one came, and the fixed-size check refuses it unread.
  uint8_t reply[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  uint8_t request[4];
  // The request is just the server's id of the database, as four bytes with the lowest first.
  platform::StoreU32LE(request, database->ServerId());
  TqbExchange exchange;
  exchange.code = qbrqDatabaseInTrans;
  exchange.request = request;
  exchange.reply = reply;
  EXPECT_EQ(database->Request(exchange), kqbResSuccess);
  EXPECT_EQ(exchange.reply_length, 1u);
  // The check compares the reply's length with the room asked for: 1 against 4 is a network error,
  // although the request itself succeeded.
  EXPECT_EQ(qbFixedReplyResult(kqbResSuccess, exchange), kqbResNetworkError);
  // An error that is already there passes through and is not replaced by the length error.
  EXPECT_EQ(qbFixedReplyResult(kqbResInvalidHandle, exchange), kqbResInvalidHandle);
  // Narrowing the span to one byte makes both lengths 1, so the same exchange now passes without
  // being sent again.
  exchange.reply = std::span<uint8_t>(reply, 1);
  EXPECT_EQ(qbFixedReplyResult(kqbResSuccess, exchange), kqbResSuccess);
  EXPECT_EQ(reply[0], 0);  // not in a transaction
  EXPECT_EQ(reply[1], 0xEE);

  // A stream reply: the alias list.
  platform::MemoryStream aliases;
  TqbExchange list;
  list.code = qbrqDatabaseAliasList;
  list.reply_stream = &aliases;
  EXPECT_EQ(session->Request(list), kqbResSuccess);
  EXPECT_EQ(list.reply_length, aliases.Size());
  // The list is a run of records of fixed size, so its length divides evenly; an empty list passes
  // too.
  EXPECT_EQ(aliases.Size() % kqbAliasSize, 0u);
}

// ---- Databases --------------------------------------------------------------------------

// A folder (made) whose path with its separator is |length| characters.
std::string FolderOfLength(const fs::path& base, size_t length) {
  std::string path = base.string() + "/";
  // At least one 'f' has to fit between the base and the closing separator, or the unsigned
  // subtraction below would wrap.
  EXPECT_LT(path.size() + 1, length);
  // With a base of 20 characters and a length of 219, the path is 21 so far and takes 197 more;
  // the separator added at the return makes 219.
  path += std::string(length - path.size() - 1, 'f');
  fs::create_directories(path);
  return path + "/";
}

TEST_F(ClientSessionTest, OpenByFolderAndCloseSendOneRequestEach) {
  TQBClientSession* session = NewSession();
  // The counter is put in after the session has connected, so the replies of the login are not in
  // its counts.
  ReplyCounter replies(*session->CommsEngine());
  TQBClientDatabase* database = OpenScratchDatabase(*session);
  ASSERT_NE(database, nullptr);
  EXPECT_NE(database->ServerId(), kqbNoServerId);
  EXPECT_EQ(replies.Of(qbrqDatabaseOpenNoAlias), 1);
  // The folder's descriptor: '/' appended.
  EXPECT_EQ(std::string(database->Desc().szPhyName), folder_.path().string() + "/");
  EXPECT_EQ(database->OpenPath(), folder_.path().string() + "/");
  EXPECT_EQ(session->Databases().Count(), 1);

  // CloseDatabase clears the variable it is given, and that must be of the base type. The other
  // pointer, database, is not cleared and must not be used after the close.
  TBaseDatabase* handle = database;
  EXPECT_EQ(session->CloseDatabase(handle), kqbResSuccess);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(session->Databases().Count(), 0);
  EXPECT_EQ(replies.Of(qbrqDatabaseClose), 1);

  // Nil, or another session's database: 0x2706 and nothing sent.
  TQBClientSession* other = NewSession("Other");
  TBaseDatabase* foreign = OpenScratchDatabase(*other);
  ASSERT_NE(foreign, nullptr);
  // Takes out the open and the close counted so far, so that All() can show that the two refused
  // closes sent nothing.
  replies.Reset();
  TBaseDatabase* none = nullptr;
  EXPECT_EQ(session->CloseDatabase(none), kqbResInvalidHandle);
  EXPECT_EQ(session->CloseDatabase(foreign), kqbResInvalidHandle);
  // A refused close leaves the caller's pointer as it was, and the database stays open in the
  // session that owns it.
  EXPECT_NE(foreign, nullptr);
  EXPECT_EQ(other->Databases().Count(), 1);
  EXPECT_EQ(replies.All(), 0);
}

TEST_F(ClientSessionTest, FoldersOf219AndOf220Characters) {
  TQBClientSession* session = NewSession();
  ReplyCounter replies(*session->CommsEngine());
  // The limit counts the closing separator, and FolderOfLength includes it in the length it makes.
  // Both folders really exist, so only their length decides.
  const std::string fits = FolderOfLength(folder_.path(), kqbFolderPathMax);
  TBaseDatabase* database = nullptr;
  EXPECT_EQ(session->OpenDatabase(fits.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, database),
            kqbResSuccess);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(replies.Of(qbrqDatabaseOpenNoAlias), 1);

  const std::string too_long = FolderOfLength(folder_.path(), kqbFolderPathMax + 1);
  TBaseDatabase* refused = nullptr;
  EXPECT_EQ(session->OpenDatabase(too_long.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr,
                                  0, nullptr, nullptr, refused),
            kqbResInvalidDirectory);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(replies.Of(qbrqDatabaseOpenNoAlias), 1);  // nothing sent
  EXPECT_EQ(session->Databases().Count(), 1);
  // The refusal comes from the client, without a reply, and is still recorded as the session's
  // last error.
  EXPECT_EQ(session->LastError(), kqbResInvalidDirectory);

  // A folder no descriptor can hold: refused before any request.
  const std::string huge = "/" + std::string(DBIMAXPATHLEN + 5, 'h');
  EXPECT_EQ(session->OpenDatabase(huge.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, refused),
            kqbResInvalidDirectory);
  // Of the three opens only the first reached the server.
  EXPECT_EQ(replies.All(), 1);
}

TEST_F(ClientSessionTest, ARefusedOpenLeavesNothingBehind) {
  TQBClientSession* session = NewSession();
  ReplyCounter replies(*session->CommsEngine());
  TBaseDatabase* database = nullptr;
  // The path is short enough for the client, so the request goes out and the refusal is the
  // server's; hence the count of 1 below.
  const std::string missing = (folder_.path() / "missing").string();
  EXPECT_EQ(session->OpenDatabase(missing.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, database),
            kqbResInvalidDirectory);
  EXPECT_EQ(database, nullptr);
  EXPECT_EQ(session->Databases().Count(), 0);
  EXPECT_EQ(replies.Of(qbrqDatabaseOpenNoAlias), 1);

  // Neither a folder nor an alias: the empty descriptor, which the server
  // refuses.
  EXPECT_EQ(session->OpenDatabase("NoSuchAlias", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, database),
            kqbResInvalidDirectory);
  EXPECT_EQ(database, nullptr);
  EXPECT_EQ(session->Databases().Count(), 0);
  // The second refusal came from the server as well. Both times the session's list is empty again
  // afterwards.
  EXPECT_EQ(replies.Of(qbrqDatabaseOpenNoAlias), 2);
}

// One optional parameter "qbpath" (any case) naming |path|.
struct QbPathOption {
  explicit QbPathOption(const std::string& path) : values(path.begin(), path.end()) {
    values.push_back(0);
    std::strcpy(desc.szName, "QbPath");
    desc.iOffset = 0;
    // Taken after the zero was added, so the length includes it: "/tmp/" gives 6.
    desc.iLen = static_cast<uint16_t>(values.size());
  }
  FLDDesc desc{};
  std::vector<uint8_t> values;
};

TEST_F(ClientSessionTest, TheQbPathOptionNamesTheFolderWhateverTheDescriptionSays) {
  TQBClientSession* session = NewSession();
  const std::string path = folder_.path().string() + "/";
  QbPathOption option(path);
  DBDesc desc{};
  // A folder that does not exist, so the open can succeed only if the option replaces it.
  std::strcpy(desc.szPhyName, "/no/such/folder/");
  TBaseDatabase* database = nullptr;
  // The 1 is the number of optional parameters; their descriptors and their values follow as two
  // pointers.
  EXPECT_EQ(session->OpenDatabaseDesc(desc, dbiREADWRITE, dbiOPENSHARED, nullptr, 1, &option.desc,
                                      option.values.data(), database),
            kqbResSuccess);
  auto* client = dynamic_cast<TQBClientDatabase*>(database);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->OpenPath(), path);
  EXPECT_EQ(std::string(client->Desc().szPhyName), path);

  // Through the name too: the option wins over the folder named.
  TBaseDatabase* by_name = nullptr;
  EXPECT_EQ(session->OpenDatabase("/no/such/folder", nullptr, dbiREADONLY, dbiOPENSHARED, nullptr,
                                  1, &option.desc, option.values.data(), by_name),
            kqbResSuccess);
  ASSERT_NE(by_name, nullptr);

  // An option of 220 characters is refused whole, never cut.
  QbPathOption too_long(FolderOfLength(folder_.path(), kqbFolderPathMax + 1));
  // One character over the limit. Had the path been cut to fit, the answer would depend on some
  // other folder; the refusal shows that it was not.
  TBaseDatabase* refused = nullptr;
  EXPECT_EQ(session->OpenDatabaseDesc(desc, dbiREADWRITE, dbiOPENSHARED, nullptr, 1, &too_long.desc,
                                      too_long.values.data(), refused),
            kqbResInvalidDirectory);
  EXPECT_EQ(refused, nullptr);
}

TEST_F(ClientSessionTest, LocaleObjectIsNilAndTheDatabaseListNeedsItsMaker) {
  TQBClientSession* session = NewSession();
  // Starts as a non-null value, so the null found below must have been written by the call.
  void* locale = &locale;
  EXPECT_EQ(session->GetLdObj(nullptr, locale), kqbResSuccess);
  EXPECT_EQ(locale, nullptr);

  TBaseTable* list = nullptr;
  // With no maker set, there is nothing to create the list with, so the call answers an error and
  // leaves the pointer null.
  session->TEST_SetCursorMakers(TqbClientCursorMakers{});
  EXPECT_EQ(session->OpenDatabaseList(list), kqbResInvalidHandle);
  EXPECT_EQ(list, nullptr);
  // The maker's list is opened and handed out whatever its open answered.
  TqbClientCursorMakers makers;
  int made = 0;
  makers.database_list = [&made](TQBClientSession& owner) -> TBaseTable* {
    ++made;
    // The maker puts the cursor into the session's own list collection, which is where the last
    // check looks for it.
    return qbCreate<TBaseTable>(&owner, &owner.ListCursors(), "DBLIST", dbiREADONLY, dbiOPENEXCL);
  };
  session->TEST_SetCursorMakers(std::move(makers));
  EXPECT_EQ(session->OpenDatabaseList(list), kqbResInvalidHandle);  // the base cursor's open
  // The pointer is set although the call returned an error, so here the result code does not tell
  // whether a list was handed out.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(session->ListCursors().IndexOf(list), 0);
}

// The aliases of the server, by the alias list request.
std::vector<std::pair<std::string, std::string>> ServerAliases(TQBClientSession& session) {
  platform::MemoryStream stream;
  TqbExchange exchange;
  exchange.code = qbrqDatabaseAliasList;
  exchange.reply_stream = &stream;
  EXPECT_EQ(session.Request(exchange), kqbResSuccess);
  std::vector<std::pair<std::string, std::string>> aliases;
  // Steps from record to record and stops before a partial one: with two records the offsets are 0
  // and kqbAliasSize.
  for (size_t at = 0; at + kqbAliasSize <= stream.Size(); at += kqbAliasSize) {
    std::string name;
    std::string path;
    // Each field is a length-prefixed string with its own maximum; a stored length that does not
    // fit makes the load fail, and the test with it.
    EXPECT_TRUE(qbLoadShortStrField(stream.Memory() + at + kqbAliasName, kqbNameMax, name));
    EXPECT_TRUE(qbLoadShortStrField(stream.Memory() + at + kqbAliasPath, kqbFolderPathMax, path));
    aliases.emplace_back(name, path);
  }
  return aliases;
}

TEST_F(ClientSessionTest, AddAliasTakesThePathOfItsParameters) {
  TQBClientSession* session = NewSession();
  const std::string folder = folder_.path().string() + "/";
  fs::create_directories(folder_.path() / "other");
  const std::string other = (folder_.path() / "other").string() + "/";
  // The path is taken out of the PATH entry: the quotes and the READONLY entry after the semicolon
  // do not become part of it.
  EXPECT_EQ(
      session->AddAlias("Cards", nullptr, ("PATH:\"" + folder + "\";READONLY").c_str(), false),
      kqbResSuccess);
  // A parameter text without a PATH entry is taken as the path itself.
  EXPECT_EQ(session->AddAlias("Plain", nullptr, other.c_str(), true), kqbResSuccess);
  // The server keeps each folder in its canonical form.
  const auto aliases = ServerAliases(*session);
  using Alias = std::pair<std::string, std::string>;
  // The folder was given with a closing '/', and the server's list has it without one, so the
  // comparison uses the bare path.
  EXPECT_NE(std::find(aliases.begin(), aliases.end(), Alias("Cards", folder_.path().string())),
            aliases.end());
  EXPECT_NE(std::find(aliases.begin(), aliases.end(),
                      Alias("Plain", (folder_.path() / "other").string())),
            aliases.end());

  // Names and paths that do not fit are refused, and nothing is sent.
  ReplyCounter replies(*session->CommsEngine());
  // A name of 32 characters is one over the limit; the path is good, so the name alone causes the
  // refusal.
  EXPECT_EQ(session->AddAlias(std::string(32, 'a').c_str(), nullptr, folder.c_str(), false),
            kqbResInvalidParameter);
  // Here the name is good and the path is one character too long, which gives the directory error
  // and not the parameter error.
  EXPECT_EQ(session->AddAlias("Long", nullptr,
                              ("PATH:" + std::string(kqbFolderPathMax + 1, 'p')).c_str(), false),
            kqbResInvalidDirectory);
  EXPECT_EQ(replies.All(), 0);
}

}  // namespace
}  // namespace qbtest
