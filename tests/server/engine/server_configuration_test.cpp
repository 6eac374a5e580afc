/*
 * Exercises the server configuration held in memory: its general settings and its lists of
 * aliases, users and key procedures. Entries go in through the configuration, which refuses those
 * that are malformed, too long or already there, and are then read back through the list that
 * holds them. The fixture gives each test a scratch folder with a Data folder in it. A second
 * fixture builds on it to load a real shared library and watches whether the process still holds
 * it.
 */
#include "server/engine/server_configuration.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/client_configuration.h"
#include "foundation/elf_hash.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder of its own under the temporary folder (canonical, so that it
// equals its universal form).
class ServerConfiguration : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(base_ + "/Data"); }

  qbtest::ScratchFolder scratch_{"qb_config"};
  // Built from scratch_, so it must stay declared after it: members are initialised in order of
  // declaration.
  const std::string base_ = scratch_.string();
};

std::vector<std::string> AliasNames(const TqbAliasList& list) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list.Item(i)->Name());
  return names;
}

// ---- General info ----------------------------------------------------------------------------

TEST_F(ServerConfiguration, GeneralInfoDefaultsTakeThePortsFromTheClientRecord) {
  TqbServerConfiguration config;
  const TqbGeneralInfo& info = config.GeneralInfo();
  EXPECT_EQ(info.server_name, "");
  EXPECT_EQ(info.max_ram_pages, 500);
  EXPECT_EQ(info.protocol, TqbProtocolClass::kSingleUser);
  EXPECT_EQ(info.tcp_port, 24677);
  EXPECT_EQ(info.udp_server_port, 24677);
  EXPECT_EQ(info.udp_client_port, 24933);
  EXPECT_EQ(info.ipx_server_socket, 24677);
  EXPECT_EQ(info.ipx_client_socket, 24933);
  EXPECT_EQ(info.spx_socket, 25189);
  EXPECT_FALSE(info.secure || info.auto_up || info.auto_minimise || info.debug_log ||
               info.use_encryption || info.read_only_configuration);
  EXPECT_TRUE(info.broadcasts);
  EXPECT_EQ(info.last_message_interval, 5000);
  EXPECT_EQ(info.keep_alive_interval, 2500);
  EXPECT_EQ(info.keep_alive_retries, 5);

  // The ports are read from the client record when the configuration is made.
  const TqbClientConfig saved = qbClientConfig;
  qbClientConfig.tcp_port = 1234;
  qbClientConfig.spx_socket = 4321;
  TqbServerConfiguration later;
  // qbClientConfig is shared by the whole process, so it is put back at once for the tests that
  // follow. Doing so before the checks also proves that the new configuration kept its own 1234
  // and 4321 and does not read the record again.
  qbClientConfig = saved;
  EXPECT_EQ(later.GeneralInfo().tcp_port, 1234);
  EXPECT_EQ(later.GeneralInfo().spx_socket, 4321);
}

// ---- Aliases ---------------------------------------------------------------------------------

TEST_F(ServerConfiguration, AliasesAreKeyedWithoutCaseAndHoldUniversalPaths) {
  TqbServerConfiguration config;
  TqbAliasList& aliases = config.AliasList();
  EXPECT_TRUE(config.AddAlias("Sales", base_ + "/Data"));
  EXPECT_FALSE(config.AddAlias("SALES", base_));  // differs only in case: nothing added
  EXPECT_TRUE(config.AddAlias("beta", base_ + "/./Data/../Data/"));
  EXPECT_TRUE(config.AddAlias("Alpha", base_ + "/not/there"));  // need not exist
  EXPECT_EQ(AliasNames(aliases), (std::vector<std::string>{"Alpha", "beta", "Sales"}));

  EXPECT_TRUE(aliases.Exists("sAlEs"));
  EXPECT_FALSE(aliases.Exists("Sale"));
  EXPECT_EQ(aliases.PathOf("sales"), base_ + "/Data");
  EXPECT_EQ(aliases.PathOf("BETA"), base_ + "/Data");
  EXPECT_EQ(aliases.PathOf("alpha"), base_ + "/not/there");
  // An unknown alias answers an empty path, and so does an alias added without a path, so Exists
  // is needed to tell the two apart.
  EXPECT_EQ(aliases.PathOf("nobody"), "");

  // A relative path is taken from the current folder.
  const fs::path saved = fs::current_path();
  fs::current_path(base_);
  // The current folder belongs to the whole process and is restored right after this call. The
  // path found later still points into base_, so it was made absolute when the alias was added.
  EXPECT_TRUE(config.AddAlias("Rel", "Data"));
  fs::current_path(saved);
  EXPECT_EQ(aliases.PathOf("rel"), base_ + "/Data");

  EXPECT_TRUE(aliases.Remove("SALES"));
  EXPECT_FALSE(aliases.Remove("Sales"));
  EXPECT_EQ(aliases.Count(), 3);
  EXPECT_EQ(aliases.Item(3), nullptr);
  EXPECT_EQ(aliases.Item(-1), nullptr);
  aliases.Clear();
  EXPECT_EQ(aliases.Count(), 0);
}

