// Database list cursors over configuration records and the settings store.
#include "client/database_lists.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/config_records.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// The least that qbCfgAddRecord and the list classes accept as their session. It is constructed
// with two null arguments, so a test has no engine, server or other session to set up first; the
// fixture's session_ member holds it.
class Session : public TBapiListItem {
 public:
  explicit Session(TqbCreateKey key) : TBapiListItem(key, nullptr, nullptr) {}
};

// One text field per (name, value, length) of a configuration record.
struct Field {
  // A length other than 0 replaces the size derived from the value, and may be shorter than the
  // text. The stored field then has no NUL of its own, which is how a test produces a value that
  // must be read by its length.
  const char* name;
  std::string value;
  uint16_t length = 0;  // 0: the value and its NUL
};

// Builds lists over configuration records held in memory. A test fills records_ through AddRecord,
// creates a list in lists_ and drains it with Rows, which also checks how the list leaves the
// buffer when it refuses.
class DatabaseListTest : public ::testing::Test {
 protected:
  // Packs the values back to back into one buffer and describes each by offset and length. TYPE
  // "QUILLBASE" followed by PATH "/data/cards/" gives offset 0 with length 10, then offset 10 with
  // length 13. A failed ASSERT here leaves only this helper; the calling test goes on.
  void AddRecord(const std::string& path, const std::vector<Field>& fields) {
    std::vector<FLDDesc> descs;
    std::vector<uint8_t> values;
    for (const Field& f : fields) {
      FLDDesc desc{};
      std::strncpy(desc.szName, f.name, DBIMAXNAMELEN);
      // Taken before the value is appended, so it is the end of the previous field.
      desc.iOffset = static_cast<uint16_t>(values.size());
      desc.iLen = f.length != 0 ? f.length : static_cast<uint16_t>(f.value.size() + 1);
      values.insert(values.end(), f.value.begin(), f.value.end());
      // Sets the field to its exact length: it appends the NUL when the length was derived, or
      // cuts the text when a shorter one was given.
      values.resize(desc.iOffset + desc.iLen);
      descs.push_back(desc);
    }
    ASSERT_EQ(qbCfgAddRecord(*session_, records_, path.c_str(), static_cast<uint16_t>(descs.size()),
                             descs.data(), values.data()),
              kqbResSuccess);
  }

  // Rows of |list| until it answers something else than 0; |end| receives
  // that answer.
  static std::vector<DBDesc> Rows(TBaseTable& list, TqbResult& end) {
    std::vector<DBDesc> rows;
    // The bound keeps a list that never reports its end from hanging the test. After 100 rows
    // |end| is still kqbResSuccess, so a caller that compares it with the end code fails.
    for (int guard = 0; guard < 100; ++guard) {
      DBDesc row;
      // Filled with a non-zero pattern so that the cleared-row check below proves the list wrote
      // the zeros itself.
      std::memset(&row, 0xEE, sizeof row);
      end = list.GetNextRecord(dbiNOLOCK, reinterpret_cast<uint8_t*>(&row), nullptr);
      if (end != kqbResSuccess) {
        EXPECT_TRUE(AllZero(&row, sizeof row)) << "a refused row is left cleared";
        break;
      }
      rows.push_back(row);
    }
    return rows;
  }

  static bool AllZero(const void* p, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  }

  // Members are destroyed in reverse order, so lists_ goes first, then records_, and the session
  // that both were used with goes last.
  TGraniteOwned<Session> session_{qbCreate<Session>()};
  TGraniteCollection records_;
  TGraniteCollection lists_;
};

