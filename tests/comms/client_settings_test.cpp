// The client's settings: protocol and server name from the settings store.
#include "comms/client_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/settings_store.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// A settings file of the test's own ($QB_SETTINGS_FILE), missing at first
// (and its folder too).
class ClientSettingsTest : public testing::Test {
 protected:
  // The variable must be set before a test reads the store; it names a file whose folder does not
  // exist yet. The default name is process-wide state, so its old value is kept here for TearDown.
  void SetUp() override {
    ::setenv("QB_SETTINGS_FILE", file_.c_str(), 1);
    saved_default_ = qbClientConfig.default_server_name;
  }
  void TearDown() override {
    qbClientConfig.default_server_name = saved_default_;
    ::unsetenv("QB_SETTINGS_FILE");
  }
  // Opens the key with create true, so a test needs no file beforehand. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void Write(std::string_view name, std::string_view value) {
    platform::SettingsKey key;
    ASSERT_TRUE(key.Open(qbClientConfigKey(), true));
    ASSERT_TRUE(key.WriteString(name, value));
  }

  // Declared first because members initialise in declaration order: |dir_| is taken from it and
  // |file_| from |dir_|.
  const qbtest::ScratchFolder scratch_{"qb_client_settings"};
  const fs::path dir_ = scratch_.path();
  const fs::path file_ = dir_ / "cfg" / "Quillbase.ini";
  std::string saved_default_;
};

TEST_F(ClientSettingsTest, KeyText) {
  EXPECT_EQ(qbClientConfigKey(), "\\Software\\Brackwater\\Quillbase\\Client Configuration");
}

// A read makes the missing key (and its file) and gives the defaults.
TEST_F(ClientSettingsTest, AReadCreatesTheMissingKey) {
  ASSERT_FALSE(fs::exists(file_));
  qbClientConfig.default_server_name = "Fallback";
  EXPECT_EQ(qbReadClientServerName(), "Fallback");
  ASSERT_TRUE(fs::exists(file_));
  platform::SettingsKey key;
  EXPECT_TRUE(key.Open(qbClientConfigKey(), false));

  // Takes the file away again so that the protocol read has to create it by itself; the stale name
  // below shows that the read overwrites what the caller passed.
  fs::remove_all(dir_);
  std::optional<TqbProtocolClass> protocol;
  std::string name = "stale";
  qbReadClientProtocol(protocol, name);
  EXPECT_EQ(protocol, TqbProtocolClass::kSingleUser);
  EXPECT_EQ(name, "Single User");
  EXPECT_TRUE(fs::exists(file_));
}

// A settings file that cannot be written: the read goes on, silently.
TEST_F(ClientSettingsTest, AReadWithoutAWritableStoreIsSilent) {
  fs::create_directories(dir_);
  // A plain file named cfg blocks the folder that the settings file needs, so neither can be
  // created.
  std::ofstream(dir_ / "cfg") << "a file where the folder would be";
  qbClientConfig.default_server_name = "";
  EXPECT_EQ(qbReadClientServerName(), "");
  EXPECT_EQ(qbClientProtocolClass(), TqbProtocolClass::kSingleUser);
}

TEST_F(ClientSettingsTest, ProtocolTable) {
  const struct {
    const char* value;
    TqbProtocolClass protocol;
    const char* name;
  } cases[] = {
      {"tcp/ip", TqbProtocolClass::kTcpIp, "tcp/ip"},
      {"IPX/SPX", TqbProtocolClass::kIpxSpx, "IPX/SPX"},
      {"single user", TqbProtocolClass::kSingleUser, "single user"},
      {"NetBios", TqbProtocolClass::kNetBIOS, "NetBios"},
      {"TCP", TqbProtocolClass::kSingleUser, "Single User"},
      {"", TqbProtocolClass::kSingleUser, "Single User"},
  };
  // The match ignores case but needs the whole word: tcp/ip is found and its name comes back
  // spelled as stored, while TCP matches nothing and gives Single User.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Write(kqbProtocolValue, c.value);
    std::optional<TqbProtocolClass> protocol;
    std::string name;
    qbReadClientProtocol(protocol, name);
    EXPECT_EQ(protocol, c.protocol);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(qbClientProtocolClass(), c.protocol);
  }
  // A class handed in replaces the store.
  std::optional<TqbProtocolClass> protocol;
  std::string name;
  // The store still holds the empty value of the last case, which would give single user, so this
  // result can only come from the argument.
  qbReadClientProtocol(protocol, name, TqbProtocolClass::kIpxSpx);
  EXPECT_EQ(protocol, TqbProtocolClass::kIpxSpx);
  EXPECT_EQ(name, "IPX/SPX");
  // Nothing in the system sets the process's override.
  EXPECT_FALSE(qbProtocolOverride.has_value());
}

TEST_F(ClientSettingsTest, DisplayNames) {
  EXPECT_EQ(qbProtocolDisplayName(TqbProtocolClass::kSingleUser), "Single User");
  EXPECT_EQ(qbProtocolDisplayName(TqbProtocolClass::kNetBIOS), "NetBIOS");
  EXPECT_EQ(qbProtocolDisplayName(TqbProtocolClass::kTcpIp), "TCP/IP");
  EXPECT_EQ(qbProtocolDisplayName(TqbProtocolClass::kIpxSpx), "IPX/SPX");
  EXPECT_EQ(qbProtocolDisplayName(std::nullopt), "");
}

TEST_F(ClientSettingsTest, ServerNameIsCutTo63) {
  qbClientConfig.default_server_name = "Fallback";
  // Seventy characters are seven too many: the name is cut to its first 63, not refused.
  const std::string long_name(70, 'S');
  Write(kqbServerNameValue, long_name);
  EXPECT_EQ(qbReadClientServerName(), long_name.substr(0, 63));
  Write(kqbServerNameValue, "Main@host");
  EXPECT_EQ(qbReadClientServerName(), "Main@host");
  // An empty value counts as no name and falls back to the configured default.
  Write(kqbServerNameValue, "");
  EXPECT_EQ(qbReadClientServerName(), "Fallback");
}

}  // namespace