TEST_F(ServerConfiguration, AliasRefusals) {
  // 31 characters is the longest name and 219 the longest path that are taken. Each limit is tried
  // at its full length and with one character more.
  const std::string name31(31, 'N');
  const std::string path219 = "/" + std::string(218, 'p');
  struct Case {
    std::string name;
    std::string path;
    bool added;
  };
  const std::vector<Case> cases = {
      {name31, base_, true},
      {name31 + "X", base_, false},  // cut, it would name another alias
      {"", base_, false},
      {"a/b", base_, false},
      {"a\\b", base_, false},
      {std::string("a\tb"), base_, false},
      {"Spaced Name", base_, true},
      {"NoPath", "", true},
      {"Path219", path219, true},
      {"Path220", path219 + "q", false},  // cut, it would name another folder
      {"ZeroByte", std::string("/tmp\0x", 6), false},
  };
  for (const Case& c : cases) {
    TqbServerConfiguration config;
    EXPECT_EQ(config.AddAlias(c.name, c.path), c.added) << c.name;
    EXPECT_EQ(config.AliasList().Count(), c.added ? 1 : 0) << c.name;
    if (c.added) {
      EXPECT_EQ(config.AliasList().PathOf(c.name), c.path) << c.name;
    }
  }
}

// ---- Users -----------------------------------------------------------------------------------

TEST_F(ServerConfiguration, UsersAndPasswordHashes) {
  TqbServerConfiguration config;
  TqbUserList& users = config.UserList();
  const uint32_t hash = qbHashShortStr("Tr0ub4dor");
  EXPECT_TRUE(config.AddUser("Admin", "Administrator", "", hash, 0x1F));
  EXPECT_TRUE(config.AddUser("guest", "Guest", "Visiting", qbHashShortStr(""), 0x02));
  EXPECT_FALSE(config.AddUser("ADMIN", "Other", "", 1, 0));  // same id without case

  EXPECT_EQ(users.PasswordHash(""), 0u);
  // Two answers to keep apart: an empty id gives 0, an unknown id gives 0xFFFFFFFF. A known user
  // with an empty password also has 0, so 0 does not prove that the user exists.
  EXPECT_EQ(users.PasswordHash("nobody"), 0xFFFFFFFFu);
  EXPECT_EQ(users.PasswordHash("aDmIn"), hash);
  EXPECT_NE(hash, 0xFFFFFFFFu);
  EXPECT_EQ(users.PasswordHash("GUEST"), 0u);  // the hash of an empty password

  EXPECT_EQ(users.Find("admin"), 0);
  EXPECT_EQ(users.Find("Guest"), 1);
  EXPECT_EQ(users.Find("admi"), -1);
  EXPECT_TRUE(users.Exists("GUEST"));
  const TqbUserItem* admin = users.Item(0);
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->UserId(), "Admin");
  EXPECT_EQ(admin->LastName(), "Administrator");
  EXPECT_EQ(admin->Rights(), 0x1F);
  EXPECT_EQ(admin->PasswordHash(), hash);
  users.Clear();
  EXPECT_EQ(users.PasswordHash("admin"), 0xFFFFFFFFu);
}

