// The client tests' fixture over the embedded server.
#include "tests/client/client_server_fixture.h"

#include <cstdlib>
#include <fstream>

#include "comms/base_protocol.h"
#include "comms/client_settings.h"
#include "comms/embedded_server_lease.h"
#include "comms/packets.h"
#include "platform/byte_order.h"
#include "platform/settings_store.h"

namespace qbtest {

ReplyCounter::ReplyCounter(TqbClientCommsEngine& comms) : comms_(comms) {
  comms.Protocol().SetOnReceive(
      [this](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t length) {
        if (length >= kqbPacketHeaderSize) {
          const TqbPacketHeader head = qbLoadPacketHeader(data);
          if (head.message_id != qbcmPacketAck && head.first_packet != 0) {
            ++replies_[head.message_id];
            ++all_;
          }
        }
        return comms_.PacketReceived(id, data, length);
      });
}

ReplyCounter::~ReplyCounter() {
  TqbClientCommsEngine& comms = comms_;
  comms.Protocol().SetOnReceive(
      [&comms](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t length) {
        return comms.PacketReceived(id, data, length);
      });
}

int ReplyCounter::Of(uint32_t code) const {
  const auto found = replies_.find(code);
  return found == replies_.end() ? 0 : found->second;
}

void ReplyCounter::Reset() {
  replies_.clear();
  all_ = 0;
}

namespace {

// The fixture that lives now (one at a time in a test program).
ClientServerTest* g_live_fixture = nullptr;

}  // namespace

ClientServerTest::ClientServerTest() {
  g_live_fixture = this;
  if (const char* saved = std::getenv("QB_SETTINGS_FILE")) saved_settings_file_ = saved;
  ::setenv("QB_SETTINGS_FILE", (folder_.path() / "client.ini").c_str(), 1);
  env_.server_settings_file.reset();
  qbClientConfig.user_name.clear();
  qbClientConfig.password.clear();
  qbClientConfig.default_server_name.clear();
  qbClientConfig.login_tries = 3;
}

ClientServerTest::~ClientServerTest() {
  sessions_.FreeAllItems();
  // The last session's end shut the embedded server down.
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  g_live_fixture = nullptr;
  if (saved_settings_file_) {
    ::setenv("QB_SETTINGS_FILE", saved_settings_file_->c_str(), 1);
  } else {
    ::unsetenv("QB_SETTINGS_FILE");
  }
  qbClientConfig = saved_config_;
  qbServerDebugLog = saved_debug_log_;
}

void ClientServerTest::UseServerSettings(const std::string& lines) {
  const std::filesystem::path file = folder_.path() / "server.set";
  std::ofstream(file) << lines;
  env_.server_settings_file = file.string();
}

DBIResult ClientServerTest::DbiInitOverFixture(DBIEnv*) noexcept {
  if (g_live_fixture == nullptr) {
    ADD_FAILURE() << "DbiInitOverFixture without a live ClientServerTest";
    return kqbResEngineNotInitialized;
  }
  return g_live_fixture->InitEngine();
}

void ClientServerTest::SetServerNameSetting(const std::string& name) {
  platform::SettingsKey key;
  ASSERT_TRUE(key.Open(qbClientConfigKey(), true));
  ASSERT_TRUE(key.WriteString(kqbServerNameValue, name));
}

TQBClientDatabase* ClientServerTest::OpenScratchDatabase(TQBClientSession& session) {
  TBaseDatabase* database = nullptr;
  const std::string path = folder_.path().string();
  EXPECT_EQ(session.OpenDatabase(path.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                 nullptr, nullptr, database),
            kqbResSuccess);
  return dynamic_cast<TQBClientDatabase*>(database);
}

}  // namespace qbtest
