// The client tests' fixture over the embedded server: a scratch data folder
// (handed to the server through env_) and a settings file
// ($QB_SETTINGS_FILE) of the test's own, the test clock, a headless UI,
// sessions and engines made over the fixture's surroundings (env_: the
// scratch folder's engine settings, no settings file for the server unless a
// test names one, the client's cursor makers), and the client configuration
// record put back afterwards.
// Sessions are made in a collection of the fixture's own and freed before
// anything else goes.
//
// CardsDesc describes the client tests' "cards" table (the kClient shape of
// tests/support/cards_table.h) in the client's own terms, for a table the
// client creates itself; CardRecord and InsertCard make and insert its
// records through a client cursor.
//
// ReplyCounter counts the replies a session's comms engine receives, per
// request code: every request that goes out gets its reply, so a call that
// sends nothing adds nothing.
#ifndef QB_TESTS_CLIENT_CLIENT_SERVER_FIXTURE_H_
#define QB_TESTS_CLIENT_CLIENT_SERVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/bde_types.h"
#include "client/client_database.h"
#include "client/client_env.h"
#include "client/client_session.h"
#include "client/collections.h"
#include "client/dbi.h"
#include "comms/client_comms_engine.h"
#include "foundation/client_configuration.h"
#include "platform/headless_ui.h"
#include "platform/ticks.h"
#include "tests/comms/comms_test_support.h"
#include "tests/support/cards_table.h"

namespace qbtest {

// The kClient cards table as the client describes it ("cards.qbd"): its
// fields and indexes from the shape's rows, and two validity descriptors
// for the Note field, the first marking it required, the second not.
struct CardsDesc {
  CardsDesc();

  FLDDesc fields[3] = {};
  VCHKDesc checks[2] = {};
  IDXDesc indexes[2] = {};
  CRTblDesc table{};
};

// A record of |cursor|'s table with Id |id| and Note |note| (Title null).
std::vector<uint8_t> CardRecord(TqbClientCursor& cursor, int32_t id, const std::string& note);

// Inserts the card of |id| and |note| through |cursor| (request 0x0805 sent
// through |database|): the server's answer.
TqbResult InsertCard(TQBClientDatabase& database, TqbClientCursor& cursor, int32_t id,
                     const std::string& note = "n");

class ReplyCounter {
 public:
  // Puts itself in front of |comms|'s receive event.
  explicit ReplyCounter(TqbClientCommsEngine& comms);
  // Gives the event back to the engine alone.
  ~ReplyCounter();
  ReplyCounter(const ReplyCounter&) = delete;
  ReplyCounter& operator=(const ReplyCounter&) = delete;

  // Replies of |code| since the start (or the last Reset).
  int Of(uint32_t code) const;
  // Replies of every code.
  int All() const { return all_; }
  void Reset();

 private:
  TqbClientCommsEngine& comms_;
  std::map<uint32_t, int> replies_;
  int all_ = 0;
};

class ClientServerTest : public testing::Test {
 public:
  // DbiInit over the live fixture's env_: the DbiInit of the entry points
  // a test's dataset session calls (tests/dataset/fixture_entry_points.h).
  static DBIResult DbiInitOverFixture(DBIEnv* env) noexcept;

 protected:
  ClientServerTest();
  ~ClientServerTest() override;

  // A new session (a T: TQBClientSession or a test's descendant), made by
  // qbCreate in the fixture's collection over env_.
  template <class T = TQBClientSession>
  T* NewSession(const char* name = "Default") {
    return qbCreate<T>(nullptr, &sessions_, name, nullptr, env_);
  }
  // Frees |session| (the variable is cleared).
  template <class T>
  void FreeSession(T*& session) {
    TGraniteObject::Free(session);
    session = nullptr;
  }
  // The embedded server a session or engine made from now on starts reads a
  // settings file with |lines|.
  void UseServerSettings(const std::string& lines);
  // DbiInit over env_ (qbDbiInitOver).
  DBIResult InitEngine() { return qbDbiInitOver(env_); }
  // The settings file's "ServerName" := |name|.
  void SetServerNameSetting(const std::string& name);
  // A connected session with a database open on the scratch folder.
  TQBClientDatabase* OpenScratchDatabase(TQBClientSession& session);

  platform::TestClock clock_{1000};
  ScratchDataFolder folder_;
  platform::HeadlessUi ui_;
  // The surroundings the fixture's sessions and engines are made with.
  TqbClientEnv env_ = qbProgramClientEnv(folder_.Settings());

 private:
  platform::ScopedUi installed_ui_{ui_};
  TqbClientConfig saved_config_ = qbClientConfig;
  uint8_t saved_debug_log_ = qbServerDebugLog.load();
  std::optional<std::string> saved_settings_file_;

 protected:
  TGraniteCollection sessions_;
};

}  // namespace qbtest

#endif  // QB_TESTS_CLIENT_CLIENT_SERVER_FIXTURE_H_