TEST_F(DatabaseListTest, ConfiguredDatabasesBecomeRows) {
  AddRecord("\\DATABASES\\CARDS\\DB INFO", {{"TYPE", "QUILLBASE"}, {"PATH", "/data/cards/"}});
  // A record ending in DB OPEN gives no row, and its PATH must not replace the one from the DB
  // INFO record of the same database.
  AddRecord("\\DATABASES\\CARDS\\DB OPEN", {{"PATH", "/not/this/"}});
  AddRecord("\\DATABASES\\NOPATH\\DB INFO", {{"path", "/lower/case/"}});
  AddRecord("INFO", {{"PATH", "/short/"}});
  AddRecord("\\DATABASES\\NOPE\\DB OPEN", {});
  auto* list = qbCreate<TBaseDBListTable>(session_.get(), "QuillBse", "DBLIST", &records_, &lists_);
  EXPECT_EQ(list->GetRecordSize(), sizeof(DBDesc));
  // Three text fields of 31 characters and a NUL plus a path field of 260 characters and a NUL: 3
  // * 32 + 261 = 357.
  EXPECT_EQ(list->GetRecordSize(), 357u);
  EXPECT_EQ(list->OpenMode(), dbiREADONLY);
  EXPECT_EQ(list->ShareMode(), dbiOPENEXCL);
  // The plain list refuses Open, yet the rows are read below all the same: its reading does not
  // depend on an opened state.
  EXPECT_EQ(list->Open(), kqbResInvalidHandle);

  TqbResult end = 0;
  const std::vector<DBDesc> rows = Rows(*list, end);
  EXPECT_EQ(end, kqbResEndOfTable);
  EXPECT_EQ(list->LastError(), kqbResEndOfTable);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_STREQ(rows[0].szName, "CARDS");
  EXPECT_STREQ(rows[0].szText, "");
  EXPECT_STREQ(rows[0].szPhyName, "/data/cards/");
  EXPECT_STREQ(rows[0].szDbType, "QuillBse");
  EXPECT_STREQ(rows[1].szName, "NOPATH");
  EXPECT_STREQ(rows[1].szPhyName, "");  // "PATH" is matched exactly
  EXPECT_STREQ(rows[2].szName, "");     // a path shorter than 12 characters
  EXPECT_STREQ(rows[2].szPhyName, "/short/");
  // Once the records are used up the list stays at its end.
  EXPECT_EQ(list->GetNextRecord(dbiNOLOCK, nullptr, nullptr), kqbResInvalidParameter);
  DBDesc row;
  EXPECT_EQ(list->GetNextRecord(dbiNOLOCK, reinterpret_cast<uint8_t*>(&row), nullptr),
            kqbResEndOfTable);

  // Without a record collection the list is simply empty. The 40-character type name is cut to the
  // 31 that its field holds, unlike a database name, which is refused when too long.
  auto* bare = qbCreate<TBaseDBListTable>(session_.get(), std::string(40, 'T').c_str(), "DBLIST",
                                          nullptr, &lists_);
  EXPECT_EQ(bare->TypeName(), std::string(31, 'T'));
  EXPECT_EQ(bare->GetNextRecord(dbiNOLOCK, reinterpret_cast<uint8_t*>(&row), nullptr),
            kqbResEndOfTable);
  // Frees |list| and |bare| together, since both were created in lists_ and neither was freed on
  // its own.
  lists_.FreeAllItems();
}

// Two records lie over a limit and are skipped without ending the walk: a name of 40 characters
// and a folder of 300. The name of 31 and the folder of 260 lie exactly on the limits and come
// through whole.
TEST_F(DatabaseListTest, ANameOrFolderTooLongForItsFieldSkipsTheRecord) {
  const std::string name40(40, 'N');
  const std::string folder300 = "/" + std::string(299, 'f');
  const std::string folder260 = "/" + std::string(259, 'f');
  const std::string name31(31, 'M');
  AddRecord("\\DATABASES\\" + name40 + "\\DB INFO", {{"PATH", "/data/long-name/"}});
  AddRecord("\\DATABASES\\WIDE\\DB INFO", {{"PATH", folder300}});
  AddRecord("\\DATABASES\\" + name31 + "\\DB INFO", {{"PATH", folder260}});
  // PATH has 6 bytes and no NUL, with the value of NEXT directly behind it. A reader that looked
  // for a NUL instead of using the length would answer "/data/more".
  AddRecord("\\DATABASES\\CUT\\DB INFO", {{"PATH", "/data/cards/", 6}, {"NEXT", "more"}});
  auto* list = qbCreate<TBaseDBListTable>(session_.get(), "QuillBse", "DBLIST", &records_, &lists_);
  TqbResult end = 0;
  const std::vector<DBDesc> rows = Rows(*list, end);
  EXPECT_EQ(end, kqbResEndOfTable);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].szName, name31);
  EXPECT_EQ(rows[0].szPhyName, folder260);
  EXPECT_STREQ(rows[1].szName, "CUT");
  EXPECT_STREQ(rows[1].szPhyName, "/data/");  // read only inside its 6 bytes
  TGraniteObject::Free(list);
}

