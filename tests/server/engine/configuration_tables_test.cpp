// Tests of the configuration tables, the alias script and the settings file:
// each test has a data folder of its own (handed to its engines) and a live
// engine; "restarting" makes a new engine on the same folder.
#include "server/engine/configuration_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/elf_hash.h"
#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "server/engine/server_engine.h"
#include "server/storage/file_routines.h"
#include "server/storage/open_files.h"
#include "server/storage/table_file.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// The id under which the tests attach as an ordinary client. The configuration routines attach
// under kqbConfigurationClientId instead, so a test can hold its own client while a table is read
// or written.
constexpr int32_t kClient = 1;

// The 19 fields of "QBSInfo" as the server writes them.
struct InfoFieldDef {
  const char* name;
  uint8_t type;
  int32_t units;
};
// The order is the layout. StoreInfo indexes this array and its own value list with the same
// position, and a shorter table is made by taking the first fields. Position 6, the protocol, is
// treated apart because its text is chosen from the enumeration. Fourteen fields end with
// "SPXSocket", sixteen with "ReadOnly" and seventeen with "LstMsgIntvl".
constexpr InfoFieldDef kInfoFields[] = {
    {"ServerName", qbfldLenStr, 31}, {"MaxPages", qbfldUInt32, 0}, {"IsSecure", qbfldBool, 0},
    {"AutoUp", qbfldBool, 0},        {"AutoMini", qbfldBool, 0},   {"DebugLog", qbfldBool, 0},
    {"Protocol", qbfldLenStr, 7},    {"Broadcasts", qbfldBool, 0}, {"TCPPort", qbfldInt32, 0},
    {"UDPPortSr", qbfldInt32, 0},    {"UDPPortCl", qbfldInt32, 0}, {"IPXSocketSr", qbfldInt32, 0},
    {"IPXSocketCl", qbfldInt32, 0},  {"SPXSocket", qbfldInt32, 0}, {"UseEncrypt", qbfldBool, 0},
    {"ReadOnly", qbfldBool, 0},      {"LstMsgIntvl", qbfldInt32, 0},
    {"KAInterval", qbfldInt32, 0},   {"KARetries", qbfldInt32, 0}};

// A record of |d| filled field by field (LenStr texts, 32-bit numbers,
// booleans and single bytes).
class Record {
 public:
  // Holds the dictionary by reference, so the dictionary must outlive the record. Blanking comes
  // first because a field that is not filled afterwards has to count as null; the test of the
  // stored protocol texts relies on that.
  explicit Record(const TqbDataDictionary& d) : d_(d), bytes_(d.RecordByteCount()) {
    d_.BlankRecord(bytes_.data());
  }
  // Builds the field value as a length byte followed by the characters, with zeros up to the
  // field's length: "Short" becomes 5, then its five letters. The copy is not bounded, so the text
  // must be at least one byte shorter than LengthOfField(i).
  Record& Text(int32_t i, std::string_view text) {
    std::vector<uint8_t> v(static_cast<size_t>(d_.LengthOfField(i)), 0);
    v[0] = static_cast<uint8_t>(text.size());
    std::memcpy(v.data() + 1, text.data(), text.size());
    d_.WriteFieldValue(i, bytes_.data(), v.data());
    return *this;
  }
  // Takes the number as its 32-bit pattern and stores it low byte first. Signed settings are cast
  // by the caller, so -6 arrives as 0xFFFFFFFA and reads back as -6.
  Record& Number(int32_t i, uint32_t n) {
    uint8_t v[4];
    platform::StoreU32LE(v, n);
    d_.WriteFieldValue(i, bytes_.data(), v);
    return *this;
  }
  Record& Byte(int32_t i, uint8_t b) {
    d_.WriteFieldValue(i, bytes_.data(), &b);
    return *this;
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  const TqbDataDictionary& d_;
  std::vector<uint8_t> bytes_;
};

class ConfigurationTablesTest : public testing::Test {
 protected:
  // The engine is made but loads nothing, so a test starts from the built-in defaults and chooses
  // whether to run the whole load or a single reader.
  void SetUp() override { engine_ = std::make_unique<TqbServerEngine>(Settings()); }
  void TearDown() override { engine_.reset(); }

  // The settings of every engine of the test: the data folder is the test's.
  TqbEngineSettings Settings() const { return {.data_folder = dir_.string()}; }

  // A new engine on the same data folder, loaded as at start.
  void Restart(std::optional<std::string> settings_file = std::nullopt) {
    // The old engine has to be gone before the new one is made. Assigning the result of
    // make_unique alone would build the second engine while the first still had the folder in use.
    engine_.reset();
    engine_ = std::make_unique<TqbServerEngine>(Settings());
    qbLoadServerConfiguration(*engine_, settings_file);
  }

  // The reference belongs to the current engine and dangles after Restart or engine_.reset().
  // Values needed across a restart must be copied first.
  TqbGeneralInfo& Info() { return engine_->Configuration().GeneralInfo(); }
  TqbServerConfiguration& Config() { return engine_->Configuration(); }