TEST_F(ServerConfiguration, UserRefusalsAndNameWidths) {
  TqbServerConfiguration config;
  EXPECT_FALSE(config.AddUser("", "Empty", "", 0, 0));
  EXPECT_FALSE(config.AddUser(std::string(32, 'u'), "Long", "", 0, 0));
  // An id identifies the user, so one of 32 characters is refused above, while last and first
  // names are just cut: 40 and 35 characters both end as 31.
  EXPECT_TRUE(config.AddUser(std::string(31, 'u'), std::string(40, 'L'), std::string(35, 'F'),
                             7, 4));
  ASSERT_EQ(config.UserList().Count(), 1);
  const TqbUserItem* user = config.UserList().Item(0);
  EXPECT_EQ(user->LastName(), std::string(31, 'L'));
  EXPECT_EQ(user->FirstName(), std::string(31, 'F'));
  EXPECT_EQ(config.UserList().PasswordHash(std::string(31, 'U')), 7u);
  // A longer id never reaches the 31-character user.
  EXPECT_EQ(config.UserList().PasswordHash(std::string(32, 'u')), 0xFFFFFFFFu);
}

// ---- Key procedures --------------------------------------------------------------------------

TEST_F(ServerConfiguration, KeyProcKeysFollowTheTableAndTheIndexNumber) {
  TqbServerConfiguration config;
  TqbKeyProcList& procs = config.KeyProcList();
  const std::string folder = base_ + "/Data";
  // The key joins folder, table, extension and index number into one string, and entries are told
  // apart by it. Two spellings of the same place therefore have to come out as the same key.
  EXPECT_EQ(TqbKeyProcItem::KeyOf(folder, "Orders", 1), folder + "/Orders.QBD|1");
  EXPECT_TRUE(config.AddKeyProc(folder, "Orders", 1, "keys.so", "Build", "Compare"));
  EXPECT_TRUE(config.AddKeyProc(folder, "Orders", 10, "keys.so", "Build", "Compare"));
  // The closing slash and the capitals lead to the key already present, so the call is refused and
  // other.so does not replace keys.so.
  EXPECT_FALSE(config.AddKeyProc(folder + "/", "ORDERS", 10, "other.so", "B", "C"));
  EXPECT_EQ(procs.Count(), 2);

  // Found however the folder and the table are written.
  const fs::path saved = fs::current_path();
  fs::current_path(base_);
  // Position 1, because the key ending in |1 sorts before the longer one ending in |10. The
  // relative folder is resolved at the time of the call, so the current folder has to be base_
  // here.
  EXPECT_EQ(procs.Find("Data", "orders", 10), 1);
  fs::current_path(saved);
  EXPECT_EQ(procs.Find(base_ + "/./Data/", "ORDERS", 1), 0);
  EXPECT_FALSE(procs.Exists(folder, "Orders", 2));
  EXPECT_FALSE(procs.Exists(folder, "Order", 1));

  TqbKeyProcItem* item = procs.Item(procs.Find(folder, "Orders", 10));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->IndexNumber(), 10);
  EXPECT_EQ(item->FolderPath(), folder);
  EXPECT_EQ(item->TableName(), "Orders");
  EXPECT_EQ(item->LibraryName(), "keys.so");
  EXPECT_EQ(item->BuildKeyName(), "Build");
  EXPECT_EQ(item->CompareName(), "Compare");
  EXPECT_FALSE(item->Loaded());
  EXPECT_EQ(item->BuildKeyRoutine(), nullptr);

  EXPECT_TRUE(procs.Remove(folder, "orders", 1));
  EXPECT_FALSE(procs.Remove(folder, "orders", 1));
  EXPECT_EQ(procs.Count(), 1);
}

