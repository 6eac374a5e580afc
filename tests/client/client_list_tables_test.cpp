// The client's list cursors against the embedded server: a database's
// tables, a table's fields, indexes and validity checks, and the server's
// aliases.
#include "client/client_list_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "client/bde_dates.h"
#include "comms/request_codes.h"
#include "foundation/data_dictionary.h"
#include "tests/client/client_table_fixture.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;

class ClientListTablesTest : public ClientTableTest {
 protected:
  // Every row of |list| (|size| bytes each) until its end, which must be
  // 0x2202.
  template <class Row>
  std::vector<Row> Rows(TBaseTable& list) {
    std::vector<Row> rows;
    for (;;) {
      Row row;
      std::memset(&row, 0xAB, sizeof row);
      const TqbResult result =
          list.GetNextRecord(dbiNOLOCK, reinterpret_cast<uint8_t*>(&row), nullptr);
      if (result != kqbResSuccess) {
        EXPECT_EQ(result, kqbResEndOfTable);
        EXPECT_EQ(list.LastError(), kqbResEndOfTable);
        break;
      }
      rows.push_back(row);
    }
    // The end answers again, and a nil record is refused.
    EXPECT_EQ(list.GetNextRecord(dbiNOLOCK, nullptr, nullptr), kqbResInvalidParameter);
    return rows;
  }
  // A table "checks": A INT32 required, B INT32 with a minimum, C INT32.
  void BuildChecks() {
    TqbDataDictionary dictionary(kqbClientDictBlockSize);
    dictionary.DefineField("A", "", qbfldInt32, 0, 0, true);
    dictionary.DefineField("B", "", qbfldInt32, 0, 0, false);
    dictionary.DefineField("C", "", qbfldInt32, 0, 0, false);
    TqbValidityRec validity;
    validity.has_minimum = true;
    validity.minimum[0] = 7;
    validity.picture = "###";
    dictionary.SetValidityOfField(1, &validity);
    ASSERT_EQ(qbBuildTable(db_, false, "checks", dictionary), kqbResSuccess);
  }
};

// Today as a BDE date, from the local calendar.
DBIDATE Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  DBIDATE date = 0;
  qbBdeDateEncode(static_cast<uint16_t>(local.tm_mon + 1), static_cast<uint16_t>(local.tm_mday),
                  static_cast<int16_t>(local.tm_year + 1900), date);
  return date;
}

// ---- Tables ---------------------------------------------------------------------------------

TEST_F(ClientListTablesTest, TheTableListGivesOneRowPerTableFile) {
  UseDatabaseOn("tables");
  const fs::path folder = folder_.path() / "tables";
  CreateCards("a.qbd");
  CreateCards("b.qbd");
  TBaseTable* list = nullptr;
  ASSERT_EQ(db_->OpenTableList(false, false, nullptr, list), kqbResSuccess);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetTableName(), "TABLELIST");
  EXPECT_EQ(list->GetRecordSize(), sizeof(TBLBaseDesc));
  const std::vector<TBLBaseDesc> rows = Rows<TBLBaseDesc>(*list);
  ASSERT_EQ(rows.size(), 2u);
  const DBIDATE today = Today();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string name(1, static_cast<char>('a' + i));
    SCOPED_TRACE(name);
    const TBLBaseDesc& row = rows[i];
    EXPECT_EQ(std::string(row.szName), name);
    // The server makes "<name>.QBD"; the row spells the file as it is.
    EXPECT_EQ(std::string(row.szFileName), name + ".QBD");
    EXPECT_EQ(std::string(row.szExt), "QBD");
    EXPECT_STREQ(row.szType, "QB");
    EXPECT_EQ(Value(row.iSize), fs::file_size(folder / (name + ".QBD")));
    // The last write: today (or yesterday, at midnight), an even second.
    EXPECT_TRUE(row.dtDate == today || row.dtDate + 1 == today) << row.dtDate;
    EXPECT_LT(Value(row.tmTime), 86400000u);
    EXPECT_EQ(row.tmTime % 2000, 0u);
    EXPECT_EQ(Value(row.bView), 0);
    EXPECT_EQ(Value(row.bSynonym), 0);
  }
  TGraniteObject::Free(list);

  // A wildcard selects; one too long to send is refused, nothing sent.
  ASSERT_EQ(db_->OpenTableList(false, false, "b*", list), kqbResSuccess);
  const std::vector<TBLBaseDesc> only_b = Rows<TBLBaseDesc>(*list);
  ASSERT_EQ(only_b.size(), 1u);
  EXPECT_STREQ(only_b[0].szName, "b");
  TGraniteObject::Free(list);
  ReplyCounter replies(*session_->CommsEngine());
  EXPECT_EQ(db_->OpenTableList(false, false, std::string(36, '?').c_str(), list),
            kqbResInvalidParameter);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(replies.All(), 0);
  EXPECT_TRUE(Rows<TBLBaseDesc>(*list).empty());
  TGraniteObject::Free(list);

  // The base database finds tables through it.
  bool exists = false;
  EXPECT_EQ(db_->TableExists("B", exists), kqbResSuccess);
  EXPECT_TRUE(exists);
  EXPECT_EQ(db_->TableExists("c", exists), kqbResEndOfTable);
  EXPECT_FALSE(exists);
}