  // Binary mode keeps "\r\n" and "\n" exactly as given. The stream is a temporary, closed at the
  // end of its statement, so the file is complete when the path is returned.
  std::string WriteText(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string MakeFolder(const std::string& name) {
    const fs::path path = dir_ / name;
    fs::create_directories(path);
    return path.string();
  }
  // Asks the file system for this exact spelling, unlike the table readers, which also find a name
  // written in another case. That is how a test tells "qbsalias" from "QBSALIAS".
  bool TableFileExists(const std::string& exact_name) const {
    return fs::exists(dir_ / (exact_name + ".QBD"));
  }
  // A file that cannot be opened gives an empty string, not an error. A test that looks for the
  // absence of a text should therefore also know that the file exists.
  std::string TableBytes(const std::string& exact_name) const {
    std::ifstream in(dir_ / (exact_name + ".QBD"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Builds table |name| in the data folder from |d| and inserts |records|,
  // through an ordinary client that then goes again.
  void StoreTable(const std::string& name, const TqbDataDictionary& d,
                  const std::vector<std::vector<uint8_t>>& records) {
    // A failed ASSERT in here returns from this helper only; the calling test records the failure
    // but goes on.
    uint32_t hash = 0;
    ASSERT_EQ(engine_->AttachServer(kClient, "tester", "", hash), kqbResSuccess);
    uint32_t db = 0;
    ASSERT_EQ(engine_->DatabaseOpenNoAlias(kClient, dir_.string(), kqbOpenReadWrite,
                                           kqbShareShared, db),
              kqbResSuccess);
    ASSERT_EQ(engine_->BuildTable(db, false, d, name), kqbResSuccess);
    uint32_t cursor = 0;
    ASSERT_EQ(engine_->OpenTable(db, name, "", 0, kqbOpenReadWrite, kqbShareShared, nullptr,
                                 cursor),
              kqbResSuccess);
    for (std::vector<uint8_t> record : records) {
      ASSERT_EQ(engine_->RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
    }
    // Detaching is what lets go of the cursor and the database, which are not closed one by one. A
    // client that still had the folder open would make a later table write fail with
    // kqbResNeedExclusive.
    ASSERT_EQ(engine_->DetachServer(kClient), kqbResSuccess);
  }

  // The first |fields| fields of "QBSInfo".
  static std::unique_ptr<TqbServerDataDict> InfoDictionary(int32_t fields, bool required = true) {
    auto d = std::make_unique<TqbServerDataDict>(4096);
    for (int32_t i = 0; i < fields; ++i) {
      // With required set to false a field may be left null in a stored record; the default makes
      // each field mandatory.
      d->DefineField(kInfoFields[i].name, "", kInfoFields[i].type, kInfoFields[i].units, 0,
                     required);
    }
    return d;
  }
  // Stores "QBSInfo" with |fields| fields holding |info|, and the secure
  // flag |secure|.
  void StoreInfo(int32_t fields, const TqbGeneralInfo& info) {
    const auto d = InfoDictionary(fields);
    Record r(*d);
    // Indexed by the numeric value of TqbProtocolClass, so the order must follow the enumeration.
    // These are the texts of the table; the settings file writes the first one as "SingleUser"
    // instead.
    const char* protocols[] = {"SINGLE", "NETBIOS", "TCP/IP", "IPX/SPX"};
    // One entry for each position of kInfoFields. The zeros at 0 and 6 only keep the positions
    // aligned, since those two fields are written as text and their entries are not used.
    const uint32_t values[] = {
        0, static_cast<uint32_t>(info.max_ram_pages), info.secure, info.auto_up,
        info.auto_minimise, info.debug_log, 0, info.broadcasts,
        static_cast<uint32_t>(info.tcp_port), static_cast<uint32_t>(info.udp_server_port),
        static_cast<uint32_t>(info.udp_client_port), static_cast<uint32_t>(info.ipx_server_socket),
        static_cast<uint32_t>(info.ipx_client_socket), static_cast<uint32_t>(info.spx_socket),
        info.use_encryption, info.read_only_configuration,
        static_cast<uint32_t>(info.last_message_interval),
        static_cast<uint32_t>(info.keep_alive_interval),
        static_cast<uint32_t>(info.keep_alive_retries)};
    // Stops at the requested count because the record's dictionary has no fields beyond it: with
    // 14, the encryption flag and what follows it are not stored at all.
    for (int32_t i = 0; i < fields; ++i) {
      if (i == 0) {
        r.Text(0, info.server_name);
      } else if (i == 6) {
        r.Text(6, protocols[static_cast<int>(info.protocol)]);
      } else if (kInfoFields[i].type == qbfldBool) {
        r.Byte(i, static_cast<uint8_t>(values[i]));
      } else {
        r.Number(i, values[i]);
      }
    }
    StoreTable("QBSInfo", *d, {r.Bytes()});
  }

  // The alias names and paths, in list order.
  std::vector<std::pair<std::string, std::string>> Aliases() {
    // Copies the texts out, so the result stays valid after the engine is replaced. The list keeps
    // its names sorted without regard to case, which is why the expected values are in that order
    // and not in the order of adding.
    std::vector<std::pair<std::string, std::string>> out;
    TqbAliasList& list = Config().AliasList();
    for (int32_t i = 0; i < list.Count(); ++i) {
      out.emplace_back(list.Item(i)->Name(), list.Item(i)->Path());
    }
    return out;
  }

  // The routine table's scope: a test replaces slots through it.
  TqbScopedFileRoutines routines_;
  // The order of these members matters. dir_ is initialised from scratch_ and must follow it, and
  // engine_ comes last so that it is destroyed first, before the folder object and the scope of
  // the file routines.
  qbtest::ScratchFolder scratch_{"qb_config"};
  const fs::path dir_ = scratch_.path();
  std::unique_ptr<TqbServerEngine> engine_;
};

// ---- Start on a fresh folder ------------------------------------------------------------

TEST_F(ConfigurationTablesTest, FreshFolderGivesDefaultsOneAdministratorAndAWrittenUserTable) {
  qbLoadServerConfiguration(*engine_, std::nullopt);
  // A default-constructed value supplies the expected port, so that number is not repeated here.
  const TqbGeneralInfo defaults;
  EXPECT_EQ(Info().server_name, "");
  EXPECT_EQ(Info().max_ram_pages, 500);
  EXPECT_EQ(Info().protocol, TqbProtocolClass::kSingleUser);
  EXPECT_EQ(Info().tcp_port, defaults.tcp_port);
  EXPECT_FALSE(Info().secure);
  EXPECT_TRUE(Info().broadcasts);
  EXPECT_FALSE(Info().read_only_configuration);
  EXPECT_EQ(Info().last_message_interval, 5000);
  EXPECT_EQ(Info().keep_alive_interval, 2500);
  EXPECT_EQ(Info().keep_alive_retries, 5);
  EXPECT_EQ(Config().AliasList().Count(), 0);

  ASSERT_EQ(Config().UserList().Count(), 1);
  const TqbUserItem* admin = Config().UserList().Item(0);
  EXPECT_EQ(admin->UserId(), kqbBuiltInUserId);
  EXPECT_EQ(admin->UserId().size(), 5u);
  EXPECT_EQ(admin->LastName(), "Administrator");
  EXPECT_EQ(admin->FirstName(), "");
  EXPECT_EQ(admin->Rights(), 0x1F);
  EXPECT_EQ(admin->PasswordHash(), qbHashShortStr("Morvikandu"));

  // Only the user table is written at start; nothing of a write is left over.
  EXPECT_TRUE(TableFileExists("QBSUser"));
  EXPECT_FALSE(TableFileExists("QBSUser$"));
  EXPECT_FALSE(TableFileExists("QBSInfo"));
  EXPECT_FALSE(TableFileExists("QBSALIAS"));
  // The table keeps a hash, so the clear text must not occur in its bytes. An absent file would
  // pass this check as well; the existence check above is what gives it meaning.
  EXPECT_EQ(TableBytes("QBSUser").find("Morvikandu"), std::string::npos);

  // The written table gives the same user to the next start.
  engine_.reset();
  // Restart is not used here on purpose of the check: a full load would create the administrator
  // by itself if the table gave none. Reading just the user table proves that the user came from
  // the file.
  engine_ = std::make_unique<TqbServerEngine>(Settings());
  ASSERT_EQ(qbReadUserTable(*engine_), kqbResSuccess);
  ASSERT_EQ(Config().UserList().Count(), 1);
  EXPECT_EQ(Config().UserList().Item(0)->LastName(), "Administrator");
  // The id is looked up in lower case to show that the user list ignores case.
  EXPECT_EQ(Config().UserList().PasswordHash("admin"), qbHashShortStr("Morvikandu"));
}

TEST_F(ConfigurationTablesTest, MissingTablesLeaveTheConfigurationAsItWas) {
  // An alias and a name that differ from the defaults are set first. A reader that cleared the
  // configuration before finding out that its table is absent would be seen by their loss.
  ASSERT_TRUE(Config().AddAlias("Kept", dir_.string()));
  Info().server_name = "before";
  EXPECT_EQ(qbReadGeneralInfo(*engine_), kqbResNoSuchTable);
  EXPECT_EQ(qbReadAliasTable(*engine_), kqbResNoSuchTable);
  EXPECT_EQ(qbReadKeyProcTable(*engine_), kqbResNoSuchTable);
  EXPECT_EQ(Info().server_name, "before");
  EXPECT_EQ(Config().AliasList().Count(), 1);
  // The configuration client is gone again: another may attach as -1.
  uint32_t hash = 0;
  EXPECT_EQ(engine_->AttachServer(kqbConfigurationClientId, "", "", hash), kqbResSuccess);
}

// ---- Settings -----------------------------------------------------------------------------

struct SettingCase {
  // May hold several lines. Two lines with the same key show what the second does to the value set
  // by the first, for instance that "USELOGIN=maybe" leaves the earlier "yes" in force.
  std::string lines;
  std::function<void(const TqbGeneralInfo&)> check;
};

TEST_F(ConfigurationTablesTest, SettingsLinesChangeTheGeneralInfoAsTheKeywordsSay) {
  const TqbGeneralInfo d;  // the defaults
  // A value that does not parse or is out of range leaves the setting as it was: 99 and 32001
  // pages are refused, 200 and 32000 taken. "$C8" is hexadecimal, 12 * 16 + 8 = 200. Blanks are
  // not trimmed, so "200 " is no number and "MAXRAMPAGES " no keyword; the latter adds no alias
  // either, because "200" is not an existing folder. A server name of 40 letters is cut to 31.
  // Numbers apart, keywords and their values ignore case.
  const std::vector<SettingCase> cases = {
      {"MAXRAMPAGES=99", [](auto& i) { EXPECT_EQ(i.max_ram_pages, 500); }},
      {"MAXRAMPAGES=2x0", [](auto& i) { EXPECT_EQ(i.max_ram_pages, 500); }},
      {"MAXRAMPAGES=200", [](auto& i) { EXPECT_EQ(i.max_ram_pages, 200); }},
      {"maxRamPages=32000", [](auto& i) { EXPECT_EQ(i.max_ram_pages, 32000); }},
      {"MAXRAMPAGES=32001", [](auto& i) { EXPECT_EQ(i.max_ram_pages, 500); }},
      {"MAXRAMPAGES=$C8", [](auto& i) { EXPECT_EQ(i.max_ram_pages, 200); }},
      {"MAXRAMPAGES=200 ", [](auto& i) { EXPECT_EQ(i.max_ram_pages, 500); }},
      {"MAXRAMPAGES =200", [](auto& i) { EXPECT_EQ(i.max_ram_pages, 500); }},
      {"USELOGIN=YES", [](auto& i) { EXPECT_TRUE(i.secure); }},
      {"USELOGIN=yes\nUSELOGIN=maybe", [](auto& i) { EXPECT_TRUE(i.secure); }},
      {"USEBROADCASTS=false", [](auto& i) { EXPECT_FALSE(i.broadcasts); }},
      {"USEBROADCASTS=0\nUSEBROADCASTS=1", [](auto& i) { EXPECT_TRUE(i.broadcasts); }},
      {"AUTOUPSERVER=True", [](auto& i) { EXPECT_TRUE(i.auto_up); }},
      {"AUTOMINIMIZE=1", [](auto& i) { EXPECT_TRUE(i.auto_minimise); }},
      {"NOAUTOSAVECFG=TRUE", [](auto& i) { EXPECT_TRUE(i.read_only_configuration); }},
      {"NOAUTOSAVECFG=TRUE\nNOAUTOSAVECFG=No",
       [](auto& i) { EXPECT_FALSE(i.read_only_configuration); }},
      {"ALLOWENCRYPT=1", [](auto& i) { EXPECT_FALSE(i.use_encryption); }},
      {"PROTOCOL=tcp/ip", [](auto& i) { EXPECT_EQ(i.protocol, TqbProtocolClass::kTcpIp); }},
      {"PROTOCOL=IPX/SPX", [](auto& i) { EXPECT_EQ(i.protocol, TqbProtocolClass::kIpxSpx); }},
      {"PROTOCOL=NetBIOS", [](auto& i) { EXPECT_EQ(i.protocol, TqbProtocolClass::kNetBIOS); }},
      {"PROTOCOL=TCP/IP\nPROTOCOL=SINGLE",  // the table's text, not a setting's name
       [](auto& i) { EXPECT_EQ(i.protocol, TqbProtocolClass::kTcpIp); }},
      {"PROTOCOL=TCP/IP\nPROTOCOL=SingleUser",
       [](auto& i) { EXPECT_EQ(i.protocol, TqbProtocolClass::kSingleUser); }},
      {"LASTMSGINTVAL=999", [](auto& i) { EXPECT_EQ(i.last_message_interval, 5000); }},
      {"LASTMSGINTVAL=1000", [](auto& i) { EXPECT_EQ(i.last_message_interval, 1000); }},
      {"ALIVEINTERVAL=86400000", [](auto& i) { EXPECT_EQ(i.keep_alive_interval, 86400000); }},
      {"ALIVEINTERVAL=86400001", [](auto& i) { EXPECT_EQ(i.keep_alive_interval, 2500); }},
      {"ALIVERETRIES=0", [](auto& i) { EXPECT_EQ(i.keep_alive_retries, 5); }},
      {"ALIVERETRIES=100", [](auto& i) { EXPECT_EQ(i.keep_alive_retries, 100); }},
      {"ALIVERETRIES=99999999999", [](auto& i) { EXPECT_EQ(i.keep_alive_retries, 5); }},
      // The value as written, split at the first "=".
      {"SERVERNAME= a=b ", [](auto& i) { EXPECT_EQ(i.server_name, " a=b "); }},
      {"SERVERNAME=" + std::string(40, 'n'), [](auto& i) { EXPECT_EQ(i.server_name, std::string(31, 'n')); }},
      // Lines that are skipped.
      {"=SERVERNAME", [](auto& i) { EXPECT_EQ(i.server_name, ""); }},
      {"SERVERNAME=", [](auto& i) { EXPECT_EQ(i.server_name, ""); }},
      {"S=", [](auto& i) { EXPECT_EQ(i.server_name, ""); }},
      {"USELOGIN=1\n=1\nAB", [](auto& i) { EXPECT_TRUE(i.secure); }},
      {"no separator here", [d](auto& i) { EXPECT_EQ(i.max_ram_pages, d.max_ram_pages); }},
      // The cache's ceiling (the engine's cache takes it: checked below).
      {"CACHEMB=64", [](auto& i) { EXPECT_EQ(i.cache_megabytes, 64); }},
      {"cacheMB=1\nCACHEMB=0", [](auto& i) { EXPECT_EQ(i.cache_megabytes, 1); }},
      {"CACHEMB=1048576", [](auto& i) { EXPECT_EQ(i.cache_megabytes, 1048576); }},
      {"CACHEMB=1048577", [](auto& i) { EXPECT_EQ(i.cache_megabytes, qbDefaultCacheMegabytes()); }},
      {"CACHEMB=-8", [](auto& i) { EXPECT_EQ(i.cache_megabytes, qbDefaultCacheMegabytes()); }},
      {"CACHEMB=8MB", [](auto& i) { EXPECT_EQ(i.cache_megabytes, qbDefaultCacheMegabytes()); }},
  };
  // Each case gets a new engine, so no setting carries over from the case before. The engine is
  // not loaded, which means that the script works on plain defaults.
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.lines);
    engine_.reset();
    engine_ = std::make_unique<TqbServerEngine>(Settings());
    qbProcessSettingsScript(*engine_, WriteText("settings.txt", c.lines));
    c.check(Info());
    EXPECT_EQ(Config().AliasList().Count(), 0);
    // The ceiling is in bytes, the setting in units of 2^20 bytes: 64 gives 67108864. The widening
    // to 64 bits comes before the shift because the largest accepted value, 1048576, gives 2^40.
    EXPECT_EQ(engine_->BufferManager().CacheCeiling(), int64_t{Info().cache_megabytes} << 20);
  }
}

TEST_F(ConfigurationTablesTest, SettingsLinesLongerThan255CharactersAreSkipped) {
  // "SERVERNAME=" has 11 characters, which leaves 244 for the value and makes a line of exactly
  // 255. The added "x" below makes it 256, and the whole line is dropped rather than cut, while
  // the line after it is still read.
  const std::string value(255 - std::string("SERVERNAME=").size(), 'v');
  qbProcessSettingsScript(*engine_,
                          WriteText("settings.txt", "SERVERNAME=" + value + "x\nMAXRAMPAGES=300"));
  EXPECT_EQ(Info().server_name, "");
  EXPECT_EQ(Info().max_ram_pages, 300);
  // At 255 characters the line is accepted; the name is then cut to its own limit of 31.
  qbProcessSettingsScript(*engine_, WriteText("settings.txt", "SERVERNAME=" + value));
  EXPECT_EQ(Info().server_name, std::string(31, 'v'));
}

TEST_F(ConfigurationTablesTest, NonKeywordKeysAddAliasesForExistingFoldersOnly) {
  const std::string data = MakeFolder("data");
  const std::string other = MakeFolder("other");
  // The order of the lines matters: "MyData" comes before "mydata", so the second finds the name
  // taken and the first path stays. The name of 32 letters is one longer than the 31 that an alias
  // name may have.
  qbProcessSettingsScript(
      *engine_, WriteText("settings.txt", "MyData=" + data + "\nGhost=" + data + "/missing\n" +
                                              "mydata=" + other + "\n" + std::string(32, 'L') +
                                              "=" + data + "\nFile=" + dir_.string() +
                                              "/settings.txt\n"));
  // The key as written; an existing alias (without case) stays; a name that
  // does not fit and a file instead of a folder add nothing.
  EXPECT_EQ(Aliases(), (std::vector<std::pair<std::string, std::string>>{{"MyData", data}}));
}

TEST_F(ConfigurationTablesTest, KeywordsParsersAndTheirPositions) {
  // Listed in the order of the positions that qbFindSettingKeyword returns. The loop runs to
  // kqbSettingKeywordCount and not to the size of this array, so a new keyword needs its entry
  // here too, or the loop reads past the end.
  const char* keywords[] = {"SERVERNAME",    "MAXRAMPAGES",   "PROTOCOL",      "USELOGIN",
                            "AUTOUPSERVER",  "AUTOMINIMIZE",  "USEBROADCASTS", "ALLOWENCRYPT",
                            "NOAUTOSAVECFG", "LASTMSGINTVAL", "ALIVEINTERVAL", "ALIVERETRIES",
                            "ADMINPASSWORD", "CACHEMB"};
  for (int32_t i = 0; i < kqbSettingKeywordCount; ++i) {
    EXPECT_EQ(qbFindSettingKeyword(keywords[i]), i) << keywords[i];
  }
  EXPECT_EQ(qbFindSettingKeyword("adminPassword"), kqbSetAdminPassword);
  EXPECT_EQ(qbFindSettingKeyword("UseLogin"), kqbSetUseLogin);
  EXPECT_EQ(qbFindSettingKeyword("USELOGIN "), -1);
  EXPECT_EQ(qbFindSettingKeyword(""), -1);

  // The result is the position of the protocol, or -1. Case is ignored but the whole name must
  // match, so "TCP" is not taken for "TCP/IP".
  EXPECT_EQ(qbParseProtocolName("singleuser"), 0);
  EXPECT_EQ(qbParseProtocolName("NETBIOS"), 1);
  EXPECT_EQ(qbParseProtocolName("Tcp/Ip"), 2);
  EXPECT_EQ(qbParseProtocolName("ipx/spx"), 3);
  EXPECT_EQ(qbParseProtocolName("SINGLE"), -1);
  EXPECT_EQ(qbParseProtocolName("TCP"), -1);

  // Starts as true so that "no" has something to change. After "True" sets it again, the three
  // refused texts must leave it alone, which the last check of the flag confirms.
  bool flag = true;
  EXPECT_TRUE(qbParseBoolean("no", flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(qbParseBoolean("True", flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(qbParseBoolean("2", flag));
  EXPECT_FALSE(qbParseBoolean(" YES", flag));
  EXPECT_FALSE(qbParseBoolean("", flag));
  EXPECT_TRUE(flag);

  struct IntCase {
    const char* text;
    std::optional<int32_t> value;
  };
  // Hexadecimal, after "$" or "0x", is taken as a 32-bit pattern, so "$FFFFFFFF" is -1 while the
  // decimal 2147483648 is refused as too large. A blank in front is accepted, one behind is not. A
  // sign or prefix without digits is no number.
  const IntCase ints[] = {{"200", 200},
                          {"-5", -5},
                          {"+7", 7},
                          {" 12", 12},
                          {"2147483647", 2147483647},
                          {"-2147483648", INT32_MIN},
                          {"$FFFFFFFF", -1},
                          {"0x1f", 31},
                          {"2147483648", std::nullopt},
                          {"$100000000", std::nullopt},
                          {"12 ", std::nullopt},
                          {"2x0", std::nullopt},
                          {"", std::nullopt},
                          {"-", std::nullopt},
                          {"$", std::nullopt},
                          {"1.5", std::nullopt}};
  for (const IntCase& c : ints) {
    // A value that none of the cases parses to. If it is still there after a refusal, the parser
    // has not touched its output.
    int32_t value = 4242;
    EXPECT_EQ(qbParseInteger(c.text, value), c.value.has_value()) << c.text;
    EXPECT_EQ(value, c.value.value_or(4242)) << c.text;
  }
}

// ---- The alias script and line ends ----------------------------------------------------

TEST_F(ConfigurationTablesTest, AliasScriptAddsAliasesAndCarriesSettings) {
  const std::string data = MakeFolder("data");
  // Fields are split at the first ";", so "ServerName;a;b" carries the value "a;b". The line
  // without a name, the one without a value and the one for a folder that does not exist add
  // nothing. Keywords work here as in the settings file and do not become aliases.
  WriteText("qbalias.SC$",  // found without case
            "Work;" + data + "\nUSELOGIN;1\nNone;" + data + "/missing\n;" + data +
                "\nTail;\nServerName;a;b\n");
  qbProcessAliasScript(*engine_);
  EXPECT_EQ(Aliases(), (std::vector<std::pair<std::string, std::string>>{{"Work", data}}));
  EXPECT_TRUE(Info().secure);
  EXPECT_EQ(Info().server_name, "a;b");
}

TEST_F(ConfigurationTablesTest, CrLfLinesLoseTheirCarriageReturn) {
  const std::string data = MakeFolder("data");
  // A carriage return left on the line would do visible harm: "7\r" would not parse as a number,
  // and the path would name a folder that does not exist.
  WriteText("QBAlias.sc$", "Work;" + data + "\r\nALIVERETRIES;7\r\n");
  const std::string settings =
      WriteText("settings.ini", "SERVERNAME=Main\r\nMAXRAMPAGES=200\r\nUSELOGIN=YES\r\nOther=" +
                                    data + "\r\n");
  qbProcessAliasScript(*engine_);
  qbProcessSettingsScript(*engine_, settings);
  EXPECT_EQ(Info().server_name, "Main");
  EXPECT_EQ(Info().max_ram_pages, 200);
  EXPECT_EQ(Info().keep_alive_retries, 7);
  EXPECT_TRUE(Info().secure);
  // "Other" was added after "Work" but comes first, as the list is sorted by name.
  EXPECT_EQ(Aliases(),
            (std::vector<std::pair<std::string, std::string>>{{"Other", data}, {"Work", data}}));
}

// The calls return nothing, so the check is twofold: the configuration keeps its defaults, and no
// exception leaves the routines, since one would fail the test.
TEST_F(ConfigurationTablesTest, MissingOrUnreadableScriptsChangeNothing) {
  qbProcessAliasScript(*engine_);
  qbProcessSettingsScript(*engine_, (dir_ / "absent.ini").string());
  qbProcessSettingsScript(*engine_, dir_.string());  // a folder
  qbProcessSettingsScript(*engine_, "");
  EXPECT_EQ(Info().server_name, "");
  EXPECT_EQ(Config().AliasList().Count(), 0);
}

// ---- The general info table --------------------------------------------------------------

TEST_F(ConfigurationTablesTest, StoredSecureFlagIsNotLoadedButUseLoginMakesTheServerSecure) {
  TqbGeneralInfo stored;
  // Stored as true to show that the reader passes over this one field while the name from the same
  // record arrives. An attach by an unknown user then succeeds, because the server is not secure.
  stored.secure = true;
  stored.server_name = "Stored";
  StoreInfo(19, stored);
  Restart();
  EXPECT_EQ(Info().server_name, "Stored");
  EXPECT_FALSE(Info().secure);
  uint32_t hash = 0;
  EXPECT_EQ(engine_->AttachServer(kClient, "", "nobody", hash), kqbResSuccess);

  Restart(WriteText("settings.txt", "USELOGIN=YES\n"));
  EXPECT_TRUE(Info().secure);
  EXPECT_EQ(engine_->AttachServer(kClient, "", "nobody", hash), kqbResUnknownUser);
  // Uses the client id that was refused one line before, so a refusal must not leave the id
  // occupied. The hash handed back is the one stored for the user found.
  EXPECT_EQ(engine_->AttachServer(kClient, "", "Admin", hash), kqbResSuccess);
  EXPECT_EQ(hash, qbHashShortStr("Morvikandu"));
}

TEST_F(ConfigurationTablesTest, ShorterGeneralInfoTablesLoadWithDefaultsForTheRest) {
  // The values are chosen to differ from the defaults, so that a field taken from the table can be
  // told from one left alone.
  TqbGeneralInfo stored;
  stored.server_name = "Short";
  stored.max_ram_pages = 1234;
  stored.protocol = TqbProtocolClass::kIpxSpx;
  stored.tcp_port = 1111;
  stored.spx_socket = 6666;
  stored.broadcasts = false;
  stored.debug_log = true;
  stored.use_encryption = true;
  stored.read_only_configuration = true;
  stored.last_message_interval = 7000;
  stored.keep_alive_interval = 8000;
  stored.keep_alive_retries = 9;
  for (const int32_t fields : {14, 16, 17}) {
    SCOPED_TRACE(fields);
    // The table of the previous round has to go, since StoreInfo builds a table of the same name
    // again.
    fs::remove(dir_ / "QBSInfo.QBD");
    engine_.reset();
    engine_ = std::make_unique<TqbServerEngine>(Settings());
    StoreInfo(fields, stored);
    ASSERT_EQ(qbReadGeneralInfo(*engine_), kqbResSuccess);
    const TqbGeneralInfo defaults;
    EXPECT_EQ(Info().server_name, "Short");
    EXPECT_EQ(Info().max_ram_pages, 1234);
    EXPECT_EQ(Info().protocol, TqbProtocolClass::kIpxSpx);
    EXPECT_EQ(Info().tcp_port, 1111);
    EXPECT_EQ(Info().spx_socket, 6666);
    EXPECT_FALSE(Info().broadcasts);
    EXPECT_TRUE(Info().debug_log);
    // A field at position p is present only if the table has more than p fields. Encryption is at
    // 14, read-only at 15 and the message interval at 16, so the 14-field table supplies none of
    // them, the 16-field one the first two, and the 17-field one all three. The keep-alive fields
    // at 17 and 18 are beyond each of these tables.
    EXPECT_EQ(Info().use_encryption, fields > 14);
    EXPECT_EQ(Info().read_only_configuration, fields > 15);
    EXPECT_EQ(Info().last_message_interval, fields > 16 ? 7000 : defaults.last_message_interval);
    EXPECT_EQ(Info().keep_alive_interval, defaults.keep_alive_interval);
    EXPECT_EQ(Info().keep_alive_retries, defaults.keep_alive_retries);
  }
}

TEST_F(ConfigurationTablesTest, StoredProtocolTextsChooseTheProtocol) {
  struct ProtocolCase {
    std::optional<std::string> stored;  // nullopt: the field is null
    TqbProtocolClass expected;
  };
  // The table's texts are matched with case, unlike those of the settings file: "tcp/ip" is not
  // recognised and leaves the protocol as it was. A null field is a different case and selects the
  // single-user protocol.
  const ProtocolCase cases[] = {{"TCP/IP", TqbProtocolClass::kTcpIp},
                                {"IPX/SPX", TqbProtocolClass::kIpxSpx},
                                {"SINGLE", TqbProtocolClass::kSingleUser},
                                {"NETBIOS", TqbProtocolClass::kNetBIOS},
                                {"tcp/ip", TqbProtocolClass::kNetBIOS},  // unchanged
                                {"", TqbProtocolClass::kNetBIOS},
                                {std::nullopt, TqbProtocolClass::kSingleUser}};
  // Fields not required, so that a record may hold a null protocol.
  const auto d = InfoDictionary(19, false);
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(null)"));
    fs::remove(dir_ / "QBSInfo.QBD");
    engine_.reset();
    engine_ = std::make_unique<TqbServerEngine>(Settings());
    Record r(*d);
    // Fills each field but the protocol, so that the blank left by the Record constructor makes
    // this one field null unless a text is stored below.
    for (int32_t i = 0; i < 19; ++i) {
      if (kInfoFields[i].type == qbfldLenStr) {
        if (i != 6) r.Text(i, "");
      } else if (kInfoFields[i].type == qbfldBool) {
        r.Byte(i, 0);
      } else {
        r.Number(i, 0);
      }
    }
    if (c.stored) r.Text(6, *c.stored);
    StoreTable("QBSInfo", *d, {r.Bytes()});
    // Set after the engine was renewed and just before the read, so an unrecognised text shows up
    // as this value still standing and not as the default.
    Info().protocol = TqbProtocolClass::kNetBIOS;
    ASSERT_EQ(qbReadGeneralInfo(*engine_), kqbResSuccess);
    EXPECT_EQ(Info().protocol, c.expected);
  }
}

TEST_F(ConfigurationTablesTest, TablesOfAnotherLayoutAreNotLoaded) {
  // An alias table whose name field is a number.
  TqbServerDataDict aliases(4096);
  aliases.DefineField("Alias", "", qbfldInt32, 0, 0, true);
  aliases.DefineField("Path", "", qbfldLenStr, 219, 0, true);
  Record a(aliases);
  a.Number(0, 7).Text(1, dir_.string());
  StoreTable("QBSALIAS", aliases, {a.Bytes()});
  // Added before the read: the layout has to be checked before the list is touched, or this alias
  // would be lost when the read is refused.
  ASSERT_TRUE(Config().AddAlias("Kept", dir_.string()));
  EXPECT_EQ(qbReadAliasTable(*engine_), kqbResInvalidFieldType);
  EXPECT_EQ(Aliases(),
            (std::vector<std::pair<std::string, std::string>>{{"Kept", dir_.string()}}));
  // A general info table of 13 fields.
  StoreInfo(13, TqbGeneralInfo{});
  // A number that is not the default, so that both a partial load and a reset to defaults would be
  // noticed.
  Info().max_ram_pages = 777;
  EXPECT_EQ(qbReadGeneralInfo(*engine_), kqbResInvalidFieldType);
  EXPECT_EQ(Info().max_ram_pages, 777);
}

TEST_F(ConfigurationTablesTest, AnUnreadableUserTableIsNotReplacedByTheAdministrator) {
  // Two text fields that do not form a user table. The file exists and holds data, which is a
  // different case from the absent table that makes the load write a new one.
  TqbServerDataDict users(4096);
  users.DefineField("User", "", qbfldLenStr, 31, 0, true);
  users.DefineField("Note", "", qbfldLenStr, 100, 0, true);
  Record r(users);
  r.Text(0, "Carol").Text(1, "a hand-made table");
  StoreTable("QBSUser", users, {r.Bytes()});
  const std::string before = TableBytes("QBSUser");
  // The load puts the administrator into memory only. Writing it out, as on a fresh folder, would
  // destroy the table that could not be read, hence the comparison of the bytes at the end. The
  // user in that table stays unknown to the server.
  Restart(WriteText("settings.txt", "USELOGIN=YES\n"));
  // The server is guarded by the administrator all the same.
  ASSERT_EQ(Config().UserList().Count(), 1);
  EXPECT_TRUE(Config().UserList().Exists(kqbBuiltInUserId));
  uint32_t hash = 0;
  EXPECT_EQ(engine_->AttachServer(kClient, "", "Carol", hash), kqbResUnknownUser);
  EXPECT_EQ(TableBytes("QBSUser"), before);
}

TEST_F(ConfigurationTablesTest, KeyProcTableIsReadByPosition) {
  TqbServerDataDict d(4096);
  d.DefineField("Folder", "", qbfldLenStr, 219, 0, true);
  d.DefineField("Table", "", qbfldLenStr, 31, 0, true);
  d.DefineField("Index", "", qbfldInt32, 0, 0, true);
  d.DefineField("Library", "", qbfldLenStr, 31, 0, true);
  d.DefineField("Build", "", qbfldLenStr, 31, 0, true);
  d.DefineField("Compare", "", qbfldLenStr, 31, 0, true);
  Record r(d);
  r.Text(0, dir_.string()).Text(1, "cards").Number(2, 3).Text(3, "keys.so").Text(4, "BuildKey");
  r.Text(5, "CompareKeys");
  StoreTable("QBSIndex", d, {r.Bytes()});
  ASSERT_EQ(qbReadKeyProcTable(*engine_), kqbResSuccess);
  TqbKeyProcList& list = Config().KeyProcList();
  ASSERT_EQ(list.Count(), 1);
  // The table was stored as "cards" and is found as "CARDS", so the lookup ignores the case of the
  // table name. Folder, table and index number together make up the key.
  EXPECT_TRUE(list.Exists(dir_.string(), "CARDS", 3));
  EXPECT_EQ(list.Item(0)->LibraryName(), "keys.so");
  EXPECT_EQ(list.Item(0)->BuildKeyName(), "BuildKey");
  EXPECT_EQ(list.Item(0)->CompareName(), "CompareKeys");
}

// ---- Writing and the round trip ------------------------------------------------------------

TEST_F(ConfigurationTablesTest, SaveAndRestartKeepAliasesAndGeneralInfo) {
  qbLoadServerConfiguration(*engine_, std::nullopt);
  const std::string zeta = MakeFolder("zeta");
  const std::string alpha = MakeFolder("Alpha");
  ASSERT_EQ(engine_->DatabaseAddAlias("Zeta", zeta), kqbResSuccess);
  ASSERT_EQ(engine_->DatabaseAddAlias("alpha", alpha), kqbResSuccess);
  // An alias added through the engine may name a folder that does not exist, whereas the settings
  // file and the alias script skip such a line. It must survive the save and the restart as well.
  ASSERT_EQ(engine_->DatabaseAddAlias("Gone", dir_.string() + "/not-yet"), kqbResSuccess);
  TqbGeneralInfo& info = Info();
  info.server_name = "Round Trip";
  info.max_ram_pages = 4000;
  info.protocol = TqbProtocolClass::kNetBIOS;
  // Six different numbers, so that two fields swapped between writer and reader cannot go
  // unnoticed. The negative one shows that the sign survives the storage.
  info.tcp_port = 1;
  info.udp_server_port = 2;
  info.udp_client_port = 3;
  info.ipx_server_socket = 4;
  info.ipx_client_socket = 5;
  info.spx_socket = -6;
  info.secure = true;
  info.auto_up = true;
  info.auto_minimise = true;
  info.debug_log = true;
  info.broadcasts = false;
  info.use_encryption = true;  // the tables are still written (without the mark)
  info.last_message_interval = 11000;
  info.keep_alive_interval = 12000;
  info.keep_alive_retries = 13;
  // A copy, because info refers into the engine that Restart destroys.
  const TqbGeneralInfo saved = info;
  qbSaveServerConfiguration(*engine_);
  // A write builds the new table under the name with "$" and then swaps it in, so after a complete
  // save no such file may remain.
  EXPECT_FALSE(TableFileExists("QBSInfo$"));
  EXPECT_FALSE(TableFileExists("QBSALIAS$"));

  Restart();
  const TqbGeneralInfo& loaded = Info();
  EXPECT_EQ(loaded.server_name, saved.server_name);
  EXPECT_EQ(loaded.max_ram_pages, saved.max_ram_pages);
  EXPECT_EQ(loaded.protocol, saved.protocol);
  EXPECT_EQ(loaded.tcp_port, 1);
  EXPECT_EQ(loaded.udp_server_port, 2);
  EXPECT_EQ(loaded.udp_client_port, 3);
  EXPECT_EQ(loaded.ipx_server_socket, 4);
  EXPECT_EQ(loaded.ipx_client_socket, 5);
  EXPECT_EQ(loaded.spx_socket, -6);
  // The flag was true when the configuration was saved. Like the stored flag in the test above, it
  // does not come back from the table.
  EXPECT_FALSE(loaded.secure);
  EXPECT_TRUE(loaded.auto_up);
  EXPECT_TRUE(loaded.auto_minimise);
  EXPECT_TRUE(loaded.debug_log);
  EXPECT_FALSE(loaded.broadcasts);
  EXPECT_TRUE(loaded.use_encryption);
  EXPECT_FALSE(loaded.read_only_configuration);
  EXPECT_EQ(loaded.last_message_interval, 11000);
  EXPECT_EQ(loaded.keep_alive_interval, 12000);
  EXPECT_EQ(loaded.keep_alive_retries, 13);
  EXPECT_EQ(Aliases(), (std::vector<std::pair<std::string, std::string>>{
                           {"alpha", alpha}, {"Gone", dir_.string() + "/not-yet"}, {"Zeta", zeta}}));
  EXPECT_EQ(Config().UserList().Count(), 1);

  // A second save replaces the tables (one alias fewer).
  ASSERT_TRUE(Config().AliasList().Remove("Gone"));
  qbSaveServerConfiguration(*engine_);
  Restart();
  EXPECT_EQ(Aliases(), (std::vector<std::pair<std::string, std::string>>{{"alpha", alpha},
                                                                         {"Zeta", zeta}}));
}

TEST_F(ConfigurationTablesTest, TablesAreFoundWithoutCaseAndRewrittenInTheirOwnSpelling) {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->DefineField("Alias", "", qbfldLenStr, 31, 0, true);
  d->DefineField("Path", "", qbfldLenStr, 219, 0, true);
  Record r(*d);
  r.Text(0, "Lower").Text(1, dir_.string());
  StoreTable("qbsalias", *d, {r.Bytes()});
  ASSERT_TRUE(fs::exists(dir_ / "qbsalias.QBD"));
  ASSERT_EQ(qbReadAliasTable(*engine_), kqbResSuccess);
  EXPECT_EQ(Aliases(),
            (std::vector<std::pair<std::string, std::string>>{{"Lower", dir_.string()}}));
  // The write has to find the old table under its lower-case name and remove that file. Otherwise
  // two files that differ only in case would lie in the folder, and a search without case could
  // find either.
  ASSERT_EQ(qbWriteAliasTable(*engine_), kqbResSuccess);
  EXPECT_FALSE(fs::exists(dir_ / "qbsalias.QBD"));
  EXPECT_TRUE(TableFileExists("QBSALIAS"));
  // Emptied so that the count below can come only from the file.
  Config().AliasList().Clear();
  ASSERT_EQ(qbReadAliasTable(*engine_), kqbResSuccess);
  EXPECT_EQ(Config().AliasList().Count(), 1);
}

TEST_F(ConfigurationTablesTest, NoAutoSaveSettingStopsBothShutDownWrites) {
  qbLoadServerConfiguration(*engine_, WriteText("settings.txt", "NOAUTOSAVECFG=TRUE\n"));
  EXPECT_TRUE(Info().read_only_configuration);
  // Both an alias and the server name are changed, so each of the two tables would have something
  // new to write if the setting did not hold it back.
  ASSERT_EQ(engine_->DatabaseAddAlias("Data", dir_.string()), kqbResSuccess);
  Info().server_name = "Changed";
  qbSaveServerConfiguration(*engine_);
  EXPECT_FALSE(TableFileExists("QBSInfo"));
  EXPECT_FALSE(TableFileExists("QBSALIAS"));
}

TEST_F(ConfigurationTablesTest, ReadOnlyStoredInTheGeneralInfoStopsBothShutDownWrites) {
  TqbGeneralInfo stored;
  stored.server_name = "Stored";
  stored.read_only_configuration = true;
  StoreInfo(19, stored);
  // Taken before the restart, so the comparison covers the load as well as the save.
  const std::string before = TableBytes("QBSInfo");
  Restart();
  EXPECT_TRUE(Info().read_only_configuration);
  ASSERT_EQ(engine_->DatabaseAddAlias("Data", dir_.string()), kqbResSuccess);
  Info().server_name = "Changed";
  qbSaveServerConfiguration(*engine_);
  EXPECT_EQ(TableBytes("QBSInfo"), before);
  EXPECT_FALSE(TableFileExists("QBSALIAS"));
  // The change of the name lived in memory only. The new engine shows what is on disk: the stored
  // name and no alias.
  Restart();
  EXPECT_EQ(Info().server_name, "Stored");
  EXPECT_EQ(Config().AliasList().Count(), 0);
}

// ---- Writes that fail never lose the old table ----------------------------------------------

int g_calls = 0;
// The first call to fail, counted from 1. The calls after it fail as well, as on a disk that stays
// full.
int g_fail_from = 0;

// Passes on half of the bytes and returns the result of that shorter write: a request for 4096
// bytes writes 2048. The caller has to notice the short count, as no exception is raised here.
int32_t WriteFailingFrom(TqbFileInfo* f, int32_t count, const void* buffer) {
  if (++g_calls >= g_fail_from) return qbioWrite(f, count / 2, buffer);  // a full disk
  return qbioWrite(f, count, buffer);
}

// Fails by raising, where the write replacement fails by its result, so the table writer is tested
// against both ways of reporting a fault.
int32_t ReopenFailingFrom(TqbFileInfo* f) {
  if (++g_calls >= g_fail_from) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileOpen,
                                         {qbFileInfoName(f), 5});
  }
  return qbioReopen(f);
}

TEST_F(ConfigurationTablesTest, AFailedWriteAtAnyPointLeavesTheOldTableReadable) {
  const std::string old_path = MakeFolder("old");
  const std::string new_path = MakeFolder("new");
  ASSERT_TRUE(Config().AddAlias("Old", old_path));
  ASSERT_EQ(qbWriteAliasTable(*engine_), kqbResSuccess);

  // How many writes and reopens a whole write makes.
  int writes = 0;
  int reopens = 0;
  for (const bool count_writes : {true, false}) {
    g_calls = 0;
    // A limit that the count does not reach, so these two runs only count and succeed. They write
    // over an existing table, as the failing runs do, so that the numbers apply to those too.
    g_fail_from = 1 << 30;
    if (count_writes) {
      routines_.Set(&TqbFileRoutines::Write, &WriteFailingFrom);
    } else {
      routines_.Set(&TqbFileRoutines::Reopen, &ReopenFailingFrom);
    }
    ASSERT_EQ(qbWriteAliasTable(*engine_), kqbResSuccess);
    routines_.Restore();
    (count_writes ? writes : reopens) = g_calls;
  }
  ASSERT_GT(writes, 0);
  ASSERT_GT(reopens, 0);

  // From here the list in memory differs from the table on disk. Finding "Old" later proves that
  // the old table is still in place.
  ASSERT_TRUE(Config().AliasList().Remove("Old"));
  ASSERT_TRUE(Config().AddAlias("New", new_path));
  for (const bool fail_writes : {true, false}) {
    const int total = fail_writes ? writes : reopens;
    // Lets the write fail at its first call, then at its second and so on up to the last, so that
    // each step of building and swapping the table is interrupted once.
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE((fail_writes ? "write " : "reopen ") + std::to_string(n));
      g_calls = 0;
      g_fail_from = n;
      if (fail_writes) {
        routines_.Set(&TqbFileRoutines::Write, &WriteFailingFrom);
      } else {
        routines_.Set(&TqbFileRoutines::Reopen, &ReopenFailingFrom);
      }
      EXPECT_NE(qbWriteAliasTable(*engine_), kqbResSuccess);
      // The real routines must be back before the reader below opens the table, or its own calls
      // would run into the fault.
      routines_.Restore();
      EXPECT_FALSE(TableFileExists("QBSALIAS$"));
      // A fresh engine reads the old table.
      TqbServerEngine reader(Settings());
      ASSERT_EQ(qbReadAliasTable(reader), kqbResSuccess);
      ASSERT_EQ(reader.Configuration().AliasList().Count(), 1);
      EXPECT_EQ(reader.Configuration().AliasList().Item(0)->Name(), "Old");
    }
  }
  // Without a fault the new aliases are written.
  ASSERT_EQ(qbWriteAliasTable(*engine_), kqbResSuccess);
  TqbServerEngine reader(Settings());
  ASSERT_EQ(qbReadAliasTable(reader), kqbResSuccess);
  EXPECT_EQ(reader.Configuration().AliasList().PathOf("New"), new_path);
}

TEST_F(ConfigurationTablesTest, AWriteWhileAnotherClientUsesTheDataFolderLeavesTheTableAsItWas) {
  ASSERT_TRUE(Config().AddAlias("Old", dir_.string()));
  ASSERT_EQ(qbWriteAliasTable(*engine_), kqbResSuccess);
  const std::string before = TableBytes("QBSALIAS");
  uint32_t hash = 0;
  ASSERT_EQ(engine_->AttachServer(kClient, "", "", hash), kqbResSuccess);
  uint32_t db = 0;
  // Read-only and shared is enough to get in the way: the write needs the folder for itself.
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(kClient, dir_.string(), kqbOpenReadOnly,
                                         kqbShareShared, db),
            kqbResSuccess);
  // With an empty list, a write that went through after all would leave a table without records
  // and change the bytes compared below.
  Config().AliasList().Clear();
  EXPECT_EQ(qbWriteAliasTable(*engine_), kqbResNeedExclusive);
  ASSERT_EQ(engine_->DetachServer(kClient), kqbResSuccess);
  EXPECT_EQ(TableBytes("QBSALIAS"), before);
  EXPECT_FALSE(TableFileExists("QBSALIAS$"));
}

TEST_F(ConfigurationTablesTest, ASwapInterruptedAfterTheDeleteIsFinishedByTheNextRead) {
  ASSERT_TRUE(Config().AddAlias("Saved", dir_.string()));
  ASSERT_EQ(qbWriteAliasTable(*engine_), kqbResSuccess);
  // As if the rename after the delete had not happened.
  fs::rename(dir_ / "QBSALIAS.QBD", dir_ / "QBSALIAS$.QBD");
  Restart();
  EXPECT_EQ(Aliases(),
            (std::vector<std::pair<std::string, std::string>>{{"Saved", dir_.string()}}));
  EXPECT_TRUE(TableFileExists("QBSALIAS"));
  EXPECT_FALSE(TableFileExists("QBSALIAS$"));
}

TEST_F(ConfigurationTablesTest, AStaleNewTableIsReplacedByTheNextWrite) {
  ASSERT_TRUE(Config().AddAlias("First", dir_.string()));
  ASSERT_EQ(qbWriteAliasTable(*engine_), kqbResSuccess);
  // Here both files exist, which is the other leftover: a new table that was never swapped in. The
  // next write must clear it away, as it needs that name for its own new table.
  fs::copy_file(dir_ / "QBSALIAS.QBD", dir_ / "QBSALIAS$.QBD");
  ASSERT_TRUE(Config().AliasList().Remove("First"));
  ASSERT_TRUE(Config().AddAlias("Second", dir_.string()));
  ASSERT_EQ(qbWriteAliasTable(*engine_), kqbResSuccess);
  EXPECT_FALSE(TableFileExists("QBSALIAS$"));
  Restart();
  EXPECT_EQ(Aliases(),
            (std::vector<std::pair<std::string, std::string>>{{"Second", dir_.string()}}));
}

// ---- The configuration client and the administrator --------------------------------------

TEST_F(ConfigurationTablesTest, ConfigurationClientWritesOnASecureServerWithoutTheBuiltInUser) {
  // Stores a user table that has no built-in administrator. The load can read it and therefore
  // adds none, so the server becomes secure with Bob as its only user.
  ASSERT_TRUE(Config().AddUser("Bob", "Builder", "", qbHashShortStr("pw"), 1));
  ASSERT_EQ(qbWriteUserTable(*engine_), kqbResSuccess);
  Restart(WriteText("settings.txt", "USELOGIN=1\n"));
  ASSERT_TRUE(Info().secure);
  EXPECT_FALSE(Config().UserList().Exists(kqbBuiltInUserId));
  ASSERT_EQ(engine_->DatabaseAddAlias("Data", dir_.string()), kqbResSuccess);
  // The writers attach as the configuration client, which is let in on a secure server without a
  // known user. If it were checked like other clients, nothing could be saved here.
  EXPECT_EQ(qbWriteAliasTable(*engine_), kqbResSuccess);
  EXPECT_EQ(qbWriteGeneralInfo(*engine_), kqbResSuccess);
  // Ordinary clients still need a known user.
  uint32_t hash = 0;
  EXPECT_EQ(engine_->AttachServer(kClient, "", kqbBuiltInUserId, hash), kqbResUnknownUser);
  EXPECT_EQ(engine_->AttachServer(kClient, "", "bob", hash), kqbResSuccess);
  EXPECT_EQ(hash, qbHashShortStr("pw"));
  ASSERT_EQ(engine_->DetachServer(kClient), kqbResSuccess);
  Restart();
  EXPECT_EQ(Config().AliasList().Count(), 1);
}

TEST_F(ConfigurationTablesTest, AdminPasswordSettingGivesTheBuiltInAdministratorItsPassword) {
  // The first password has 32 letters, the second is the one that takes effect. The user table
  // does not exist yet, so the load creates the administrator with the password from the setting
  // and writes it out as a hash.
  Restart(WriteText("settings.txt", "ADMINPASSWORD=" + std::string(32, 'x') +
                                        "\nAdminPassword=Secret One\n"));
  ASSERT_EQ(Config().UserList().Count(), 1);
  EXPECT_EQ(Config().UserList().PasswordHash(kqbBuiltInUserId), qbHashShortStr("Secret One"));
  const std::string stored = TableBytes("QBSUser");
  EXPECT_EQ(stored.find("Secret One"), std::string::npos);
  EXPECT_EQ(stored.find("Morvikandu"), std::string::npos);
  // The setting changes nothing for an administrator already stored.
  Restart(WriteText("settings.txt", "ADMINPASSWORD=Other\n"));
  EXPECT_EQ(Config().UserList().PasswordHash(kqbBuiltInUserId), qbHashShortStr("Secret One"));
  // Nor does it come from the alias script as an alias.
  EXPECT_EQ(Config().AliasList().Count(), 0);
}

}  // namespace