TEST_F(ServerConfiguration, KeyProcRefusals) {
  const std::string folder = base_ + "/Data";
  const std::string folder219 = "/" + std::string(218, 'f');
  struct Case {
    const char* what;
    std::string folder;
    std::string table;
    int32_t index;
    std::string library;
    std::string routine;
    bool added;
  };
  // An index number may have at most nine digits. The longest key that is taken has 255
  // characters: 219 for the folder, 1 for the slash, 29 for the table, 4 for .QBD and 2 for |1.
  const std::vector<Case> cases = {
      {"plain", folder, "T", 999999999, "k.so", "R", true},
      {"negative index", folder, "T", -1, "k.so", "R", false},
      {"ten digits", folder, "T", 1000000000, "k.so", "R", false},
      {"bad table name", folder, "a.b", 1, "k.so", "R", false},
      {"long table name", folder, std::string(32, 't'), 1, "k.so", "R", false},
      {"empty folder", "", "T", 1, "k.so", "R", false},
      {"folder of 220", folder219 + "f", "T", 1, "k.so", "R", false},
      // 219 + "/" + 31 + ".QBD" + "|1" is 257 characters: a cut key would be
      // the key of another index, so it is refused.
      {"key over 255", folder219, std::string(31, 't'), 1, "k.so", "R", false},
      {"key of 255", folder219, std::string(29, 't'), 1, "k.so", "R", true},
      {"long library", folder, "T", 1, std::string(32, 'l'), "R", false},
      {"empty routine", folder, "T", 1, "k.so", "", false},
      {"long routine", folder, "T", 1, "k.so", std::string(32, 'r'), false},
  };
  for (const Case& c : cases) {
    TqbServerConfiguration config;
    EXPECT_EQ(config.AddKeyProc(c.folder, c.table, c.index, c.library, c.routine, c.routine),
              c.added)
        << c.what;
    EXPECT_EQ(config.KeyProcList().Exists(c.folder, c.table, c.index), c.added) << c.what;
  }
}

// ---- User index libraries --------------------------------------------------------------------

// True while the process has the library at |path| loaded.
bool LibraryIsLoaded(const std::string& path) {
  // RTLD_NOLOAD opens nothing new: it returns a handle only when the library is already in the
  // process. A handle obtained this way still counts as a reference.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  // Gives back the reference the question itself took; otherwise asking would keep the library
  // loaded and later checks for its absence would fail.
  dlclose(handle);
  return true;
}

class UserIndexLibrary : public ServerConfiguration {
 protected:
  void SetUp() override {
    ServerConfiguration::SetUp();
    library_path_ = std::string(QB_TEST_USER_KEYS_DIR) + "/qbtestkeys.so";
    ASSERT_TRUE(fs::exists(library_path_));
    ASSERT_FALSE(LibraryIsLoaded(library_path_));
  }

  // Numbers grow with the list, so each call makes a new key for the same folder and table. The
  // entry is looked up by key because the list is sorted and the newest need not be last.
  TqbKeyProcItem* Add(TqbServerConfiguration& config, const std::string& library,
                      const std::string& build, const std::string& compare) {
    const int32_t index = config.KeyProcList().Count() + 1;
    EXPECT_TRUE(config.AddKeyProc(base_, "T", index, library, build, compare));
    return config.KeyProcList().Item(config.KeyProcList().Find(base_, "T", index));
  }

  std::string library_path_;
};