// ---- A table's fields, indexes and checks --------------------------------------------------

TEST_F(ClientListTablesTest, FieldAndIndexListsDescribeTheTablesDictionary) {
  CreateCards();
  TBaseTable* fields = nullptr;
  ASSERT_EQ(db_->OpenFieldList("cards.qbd", nullptr, true, fields), kqbResSuccess);
  EXPECT_EQ(fields->GetTableName(), "FIELDLIST");
  EXPECT_EQ(fields->GetRecordSize(), sizeof(FLDDesc));
  const std::vector<FLDDesc> field_rows = Rows<FLDDesc>(*fields);
  ASSERT_EQ(field_rows.size(), 3u);
  EXPECT_STREQ(field_rows[0].szName, "Id");
  EXPECT_EQ(Value(field_rows[0].iFldType), fldINT32);
  EXPECT_STREQ(field_rows[2].szName, "Note");
  EXPECT_EQ(Value(field_rows[2].iFldNum), 3);
  EXPECT_EQ(Value(field_rows[2].iOffset), 25);
  EXPECT_EQ(Value(field_rows[2].efldvVchk), fldvHASCHECKS);
  // Its close does nothing, also twice; it is no cursor on the server.
  EXPECT_EQ(fields->Close(), kqbResSuccess);
  EXPECT_EQ(fields->Close(), kqbResSuccess);
  EXPECT_EQ(fields->PositionState(), kqbPosClosed);
  TGraniteObject::Free(fields);

  TBaseTable* indexes = nullptr;
  ASSERT_EQ(db_->OpenIndexList("cards", nullptr, indexes), kqbResSuccess);
  EXPECT_EQ(indexes->GetTableName(), "INDEXLIST");
  const std::vector<IDXDesc> index_rows = Rows<IDXDesc>(*indexes);
  ASSERT_EQ(index_rows.size(), 3u);
  EXPECT_STREQ(index_rows[0].szName, "Seq. Access Index");
  EXPECT_EQ(Value(index_rows[0].bExpIdx), 1);
  EXPECT_EQ(Value(index_rows[0].iFldsInKey), 0);
  EXPECT_EQ(Value(index_rows[0].iKeyLen), 4);
  EXPECT_STREQ(index_rows[1].szName, "ById");
  EXPECT_EQ(Value(index_rows[1].bUnique), 1);
  EXPECT_STREQ(index_rows[2].szName, "ByIdNote");
  EXPECT_EQ(Value(index_rows[2].aiKeyFld[1]), 3);
  TGraniteObject::Free(indexes);

  // With a cursor open on the table, its dictionary answers: nothing sent.
  RecordingClientTable* cursor = Open();
  ASSERT_NE(cursor, nullptr);
  ReplyCounter replies(*session_->CommsEngine());
  ASSERT_EQ(db_->OpenFieldList("cards", nullptr, false, fields), kqbResSuccess);
  EXPECT_EQ(Rows<FLDDesc>(*fields).size(), 3u);
  EXPECT_EQ(replies.All(), 0);
  // The lists stand for no cursor: the database never takes their
  // dictionary for the table's, nor closes anything for them.
  FreeCursor(cursor);
  ASSERT_EQ(db_->OpenIndexList("cards", nullptr, indexes), kqbResSuccess);
  replies.Reset();
  platform::MemoryStream stream;
  ASSERT_EQ(db_->GetDictionary("cards", stream, false), kqbResSuccess);
  EXPECT_EQ(replies.Of(qbrqGetTableDictionary), 1);
  TGraniteObject::Free(fields);
  TGraniteObject::Free(indexes);
  EXPECT_EQ(replies.Of(qbrqCursorClose), 0);
}

