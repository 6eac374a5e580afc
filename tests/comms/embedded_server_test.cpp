// The embedded server with its client comms engines: start, sharing, the
// attach and its failures, and the last release.
#include "comms/embedded_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "comms/client_comms_engine.h"
#include "comms/request_codes.h"
#include "foundation/client_configuration.h"
#include "foundation/exceptions.h"
#include "platform/window_messages.h"
#include "server/engine/configuration_tables.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;

// A test clock and a scratch data folder; client engines that share the
// process's embedded server.
class EmbeddedServerTest : public testing::Test {
 protected:
  void TearDown() override {
    ASSERT_EQ(qbEmbeddedServerUsers(), 0) << "a test left the server running";
    qbServerDebugLog = saved_debug_log_;
  }

  // A client engine that has started (or shares) the embedded server.
  std::unique_ptr<TqbClientCommsEngine> Client(std::optional<std::string> settings = std::nullopt) {
    auto client = std::make_unique<TqbClientCommsEngine>("tester", std::nullopt);
    client->StartEmbeddedServer(folder_.Settings(), settings);
    return client;
  }
  std::string Settings(std::string_view text) {
    const fs::path path = folder_.path() / "settings.txt";
    std::ofstream(path) << text;
    return path.string();
  }
  bool TableExists(std::string_view name) const {
    return fs::exists(folder_.path() / (std::string(name) + ".QBD"));
  }

  platform::TestClock clock_{1000};
  ScratchDataFolder folder_;
  uint8_t saved_debug_log_ = qbServerDebugLog.load();
};

TEST_F(EmbeddedServerTest, StartsOnceAndIsSharedByEveryClient) {
  qbServerDebugLog = 1;
  auto first = Client();
  ASSERT_NE(first->EmbeddedServer(), nullptr);
  TqbEmbeddedServer& server = *first->EmbeddedServer();
  EXPECT_EQ(qbEmbeddedServerUsers(), 1);
  EXPECT_EQ(qbEmbeddedServerEngine.load(), &server.Engine());
  EXPECT_EQ(qbServerDebugLog.load(), 0);
  EXPECT_EQ(server.Comms().GetServerName(), "SingleEXE");
  EXPECT_EQ(server.Comms().NotifyWindow(), server.NotifyWindow());
  EXPECT_TRUE(first->Protocol().Activated());
  EXPECT_TRUE(TableExists(kqbUserTable));    // the built-in administrator
  first->StartEmbeddedServer(folder_.Settings(), std::nullopt);  // one share per engine
  EXPECT_EQ(qbEmbeddedServerUsers(), 1);

  auto second = Client();
  EXPECT_EQ(second->EmbeddedServer(), &server);
  EXPECT_EQ(qbEmbeddedServerUsers(), 2);
  ASSERT_EQ(first->AttachToServer("", "", ""), kqbResSuccess);
  ASSERT_EQ(second->AttachToServer("", "", ""), kqbResSuccess);
  EXPECT_NE(first->ClientId(), second->ClientId());
  EXPECT_EQ(server.Comms().Protocol().ConnectionCount(), 2);

  // The first one's end leaves the server to the second, and writes nothing.
  first.reset();
  EXPECT_EQ(qbEmbeddedServerUsers(), 1);
  EXPECT_FALSE(TableExists(kqbGeneralInfoTable));
  EXPECT_FALSE(TableExists(kqbAliasTable));
  TqbExchange check;
  check.code = qbrqCheckSecureComms;
  EXPECT_EQ(second->ExchangeRequest(check), kqbResSuccess);
  EXPECT_EQ(server.Comms().Protocol().ConnectionCount(), 1);

  // The last one shuts it down and writes the configuration.
  second.reset();
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  EXPECT_EQ(qbEmbeddedServerEngine.load(), nullptr);
  EXPECT_TRUE(TableExists(kqbGeneralInfoTable));
  EXPECT_TRUE(TableExists(kqbAliasTable));
}

// A client's requests come to the server without a notice: its idle step
// serves them, so no exchange leaves a message for the notify window. A lost
// connection is still announced, and its detach notice served.
TEST_F(EmbeddedServerTest, TheIdleStepServesRequestsThatCameWithoutANotice) {
  auto client = Client();
  auto other = Client();
  ASSERT_EQ(client->AttachToServer("", "", ""), kqbResSuccess);
  ASSERT_EQ(other->AttachToServer("", "", ""), kqbResSuccess);
  TqbEmbeddedServer& server = *client->EmbeddedServer();
  TqbDataMessageQueue& requests = server.Comms().RequestQueue();
  platform::Message message;
  EXPECT_FALSE(platform::Peek(server.NotifyWindow(), message));
  EXPECT_EQ(requests.ReadyCount(), 0);
  EXPECT_FALSE(server.ServeOne());

  other.reset();  // its connection goes: the detach notice is queued
  EXPECT_EQ(requests.ReadyCount(), 1);
  EXPECT_TRUE(server.ServeOne());
  EXPECT_EQ(requests.ReadyCount(), 0);
  for (int i = 0; i < 4 && server.ServeOne(); ++i) {
  }
  EXPECT_FALSE(server.ServeOne());
  EXPECT_EQ(server.Comms().Protocol().ConnectionCount(), 1);

  TqbExchange check;
  check.code = qbrqCheckSecureComms;
  EXPECT_EQ(client->ExchangeRequest(check), kqbResSuccess);
  EXPECT_FALSE(platform::Peek(server.NotifyWindow(), message));
}

