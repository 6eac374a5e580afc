// The base session: database descriptors and their cache, databases,
// information records, error information, OEM and ANSI, and the base answers.
#include "client/base_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/bde_support.h"
#include "platform/code_pages.h"
#include "platform/headless_ui.h"
#include "platform/user_name.h"
#include "tests/client/fake_database.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// Value initialisation zeroes the record before the four texts go in, so the bytes after each text
// and any fields not set here are zero. The default type "QuillBse" differs from "STANDARD", which
// lets a test see whether a look-up replaced the type.
DBDesc Desc(const char* name, const char* folder, const char* type = "QuillBse") {
  DBDesc desc{};
  qbPutText(desc.szName, name);
  qbPutText(desc.szText, "fixture");
  qbPutText(desc.szPhyName, folder);
  qbPutText(desc.szDbType, type);
  return desc;
}

// Takes the byte image of the whole record, padding included. The result is sizeof(DBDesc) long,
// which is the record size the fake list cursor is created with, so the look-up can read the row
// straight back into a descriptor.
std::vector<uint8_t> RowOf(const DBDesc& desc) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&desc);
  return std::vector<uint8_t>(bytes, bytes + sizeof desc);
}

// Tests fill a record with 0xEE first and then use this to prove that a call cleared it
// completely, padding included. A length of 0 gives true.
bool AllZero(const void* p, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// A session whose database list is a list of rows in memory (or none at
// all), and whose OpenDatabaseDesc opens fake databases, as the client
// session replaces them.
class ListSession : public TBaseSession {
 public:
  ListSession(TqbCreateKey key, TGraniteCollection* sessions, const char* name, const char* dir)
      : TBaseSession(key, nullptr, sessions, name, dir) {}

  // Read afresh each time a list is made. A test can therefore change the rows between two
  // look-ups and tell from the answer whether it came from the cache or from a new list.
  std::vector<DBDesc> rows;
  // When set, OpenDatabaseList hands back a null cursor and kqbResInvalidHandle, which drives the
  // look-ups through their path without a list.
  bool make_no_list = false;
  // Raised before make_no_list is tested, so a failed attempt counts too. If it has not moved
  // after a look-up, the look-up asked for no list.
  int lists_made = 0;
  std::vector<DBDesc> opened;  // descriptors given to OpenDatabaseDesc

  // The out cursor is cleared before anything can fail, so the early return leaves null behind. A
  // cursor that is made belongs to ListCursors(), which is how the tests can check afterwards that
  // the look-up has freed it.
  TqbResult OpenDatabaseList(TBaseTable*& cursor) override {
    cursor = nullptr;
    ++lists_made;
    if (make_no_list) return Done(kqbResInvalidHandle);
    std::vector<std::vector<uint8_t>> bytes;
    // The rows are copied into the cursor, so later changes to the member do not reach a list that
    // is already open.
    for (const DBDesc& row : rows) bytes.push_back(RowOf(row));
    cursor = qbCreate<TFakeListCursor>(this, &ListCursors(), "DBLIST",
                                       static_cast<uint32_t>(sizeof(DBDesc)), bytes);
    return Done(cursor->Open());
  }

  // Keeps a copy of the descriptor before creating the database, so a test can see exactly what
  // OpenDatabase resolved, the type field above all. The modes, password and optional fields are
  // ignored, and the new database is listed in Databases() like a real one.
  TqbResult OpenDatabaseDesc(const DBDesc& desc, DBIOpenMode, DBIShareMode, const char*, uint16_t,
                             const FLDDesc*, const uint8_t*, TBaseDatabase*& database) override {
    opened.push_back(desc);
    database = qbCreate<TFakeDatabase>(this, &Databases(), &desc);
    return Done(kqbResSuccess);
  }
};

class BaseSessionTest : public ::testing::Test {
 protected:
  // The session is created into sessions_, so its place there follows the order of the calls.
  // Tests that look at session numbers or counts depend on that order.
  ListSession* MakeListSession(const char* name = "S", const char* dir = "/net/") {
    return qbCreate<ListSession>(&sessions_, name, dir);
  }

  // The order of these members matters: scoped_ refers to ui_ and must come after it. As members
  // are destroyed in reverse order, sessions_ goes first, while the headless user interface is
  // still in place.
  platform::HeadlessUi ui_;
  platform::ScopedUi scoped_{ui_};
  // The engine's sessions: every session of a test is listed here.
  TGraniteCollection sessions_;
};

// ---- Database descriptors ------------------------------------------------------

// The base session over its own database list: the aliases of the settings
// store and the configured databases.
class DescriptorTest : public BaseSessionTest {
 protected:
  // The settings file is named in the environment and written before the session is created, so
  // the session finds the alias Cards whether it reads the settings at creation or at the first
  // look-up.
  void SetUp() override {
    file_ = (dir_ / "Quillbase.ini").string();
    ::setenv("QB_SETTINGS_FILE", file_.c_str(), 1);
    Write(
        "[Software\\Brackwater\\Quillbase\\Aliases\\Cards]\n"
        "Description=The card index\n"
        "PhysicalName=/data/cards\n");
    session_ = qbCreate<TBaseSession>(nullptr, &sessions_, "S", "/net/");
  }
  // The variable belongs to the whole process, so it is removed here. Otherwise a later test would
  // be pointed at a file in this test's scratch folder.
  void TearDown() override { ::unsetenv("QB_SETTINGS_FILE"); }
  // Opening the stream truncates the file, so each call replaces the whole settings text and does
  // not add to it.
  void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

  // Must be declared before dir_, whose initialiser calls scratch_.path(); members are initialised
  // in the order of declaration.
  qbtest::ScratchFolder scratch_{"qb_session"};
  const fs::path dir_ = scratch_.path();
  std::string file_;
  TBaseSession* session_ = nullptr;
};

// A name with a slash, backslash, dot or colon is taken as a folder and described as PATH; a plain
// word is looked up as an alias. The limit of 260 applies after the separator is added: 259
// characters plus one fit, 260 characters already ending in one fit, and 260 without one make 261
// and are refused.
TEST_F(DescriptorTest, FoldersAliasesAndUnknownNames) {
  const std::string long_folder = "/" + std::string(259, 'f');  // 261 with the separator
  const std::string fitting = "/" + std::string(258, 'g');      // 260 with it
  const std::string full = "/" + std::string(258, 'h') + "/";   // 260, ends in one
  struct Case {
    std::string name;
    bool keep_type;
    TqbResult result;
    const char* db_name;
    const char* text;
    std::string phy_name;
    const char* type;
  } cases[] = {
      {"/data/x", false, kqbResSuccess, "PATH", "PATH", "/data/x/", "STANDARD"},
      {"/data/x/", true, kqbResSuccess, "PATH", "PATH", "/data/x/", "STANDARD"},
      {"cards.qbd", true, kqbResSuccess, "PATH", "PATH", "cards.qbd/", "STANDARD"},
      {"C:\\data\\", true, kqbResSuccess, "PATH", "PATH", "C:\\data\\", "STANDARD"},
      {"data:x", true, kqbResSuccess, "PATH", "PATH", "data:x/", "STANDARD"},
      {fitting, true, kqbResSuccess, "PATH", "PATH", fitting + "/", "STANDARD"},
      {full, true, kqbResSuccess, "PATH", "PATH", full, "STANDARD"},
      {long_folder, true, kqbResInvalidDirectory, "", "", "", ""},
      {"Cards", true, kqbResSuccess, "Cards", "The card index", "/data/cards/", "QuillBse"},
      {"cARDS", false, kqbResSuccess, "Cards", "The card index", "/data/cards/", "STANDARD"},
      {"Nowhere", true, kqbResUnknownDatabase, "", "", "", ""},
      {"Card", true, kqbResUnknownDatabase, "", "", "", ""},
  };
  // One session serves all cases, so they also check each other: "Cards" follows the refused long
  // folder and must find the error context empty again. Alias names match without regard to case
  // but as a whole, so "cARDS" is found, with the stored spelling returned, and "Card" is not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    DBDesc desc;
    // The pattern makes leftovers visible. A failing look-up has to clear the whole descriptor,
    // and without the fill a record that happened to be zero would pass.
    std::memset(&desc, 0xEE, sizeof desc);
    EXPECT_EQ(session_->GetDatabaseDesc(c.name.c_str(), desc, c.keep_type), c.result);
    EXPECT_EQ(session_->LastError(), c.result);
    EXPECT_STREQ(desc.szName, c.db_name);
    EXPECT_STREQ(desc.szText, c.text);
    EXPECT_EQ(std::string(desc.szPhyName), c.phy_name);
    EXPECT_STREQ(desc.szDbType, c.type);
    if (c.result != kqbResSuccess) {
      EXPECT_TRUE(AllZero(&desc, sizeof desc));
      // The context is the name as the caller gave it, without an added separator, cut to
      // DBIMAXMSGLEN characters. The long folder name exercises the cut.
      EXPECT_EQ(session_->ErrorContext(), c.name.substr(0, DBIMAXMSGLEN));
    } else {
      EXPECT_EQ(session_->ErrorContext(), "");
    }
    EXPECT_EQ(session_->ListCursors().Count(), 0) << "the list cursor is freed";
  }
  DBDesc desc;
  // A null name is answered like an unknown one and is not an invalid parameter.
  EXPECT_EQ(session_->GetDatabaseDesc(nullptr, desc, true), kqbResUnknownDatabase);
  EXPECT_EQ(session_->DescCache().Count(), 0) << "GetDatabaseDesc caches nothing";
}