TEST_F(ClientListTablesTest, ListsOfATableThatCannotBeReadHaveNoRows) {
  const struct {
    const char* name;
    TqbResult result;
  } cases[] = {
      {"nothing", kqbResNoSuchTable},
      {"other/cards", kqbResInvalidTableName},
      {nullptr, kqbResInvalidTableName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "nil" : c.name);
    TBaseTable* list = nullptr;
    EXPECT_EQ(db_->OpenFieldList(c.name, nullptr, false, list), c.result);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(Rows<FLDDesc>(*list).empty());
    TGraniteObject::Free(list);
    EXPECT_EQ(db_->OpenVchkList(c.name, nullptr, list), c.result);
    EXPECT_TRUE(Rows<VCHKDesc>(*list).empty());
    TGraniteObject::Free(list);
    // The empty dictionary still has its sequential-access index.
    EXPECT_EQ(db_->OpenIndexList(c.name, nullptr, list), c.result);
    const std::vector<IDXDesc> rows = Rows<IDXDesc>(*list);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].szName, "Seq. Access Index");
    TGraniteObject::Free(list);
  }
}

TEST_F(ClientListTablesTest, TheValidityListGivesTheFieldsWithChecks) {
  BuildChecks();
  TBaseTable* list = nullptr;
  ASSERT_EQ(db_->OpenVchkList("checks", nullptr, list), kqbResSuccess);
  EXPECT_EQ(list->GetTableName(), "VChkList");
  EXPECT_EQ(dynamic_cast<TQBClientVChkListTable*>(list)->CheckedFields(), 2u);
  const std::vector<VCHKDesc> rows = Rows<VCHKDesc>(*list);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Value(rows[0].iFldNum), 1);
  EXPECT_EQ(Value(rows[0].bRequired), 1);
  EXPECT_EQ(Value(rows[0].bHasMinVal), 0);
  EXPECT_EQ(rows[0].szPict[0], '\0');
  EXPECT_EQ(Value(rows[1].iFldNum), 2);
  EXPECT_EQ(Value(rows[1].bRequired), 0);
  EXPECT_EQ(Value(rows[1].bHasMinVal), 1);
  EXPECT_EQ(Value(rows[1].aMinVal[0]), 7);
  EXPECT_STREQ(rows[1].szPict, "###");
  TGraniteObject::Free(list);

  // The table cursor describes the same checks one by one.
  RecordingClientTable* cursor = Open("checks");
  ASSERT_NE(cursor, nullptr);
  VCHKDesc check{};
  ASSERT_EQ(cursor->GetVchkDesc(2, check), kqbResSuccess);
  EXPECT_EQ(std::memcmp(&check, &rows[1], sizeof check), 0);
  EXPECT_EQ(cursor->GetVchkDesc(3, check), kqbResObjectNotFound);
}

// ---- The server's aliases ----------------------------------------------------------------

TEST_F(ClientListTablesTest, TheDatabaseListGivesTheServersAliases) {
  const std::string path = (folder_.path() / "a folder whose name is rather long").string();
  fs::create_directory(path);
  ASSERT_EQ(session_->AddAlias("Cards", nullptr, ("PATH:" + path).c_str(), false), kqbResSuccess);
  TBaseTable* list = nullptr;
  ASSERT_EQ(session_->OpenDatabaseList(list), kqbResSuccess);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetTableName(), "DBLIST");
  EXPECT_EQ(session_->ListCursors().IndexOf(list), 0);
  EXPECT_EQ(list->PositionState(), kqbPosOpen);
  const std::vector<DBDesc> rows = Rows<DBDesc>(*list);
  const DBDesc* cards = nullptr;
  for (const DBDesc& row : rows) {
    if (std::string(row.szName) == "Cards") cards = &row;
  }
  ASSERT_NE(cards, nullptr);
  EXPECT_EQ(std::string(cards->szPhyName), path);
  EXPECT_EQ(std::string(cards->szText), path.substr(0, 31));
  EXPECT_STREQ(cards->szDbType, "QuillBse");
  // Closed (twice), it gives nothing more.
  EXPECT_EQ(list->Close(), kqbResSuccess);
  EXPECT_EQ(list->Close(), kqbResSuccess);
  EXPECT_EQ(list->PositionState(), kqbPosClosed);
  EXPECT_TRUE(Rows<DBDesc>(*list).empty());
  // Opened again, it lists them again.
  ASSERT_EQ(list->Open(), kqbResSuccess);
  EXPECT_EQ(Rows<DBDesc>(*list).size(), rows.size());
  TGraniteObject::Free(list);
}

}  // namespace
}  // namespace qbtest