TEST_F(EmbeddedServerTest, NoAutoSaveWritesNothingAtTheEnd) {
  auto client = Client(Settings("NOAUTOSAVECFG=TRUE\n"));
  ASSERT_EQ(client->AttachToServer("", "", ""), kqbResSuccess);
  client.reset();
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  EXPECT_FALSE(TableExists(kqbGeneralInfoTable));
  EXPECT_FALSE(TableExists(kqbAliasTable));
}

// The engine starts over the settings its first client hands in (its data
// folder, its cache ceiling); a running server keeps them.
TEST_F(EmbeddedServerTest, TheEngineStartsOverTheSettingsItsFirstClientHandsIn) {
  TqbEngineSettings settings = folder_.Settings();
  settings.cache_megabytes = 64;
  auto first = std::make_unique<TqbClientCommsEngine>("tester", std::nullopt);
  first->StartEmbeddedServer(settings, std::nullopt);
  TqbServerEngine& engine = first->EmbeddedServer()->Engine();
  EXPECT_EQ(engine.Configuration().DataFolder(), folder_.path().string());
  EXPECT_EQ(engine.Configuration().GeneralInfo().cache_megabytes, 64);
  EXPECT_EQ(engine.BufferManager().CacheCeiling(), int64_t{64} << 20);
  EXPECT_TRUE(TableExists(kqbUserTable));

  const ScratchFolder elsewhere("qb_elsewhere");
  auto second = std::make_unique<TqbClientCommsEngine>("tester", std::nullopt);
  second->StartEmbeddedServer(TqbEngineSettings{.data_folder = elsewhere.string()}, std::nullopt);
  EXPECT_EQ(&second->EmbeddedServer()->Engine(), &engine);
  EXPECT_EQ(engine.Configuration().DataFolder(), folder_.path().string());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  second.reset();
  first.reset();
}

// A start that fails (no window can be made on this thread) frees the
// engine it made and counts nothing.
TEST_F(EmbeddedServerTest, AFailedStartFreesWhatItMade) {
  int32_t number = 0;
  platform::SetWakeDescriptorOpener([] { return -1; });
  std::thread([&] {
    try {
      TqbEmbeddedServerLease::Acquire(folder_.Settings(), std::nullopt);
    } catch (const EqbCommsException& e) {
      number = e.MessageNumber();
    }
  }).join();
  platform::SetWakeDescriptorOpener(nullptr);
  EXPECT_EQ(number, 128);
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  EXPECT_EQ(qbEmbeddedServerEngine.load(), nullptr);
  EXPECT_FALSE(TableExists(kqbGeneralInfoTable));

  // The next start works.
  auto client = Client();
  EXPECT_EQ(client->AttachToServer("", "", ""), kqbResSuccess);
}

TEST_F(EmbeddedServerTest, SecureServerChecksTheKey) {
  auto client = Client(Settings("USELOGIN=YES\n"));
  // An unknown user is refused by the attach itself.
  EXPECT_EQ(client->AttachToServer("", "NOBODY", "x"), kqbResUnknownUser);
  EXPECT_FALSE(client->IsConnected());
  // A wrong password gives a wrong key: the server hangs up at the check.
  EXPECT_EQ(client->AttachToServer("", std::string(kqbBuiltInUserId), "wrong"), kqbResUnknownUser);
  EXPECT_FALSE(client->IsConnected());
  TqbExchange check;
  check.code = qbrqCheckSecureComms;
  EXPECT_EQ(client->ExchangeRequest(check), kqbResCannotConnect);
  EXPECT_EQ(client->AttachToServer("", std::string(kqbBuiltInUserId), "Morvikandu"), kqbResSuccess);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->ExchangeRequest(check), kqbResSuccess);
}

// The server hangs up a client whose key has gone wrong: the request
// answers 11276 and the engine is no longer connected.
TEST_F(EmbeddedServerTest, ConnectionLostAnswers11276) {
  auto client = Client();
  ASSERT_EQ(client->AttachToServer("", "", ""), kqbResSuccess);
  client->Protocol().SetKeySeed(client->Protocol().KeySeed() ^ 0x55);
  TqbExchange check;
  check.code = qbrqCheckSecureComms;
  EXPECT_EQ(client->ExchangeRequest(check), kqbResConnectionLost);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->ExchangeRequest(check), kqbResCannotConnect);
  EXPECT_EQ(client->EmbeddedServer()->Comms().Protocol().ConnectionCount(), 0);
}

// A request the server never answers (the detach notice that only the server
// sends itself) waits out the reply time-out, then the engine detaches.
TEST_F(EmbeddedServerTest, NoReplyTimesOut) {
  auto client = Client();
  ASSERT_EQ(client->AttachToServer("", "", ""), kqbResSuccess);
  TqbExchange notice;
  notice.code = qbrqDetachServerJustInCase;
  const uint32_t start = clock_.Now();
  EXPECT_EQ(client->ExchangeRequest(notice), kqbResConnectionLost);
  EXPECT_EQ(clock_.Now() - start, static_cast<uint32_t>(kqbReplyTimeout));
  EXPECT_FALSE(client->IsConnected());
}

}  // namespace
}  // namespace qbtest