// ---- The aliases of the settings store -------------------------------------

class RegistryListTest : public DatabaseListTest {
 protected:
  // Names the settings file before a list is made, but does not create it; the file exists only
  // once a test calls Write.
  void SetUp() override {
    file_ = (dir_ / "Quillbase.ini").string();
    ::setenv("QB_SETTINGS_FILE", file_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QB_SETTINGS_FILE"); }
  // Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
  // text is flushed and closed before the next call reads it.
  void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

  TRegDBListTable* MakeList() {
    return qbCreate<TRegDBListTable>(session_.get(), "QuillBse", "DBLIST", &records_, &lists_);
  }

  qbtest::ScratchFolder scratch_{"qb_dblist"};
  // Initialized from scratch_, which therefore has to be declared first.
  const fs::path dir_ = scratch_.path();
  std::string file_;
};

TEST_F(RegistryListTest, AliasesThenConfiguredDatabasesAndAMissingKeyIsSkipped) {
  Write(
      "[Software\\Brackwater\\Quillbase\\Aliases\\Cards]\n"
      "Description=The card index\n"
      "PhysicalName=/data/cards\n"
      "[Software\\Brackwater\\Quillbase\\Aliases\\Gone]\n"
      "PhysicalName=/data/gone/\n"
      "[Software\\Brackwater\\Quillbase\\Aliases\\People]\n"
      "PhysicalName=/data/people/\n");
  AddRecord("\\DATABASES\\LOCAL\\DB INFO", {{"PATH", "/data/local/"}});
  TRegDBListTable* list = MakeList();
  EXPECT_EQ(list->Open(), kqbResSuccess);
  EXPECT_EQ(list->PositionState(), kqbPosOpen);
  // Open takes the names once and keeps them. "Gone" is still among them when its key disappears
  // below, so the walk must cope with a name that no longer leads anywhere.
  EXPECT_EQ(list->AliasNames(), (std::vector<std::string>{"Cards", "Gone", "People"}));
  // The middle alias goes away while the list is open.
  Write(
      "[Software\\Brackwater\\Quillbase\\Aliases\\Cards]\n"
      "Description=The card index\n"
      "PhysicalName=/data/cards\n"
      "[Software\\Brackwater\\Quillbase\\Aliases\\People]\n"
      "PhysicalName=/data/people/\n");
  TqbResult end = 0;
  const std::vector<DBDesc> rows = Rows(*list, end);
  EXPECT_EQ(end, kqbResEndOfTable);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_STREQ(rows[0].szName, "Cards");
  EXPECT_STREQ(rows[0].szText, "The card index");
  // The stored folder has no final separator; the list adds one.
  EXPECT_STREQ(rows[0].szPhyName, "/data/cards/");
  EXPECT_STREQ(rows[0].szDbType, "QuillBse");
  EXPECT_STREQ(rows[1].szName, "People");
  EXPECT_STREQ(rows[1].szText, "");
  EXPECT_STREQ(rows[1].szPhyName, "/data/people/");
  EXPECT_STREQ(rows[2].szName, "LOCAL");
  EXPECT_STREQ(rows[2].szPhyName, "/data/local/");

  // Opening again starts both lists afresh.
  EXPECT_EQ(list->Open(), kqbResSuccess);
  // The names are read from the file again, so the removed alias is missing now.
  EXPECT_EQ(list->AliasNames(), (std::vector<std::string>{"Cards", "People"}));
  EXPECT_EQ(Rows(*list, end).size(), 3u);
  EXPECT_EQ(list->Close(), kqbResSuccess);
  EXPECT_EQ(list->PositionState(), kqbPosClosed);
  EXPECT_EQ(list->Close(), kqbResSuccess);
  TGraniteObject::Free(list);
}

// The limit of 260 applies after the separator is added: a folder of 259 becomes 260 and fits, one
// of 260 becomes 261 and drops its alias. A long description is merely cut to 31 characters. An
// empty folder stays empty, and one ending in a backslash gets no further separator.
TEST_F(RegistryListTest, FoldersAndNamesFitTheirFields) {
  const std::string name40(40, 'A');
  const std::string folder260 = "/" + std::string(259, 'f');  // 261 with the separator
  const std::string folder259 = "/" + std::string(258, 'g');
  const std::string text40(40, 't');
  Write("[Software\\Brackwater\\Quillbase\\Aliases\\" + name40 + "]\nPhysicalName=/data/\n" +
        "[Software\\Brackwater\\Quillbase\\Aliases\\Wide]\nPhysicalName=" + folder260 + "\n" +
        "[Software\\Brackwater\\Quillbase\\Aliases\\Fits]\nPhysicalName=" + folder259 + "\n" +
        "Description=" + text40 + "\n" +
        "[Software\\Brackwater\\Quillbase\\Aliases\\Empty]\nPhysicalName=\n" +
        "[Software\\Brackwater\\Quillbase\\Aliases\\Windows]\nPhysicalName=C:\\data\\\n");
  TRegDBListTable* list = MakeList();
  ASSERT_EQ(list->Open(), kqbResSuccess);
  TqbResult end = 0;
  const std::vector<DBDesc> rows = Rows(*list, end);
  EXPECT_EQ(end, kqbResEndOfTable);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_STREQ(rows[0].szName, "Fits");
  EXPECT_EQ(rows[0].szPhyName, folder259 + "/");
  EXPECT_EQ(rows[0].szText, text40.substr(0, 31));
  EXPECT_STREQ(rows[1].szName, "Empty");
  EXPECT_STREQ(rows[1].szPhyName, "");
  EXPECT_STREQ(rows[2].szName, "Windows");
  EXPECT_STREQ(rows[2].szPhyName, "C:\\data\\");
  TGraniteObject::Free(list);
}

TEST_F(RegistryListTest, WithoutTheAliasesKeyOnlyConfiguredDatabasesAreListed) {
  AddRecord("\\DATABASES\\LOCAL\\DB INFO", {{"PATH", "/data/local/"}});
  TRegDBListTable* list = MakeList();
  ASSERT_EQ(list->Open(), kqbResSuccess);
  EXPECT_TRUE(list->AliasNames().empty());
  EXPECT_FALSE(fs::exists(file_)) << "the key is opened without creating it";
  TqbResult end = 0;
  const std::vector<DBDesc> rows = Rows(*list, end);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].szName, "LOCAL");
  // A closed list reads no aliases; freeing an open one closes it.
  Write("[Software\\Brackwater\\Quillbase\\Aliases\\Cards]\nPhysicalName=/data/cards/\n");
  ASSERT_EQ(list->Open(), kqbResSuccess);
  EXPECT_EQ(list->Close(), kqbResSuccess);
  DBDesc row;
  // The settings file does hold an alias by now, yet the closed list goes straight to the
  // configuration record.
  EXPECT_EQ(list->GetNextRecord(dbiNOLOCK, reinterpret_cast<uint8_t*>(&row), nullptr),
            kqbResSuccess);
  EXPECT_STREQ(row.szName, "LOCAL");
  ASSERT_EQ(list->Open(), kqbResSuccess);
  TGraniteObject::Free(list);
  // Freeing takes the list out of its collection even while it is open.
  EXPECT_EQ(lists_.Count(), 0);
}

}  // namespace