TEST_F(DescriptorTest, ConfiguredDatabasesFollowTheAliases) {
  FLDDesc field{};
  std::strcpy(field.szName, "PATH");
  // The length must match the 16-byte value buffer below. "/data/local/" takes 12 bytes and the
  // rest of the array is zero, so the text is terminated inside the field.
  field.iLen = 16;
  uint8_t value[16] = "/data/local/";
  ASSERT_EQ(session_->CfgAddRecord(hDBICfg{}, "\\DATABASES\\LOCAL\\DB INFO", 1, &field, value),
            kqbResSuccess);
  // Null for both the field descriptors and the record asks for the number of fields alone, here
  // the one that was added.
  uint16_t count = 0;
  EXPECT_EQ(
      session_->CfgGetRecord(hDBICfg{}, "\\DATABASES\\LOCAL\\DB INFO", count, nullptr, nullptr),
      kqbResSuccess);
  EXPECT_EQ(count, 1);

  TBaseTable* list = nullptr;
  EXPECT_EQ(session_->OpenDatabaseList(list), kqbResSuccess);
  ASSERT_NE(list, nullptr);
  // An opened list is entered in ListCursors() but belongs to the caller, who has to free it.
  // GetDatabaseDesc does the same for the list it opens itself.
  EXPECT_EQ(session_->ListCursors().IndexOf(list), 0);
  EXPECT_EQ(list->GetTableName(), "DBLIST");
  TGraniteObject::Free(list);

  DBDesc desc;
  // The name comes from the LOCAL part of the configuration path and is matched without regard to
  // case. The record holds only PATH, yet the type comes back as "QuillBse".
  EXPECT_EQ(session_->GetDatabaseDesc("local", desc, true), kqbResSuccess);
  EXPECT_STREQ(desc.szPhyName, "/data/local/");
  EXPECT_STREQ(desc.szDbType, "QuillBse");

  // 13 bytes are the 12 characters of the new path and its terminating zero. The old text has the
  // same length, so nothing of it is left in the field.
  std::memcpy(value, "/data/moved/", 13);
  EXPECT_EQ(session_->CfgModifyRecord(hDBICfg{}, "\\DATABASES\\LOCAL\\DB INFO", 1, &field, value),
            kqbResSuccess);
  // The new path shows at once because GetDatabaseDesc reads the list again at each call. Through
  // GetCachedDatabaseDesc an alias looked up earlier would keep its old path.
  EXPECT_EQ(session_->GetDatabaseDesc("LOCAL", desc, true), kqbResSuccess);
  EXPECT_STREQ(desc.szPhyName, "/data/moved/");
  EXPECT_EQ(session_->CfgDropRecord(hDBICfg{}, "\\DATABASES\\LOCAL\\DB INFO"), kqbResSuccess);
  // Dropping is not idempotent: the second call finds no record at that path and says so, which
  // also proves that the first one removed it.
  EXPECT_EQ(session_->CfgDropRecord(hDBICfg{}, "\\DATABASES\\LOCAL\\DB INFO"),
            kqbResRecordNotFound);
  EXPECT_EQ(session_->GetDatabaseDesc("LOCAL", desc, true), kqbResUnknownDatabase);
}