TEST_F(UserIndexLibrary, LoadsBothRoutinesFromTheDataFolder) {
  TqbServerConfiguration config;
  TqbKeyProcItem* item = Add(config, "qbtestkeys.so", "QbTestBuildKey", "QbTestCompare");
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(item->Load(QB_TEST_USER_KEYS_DIR));
  EXPECT_TRUE(item->Loaded());
  EXPECT_TRUE(LibraryIsLoaded(library_path_));
  ASSERT_NE(item->BuildKeyRoutine(), nullptr);
  ASSERT_NE(item->CompareRoutine(), nullptr);

  // The routines are the library's, called with the engine's signatures.
  const unsigned char record[8] = {0x2A, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  unsigned char key[4] = {};
  // With 1 the routine returns 1 and the key begins with the 0x2A of the record; with 2 it returns
  // 0. The results show that the right symbol was found and that the signature fits.
  EXPECT_EQ(item->BuildKeyRoutine()(1, record, key, 4), 1);
  EXPECT_EQ(key[0], 0x2A);
  EXPECT_EQ(item->BuildKeyRoutine()(2, record, key, 4), 0);
  const unsigned char low[4] = {1, 0, 0, 0};
  const unsigned char high[4] = {2, 0, 0, 0};
  EXPECT_GT(item->CompareRoutine()(low, high, nullptr), 0);  // the test keys sort descending
  EXPECT_EQ(item->CompareRoutine()(low, low, nullptr), 0);

  // Loading again replaces the first load; Unload lets the library go.
  ASSERT_TRUE(item->Load(QB_TEST_USER_KEYS_DIR));
  // One Unload after two Loads has to let go of the library. A second Load that kept the first
  // reference would leave it in the process.
  item->Unload();
  EXPECT_FALSE(item->Loaded());
  EXPECT_EQ(item->BuildKeyRoutine(), nullptr);
  EXPECT_EQ(item->CompareRoutine(), nullptr);
  EXPECT_FALSE(LibraryIsLoaded(library_path_));

  // Freeing the items (here by clearing the list) unloads their libraries.
  ASSERT_TRUE(item->Load(QB_TEST_USER_KEYS_DIR));
  // item points into the list and is gone after this call, so just the state of the library is
  // looked at.
  config.KeyProcList().Clear();
  EXPECT_FALSE(LibraryIsLoaded(library_path_));
}

TEST_F(UserIndexLibrary, NameWithoutExtensionOrInAnotherCaseIsFound) {
  TqbServerConfiguration config;
  TqbKeyProcItem* bare = Add(config, "qbtestkeys", "QbTestBuildKey", "QbTestCompare");
  // Linux file names are usually case-sensitive, so this name cannot be opened as it stands; the
  // matching file has to be found in the folder.
  TqbKeyProcItem* upper = Add(config, "QBTESTKEYS.SO", "QbTestBuildKey", "QbTestCompare");
  EXPECT_TRUE(bare->Load(QB_TEST_USER_KEYS_DIR));
  EXPECT_TRUE(upper->Load(QB_TEST_USER_KEYS_DIR));
}

TEST_F(UserIndexLibrary, AMissingRoutineLeavesNothingLoaded) {
  TqbServerConfiguration config;
  TqbKeyProcItem* no_compare = Add(config, "qbtestkeys.so", "QbTestBuildKey", "NoSuchCompare");
  TqbKeyProcItem* no_build = Add(config, "qbtestkeys.so", "NoSuchBuild", "QbTestCompare");
  for (TqbKeyProcItem* item : {no_compare, no_build}) {
    EXPECT_FALSE(item->Load(QB_TEST_USER_KEYS_DIR));
    EXPECT_FALSE(item->Loaded());
    EXPECT_EQ(item->BuildKeyRoutine(), nullptr);
    EXPECT_EQ(item->CompareRoutine(), nullptr);
    // The library itself exists and may have been opened to look for the routines, so a failed
    // Load has to close it again.
    EXPECT_FALSE(LibraryIsLoaded(library_path_));
  }
}

TEST_F(UserIndexLibrary, OnlyABareNameInTheDataFolderIsLoaded) {
  TqbServerConfiguration config;
  const std::string folder = QB_TEST_USER_KEYS_DIR;
  // ./qbtestkeys.so leads to the very library that loads under its bare name, so the refusal is
  // about the form of the name. Adding these entries succeeds; Load is what turns them down.
  const std::vector<std::string> refused = {
      "nosuch.so",
      "./qbtestkeys.so",
      "../user_keys/qbtestkeys.so",
      "..\\user_keys\\qbtestkeys.so",
      "libc.so.6",  // a system library: never searched for
      "/tmp/qbtestkeys.so",
      "..",
  };
  for (const std::string& name : refused) {
    TqbKeyProcItem* item = Add(config, name, "QbTestBuildKey", "QbTestCompare");
    ASSERT_NE(item, nullptr) << name;
    EXPECT_FALSE(item->Load(QB_TEST_USER_KEYS_DIR)) << name;
    EXPECT_FALSE(item->Loaded()) << name;
  }
  // The same library is not found in another data folder.
  TqbKeyProcItem* elsewhere = Add(config, "qbtestkeys.so", "QbTestBuildKey", "QbTestCompare");
  EXPECT_FALSE(elsewhere->Load(base_));
  // A copy in that folder is.
  fs::copy_file(library_path_, base_ + "/qbtestkeys.so");
  EXPECT_TRUE(elsewhere->Load(base_));
  // The copy is a different file with its own path, so the original being absent proves which of
  // the two was loaded.
  EXPECT_FALSE(LibraryIsLoaded(library_path_));
}

}  // namespace
