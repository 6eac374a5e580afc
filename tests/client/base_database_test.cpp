// The base database over the fake database: its answers, its options and
// limits, and the table operations it builds on cursors.
#include "client/base_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/headless_ui.h"
#include "tests/client/fake_database.h"

namespace {

// Gives each test a fresh fake database with no parent, descriptor or options. The tests fill it
// with tables, call the base database's methods on it, and then read back both the answers and
// what the fake recorded, such as its opens and table lists.
class BaseDatabaseTest : public ::testing::Test {
 protected:
  BaseDatabaseTest() : db_(qbCreate<TFakeDatabase>(nullptr, nullptr)) {}

  // A cursor opened on |table| by the database, listed in its cursors.
  TBaseTable* Open(const char* table, const char* index_name = nullptr) {
    // Starts null so that a failed open hands back null instead of an unset pointer. The check is
    // an EXPECT because an ASSERT can't be used in a function that returns a value; callers that
    // use the cursor at once assert on it themselves. The database keeps ownership, so a test may
    // drop the result.
    TBaseTable* cursor = nullptr;
    EXPECT_EQ(db_->OpenTable(table, nullptr, index_name, nullptr, 0, dbiREADWRITE, dbiOPENSHARED,
                             xltNONE, false, nullptr, cursor),
              kqbResSuccess);
    return cursor;
  }

  // The order of these three members matters: they are built top down and destroyed bottom up. The
  // headless UI is therefore in place before the database exists and is still there while the
  // database and its remaining cursors are freed.
  platform::HeadlessUi ui_;
  platform::ScopedUi scoped_{ui_};
  TGraniteOwned<TFakeDatabase> db_;
};

// ---- Base answers -------------------------------------------------------------

TEST_F(BaseDatabaseTest, NotSupportedAnswersByKind) {
  // How an unsupported call reports itself. kSilent records the code as the last error and shows
  // nothing; kBox records it and also shows a message box; kNoSet shows the box but leaves the
  // last error as it was. The returned code is the same for all three.
  enum Kind { kSilent, kBox, kNoSet };
  TBaseTable* cursor = nullptr;
  hDBIStmt statement{};
  hDBIXact transaction{};
  uint32_t sorted = 0;
  const CRTblDesc table{};
  char name[DBIMAXTBLNAMELEN + 1] = {};
  struct Case {
    const char* word;
    Kind kind;
    std::function<TqbResult(TBaseDatabase&)> call;
  } cases[] = {
      {"FORMFULLNAME", kSilent,
       [&](TBaseDatabase& d) { return d.FormFullName("A", nullptr, name); }},
      {"OPENINDEXLIST", kSilent,
       [&](TBaseDatabase& d) { return d.OpenIndexList("A", nullptr, cursor); }},
      {"OPENLOCKLIST", kSilent,
       [&](TBaseDatabase& d) { return d.OpenLockList(true, true, cursor); }},
      {"OPENVCHKLIST", kSilent,
       [&](TBaseDatabase& d) { return d.OpenVchkList("A", nullptr, cursor); }},
      {"OPENRINTLIST", kSilent,
       [&](TBaseDatabase& d) { return d.OpenRintList("A", nullptr, cursor); }},
      {"OPENSECURITYLIST", kSilent,
       [&](TBaseDatabase& d) { return d.OpenSecurityList("A", nullptr, cursor); }},
      {"OPENFAMILYLIST", kSilent,
       [&](TBaseDatabase& d) { return d.OpenFamilyList("A", nullptr, cursor); }},
      {"LOGIN", kSilent, [&](TBaseDatabase& d) { return d.Login(); }},
      {"OPENSPLIST", kNoSet,
       [&](TBaseDatabase& d) { return d.OpenSPList(false, false, nullptr, cursor); }},
      {"OPENSPPARAMSLIST", kNoSet,
       [&](TBaseDatabase& d) { return d.OpenSPParamsList("P", false, 0, cursor); }},
      {"OPENFUNCTIONLIST", kBox, [&](TBaseDatabase& d) { return d.OpenFunctionList(0, cursor); }},
      {"OPENFUNCTIONARGSLIST", kBox,
       [&](TBaseDatabase& d) { return d.OpenFunctionArgsList("F", 0, cursor); }},
      {"PACKTABLE", kBox,
       [&](TBaseDatabase& d) { return d.PackTable(nullptr, "A", nullptr, true); }},
      {"REINDEXTABLE", kBox,
       [&](TBaseDatabase& d) {
         return d.ReindexTable(nullptr, "A", nullptr, nullptr, nullptr, 0);
       }},
      {"SORTTABLE", kBox,
       [&](TBaseDatabase& d) {
         return d.SortTable("A", nullptr, nullptr, "B", cursor, nullptr, 0, nullptr, nullptr,
                            nullptr, false, sorted);
       }},
      {"CREATETABLE", kBox, [&](TBaseDatabase& d) { return d.CreateTable(false, table); }},
      {"CREATEINMEMORYTABLE", kBox,
       [&](TBaseDatabase& d) { return d.CreateInMemTable("M", 0, nullptr, cursor); }},
      {"CREATETEMPTABLE", kBox, [&](TBaseDatabase& d) { return d.CreateTempTable(table, cursor); }},
      {"DORESTRUCTURE", kBox,
       [&](TBaseDatabase& d) {
         return d.DoRestructure(1, &table, nullptr, nullptr, nullptr, false);
       }},
      {"RENAMETABLE", kBox, [&](TBaseDatabase& d) { return d.RenameTable("A", nullptr, "B"); }},
      {"DELETETABLE", kBox, [&](TBaseDatabase& d) { return d.DeleteTable("A", nullptr); }},
      {"BEGINTRAN", kBox,
       [&](TBaseDatabase& d) { return d.BeginTran(xilREADCOMMITTED, transaction); }},
      {"ENDTRAN", kBox, [&](TBaseDatabase& d) { return d.EndTran(transaction, xendCOMMIT); }},
      {"COPYTABLE", kBox, [&](TBaseDatabase& d) { return d.CopyTable(true, "A", nullptr, "B"); }},
      {"ACQPERSISTENTTABLELOCK", kBox,
       [&](TBaseDatabase& d) { return d.AcqPersistTableLock("A", nullptr); }},
      {"RELPERSISTENTTABLELOCK", kBox,
       [&](TBaseDatabase& d) { return d.RelPersistTableLock("A", nullptr); }},
      {"QEXECDIRECT", kNoSet, [&](TBaseDatabase& d) { return d.QExecDirect(0, "Q", cursor); }},
      {"QALLOC", kNoSet, [&](TBaseDatabase& d) { return d.QAlloc(0, statement); }},
      {"QPREPARE", kNoSet, [&](TBaseDatabase& d) { return d.QPrepare(0, "Q", statement); }},
      {"QPREPAREEXT", kNoSet,
       [&](TBaseDatabase& d) { return d.QPrepareExt(0, "Q", 0, statement); }},
      {"QEXECPROCDIRECT", kNoSet,
       [&](TBaseDatabase& d) { return d.QExecProcDirect("P", 0, nullptr, nullptr, cursor); }},
      {"QPREPAREPROC", kNoSet,
       [&](TBaseDatabase& d) { return d.QPrepareProc("P", 0, nullptr, nullptr, statement); }},
  };
  // Each round first puts back the state that the previous call changed, so that what is checked
  // afterwards comes from this call alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    ui_.Clear();
    statement = hDBIStmt{7};
    // A code different from the expected one, so that the two outcomes can be told apart: a kNoSet
    // call must leave end-of-table standing, while the other kinds must replace it with
    // not-supported.
    db_->SetError(kqbResEndOfTable);
    EXPECT_EQ(c.call(*db_), kqbResNotSupported);
    EXPECT_EQ(db_->LastError(), c.kind == kNoSet ? kqbResEndOfTable : kqbResNotSupported);
    const auto boxes = ui_.Boxes();
    // Stops the test on a wrong count, because boxes[0] is read next. For QALLOC the one box must
    // read "BDE Call DBIQALLOC not supported."
    ASSERT_EQ(boxes.size(), c.kind == kSilent ? 0u : 1u);
    if (c.kind != kSilent) {
      EXPECT_EQ(boxes[0].text, std::string("BDE Call DBI") + c.word + " not supported.");
    }
  }
  EXPECT_EQ(statement.id, 0u);  // the last call's out-statement is cleared
  // Any non-null address will do here, since the pointer is only compared and never followed. It
  // shows that the refused call writes null to its out-cursor, so a caller can't go on with a
  // stale one.
  cursor = reinterpret_cast<TBaseTable*>(db_.get());
  EXPECT_EQ(db_->OpenIndexList("A", nullptr, cursor), kqbResNotSupported);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(db_->Cursors().Count(), 0);
}

// Reads properties with good and bad buffers, then checks the answers that need no table. A
// property is chosen by the low word of its number: 0x00050002 is handled as 2.
TEST_F(BaseDatabaseTest, PropertiesKindAndPlainAnswers) {
  // A value of fixed size needs its full room, so property 0 with a maximum of 1 is refused. The
  // string property is cut instead: "STANDARD" takes 9 bytes with its null, and a maximum of 4
  // gives "STA" plus the null and a length of 4. With a maximum of 0 not even the null fits, so
  // that is refused too.
  struct Case {
    uint32_t prop;
    uint16_t max_length;
    bool nil_buffer;
    TqbResult result;
    uint16_t length;
    std::vector<uint8_t> bytes;  // what the buffer starts with
  } cases[] = {
      {0x00000000, 8, false, kqbResSuccess, 2, {16, 0}},
      {0x00030000, 2, false, kqbResSuccess, 2, {16, 0}},  // only the low word counts
      {0x00000000, 1, false, kqbResInvalidParameter, 0, {0xEE}},
      {0x00000002, 32, false, kqbResSuccess, 9, {'S', 'T', 'A', 'N', 'D', 'A', 'R', 'D', 0}},
      {0x00050002, 4, false, kqbResSuccess, 4, {'S', 'T', 'A', 0, 0xEE}},  // cut to fit
      {0x00000002, 0, false, kqbResInvalidParameter, 0, {0xEE}},
      {0x00000002, 32, true, kqbResInvalidParameter, 0, {}},
      {0x00000001, 32, false, kqbResNotSupported, 0, {0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.prop << " max " << c.max_length);
    uint8_t buffer[40];
    // The filler shows which bytes were written. A refused call must leave the first byte at 0xEE,
    // and in the cut case the fifth byte must still hold it, which proves that nothing was written
    // past the maximum.
    std::memset(buffer, 0xEE, sizeof buffer);
    // A refused call must set the length to 0, so it starts at a value that no case expects.
    uint16_t length = 99;
    EXPECT_EQ(db_->GetProp(c.prop, c.nil_buffer ? nullptr : buffer, c.max_length, length),
              c.result);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.bytes.size()), c.bytes);
  }
  // The answer depends on the second argument as well as the property: property 0 is accepted with
  // 0 but not with 1. Here too the high word is ignored, as 0x00070002 shows.
  EXPECT_EQ(db_->ValidateProp(0x00000000, 0), kqbResSuccess);
  EXPECT_EQ(db_->ValidateProp(0x00000000, 1), kqbResNotSupported);
  EXPECT_EQ(db_->ValidateProp(0x00070002, 5), kqbResNotSupported);
  EXPECT_EQ(db_->ValidateProp(0x00000003, 5), kqbResSuccess);
  EXPECT_EQ(db_->LastError(), kqbResSuccess);

  EXPECT_EQ(db_->GetDatabaseType(), "STANDARD");
  EXPECT_FALSE(db_->IsSQLBased());
  EXPECT_EQ(db_->GetLdNameFromDB("someone", nullptr), kqbResNotApplicable);
  EXPECT_EQ(db_->LastError(), kqbResNotApplicable);
  XInfo info;
  // Fills the structure with junk so that the three fields below can only match if the call wrote
  // them. Asking without a transaction is no error: it succeeds and reports an inactive state.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(db_->GetTranInfo(hDBIXact{}, info), kqbResSuccess);
  EXPECT_EQ(info.exState, xsINACTIVE);
  EXPECT_EQ(info.eXIL, xilDIRTYREAD);
  EXPECT_EQ(info.uNests, 0);
  EXPECT_EQ(db_->Logout(), kqbResSuccess);
  EXPECT_FALSE(db_->LoggedIn());
  EXPECT_EQ(db_->HandleKind(), TqbHandleKind::kDatabase);
}

// ---- Options, password, directory -------------------------------------------

// Optional parameters laid out as the class library passes them: descriptors
// with offsets into one values block.
struct Options {
  // The two vectors belong together: each descriptor gives the offset and length of its value in
  // the block. Take values.data() only after the last Add, because adding a value can move the
  // block.
  std::vector<FLDDesc> descs;
  std::vector<uint8_t> values;

  // A length of 0 means the whole value and its null. A shorter length cuts the value and leaves
  // no null, so the next one follows directly: "bob-and-more" with length 3, then "tail", gives
  // the bytes "bobtail" and a null. A reader that looks for the null instead of keeping to iLen
  // would read "bobtail".
  void Add(const char* name, const std::string& value, uint16_t length = 0) {
    FLDDesc desc{};
    std::strncpy(desc.szName, name, DBIMAXNAMELEN);
    // The offset has to be taken before the value is appended, while the size of the block still
    // marks where the value will start.
    desc.iOffset = static_cast<uint16_t>(values.size());
    desc.iLen = length != 0 ? length : static_cast<uint16_t>(value.size() + 1);
    values.insert(values.end(), value.begin(), value.end());
    // Sets the field to its exact length in either direction: it adds the zero byte that ends a
    // whole value, or drops what goes beyond a given length.
    values.resize(desc.iOffset + desc.iLen);
    descs.push_back(desc);
  }
};

// Option names are matched without regard to case but otherwise exactly, so "USERNAME" without the
// space is not found. All options are looked at, which is why the last match wins.
TEST(BaseDatabaseOptions, TheUserNameComesFromItsOption) {
  const std::string long_name(40, 'u');
  struct Case {
    const char* what;
    std::vector<std::tuple<const char*, std::string, uint16_t>> options;
    std::string user;
  } cases[] = {
      {"third of three, lower-case name",
       {{"PATH", "/data/cards", 0}, {"LANGDRIVER", "ascii", 0}, {"user name", "alice", 0}},
       "alice"},
      {"a later match overwrites",
       {{"USER NAME", "first", 0}, {"User Name", "second", 0}},
       "second"},
      {"cut to 31", {{"USER NAME", long_name, 0}}, long_name.substr(0, 31)},
      {"read within its field", {{"USER NAME", "bob-and-more", 3}, {"X", "tail", 0}}, "bob"},
      {"no such option", {{"USERNAME", "carol", 0}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options options;
    for (const auto& [name, value, length] : c.options) options.Add(name, value, length);
    TGraniteOwned<TFakeDatabase> db(qbCreate<TFakeDatabase>(
        nullptr, nullptr, nullptr, nullptr, static_cast<uint16_t>(options.descs.size()),
        options.descs.data(), options.values.data()));
    EXPECT_EQ(db->UserName(), c.user);
  }
  // A count of 3 with null descriptors and values must give an empty name; the count alone must
  // not lead the constructor to read through the null pointers.
  TGraniteOwned<TFakeDatabase> none(
      qbCreate<TFakeDatabase>(nullptr, nullptr, nullptr, nullptr, 3, nullptr, nullptr));
  EXPECT_EQ(none->UserName(), "");
}

// The password is kept to 32 characters, one more than the user name's 31. Without a descriptor or
// password both read as empty, and a new database is open for reading and writing, shared and not
// logged in.
TEST(BaseDatabaseOptions, DescriptorPasswordAndModesAreKept) {
  DBDesc desc{};
  std::strcpy(desc.szName, "CARDS");
  std::strcpy(desc.szPhyName, "/data/cards/");
  const std::string password(40, 'p');
  TGraniteOwned<TFakeDatabase> db(
      qbCreate<TFakeDatabase>(nullptr, nullptr, &desc, password.c_str()));
  EXPECT_STREQ(db->Desc().szName, "CARDS");
  EXPECT_STREQ(db->Desc().szPhyName, "/data/cards/");
  EXPECT_EQ(db->Password(), password.substr(0, 32));
  EXPECT_EQ(db->OpenMode(), dbiREADWRITE);
  EXPECT_EQ(db->ShareMode(), dbiOPENSHARED);
  EXPECT_FALSE(db->LoggedIn());

  TGraniteOwned<TFakeDatabase> bare(qbCreate<TFakeDatabase>(nullptr, nullptr));
  EXPECT_EQ(bare->Password(), "");
  EXPECT_STREQ(bare->Desc().szPhyName, "");
}

TEST_F(BaseDatabaseTest, SetDirectoryKeepsAtMost260Characters) {
  char back[DBIMAXPATHLEN + 1];
  // The slash and 259 letters make exactly 260 characters, the longest directory accepted.
  const std::string longest = "/" + std::string(259, 'd');
  for (const std::string& directory : {std::string("/data/cards/"), longest}) {
    EXPECT_EQ(db_->SetDirectory(directory.c_str()), kqbResSuccess);
    EXPECT_EQ(db_->GetDirectory(false, back), kqbResSuccess);
    EXPECT_EQ(back, directory);
    EXPECT_EQ(db_->Desc().szPhyName, directory);
  }
  // One character more, 261 in all, is refused outright and not cut, since a cut path would name
  // another directory. The refusals from here on must all leave the earlier directory in place.
  const std::string too_long = longest + "x";
  EXPECT_EQ(db_->SetDirectory(too_long.c_str()), kqbResInvalidDirectory);
  EXPECT_EQ(db_->LastError(), kqbResInvalidDirectory);
  EXPECT_EQ(db_->Desc().szPhyName, longest);
  EXPECT_EQ(db_->SetDirectory(nullptr), kqbResInvalidHandle);
  EXPECT_EQ(db_->GetDirectory(true, nullptr), kqbResInvalidParameter);
  EXPECT_EQ(db_->Desc().szPhyName, longest);
}

// ---- Table operations through a cursor of the database's own ----------------

TEST_F(BaseDatabaseTest, TableOperationsOpenTheirCursorOnIndexZeroAndFreeIt) {
  // With a null cursor, the three operations open one themselves, do their work through it and
  // free it. The index opened is number 0 so that no named index is in use, and the open is
  // exclusive because the whole table is changed.
  IDXDesc by_small{};
  std::strcpy(by_small.szName, "BYSMALL");
  by_small.iIndexId = 2;
  by_small.iFldsInKey = 1;
  by_small.aiKeyFld[0] = 2;
  struct Case {
    const char* what;
    std::function<TqbResult(TBaseDatabase&)> call;
    std::function<void(const TFakeTable&)> check;
  } cases[] = {
      {"EmptyTable", [](TBaseDatabase& d) { return d.EmptyTable(nullptr, "cards", nullptr); },
       [](const TFakeTable& t) { EXPECT_TRUE(t.rows.empty()); }},
      {"AddIndex",
       [&](TBaseDatabase& d) { return d.AddIndex(nullptr, "CARDS", nullptr, by_small, nullptr); },
       [](const TFakeTable& t) {
         ASSERT_EQ(t.indexes.size(), 2u);
         EXPECT_EQ(t.indexes[1].name, "BYSMALL");
         EXPECT_EQ(t.indexes[1].id, 2);
       }},
      {"DeleteIndex",
       [](TBaseDatabase& d) {
         return d.DeleteIndex(nullptr, "CARDS", nullptr, "BYKEY", nullptr, 1);
       },
       [](const TFakeTable& t) { EXPECT_TRUE(t.indexes.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each operation changes the table and adds to the list of opens, so each case needs a new
    // database. The reference to the table below belongs to that database and is valid only until
    // the next reset.
    db_.reset(qbCreate<TFakeDatabase>(nullptr, nullptr));
    TFakeTable& table = db_->AddKeyedTable("CARDS", {1, 2, 3});
    EXPECT_EQ(c.call(*db_), kqbResSuccess);
    EXPECT_EQ(db_->LastError(), kqbResSuccess);
    // The record of an open outlasts the cursor, so its parameters can still be read here although
    // the cursor has already been freed.
    ASSERT_EQ(db_->Opens().size(), 1u);
    const TFakeOpen& open = db_->Opens()[0];
    EXPECT_EQ(open.index_name, "");
    EXPECT_EQ(open.index_id, 0);
    EXPECT_EQ(open.open_mode, dbiREADWRITE);
    EXPECT_EQ(open.share_mode, dbiOPENEXCL);
    EXPECT_EQ(db_->Cursors().Count(), 0);
    c.check(table);
  }
}

TEST_F(BaseDatabaseTest, TheirCursorIsFreedWhenTheOpenOrTheOperationFails) {
  IDXDesc by_small{};
  std::strcpy(by_small.szName, "BYSMALL");
  by_small.iIndexId = 2;
  struct Case {
    const char* what;
    std::function<TqbResult(TBaseDatabase&)> call;
    // This names the step inside the operation, not the operation itself. EmptyTable deletes
    // record by record through the cursor, so it is made to fail at DeleteRecord.
    const char* operation;  // the cursor operation made to fail
    TqbResult code;
  } cases[] = {
      {"EmptyTable", [](TBaseDatabase& d) { return d.EmptyTable(nullptr, "CARDS", nullptr); },
       "DeleteRecord", kqbResRecordLocked},
      {"AddIndex",
       [&](TBaseDatabase& d) { return d.AddIndex(nullptr, "CARDS", nullptr, by_small, nullptr); },
       "AddIndex", kqbResIndexExists},
      {"DeleteIndex",
       [](TBaseDatabase& d) {
         return d.DeleteIndex(nullptr, "CARDS", nullptr, "BYKEY", nullptr, 1);
       },
       "DeleteIndex", kqbResNoSuchIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The three faults strike at different stages: the open is refused, the open finds no table of
    // that name, or the open works and the cursor operation fails. In each one the first error
    // must reach both the result and the last error, and no cursor may remain.
    for (int fault = 0; fault < 3; ++fault) {
      SCOPED_TRACE(fault == 0 ? "open fails" : fault == 1 ? "no such table" : "operation fails");
      db_.reset(qbCreate<TFakeDatabase>(nullptr, nullptr));
      TFakeTable& table = db_->AddKeyedTable("CARDS", {1, 2, 3});
      TqbResult expected = c.code;
      if (fault == 0) {
        db_->FailOpen(kqbResCannotOpenFile);
        expected = kqbResCannotOpenFile;
      } else if (fault == 1) {
        // Renaming the table makes the lookup of CARDS fail, while the reference can still be used
        // to check that the rows and the index were left alone.
        table.name = "OTHER";
        expected = kqbResNoSuchTable;
      } else {
        table.cursor_faults[c.operation] = c.code;
      }
      EXPECT_EQ(c.call(*db_), expected);
      EXPECT_EQ(db_->LastError(), expected);
      // The fake counts attempts, so a failed open is listed as well. Exactly one also shows that
      // the operation doesn't try again.
      EXPECT_EQ(db_->Opens().size(), 1u);
      EXPECT_EQ(db_->Cursors().Count(), 0);
      EXPECT_EQ(table.rows.size(), 3u);
      EXPECT_EQ(table.indexes.size(), 1u);
    }
  }
}

TEST_F(BaseDatabaseTest, AGivenCursorIsUsedAndKept) {
  TFakeTable& table = db_->AddKeyedTable("CARDS", {1, 2, 3});
  table.indexes.push_back(TFakeIndex{"BYSMALL", 2, {2}});
  TBaseTable* by_key = Open("CARDS", "BYKEY");
  ASSERT_NE(by_key, nullptr);
  db_->SetError(kqbResEndOfTable);
  // The server refuses to drop the index a cursor is ordered by: this is why
  // the database's own cursor stands on index 0.
  EXPECT_EQ(db_->DeleteIndex(by_key, "CARDS", nullptr, "BYKEY", nullptr, 1), kqbResIndexInUse);
  // Dropping BYSMALL works because the cursor is ordered by BYKEY. The three calls share the given
  // cursor: the count of opens stays at the one made by Open, and the cursor is still listed and
  // usable afterwards.
  EXPECT_EQ(db_->DeleteIndex(by_key, "CARDS", nullptr, "BYSMALL", nullptr, 2), kqbResSuccess);
  EXPECT_EQ(db_->EmptyTable(by_key, "CARDS", nullptr), kqbResSuccess);
  EXPECT_EQ(db_->Opens().size(), 1u);
  EXPECT_EQ(db_->Cursors().Count(), 1);
  EXPECT_EQ(static_cast<TFakeCursor*>(by_key)->RowCount(), 0u);
  EXPECT_EQ(table.indexes.size(), 1u);
}

// ---- Finding tables and cursors ---------------------------------------------

TEST_F(BaseDatabaseTest, TableExistsWalksTheTableListAndFreesIt) {
  db_->AddKeyedTable("CARDS", {1});
  db_->AddKeyedTable("People", {});
  bool exists = false;
  EXPECT_EQ(db_->TableExists("people", exists), kqbResSuccess);
  EXPECT_TRUE(exists);
  // A missing table is reported as end of table, because the walk simply runs out of rows. Callers
  // have to treat that code as "not there" and not as a failure.
  EXPECT_EQ(db_->TableExists("PEOPLE2", exists), kqbResEndOfTable);
  EXPECT_FALSE(exists);
  EXPECT_EQ(db_->LastError(), kqbResEndOfTable);
  EXPECT_EQ(db_->TableLists(), 2);
  EXPECT_EQ(db_->Cursors().Count(), 0);

  // People is in the list, yet a failed read must come back as its own error and not as end of
  // table; otherwise a read fault would look like a missing table.
  db_->FailTableListFetch(kqbResSrFileRead, 1);
  EXPECT_EQ(db_->TableExists("People", exists), kqbResSrFileRead);
  EXPECT_FALSE(exists);
  db_->FailTableListOpen(kqbResCannotOpenFile);
  EXPECT_EQ(db_->TableExists("CARDS", exists), kqbResCannotOpenFile);
  EXPECT_FALSE(exists);
  EXPECT_EQ(db_->Cursors().Count(), 0);
  EXPECT_EQ(db_->TableExists(nullptr, exists), kqbResInvalidParameter);
}

TEST_F(BaseDatabaseTest, FindOpenCursorByTableOrFullName) {
  db_->AddKeyedTable("CARDS", {});
  db_->AddKeyedTable("PEOPLE", {});
  TBaseTable* found = nullptr;
  // With no cursor open at all the answer is an invalid parameter, not the missing-table code that
  // a search through open cursors gives.
  EXPECT_EQ(db_->FindOpenCursor("CARDS", nullptr, found), kqbResInvalidParameter);  // no cursors
  TBaseTable* unnamed = Open("CARDS");
  TBaseTable* cards = Open("CARDS");
  TBaseTable* people = Open("PEOPLE");
  cards->SetFullName("/data/CARDS.qbd");
  people->SetFullName("/data/PEOPLE.qbd");
  ASSERT_NE(unnamed, nullptr);
  // Anything from a semicolon on is ignored, and case doesn't matter. A plain name is compared
  // with the table name, one with a path or extension with the cursor's whole full name, so
  // "PEOPLE.qbd" doesn't match "/data/PEOPLE.qbd".
  struct Case {
    const char* name;
    TqbResult result;
    TBaseTable* cursor;
  } cases[] = {
      {"cards", kqbResSuccess, cards},  // the first CARDS cursor has no full name
      {"people;extra", kqbResSuccess, people},
      {"/DATA/people.QBD", kqbResSuccess, people},
      {"/data/PEOPLE.qbd;1", kqbResSuccess, people},
      {"PEOPLE.qbd", kqbResNoSuchTable, nullptr},  // a path name compares full names
      {"MISSING", kqbResNoSuchTable, nullptr},
      {nullptr, kqbResInvalidParameter, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "nil" : c.name);
    // Starts at a cursor that is never the right answer, so a failed search must be seen to clear
    // it and a good one to replace it.
    found = unnamed;
    EXPECT_EQ(db_->FindOpenCursor(c.name, nullptr, found), c.result);
    EXPECT_EQ(found, c.cursor);
    EXPECT_EQ(db_->LastError(), c.result);
  }
  // Both CARDS cursors now lack a full name. Such cursors are passed over even when the table name
  // matches, so nothing is found although two are open.
  cards->SetFullName(nullptr);
  EXPECT_EQ(db_->FindOpenCursor("CARDS", nullptr, found), kqbResNoSuchTable);
}

TEST_F(BaseDatabaseTest, CountOpenCursorsComparesThirtyOneCharacters) {
  // Both names have 32 characters and differ only in the last one, which lies beyond the part
  // compared. Asking for the B name therefore counts the cursor open on the A table, though no B
  // table exists.
  const std::string long_a = std::string(31, 'T') + "A";
  const std::string long_b = std::string(31, 'T') + "B";
  for (const std::string& table : {std::string("CARDS"), std::string("PEOPLE"), long_a}) {
    db_->AddKeyedTable(table, {});
  }
  Open("CARDS");
  Open("cards");
  Open("PEOPLE");
  Open(long_a.c_str());
  uint16_t count = 9;
  EXPECT_EQ(db_->CountOpenCursors("Cards", nullptr, count), kqbResSuccess);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(db_->CountOpenCursors(long_b.c_str(), nullptr, count), kqbResSuccess);
  EXPECT_EQ(count, 1);
  // No match is an error as well as a count of 0, so callers can't take success for granted when
  // they only want the number.
  EXPECT_EQ(db_->CountOpenCursors("NONE", nullptr, count), kqbResNoSuchTable);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(db_->LastError(), kqbResNoSuchTable);
  EXPECT_EQ(db_->CountOpenCursors(nullptr, nullptr, count), kqbResNoSuchTable);
}

// ---- Lists and life ---------------------------------------------------------

TEST_F(BaseDatabaseTest, BlankAndShortTableLists) {
  TBaseTable* blank = nullptr;
  // The call returns an error code and still hands out a cursor, so the code alone doesn't tell
  // whether there is one. The cursor is listed in the database's collection, which will free it.
  EXPECT_EQ(db_->OpenBlankList(blank), kqbResInvalidHandle);
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->Owner(), db_.get());
  EXPECT_EQ(blank->OwningCollection(), &db_->Cursors());
  EXPECT_EQ(blank->GetTableName(), "");
  EXPECT_EQ(blank->OpenMode(), dbiREADONLY);
  EXPECT_EQ(blank->ShareMode(), dbiOPENEXCL);

  db_->AddKeyedTable("CARDS", {});
  TBaseTable* list = nullptr;
  EXPECT_EQ(db_->OpenTableListShort(nullptr, list), kqbResSuccess);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(db_->TableLists(), 1);
  // The list is read like any other table: a record is raw bytes in the layout of this descriptor,
  // so the buffer must be of that type and size.
  TBLBaseDesc row{};
  EXPECT_EQ(list->GetNextRecord(dbiNOLOCK, reinterpret_cast<uint8_t*>(&row), nullptr),
            kqbResSuccess);
  EXPECT_STREQ(row.szName, "CARDS");
  // The blank list and the table list are both still open. The test doesn't free them; they go
  // with the database.
  EXPECT_EQ(db_->Cursors().Count(), 2);
}

TEST(BaseDatabaseLife, FreeingTheDatabaseFreesItsCursors) {
  // Counts are compared with this starting value, so handles that are already registered don't
  // disturb the test.
  const size_t live = qbHandleRegistry().Count();
  TGraniteCollection databases;
  auto* db = qbCreate<TFakeDatabase>(nullptr, &databases);
  db->AddKeyedTable("CARDS", {5, 6});
  TBaseTable* cursor = nullptr;
  EXPECT_EQ(db->OpenTable("CARDS", nullptr, nullptr, nullptr, 0, dbiREADWRITE, dbiOPENSHARED,
                          xltNONE, false, nullptr, cursor),
            kqbResSuccess);
  // Handles are taken while both objects are alive, because after the freeing the pointers may no
  // longer be followed. A handle can still be looked up then, and gives null once its object is
  // gone.
  const hDBICur handle = qbHandleOf<hDBICur>(cursor);
  const hDBIDb db_handle = qbHandleOf<hDBIDb>(db);
  EXPECT_EQ(qbLookUp<TBaseTable>(handle), cursor);
  EXPECT_EQ(qbLookUp<TBaseDatabase>(db_handle), db);
  EXPECT_EQ(qbHandleRegistry().Count(), live + 2);
  // Only the database is in this collection. That the cursor's handle is gone too, and the count
  // drops by 2, shows that the database frees its cursors and that each object removes its own
  // handle.
  databases.FreeAllItems();
  EXPECT_EQ(qbLookUp<TBaseTable>(handle), nullptr);
  EXPECT_EQ(qbLookUp<TBaseDatabase>(db_handle), nullptr);
  EXPECT_EQ(qbHandleRegistry().Count(), live);
}

}  // namespace