// An alias is read from the list once and then served from the cache, whereas a folder is worked
// out from its own text and never stored. The list here has an alias that is itself called PATH,
// the name that folder descriptors carry, to show that the two cannot be confused.
TEST_F(BaseSessionTest, CachedAliasesAndFoldersResolvedEveryTime) {
  ListSession* session = MakeListSession();
  session->rows = {Desc("Cards", "/data/cards/", "ALIASTYPE"), Desc("PATH", "/alias/path/")};

  DBDesc desc;
  EXPECT_EQ(session->GetCachedDatabaseDesc("cards", desc), kqbResSuccess);
  EXPECT_STREQ(desc.szPhyName, "/data/cards/");
  // The row says "ALIASTYPE", but the cached look-up gives "STANDARD", as GetDatabaseDesc does
  // when told not to keep the type. OpenDatabase differs and keeps it.
  EXPECT_STREQ(desc.szDbType, "STANDARD");
  EXPECT_EQ(session->DescCache().Count(), 1);
  EXPECT_EQ(session->lists_made, 1);

  // Answered from the cache after the list changed, without a list; the
  // last error is left as it was.
  session->rows = {Desc("Cards", "/elsewhere/")};
  // A recognisable error is planted first. Finding it unchanged after the look-up shows that an
  // answer from the cache stores no result, not even success.
  session->SetError(kqbResEndOfTable);
  std::memset(&desc, 0, sizeof desc);
  EXPECT_EQ(session->GetCachedDatabaseDesc("CARDS", desc), kqbResSuccess);
  EXPECT_STREQ(desc.szPhyName, "/data/cards/");
  EXPECT_EQ(session->LastError(), kqbResEndOfTable);
  EXPECT_EQ(session->lists_made, 1);

  // Folders are resolved at every look-up and leave the cache as it was.
  for (const char* folder : {"/data/x", "/data/y/", "/data/x"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(session->GetCachedDatabaseDesc(folder, desc), kqbResSuccess);
    EXPECT_STREQ(desc.szName, "PATH");
    EXPECT_EQ(std::string(desc.szPhyName), qbAddBackslash(folder));
    EXPECT_STREQ(desc.szDbType, "STANDARD");
    // Still 1, the entry for Cards. If folders were cached under their name PATH, the second
    // folder could be answered with the path of the first.
    EXPECT_EQ(session->DescCache().Count(), 1);
  }
  EXPECT_EQ(session->lists_made, 1) << "a folder needs no list";

  // The name PATH after a folder look-up is the alias of that name.
  session->rows = {Desc("Cards", "/data/cards/"), Desc("PATH", "/alias/path/")};
  // PATH has not been cached yet, so this look-up makes a new list, which is why the row had to be
  // put back first. A cached folder descriptor would have answered here with /data/x/ in place of
  // the alias path.
  EXPECT_EQ(session->GetCachedDatabaseDesc("path", desc), kqbResSuccess);
  EXPECT_STREQ(desc.szPhyName, "/alias/path/");
  EXPECT_EQ(session->DescCache().Count(), 2);

  // Unknown, nil and empty names.
  EXPECT_EQ(session->GetCachedDatabaseDesc("Nowhere", desc), kqbResUnknownDatabase);
  EXPECT_EQ(session->GetCachedDatabaseDesc(nullptr, desc), kqbResUnknownDatabase);
  EXPECT_EQ(session->LastError(), kqbResUnknownDatabase);
  EXPECT_EQ(session->GetCachedDatabaseDesc("", desc), kqbResUnknownDatabase);
  // Failed look-ups leave no entry behind, so a name that is unknown now can still be found once
  // the list has it. The two entries are Cards and PATH.
  EXPECT_EQ(session->DescCache().Count(), 2);
  EXPECT_EQ(session->ListCursors().Count(), 0);
}

TEST_F(BaseSessionTest, AListThatCouldNotBeMadeFindsNothing) {
  ListSession* session = MakeListSession();
  session->make_no_list = true;
  DBDesc desc;
  std::memset(&desc, 0xEE, sizeof desc);
  // The list's own kqbResInvalidHandle does not reach the caller: having no list counts as not
  // finding the name. The descriptor is cleared as for any unknown name.
  EXPECT_EQ(session->GetCachedDatabaseDesc("Cards", desc), kqbResUnknownDatabase);
  EXPECT_TRUE(AllZero(&desc, sizeof desc));
  EXPECT_EQ(session->DescCache().Count(), 0);
  // A folder needs no list.
  EXPECT_EQ(session->GetCachedDatabaseDesc("/data/", desc), kqbResSuccess);
}

// OpenDatabase resolves the name to a descriptor and passes that to the virtual OpenDatabaseDesc.
// The alias type has to survive this path, since it is the descriptor the database is opened from.
TEST_F(BaseSessionTest, OpenDatabaseByNameKeepsTheAliasType) {
  ListSession* session = MakeListSession();
  session->rows = {Desc("Cards", "/data/cards/", "ALIASTYPE")};
  TBaseDatabase* db = nullptr;
  EXPECT_EQ(session->OpenDatabase("Cards", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, db),
            kqbResSuccess);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(session->opened.size(), 1u);
  EXPECT_STREQ(session->opened[0].szDbType, "ALIASTYPE");
  EXPECT_STREQ(db->Desc().szPhyName, "/data/cards/");
  EXPECT_TRUE(session->HoldsDatabase(db));

  // Any non-null pointer would do here; it is never dereferenced. It shows that a failing call
  // sets the out variable to null and does not leave the old value in it.
  db = reinterpret_cast<TBaseDatabase*>(session);
  EXPECT_EQ(session->OpenDatabase("Nowhere", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, db),
            kqbResUnknownDatabase);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(session->OpenDatabase(nullptr, nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, db),
            kqbResUnknownDatabase);
  // The count is still 1, so a name that cannot be resolved stops before OpenDatabaseDesc is
  // reached.
  EXPECT_EQ(session->opened.size(), 1u);

  // The base opens nothing.
  TBaseSession* base = qbCreate<TBaseSession>(nullptr, &sessions_, "B", nullptr);
  // The folder itself resolves without a list, so the refusal comes from the base
  // OpenDatabaseDesc. The variable is again set to a non-null value to prove that it is cleared.
  db = reinterpret_cast<TBaseDatabase*>(session);
  EXPECT_EQ(base->OpenDatabase("/data/", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0, nullptr,
                               nullptr, db),
            kqbResInvalidHandle);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(base->Databases().Count(), 0);
}

// ---- Databases ---------------------------------------------------------------------

TEST_F(BaseSessionTest, TableOpenCountOverEveryDatabase) {
  ListSession* session = MakeListSession();
  auto* first = qbCreate<TFakeDatabase>(session, &session->Databases());
  auto* second = qbCreate<TFakeDatabase>(session, &session->Databases());
  // CARDS exists in both databases and OTHER in the second alone, so a sum over databases can be
  // told apart from the count of a single one.
  first->AddKeyedTable("CARDS", {1, 2});
  second->AddKeyedTable("CARDS", {1});
  second->AddKeyedTable("OTHER", {1});
  // The cursor pointer is dropped on purpose: the cursor stays open in its database, and that is
  // what is counted. The failure check inside keeps a table that did not open from showing up
  // later as a wrong sum.
  auto open = [](TFakeDatabase* db, const char* table) {
    TBaseTable* cursor = nullptr;
    EXPECT_EQ(db->OpenTable(table, nullptr, nullptr, nullptr, 0, dbiREADWRITE, dbiOPENSHARED,
                            xltNONE, false, nullptr, cursor),
              kqbResSuccess);
  };
  open(first, "CARDS");
  open(first, "CARDS");
  open(second, "OTHER");

  // Only the first database counts a cursor: the sum, and 0.
  uint16_t count = 99;
  // The database passed in does not limit the count. Asked through the second, which has no cursor
  // on CARDS yet, the answer is 0 + 2 = 2; after one more open there it is 2 + 1 = 3. The table
  // name is matched without regard to case.
  EXPECT_EQ(session->GetTableOpenCount(second, "cards", nullptr, count), kqbResSuccess);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(session->LastError(), kqbResSuccess);
  open(second, "CARDS");
  EXPECT_EQ(session->GetTableOpenCount(first, "CARDS", nullptr, count), kqbResSuccess);
  EXPECT_EQ(count, 3);
  // count held 3 from the call before, so the 0 shows that failures clear it as well. A table that
  // none of the databases has is an error, unlike one that merely has no open cursor.
  EXPECT_EQ(session->GetTableOpenCount(first, "NONE", nullptr, count), kqbResNoSuchTable);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(session->GetTableOpenCount(nullptr, "CARDS", nullptr, count), kqbResInvalidHandle);
  EXPECT_EQ(count, 0);

  SESInfo info;
  EXPECT_EQ(session->GetSesInfo(info), kqbResSuccess);
  EXPECT_EQ(info.iDatabases, 2);
  // Cursors on any table count here: two on CARDS in the first database, one on OTHER and one on
  // CARDS in the second.
  EXPECT_EQ(info.iCursors, 4);
}

// A session closes a database only when its own collection holds it. On refusal the caller's
// variable is left alone, and on success it is set to null so that the freed pointer cannot be
// used again.
TEST_F(BaseSessionTest, CloseDatabaseFreesOnlyItsOwn) {
  ListSession* mine = MakeListSession("MINE");
  ListSession* other = MakeListSession("OTHER");
  TBaseDatabase* own = qbCreate<TFakeDatabase>(mine, &mine->Databases());
  TBaseDatabase* foreign = qbCreate<TFakeDatabase>(other, &other->Databases());
  // The handle is taken while the database certainly exists. Looking it up later tells whether the
  // object is still alive without touching memory that might have been freed.
  const hDBIDb foreign_handle = qbHandleOf<hDBIDb>(foreign);

  TBaseDatabase* variable = foreign;
  EXPECT_EQ(mine->CloseDatabase(variable), kqbResInvalidHandle);
  EXPECT_EQ(variable, foreign);
  EXPECT_EQ(qbLookUp<TBaseDatabase>(foreign_handle), foreign) << "still alive";
  EXPECT_EQ(other->Databases().Count(), 1);

  variable = nullptr;
  EXPECT_EQ(mine->CloseDatabase(variable), kqbResInvalidHandle);

  variable = own;
  EXPECT_EQ(mine->CloseDatabase(variable), kqbResSuccess);
  EXPECT_EQ(variable, nullptr);
  EXPECT_EQ(mine->Databases().Count(), 0);
  EXPECT_EQ(mine->LastError(), kqbResSuccess);
}

// A database and a list cursor that note, when they are freed, what their
// session still holds.
class ProbeDatabase : public TFakeDatabase {
 public:
  ProbeDatabase(TqbCreateKey key, TBaseSession* session, std::vector<std::string>* log)
      : TFakeDatabase(key, session, &session->Databases()), session_(session), log_(log) {}

 protected:
  // The note is made before the inherited teardown and reads the session's collections, so it
  // records what the session still holds at the moment this database goes.
  void Teardown() noexcept override {
    log_->push_back("database lists=" + std::to_string(session_->ListCursors().Count()));
    TFakeDatabase::Teardown();
  }

 private:
  TBaseSession* session_;
  std::vector<std::string>* log_;
};

class ProbeList : public TFakeListCursor {
 public:
  // The list has no rows; it exists only to be freed. It is entered in the session's ListCursors()
  // so that the session's own teardown reaches it.
  ProbeList(TqbCreateKey key, TBaseSession* session, std::vector<std::string>* log)
      : TFakeListCursor(key, session, &session->ListCursors(), "DBLIST", sizeof(DBDesc), {}),
        session_(session),
        log_(log) {}

 protected:
  void Teardown() noexcept override {
    // Reports the three collections together, because a list cursor stands in the middle of the
    // order: the databases must be gone by now, while the cache and the configuration records must
    // still be there.
    log_->push_back("list databases=" + std::to_string(session_->Databases().Count()) +
                    " cache=" + std::to_string(session_->DescCache().Count()) +
                    " records=" + std::to_string(session_->CfgRecords().Count()));
    TFakeListCursor::Teardown();
  }

 private:
  TBaseSession* session_;
  std::vector<std::string>* log_;
};

// The cached look-up leaves one cache entry and no list cursor, so the probe list is the only one.
// The database goes first and sees lists=1; then the list goes and sees databases=0, cache=1 and
// records=1. A different teardown order would change one of these numbers.
TEST_F(BaseSessionTest, FreedWithItsDatabasesThenListsThenCacheAndRecords) {
  std::vector<std::string> log;
  ListSession* session = MakeListSession();
  session->rows = {Desc("Cards", "/data/cards/")};
  DBDesc desc;
  ASSERT_EQ(session->GetCachedDatabaseDesc("Cards", desc), kqbResSuccess);
  ASSERT_EQ(session->CfgAddRecord(hDBICfg{}, "\\DATABASES\\X\\DB INFO", 0, nullptr, nullptr),
            kqbResSuccess);
  qbCreate<ProbeDatabase>(session, &log);
  qbCreate<ProbeList>(session, &log);
  const hDBISes handle = qbHandleOf<hDBISes>(session);
  EXPECT_EQ(qbLookUp<TBaseSession>(handle), session);
  TGraniteObject::Free(session);
  EXPECT_EQ(log,
            (std::vector<std::string>{"database lists=1", "list databases=0 cache=1 records=1"}));
  // Once the session is freed its handle finds nothing, and the session has taken itself out of
  // sessions_. Here the pointer itself must no longer be used, so the handle is checked.
  EXPECT_EQ(qbLookUp<TBaseSession>(handle), nullptr);
  EXPECT_EQ(sessions_.Count(), 0);
}

// ---- Information records and errors ----------------------------------------------

TEST_F(BaseSessionTest, InformationRecords) {
  // Created first and otherwise unused: it takes position 0, so the session under test reports
  // iSession 1, its zero-based place in the collection, and the session counts come to 2.
  MakeListSession("FIRST", "/first/");
  const std::string long_name(40, 'n');
  ListSession* session = MakeListSession(long_name.c_str(), "/net/dir/");
  // The 40-character name is cut to 31 at creation and not refused. The information record below
  // repeats the cut name.
  EXPECT_EQ(session->Name(), long_name.substr(0, 31));
  qbCreate<TFakeDatabase>(session, &session->Databases());

  SESInfo ses;
  std::memset(&ses, 0xEE, sizeof ses);
  EXPECT_EQ(session->GetSesInfo(ses), kqbResSuccess);
  EXPECT_EQ(ses.iSession, 1);
  EXPECT_EQ(std::string(ses.szName), long_name.substr(0, 31));
  EXPECT_EQ(ses.iDatabases, 1);
  EXPECT_EQ(ses.iCursors, 0);
  EXPECT_EQ(ses.iLockWait, 0);
  EXPECT_STREQ(ses.szNetDir, "/net/dir/");
  // The private folder starts out as the network folder and parts from it only when SetPrivateDir
  // succeeds.
  EXPECT_STREQ(ses.szPrivDir, "/net/dir/");

  EXPECT_EQ(session->SetPrivateDir("/private/"), kqbResSuccess);
  // One separator and 260 letters make 261 characters, one over the limit. The refused call must
  // leave the private folder that was set just before.
  const std::string too_long = "/" + std::string(260, 'p');
  EXPECT_EQ(session->SetPrivateDir(too_long.c_str()), kqbResInvalidDirectory);
  EXPECT_EQ(session->PrivateDir(), "/private/");
  EXPECT_EQ(session->FillSesInfo(ses), kqbResSuccess);
  EXPECT_STREQ(ses.szPrivDir, "/private/");
  EXPECT_STREQ(ses.szNetDir, "/net/dir/");

  CLIENTInfo client;
  std::memset(&client, 0xEE, sizeof client);
  EXPECT_EQ(session->GetClientInfo(client), kqbResSuccess);
  EXPECT_EQ(client.iSessions, 2);
  EXPECT_STREQ(client.szWorkingDir, "/net/dir/");
  EXPECT_STREQ(client.szName, "");
  EXPECT_STREQ(client.szLang, "");

  SYSInfo sys;
  std::memset(&sys, 0xEE, sizeof sys);
  EXPECT_EQ(session->GetSysInfo(sys), kqbResSuccess);
  EXPECT_EQ(sys.iSessions, 2);
  // The one field expected to hold a value is checked and then zeroed by hand, so that a single
  // comparison can show the rest of the record was cleared. The configuration record below is
  // treated the same way with its two flags.
  sys.iSessions = 0;
  EXPECT_TRUE(AllZero(&sys, sizeof sys));

  SYSConfig config;
  std::memset(&config, 0xEE, sizeof config);
  EXPECT_EQ(session->GetSysConfig(config), kqbResSuccess);
  EXPECT_EQ(config.bLocalShare, 1);
  EXPECT_EQ(config.bNetShare, 1);
  config.bLocalShare = config.bNetShare = 0;
  EXPECT_TRUE(AllZero(&config, sizeof config));

  SYSVersion version;
  std::memset(&version, 0xEE, sizeof version);
  EXPECT_EQ(session->GetSysVersion(version), kqbResSuccess);
  EXPECT_TRUE(AllZero(&version, sizeof version));

  // A session on its own counts no sessions.
  TGraniteOwned<TBaseSession> alone(qbCreate<TBaseSession>(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(alone->GetClientInfo(client), kqbResSuccess);
  EXPECT_EQ(client.iSessions, 0);
  // A null name at creation becomes an empty text.
  EXPECT_EQ(alone->Name(), "");
}

// The limit is 260 characters here as well, but no separator is added: "/" and 259 letters are
// taken as they are, while "/" and 260 letters are refused. The session is still created after a
// refusal; the failure shows only in LastError(), with both folders empty.
TEST_F(BaseSessionTest, ANetworkFolderTooLongLeavesBothEmpty) {
  const std::string too_long = "/" + std::string(260, 'd');
  const std::string fits = "/" + std::string(259, 'd');
  ListSession* refused = MakeListSession("R", too_long.c_str());
  EXPECT_EQ(refused->LastError(), kqbResInvalidDirectory);
  EXPECT_EQ(refused->NetDir(), "");
  EXPECT_EQ(refused->PrivateDir(), "");
  ListSession* taken = MakeListSession("T", fits.c_str());
  EXPECT_EQ(taken->LastError(), kqbResSuccess);
  EXPECT_EQ(taken->NetDir(), fits);
  EXPECT_EQ(taken->PrivateDir(), fits);
}

// GetErrorInfo describes the last stored failure, so it must be asked before another call stores
// its own result. The first context line is the code in decimal and the second is the name from
// the failed look-up.
TEST_F(BaseSessionTest, ErrorInformationAfterAFailingCall) {
  ListSession* session = MakeListSession();
  DBDesc desc;
  ASSERT_EQ(session->GetDatabaseDesc("Nowhere", desc, true), kqbResUnknownDatabase);
  DBIErrInfo info;
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(session->GetErrorInfo(true, info), kqbResSuccess);
  EXPECT_EQ(info.iError, kqbResUnknownDatabase);
  EXPECT_STREQ(info.szErrCode, "Unknown database.");
  EXPECT_STREQ(info.szContext[0], "BDE Error: 10014");
  EXPECT_STREQ(info.szContext[1], "Nowhere");
  // Lines three and four of the context are cleared over their full size, so nothing of the 0xEE
  // fill is left after the two lines in use.
  EXPECT_TRUE(AllZero(info.szContext[2], 2 * sizeof(DBIMSG)));

  // Another failure: the context belongs to the look-up only.
  EXPECT_EQ(session->DriverLimit(), kqbResTooManyDrivers);
  EXPECT_EQ(session->GetErrorInfo(false, info), kqbResSuccess);
  EXPECT_EQ(info.iError, kqbResTooManyDrivers);
  EXPECT_STREQ(info.szErrCode, "Too many active drivers.");
  EXPECT_STREQ(info.szContext[0], "BDE Error: 9491");
  EXPECT_STREQ(info.szContext[1], "");

  char text[DBIMAXMSGLEN + 1];
  session->SetError(kqbResEndOfTable);
  // The text belongs to the code passed in, not to the stored error, which is set to something
  // else to show the difference. A code without a text of its own, such as 1, gets the general
  // form with its number.
  EXPECT_EQ(session->GetErrorString(kqbResNotSupported, text), kqbResSuccess);
  EXPECT_STREQ(text, "Not Supported");
  EXPECT_EQ(session->GetErrorString(1, text), kqbResSuccess);
  EXPECT_STREQ(text, "BDE Error 1.");
  EXPECT_EQ(session->GetErrorString(1, nullptr), kqbResInvalidParameter);
  EXPECT_EQ(session->LastError(), kqbResEndOfTable) << "not stored";

  // The error entry: only entry 1, only with a native code recorded.
  uint32_t native = 77;
  char message[4] = "abc";
  qbSetNativeError(kqbNoResultCode);
  EXPECT_EQ(session->GetErrorEntry(1, native, message), kqbResSuccess);
  EXPECT_EQ(native, 77u);
  qbSetNativeError(0x2C0E);
  EXPECT_EQ(session->GetErrorEntry(2, native, message), kqbResSuccess);
  EXPECT_EQ(native, 77u);
  // With a native code recorded, entry 1 returns that code itself as the result and also stores it
  // in the variable. The message buffer is not written, so a caller must not expect a text in it.
  EXPECT_EQ(session->GetErrorEntry(1, native, message), 0x2C0E);
  EXPECT_EQ(native, 0x2C0Eu);
  EXPECT_STREQ(message, "abc");
  // The native code is set through a free function and not on the session, so it is put back to
  // none before later tests run.
  qbSetNativeError(kqbNoResultCode);
}

// ---- OEM and ANSI ------------------------------------------------------------------

struct OemRow {
  // One line of the reference: the OEM code page number, the byte in that page, the Unicode
  // character it stands for, and the ANSI byte the conversion must give.
  unsigned page;
  unsigned oem;
  unsigned unicode;
  unsigned ansi;
};

// The reference list of the Windows OEM -> ANSI results.
std::vector<OemRow> ReadOemToAnsi() {
  // Empty lines and lines starting with # are skipped; the others are split at white space into
  // four columns. A file that cannot be opened gives an empty list and no error here, so the
  // caller has to check the number of rows.
  std::vector<OemRow> rows;
  std::ifstream in(fs::path(QB_TEST_DATA_DIR) / "oem-to-ansi.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string page, oem, unicode, ansi;
    fields >> page >> oem >> unicode >> ansi;
    // The page is decimal and the other columns are hexadecimal. The Unicode column loses its
    // first two characters before it is read. A malformed number makes stoul throw, which fails
    // the test instead of dropping the row.
    rows.push_back({static_cast<unsigned>(std::stoul(page)),
                    static_cast<unsigned>(std::stoul(oem, nullptr, 16)),
                    static_cast<unsigned>(std::stoul(unicode.substr(2), nullptr, 16)),
                    static_cast<unsigned>(std::stoul(ansi, nullptr, 16))});
  }
  return rows;
}

class OemAnsiTest : public BaseSessionTest {
 protected:
  // Passing no value withdraws the code page forced by a test. It is not held by the session, so
  // without this the choice would outlive the test.
  void TearDown() override { platform::SetOemCodePageForTesting(std::nullopt); }
};

TEST_F(OemAnsiTest, EveryByteOfBothPagesAsTheReferenceSays) {
  const std::vector<OemRow> rows = ReadOemToAnsi();
  // Two pages of 256 bytes each. The check is fatal because with a missing or shortened file the
  // loops below would compare little or nothing and still pass.
  ASSERT_EQ(rows.size(), 512u);
  ListSession* session = MakeListSession();
  for (platform::OemCodePage page : {platform::OemCodePage::k437, platform::OemCodePage::k850}) {
    SCOPED_TRACE(static_cast<unsigned>(page));
    platform::SetOemCodePageForTesting(page);
    char bytes[256];
    // Puts each byte value at its own index, so after the conversion bytes[x] is the ANSI result
    // for OEM byte x. Source and target are the same buffer, which covers conversion in place too.
    for (int c = 0; c < 256; ++c) bytes[c] = static_cast<char>(c);
    BOOL16 data_loss = 1;
    EXPECT_EQ(session->NativeToAnsi(nullptr, bytes, bytes, 256, data_loss), kqbResSuccess);
    EXPECT_EQ(data_loss, 0);
    int exact = 0;
    for (const OemRow& row : rows) {
      if (row.page != static_cast<unsigned>(page)) continue;
      ASSERT_LT(row.oem, 256u);
      EXPECT_EQ(static_cast<uint8_t>(bytes[row.oem]), row.ansi) << "OEM byte " << row.oem;
      // A character with an exact ANSI equivalent comes back to its byte.
      if (platform::AnsiCharToWide(static_cast<unsigned char>(row.ansi)) != row.unicode) continue;
      // Rows whose ANSI byte is only a near match were skipped just above: the byte stands for a
      // different character, so converting it back cannot be expected to give the original OEM
      // byte.
      ++exact;
      char back = static_cast<char>(row.ansi);
      data_loss = 1;
      EXPECT_EQ(session->AnsiToNative(nullptr, &back, &back, 1, data_loss), kqbResSuccess);
      EXPECT_EQ(static_cast<uint8_t>(back), row.oem);
      EXPECT_EQ(data_loss, 0);
    }
    // More than half of the 256 bytes must have made the round trip. This keeps the reverse check
    // from passing because nearly all rows were skipped.
    EXPECT_GT(exact, 128);
  }
}

TEST_F(OemAnsiTest, ExactlyTheLengthGivenAndNilBuffers) {
  platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
  ListSession* session = MakeListSession();
  BOOL16 data_loss = 1;
  // Two buffers: only |length| bytes are written, zero bytes included.
  const char source[] = {'\x82', '\0', '\x81', '\xC4', 'x'};
  char out[5] = {'-', '-', '-', '-', '-'};
  // Four of the five bytes are converted: 82 becomes E9, the zero stays, 81 becomes FC and the
  // line character C4 becomes a plain dash. The zero byte does not end the conversion, and the
  // fifth dash in the target shows that nothing was written past the length.
  EXPECT_EQ(session->NativeToAnsi(nullptr, out, source, 4, data_loss), kqbResSuccess);
  EXPECT_EQ(std::string(out, 5), std::string("\xE9\0\xFC-", 4) + "-");
  EXPECT_EQ(data_loss, 0);
  char oem[4];
  EXPECT_EQ(session->AnsiToNative(nullptr, oem, out, 4, data_loss), kqbResSuccess);
  // Only three bytes are compared. The fourth was turned into a dash on the way out, and a dash
  // does not lead back to C4.
  EXPECT_EQ(std::string(oem, 3), std::string("\x82\0\x81", 3));

  // Buffers that overlap convert as from a copy of the source.
  char shifted[6] = {'\x82', '\x81', '\x84', 'a', 'b', 'c'};
  // The target starts one byte after the source. The first five bytes 82 81 84 a b become E9 FC E4
  // a b at positions 1 to 5, and position 0 keeps 82. A plain forward loop would overwrite 81 with
  // E9 before reading it. The expected text is split in two because a hexadecimal escape would
  // otherwise swallow the letters a and b.
  EXPECT_EQ(session->NativeToAnsi(nullptr, shifted + 1, shifted, 5, data_loss), kqbResSuccess);
  EXPECT_EQ(std::string(shifted, 6),
            "\x82\xE9\xFC\xE4"
            "ab");

  // Nil buffers.
  session->SetError(kqbResEndOfTable);
  // Null buffers are accepted when the length is 0, since nothing is read or written. The success
  // is also stored, replacing the error planted before.
  EXPECT_EQ(session->NativeToAnsi(nullptr, nullptr, nullptr, 0, data_loss), kqbResSuccess);
  EXPECT_EQ(session->LastError(), kqbResSuccess);
  data_loss = 1;
  // With a length above 0, one null buffer is enough for a refusal, whichever side it is on. The
  // data loss flag is cleared even then.
  EXPECT_EQ(session->NativeToAnsi(nullptr, out, nullptr, 1, data_loss), kqbResInvalidParameter);
  EXPECT_EQ(data_loss, 0);
  EXPECT_EQ(session->LastError(), kqbResInvalidParameter);
  EXPECT_EQ(session->AnsiToNative(nullptr, nullptr, out, 1, data_loss), kqbResInvalidParameter);
  EXPECT_EQ(session->AnsiToNative(nullptr, oem, nullptr, 2, data_loss), kqbResInvalidParameter);
  EXPECT_EQ(session->NativeToAnsi(nullptr, nullptr, source, 3, data_loss), kqbResInvalidParameter);
}

// ---- Properties, user name and plain answers --------------------------------------

TEST_F(BaseSessionTest, CurrentFolderAndValueProperties) {
  ListSession* session = MakeListSession();
  const std::string cwd = fs::current_path().string();
  char buffer[1024];
  uint16_t length = 99;
  EXPECT_EQ(session->GetProp(kqbPropSessionCurrentDir, buffer, sizeof buffer, length),
            kqbResSuccess);
  EXPECT_EQ(std::string(buffer), cwd);
  // The length reported includes the terminating zero, so it is one more than the number of
  // characters.
  EXPECT_EQ(length, cwd.size() + 1);

  // The size given next equals the number of characters and so lacks one byte for the terminating
  // zero. The call must refuse and not cut the path, and the fill shows that the buffer was not
  // touched.
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(
      session->GetProp(kqbPropSessionCurrentDir, buffer, static_cast<uint16_t>(cwd.size()), length),
      kqbResInvalidParameter);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(static_cast<uint8_t>(buffer[0]), 0xEE) << "nothing written";
  EXPECT_EQ(session->GetProp(kqbPropSessionCurrentDir, nullptr, 1024, length),
            kqbResInvalidParameter);

  uint32_t value = 0;
  EXPECT_EQ(session->SetProp(kqbPropSessionValue, 0xCAFE), kqbResSuccess);
  EXPECT_EQ(session->GetProp(kqbPropSessionValue, &value, 4, length), kqbResSuccess);
  EXPECT_EQ(value, 0xCAFEu);
  EXPECT_EQ(length, 4);
  // The value needs four bytes; with room for three the call fails and does not return a part of
  // it.
  EXPECT_EQ(session->GetProp(kqbPropSessionValue, &value, 3, length), kqbResInvalidParameter);

  // Another number, or another kind of object: the base answers.
  EXPECT_EQ(session->GetProp(0x00030003, &value, 4, length), kqbResNotSupported);
  // The two directions differ for a number the session does not know: reading says not supported,
  // while setting reports success and changes nothing, as the value read next shows.
  EXPECT_EQ(session->SetProp(0x00030003, 5), kqbResSuccess);
  EXPECT_EQ(session->GetProp(kqbPropSessionValue, &value, 4, length), kqbResSuccess);
  EXPECT_EQ(value, 0xCAFEu);
  // Several property calls above have failed, yet the last error is still success. Callers must
  // use the returned result, because property calls do not record it.
  EXPECT_EQ(session->LastError(), kqbResSuccess) << "properties are not stored";
}

TEST_F(BaseSessionTest, UserNameLocaleAndPlainAnswers) {
  ListSession* session = MakeListSession();
  char user[DBIMAXNAMELEN + 1];
  std::memset(user, 0xEE, sizeof user);
  EXPECT_EQ(session->GetNetUserName(user), kqbResSuccess);
  // The name is cut to what the caller's buffer can hold, DBIMAXNAMELEN characters and the
  // terminating zero.
  EXPECT_EQ(std::string(user), platform::EffectiveUserName().substr(0, DBIMAXNAMELEN));
  EXPECT_EQ(session->GetNetUserName(nullptr), kqbResInvalidParameter);

  void* locale = nullptr;
  void* again = nullptr;
  EXPECT_EQ(session->GetLdObj(nullptr, locale), kqbResSuccess);
  EXPECT_EQ(session->GetLdObj(nullptr, again), kqbResSuccess);
  ASSERT_NE(locale, nullptr);
  // Both calls return the same address, so the object is shared between callers and does not
  // belong to the one who asked. It reads as a 32-bit zero.
  EXPECT_EQ(locale, again);
  EXPECT_EQ(*static_cast<uint32_t*>(locale), 0u);

  EXPECT_EQ(session->GetDriverName(), "QuillBse");
  EXPECT_EQ(session->SetSessionTag(7), kqbResSuccess);
  EXPECT_EQ(session->Tag(), 7);
  uint32_t reserved = 5;
  EXPECT_EQ(session->ReservedCount(reserved), kqbResSuccess);
  EXPECT_EQ(reserved, 0u);
  // The planted error makes the stored success visible; ReservedC does nothing else that could be
  // observed here.
  session->SetError(kqbResEndOfTable);
  EXPECT_EQ(session->ReservedC(), kqbResSuccess);
  EXPECT_EQ(session->LastError(), kqbResSuccess);
  EXPECT_EQ(session->ReservedD(), kqbResSuccess);
  EXPECT_EQ(session->ReservedE(), kqbResSuccess);
  EXPECT_EQ(session->DriverLimit(), kqbResTooManyDrivers);
  EXPECT_EQ(session->LastError(), kqbResTooManyDrivers);

  // Larger than the size that is cleared, so the first byte after kqbInfoRecordClearSize can be
  // checked for the fill. It must survive, because the call knows nothing about the real size of
  // the caller's record.
  uint8_t record[200];
  std::memset(record, 0xEE, sizeof record);
  EXPECT_EQ(session->ClearInfoRecord(0, record), kqbResSuccess);
  EXPECT_TRUE(AllZero(record, kqbInfoRecordClearSize));
  EXPECT_EQ(record[kqbInfoRecordClearSize], 0xEE);
  EXPECT_EQ(session->ClearInfoRecord(0, nullptr), kqbResInvalidParameter);

  DBDesc desc = Desc("A", "/a/", "KEEP");
  // True leaves the type as it is and false overwrites it with "STANDARD". This is the same choice
  // that the last argument of GetDatabaseDesc makes.
  session->SetDescType(true, desc);
  EXPECT_STREQ(desc.szDbType, "KEEP");
  session->SetDescType(false, desc);
  EXPECT_STREQ(desc.szDbType, "STANDARD");
}

// Calls the session does not support fall into two kinds: both return and store
// kqbResNotSupported, but only some also show a message box. The table gives the kind for each
// call, so moving a call from one kind to the other has to be done here too.
TEST_F(BaseSessionTest, NotSupportedAnswersByKind) {
  ListSession* session = MakeListSession();
  TBaseTable* cursor = nullptr;
  hDBIXlt xlt{};
  hDBICfg cfg{};
  BOOL16 loss = 0;
  uint32_t client_data = 1;
  uint16_t buffer_length = 1;
  void* buffer = session;
  pfDBICallBack callback = nullptr;
  char text[DBIMAXMSGLEN + 1] = {};
  struct Case {
    // The word that follows "BDE Call DBI" in the message. It need not match the method name:
    // CfgPosition is listed as CONFIGPOSITION.
    const char* word;
    bool box;
    std::function<TqbResult(TBaseSession&)> call;
  } cases[] = {
      {"GETERRORCONTEXT", true, [&](TBaseSession& s) { return s.GetErrorContext(0, text); }},
      {"OPENTABLETYPESLIST", true,
       [&](TBaseSession& s) { return s.OpenTableTypesList(nullptr, cursor); }},
      {"GETTABLETYPEDESC", true,
       [&](TBaseSession& s) { return s.GetTableTypeDesc(nullptr, nullptr, nullptr); }},
      {"OPENFIELDTYPESLIST", true,
       [&](TBaseSession& s) { return s.OpenFieldTypesList(nullptr, nullptr, cursor); }},
      {"GETFIELDTYPEDESC", true,
       [&](TBaseSession& s) { return s.GetFieldTypeDesc(nullptr, nullptr, nullptr, nullptr); }},
      {"OPENINDEXTYPESLIST", true,
       [&](TBaseSession& s) { return s.OpenIndexTypesList(nullptr, cursor); }},
      {"OPENLDLIST", true, [&](TBaseSession& s) { return s.OpenLdList(cursor); }},
      {"GETLDNAME", false, [&](TBaseSession& s) { return s.GetLdName(nullptr, nullptr, text); }},
      {"ADDPASSWORD", true, [&](TBaseSession& s) { return s.AddPassword("p"); }},
      {"DROPPASSWORD", true, [&](TBaseSession& s) { return s.DropPassword("p"); }},
      {"OPENFIELDXLT", true,
       [&](TBaseSession& s) {
         return s.OpenFieldXlt(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, loss, xlt);
       }},
      {"TRANSLATEFIELD", true,
       [&](TBaseSession& s) { return s.TranslateField(xlt, nullptr, nullptr); }},
      {"CLOSEFIELDXLT", true, [&](TBaseSession& s) { return s.CloseFieldXlt(xlt); }},
      {"OPENUSERLIST", true, [&](TBaseSession& s) { return s.OpenUserList(cursor); }},
      {"REGISTERCALLBACK", false,
       [&](TBaseSession& s) { return s.RegisterCallBack(hDBICur{}, 0, 0, 0, nullptr, nullptr); }},
      {"GETCALLBACK", false,
       [&](TBaseSession& s) {
         return s.GetCallBack(hDBICur{}, 0, client_data, buffer_length, buffer, callback);
       }},
      {"GETNUMBERFORMAT", true, [&](TBaseSession& s) { return s.GetNumberFormat(nullptr); }},
      {"SETNUMBERFORMAT", true, [&](TBaseSession& s) { return s.SetNumberFormat(nullptr); }},
      {"GETINDEXTYPEDESC", true,
       [&](TBaseSession& s) { return s.GetIndexTypeDesc(nullptr, nullptr, nullptr); }},
      {"ADDALIAS", true,
       [&](TBaseSession& s) { return s.AddAlias("A", nullptr, "PATH:/a/", true); }},
      {"DELETEALIAS", true, [&](TBaseSession& s) { return s.DeleteAlias("A"); }},
      {"OPENCFGINFOLIST", true,
       [&](TBaseSession& s) { return s.OpenCfgInfoList(cfg, dbiREADONLY, 0, "\\", cursor); }},
      {"OPENCONFIGFILE", true,
       [&](TBaseSession& s) { return s.OpenConfigFile("/etc/", false, cfg); }},
      {"CLOSECONFIGFILE", true,
       [&](TBaseSession& s) { return s.CloseConfigFile(cfg, false, false, false); }},
      {"CONFIGSAVE", false, [&](TBaseSession& s) { return s.ConfigSave(cfg, nullptr, false); }},
      {"CFGBUILDPATH", true, [&](TBaseSession& s) { return s.CfgBuildPath(cfg, "\\", "X", text); }},
      {"CONFIGPOSITION", false, [&](TBaseSession& s) { return s.CfgPosition(cfg, "\\"); }},
      {"CFGNEXTNODE", true, [&](TBaseSession& s) { return s.CfgNextNode(text); }},
      {"CONFIGTRANSLATE", true,
       [&](TBaseSession& s) { return s.CfgTranslate(cfg, "\\", 0, nullptr, nullptr, nullptr); }},
      {"CFGGETHELP", true, [&](TBaseSession& s) { return s.CfgGetHelp(cfg, "\\", "F", text); }},
      {"CFGMERGE", true, [&](TBaseSession& s) { return s.CfgMerge(cfg, "\\", "\\"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Clears the boxes of the case before, so the count below belongs to this call alone. The out
    // variables and the last error are reset for the same reason, as the calls share them by
    // reference.
    ui_.Clear();
    cursor = reinterpret_cast<TBaseTable*>(session);
    xlt = hDBIXlt{7};
    cfg = hDBICfg{7};
    session->SetError(kqbResEndOfTable);
    EXPECT_EQ(c.call(*session), kqbResNotSupported);
    EXPECT_EQ(session->LastError(), kqbResNotSupported);
    const auto boxes = ui_.Boxes();
    // Fatal on purpose: the text of the first box is read next, which needs at least one box to
    // exist.
    ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(boxes[0].text, std::string("BDE Call DBI") + c.word + " not supported.");
    }
  }
  // Out cursors, handles and callback answers are cleared.
  EXPECT_EQ(session->OpenUserList(cursor), kqbResNotSupported);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(session->OpenConfigFile("/etc/", false, cfg), kqbResNotSupported);
  EXPECT_EQ(cfg.id, 0u);
  EXPECT_EQ(session->OpenFieldXlt(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, loss, xlt),
            kqbResNotSupported);
  EXPECT_EQ(xlt.id, 0u);
  // These were given non-zero values before the loop and are not reset in it, so what is checked
  // here is the work of the GETCALLBACK case.
  EXPECT_EQ(client_data, 0u);
  EXPECT_EQ(buffer_length, 0);
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace
