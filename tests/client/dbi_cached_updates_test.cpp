// Cached updates through the entry points over a client table on the
// embedded server: the caller's handle is handed over to the cached-updates
// cursor and back, the walk shows the pending changes as the display option
// and the show-old flag say, the pending count follows, and ending discards
// the changes without touching the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "client/cached_cursor.h"
#include "client/client_database.h"
#include "client/dbi.h"
#include "client/handle_registry.h"
#include "client/virt_engine.h"
#include "tests/client/client_server_fixture.h"

namespace qbtest {
namespace {

using Cards = std::vector<std::pair<int32_t, std::string>>;  // Id and Note, in index order

class DbiCachedUpdatesTest : public ClientServerTest {
 protected:
  ~DbiCachedUpdatesTest() override { DbiExit(); }

  // Opens the cards table (ordered by Id) holding |ids| (each with Note
  // "n") in a database on the scratch folder; table_ is its cursor.
  void OpenCards(const std::vector<int32_t>& ids) {
    ASSERT_EQ(InitEngine(), kqbResSuccess);
    const std::string folder = folder_.path().string();
    ASSERT_EQ(DbiOpenDatabase(folder.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                              nullptr, nullptr, &db_),
              kqbResSuccess);
    auto* database = qbLookUp<TQBClientDatabase>(db_);
    ASSERT_NE(database, nullptr);
    CardsDesc cards;
    ASSERT_EQ(database->CreateTable(false, cards.table), kqbResSuccess);
    ASSERT_EQ(DbiOpenTable(db_, "cards.qbd", nullptr, "ById", nullptr, 0, dbiREADWRITE,
                           dbiOPENSHARED, xltFIELD, 0, nullptr, &table_),
              kqbResSuccess);
    auto* cursor = qbLookUp<TqbClientCursor>(table_);
    ASSERT_NE(cursor, nullptr);
    for (const int32_t id : ids) ASSERT_EQ(InsertCard(*database, *cursor, id), kqbResSuccess);
    CURProps props{};
    ASSERT_EQ(DbiGetCursorProps(table_, &props), kqbResSuccess);
    record_.assign(props.iRecBufSize, 0);
  }

  int32_t IdOf(hDBICur cursor) {
    int32_t id = 0;
    BOOL16 blank = 0;
    EXPECT_EQ(DbiGetField(cursor, 1, record_.data(), &id, &blank), kqbResSuccess);
    return id;
  }
  std::string NoteOf(hDBICur cursor) {
    char note[16] = {};
    BOOL16 blank = 0;
    EXPECT_EQ(DbiGetField(cursor, 3, record_.data(), note, &blank), kqbResSuccess);
    return note;
  }
  // Every record that |cursor| shows from its beginning.
  Cards Walk(hDBICur cursor) {
    Cards cards;
    EXPECT_EQ(DbiSetToBegin(cursor), kqbResSuccess);
    DBIResult result;
    while ((result = DbiGetNextRecord(cursor, dbiNOLOCK, record_.data(), nullptr)) ==
           kqbResSuccess) {
      cards.emplace_back(IdOf(cursor), NoteOf(cursor));
    }
    EXPECT_EQ(result, kqbResEndOfTable);
    return cards;
  }
  // Positions |cursor| on the record of |id| (read into record_).
  void MoveTo(hDBICur cursor, int32_t id) {
    ASSERT_EQ(DbiSetToBegin(cursor), kqbResSuccess);
    while (DbiGetNextRecord(cursor, dbiNOLOCK, record_.data(), nullptr) == kqbResSuccess) {
      if (IdOf(cursor) == id) return;
    }
    FAIL() << "no record " << id;
  }
  uint32_t Prop(hDBICur cursor, uint32_t prop, uint16_t size) {
    uint32_t value = 0;
    uint16_t length = 0;
    EXPECT_EQ(DbiGetProp(cursor, prop, &value, size, &length), kqbResSuccess);
    EXPECT_EQ(length, size);
    return value;
  }

  hDBIDb db_{};
  hDBICur table_{};
  std::vector<uint8_t> record_;
};

TEST_F(DbiCachedUpdatesTest, PendingChangesAreShownCountedAndDiscardedAtTheEnd) {
  OpenCards({10, 20, 30});
  const Cards stored = {{10, "n"}, {20, "n"}, {30, "n"}};
  ASSERT_EQ(Walk(table_), stored);

  // Begin: the variable names the cached cursor; the old handle still
  // resolves to the base.
  hDBICur h = table_;
  ASSERT_EQ(DbiBeginDelayedUpdates(&h), kqbResSuccess);
  EXPECT_NE(h, table_);
  auto* cached = qbLookUp<TBaseCacheTable>(h);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(qbLookUp<TBaseTable>(table_), cached->BaseCursor());
  EXPECT_EQ(qbLookUp<TBaseCacheTable>(table_), nullptr);
  const uint32_t changes = cached->Changes()->HandleId();
  EXPECT_EQ(Prop(h, kqbPropCurDisplayOption, 1), 11u);

  // Modify 20, delete 30: both wait in memory.
  MoveTo(h, 20);
  ASSERT_EQ(DbiGetRecord(h, dbiWRITELOCK, record_.data(), nullptr), kqbResSuccess);
  ASSERT_EQ(DbiPutField(h, 3, record_.data(), "changed"), kqbResSuccess);
  ASSERT_EQ(DbiModifyRecord(h, record_.data(), 1), kqbResSuccess);
  MoveTo(h, 30);
  // The call interface has no delete: the cursor's own operation.
  ASSERT_EQ(qbLookUp<TBaseTable>(h)->DeleteRecord(record_.data()), kqbResSuccess);

  // Display option 11: the modified record with its new values, the deleted
  // one skipped.
  EXPECT_EQ(Walk(h), (Cards{{10, "n"}, {20, "changed"}}));
  // 15: the deleted record too, with its pending image.
  ASSERT_EQ(DbiSetProp(h, kqbPropCurDisplayOption, 15), kqbResSuccess);
  EXPECT_EQ(Walk(h), (Cards{{10, "n"}, {20, "changed"}, {30, "n"}}));
  // Show old records: changed records with the base values.
  ASSERT_EQ(DbiSetProp(h, kqbPropCurShowOldRecord, 1), kqbResSuccess);
  EXPECT_EQ(Walk(h), stored);
  EXPECT_EQ(Prop(h, kqbPropCurShowOldRecord, 1), 1u);

  // The pending count; an insert counts but is not walked.
  EXPECT_EQ(Prop(h, kqbPropCurPendingCount, 4), 2u);
  std::vector<uint8_t> inserted = record_;
  int32_t id = 40;
  ASSERT_EQ(DbiPutField(h, 1, inserted.data(), &id), kqbResSuccess);
  ASSERT_EQ(DbiInsertRecord(h, dbiNOLOCK, inserted.data()), kqbResSuccess);
  EXPECT_EQ(Prop(h, kqbPropCurPendingCount, 4), 3u);
  EXPECT_EQ(Walk(h), stored);

  // End where the cursor stands: the base is back, on the same record, and
  // nothing was applied.
  MoveTo(h, 20);
  ASSERT_EQ(DbiEndDelayedUpdates(&h), kqbResSuccess);
  EXPECT_EQ(h, table_);
  std::memset(record_.data(), 0, record_.size());
  ASSERT_EQ(DbiGetRecord(h, dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(h), 20);
  EXPECT_EQ(Walk(h), stored);
  EXPECT_EQ(qbHandleRegistry().KindOf(changes), TqbHandleKind::kNone);

  // A nil object has no properties.
  uint32_t value = 0;
  uint16_t length = 0;
  EXPECT_EQ(DbiGetProp(hDBIObj{}, kqbPropCurDisplayOption, &value, 1, &length),
            kqbResInvalidParameter);
  EXPECT_EQ(DbiSetProp(hDBIObj{}, kqbPropCurDisplayOption, 15), kqbResInvalidParameter);
}

}  // namespace
}  // namespace qbtest
