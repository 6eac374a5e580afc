// The memory table of pending changes, over the fake cursor as its base.
#include "client/memory_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "client/cached_cursor.h"
#include "foundation/low_level.h"
#include "tests/client/fake_cursor.h"

namespace {

// A base fake over |keys| (row n + 1 holds keys[n]) and a cached cursor over
// it, whose memory table the tests drive. The cached cursor goes before the
// base.
struct Pending {
  TGraniteOwned<TFakeCursor> base;
  TGraniteOwned<TBaseTable> cached;
  // Not owned: it comes from the cached cursor and must not be used once that is gone.
  TMemTable* table = nullptr;
};

// When |base| is given, |keys| is ignored and the fake is used with the rows it already has.
Pending Over(const std::vector<int32_t>& keys, TGraniteOwned<TFakeCursor> base = nullptr) {
  Pending p;
  p.base = base != nullptr ? std::move(base) : qbOpenKeyedFake(keys);
  p.base->CacheAllFields();
  // Goes into BeginDelayedUpdates as the base cursor and comes out as the cached cursor laid over
  // it, which p.cached owns from then on. The base itself stays with p.base.
  TBaseTable* cursor = p.base.get();
  EXPECT_EQ(p.base->BeginDelayedUpdates(cursor), 0);
  p.cached.reset(cursor);
  p.table = static_cast<TBaseCacheTable*>(cursor)->Changes();
  return p;
}

// The base cursor's bookmark of row |id|.
std::vector<uint8_t> BookmarkOf(TFakeCursor& base, uint32_t id) {
  // Moves the base cursor as a side effect. A test that depends on the base's position must set it
  // after calling this.
  base.StandOn(id);
  std::vector<uint8_t> bookmark(base.GetBookmarkSize());
  EXPECT_EQ(base.GetBookmark(bookmark.data()), 0);
  return bookmark;
}

// Row |id| of the base with SMALL := |small|.
std::vector<uint8_t> Changed(const TFakeCursor& base, uint32_t id, int16_t small) {
  // Works on a copy, so the base row keeps its values until the change is applied. Field numbers
  // count from 1, and SMALL is field 2.
  std::vector<uint8_t> record = base.RowData(id);
  base.Put(record, 2, small);
  return record;
}

// The KEY of every change, walked forward from the start.
std::vector<int32_t> WalkKeys(TMemTable& table, const TFakeCursor& base) {
  std::vector<int32_t> keys;
  std::vector<uint8_t> record(table.GetRecordSize());
  // Starting before the first change lets the first GetNextRecord return it. The walk ends at any
  // result other than 0 and leaves the table's position moved.
  table.SetToBegin();
  while (table.GetNextRecord(dbiNOLOCK, record.data(), nullptr) == 0) {
    // The base cursor can decode the table's record because a change's image has the base's own
    // layout.
    keys.push_back(base.Get<int32_t>(record.data(), 1));
  }
  return keys;
}

// The current change's bookmark (empty when there is none).
std::vector<uint8_t> CurrentBookmark(TMemTable& table) {
  std::vector<uint8_t> bookmark(table.GetBookmarkSize());
  if (table.GetBookmark(bookmark.data()) != 0) return {};
  return bookmark;
}

// ---- Layout -----------------------------------------------------------------

TEST(MemoryTableLayout, DescriptorsWithoutOffsetOrLengthAreCompleted) {
  // Leaves iOffset and iLen at 0, which is what asks the table to work them out.
  const auto field = [](uint16_t type, int16_t units1, int16_t units2) {
    FLDDesc desc{};
    desc.iFldType = type;
    desc.iUnits1 = units1;
    desc.iUnits2 = units2;
    return desc;
  };
  TqbChangeLayout layout;
  layout.fields = {field(fldINT16, 0, 0), field(fldINT32, 0, 0),   field(fldFLOAT, 0, 0),
                   field(fldBCD, 9, -3),  field(fldZSTRING, 7, 0), field(fldUINT16, 0, 0)};
  layout.fields[5].iOffset = 40;  // given offsets stay
  layout.fields[5].iLen = 6;
  TGraniteOwned<TMemTable> table(qbCreate<TMemTable>(nullptr, nullptr, std::move(layout), "CARDS",
                                                     dbiREADWRITE, dbiOPENSHARED));
  // Each missing offset is the end of the field before: 0 + 2 = 2, 2 + 4 = 6, 6 + 8 = 14, 14 + 3 =
  // 17. The last field keeps its given offset 40 although the field before it ends at 24, and its
  // given length 6 although its type takes 2 bytes. The record therefore ends at 40 + 6 = 46.
  const struct {
    uint16_t offset, length;
  } expected[] = {{0, 2}, {2, 4}, {6, 8}, {14, 3}, {17, 7}, {40, 6}};
  for (uint16_t n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    TFieldCacheItem* item = nullptr;
    // Fields are numbered from 1, while the expected array starts at 0.
    ASSERT_TRUE(table->FindCachedField(n, item));
    EXPECT_EQ(item->Desc().iOffset, expected[n - 1].offset);
    EXPECT_EQ(item->Desc().iLen, expected[n - 1].length);
  }
  // Without the base's sizes the record is the fields' extent and the
  // bookmark 4 bytes.
  EXPECT_EQ(table->GetRecordSize(), 46u);
  EXPECT_EQ(table->GetBookmarkSize(), 4u);
  EXPECT_EQ(table->PositionState(), kqbPosOpen);
}

TEST(MemoryTableLayout, AnImageIsTheBaseCursorsWholeRecord) {
  Pending p = Over({10});
  EXPECT_EQ(p.table->GetRecordSize(), p.base->LayoutSize()) << "null bitmap included";
  // The null bitmap begins right behind the 16 bytes of fields. That is why iRecSize below is 16
  // while iRecBufSize is the whole layout with the bitmap.
  EXPECT_EQ(p.table->NullOffset(), 16u);
  EXPECT_EQ(p.table->GetBookmarkSize(), p.base->GetBookmarkSize());
  CURProps props{};
  ASSERT_EQ(p.table->GetCursorProps(props), 0);
  EXPECT_EQ(uint32_t{props.iRecBufSize}, p.base->LayoutSize());
  // The plus makes a plain integer copy, so the macro binds no reference to the struct's own
  // field.
  EXPECT_EQ(+props.iRecSize, 16);
  EXPECT_EQ(+props.iFields, 3);
}

// ---- Navigation -------------------------------------------------------------

TEST(MemoryTableNavigation, AnEmptyTableAnswersItsEnds) {
  Pending p = Over({10});
  std::vector<uint8_t> record(p.table->GetRecordSize());
  p.table->SetRecordBuffer(record.data());
  // An empty table answers with the end that the search runs into: looking for the first change
  // runs forward to the end of the table, looking for the last runs back to its beginning.
  EXPECT_EQ(p.table->GetFirst(), kqbResEndOfTable);
  EXPECT_EQ(p.table->GetLast(), kqbResBeginOfTable);
  EXPECT_EQ(p.table->GetNextRecord(dbiNOLOCK, record.data(), nullptr), kqbResEndOfTable);
  EXPECT_EQ(p.table->GetPriorRecord(dbiNOLOCK, record.data(), nullptr), kqbResBeginOfTable);
  EXPECT_EQ(p.table->GetRecord(dbiNOLOCK, record.data(), nullptr), kqbResEndOfTable);
  // Starts at 9 so that the 0 below must have been written by the call.
  uint32_t count = 9;
  EXPECT_EQ(p.table->CountRecords(count), 0);
  EXPECT_EQ(count, 0u);
}

TEST(MemoryTableNavigation, ChangesFollowTheBaseCursorsOrder) {
  Pending p = Over({10, 20, 30, 40, 50});
  // The changes are made out of order, so the table has to put each in its place by comparing
  // bookmarks. Merely appending them would walk as 40, 10, 50, 30, 20.
  for (uint32_t id : {4u, 1u, 5u, 3u, 2u}) {
    ASSERT_EQ(p.table->MarkModified(Changed(*p.base, id, 7).data(), BookmarkOf(*p.base, id).data()),
              0);
  }
  EXPECT_EQ(WalkKeys(*p.table, *p.base), (std::vector<int32_t>{10, 20, 30, 40, 50}));

  // From the third change's bookmark the next change is the fourth.
  std::vector<uint8_t> record(p.table->GetRecordSize());
  ASSERT_EQ(p.table->SetToBookmark(BookmarkOf(*p.base, 3).data()), 0);
  // Positions count from 1 in the base cursor's order, not in the order in which the changes were
  // made.
  EXPECT_EQ(p.table->Position(), 3);
  // FetchNext takes no buffer; it fills the one set here.
  p.table->SetRecordBuffer(record.data());
  ASSERT_EQ(p.table->FetchNext(), 0);
  EXPECT_EQ(p.base->Get<int32_t>(record.data(), 1), 40);
  RECProps props{};
  ASSERT_EQ(p.table->GetRecProps(&props), 0);
  EXPECT_EQ(+props.iRecStatus, kqbUpdateModified);
  EXPECT_EQ(+props.iSeqNum, 0u);
  // Row 1 stands first in the table but was marked second, after row 4. Its iPhyRecNum of 2
  // therefore tells the order of making, not the position.
  EXPECT_EQ(p.table->SetToBookmark(BookmarkOf(*p.base, 1).data()), 0);
  EXPECT_EQ(p.table->GetRecord(dbiNOLOCK, record.data(), &props), 0);
  EXPECT_EQ(p.base->Get<int32_t>(record.data(), 1), 10);
  EXPECT_EQ(+props.iPhyRecNum, 2u) << "the second change made";

  std::vector<uint8_t> unknown(p.table->GetBookmarkSize(), 0x11);
  // A bookmark without a change is answered as the end of the table, while a null pointer is a
  // wrong parameter.
  EXPECT_EQ(p.table->SetToBookmark(unknown.data()), kqbResEndOfTable);
  EXPECT_EQ(p.table->SetToBookmark(nullptr), kqbResInvalidParameter);
}

// A cancelled change leaves a gap: the walk goes on with the change that
// followed it, in both directions.
TEST(MemoryTableNavigation, ACancelledChangeLeavesAGapBeforeTheNext) {
  Pending p = Over({10, 20, 30});
  for (uint32_t id : {1u, 2u, 3u}) {
    // A delete needs no record image, as the bookmark alone names the row.
    ASSERT_EQ(p.table->MarkDeleted(nullptr, BookmarkOf(*p.base, id).data()), 0);
  }
  std::vector<uint8_t> record(p.table->GetRecordSize());
  const std::vector<uint8_t> second = BookmarkOf(*p.base, 2);
  const std::vector<uint8_t> third = BookmarkOf(*p.base, 3);

  ASSERT_EQ(p.table->SetToBookmark(second.data()), 0);
  // On this table DeleteRecord cancels the current pending change. It does not mark a base row as
  // deleted; MarkDeleted does that.
  ASSERT_EQ(p.table->DeleteRecord(nullptr), 0);
  EXPECT_EQ(p.table->PositionState(), kqbPosAfterDelete);
  EXPECT_EQ(p.table->CurrentChange(), nullptr);
  EXPECT_TRUE(CurrentBookmark(*p.table).empty()) << "a cancelled change is not current";
  // The third change has moved up into the cancelled one's place. A plain step forward from the
  // old position would pass over it, so the state after a delete has to be taken into account.
  ASSERT_EQ(p.table->GetNextRecord(dbiNOLOCK, record.data(), nullptr), 0);
  EXPECT_EQ(CurrentBookmark(*p.table), third);

  // GetRecord in the gap reads the change that followed the cancelled one.
  ASSERT_EQ(p.table->SetToBookmark(BookmarkOf(*p.base, 1).data()), 0);
  // Changes 1 and 3 were left; cancelling the first leaves the gap directly before the third.
  ASSERT_EQ(p.table->DeleteRecord(nullptr), 0);
  ASSERT_EQ(p.table->GetRecord(dbiNOLOCK, record.data(), nullptr), 0);
  EXPECT_EQ(CurrentBookmark(*p.table), third);
  // Cancels the last change left, so going back finds the beginning and a further cancel has no
  // current change.
  ASSERT_EQ(p.table->DeleteRecord(nullptr), 0);
  EXPECT_EQ(p.table->GetPriorRecord(dbiNOLOCK, record.data(), nullptr), kqbResBeginOfTable);
  EXPECT_EQ(p.table->ChangeCount(), 0);
  EXPECT_EQ(p.table->DeleteRecord(nullptr), kqbResNoCurrentRecord);
}

// ---- Fields -----------------------------------------------------------------

TEST(MemoryTableFields, NullIsTheBitInTheRecordsBitmap) {
  const std::vector<TFakeField> fields = {{"KEY", fldINT32, qbfldInt32, 4},
                                          {"DONE", fldBOOL, qbfldBool, 2},
                                          {"NAME", fldZSTRING, qbfldZStr, 10}};
  TGraniteOwned<TFakeCursor> base(qbCreate<TFakeCursor>(nullptr, nullptr, "CARDS", fields));
  base->Open();
  // The keys are left empty because the base is handed in ready-made.
  Pending p = Over({}, std::move(base));
  TMemTable& t = *p.table;
  // Two values for three fields: the field without a value becomes null.
  std::vector<uint8_t> record = p.base->RecordOf({0, 0});  // KEY 0 and DONE false, NAME null
  TFieldCacheItem* key = nullptr;
  TFieldCacheItem* done = nullptr;
  TFieldCacheItem* name = nullptr;
  ASSERT_TRUE(t.FindCachedField(1, key) && t.FindCachedField(2, done) &&
              t.FindCachedField(3, name));
  uint8_t value[16];
  bool blank = true;
  ASSERT_EQ(t.GetField(key, record.data(), value, blank), 0);
  EXPECT_FALSE(blank) << "zero bytes are a value";
  ASSERT_EQ(t.GetField(done, record.data(), value, blank), 0);
  EXPECT_FALSE(blank) << "a Boolean false";
  // NAME starts at 4 + 2 = 6, behind KEY and DONE. The bytes written here must not be taken for a
  // value, since its null bit is set.
  std::memset(record.data() + 6, 'x', 10);  // bytes behind a set null bit
  // Filled with a non-zero pattern, so that the zeros found later prove the clearing.
  std::memset(value, 0x5A, sizeof value);
  ASSERT_EQ(t.GetField(name, record.data(), value, blank), 0);
  EXPECT_TRUE(blank);
  // Looks at the first and the last of NAME's ten bytes, so clearing only the start would not be
  // enough.
  EXPECT_EQ(value[0] | value[9], 0) << "a blank value is cleared";

  const char text[10] = "card";
  // Writing a value has to clear the field's null bit too, or the text would still be read back as
  // blank.
  ASSERT_EQ(t.PutField(name, record.data(), text), 0);
  EXPECT_FALSE(p.base->IsNull(record.data(), 3));
  ASSERT_EQ(t.GetField(name, record.data(), value, blank), 0);
  EXPECT_FALSE(blank);
  EXPECT_STREQ(reinterpret_cast<const char*>(value), "card");
  // A null value pointer sets the field to null.
  ASSERT_EQ(t.PutField(key, record.data(), nullptr), 0);
  EXPECT_TRUE(p.base->IsNull(record.data(), 1));

  EXPECT_EQ(t.GetField(key, nullptr, value, blank), kqbResInvalidParameter);
  FLDDesc outside = key->Desc();
  // A field of 4 bytes that starts 2 bytes before the end of the record would run 2 bytes past it.
  // Both reading and writing must refuse it before they touch the buffer.
  outside.iOffset = static_cast<uint16_t>(t.GetRecordSize() - 2);
  const TFieldCacheItem beyond(outside, 1, 0, 4);
  EXPECT_EQ(t.GetField(&beyond, record.data(), value, blank), kqbResInvalidParameter);
  EXPECT_EQ(t.PutField(&beyond, record.data(), value), kqbResInvalidParameter);
}

// A record without a null bitmap: all-zero bytes are null, except a Boolean.
TEST(MemoryTableFields, WithoutABitmapZeroBytesAreNull) {
  FLDDesc count{};
  count.iFldType = fldINT32;
  count.iLen = 4;
  FLDDesc flag{};
  flag.iFldType = fldBOOL;
  flag.iOffset = 4;
  flag.iLen = 2;
  TqbChangeLayout layout;
  // No null offset is given, so blankness can only be judged from the bytes. The fields fill 0 to
  // 3 and 4 to 5, six bytes in all.
  layout.fields = {count, flag};
  TGraniteOwned<TMemTable> table(
      qbCreate<TMemTable>(nullptr, nullptr, std::move(layout), "LIST", dbiREADONLY, dbiOPENSHARED));
  uint8_t record[6] = {};
  TFieldCacheItem* item = nullptr;
  bool blank = false;
  ASSERT_TRUE(table->FindCachedField(1, item));
  // With a null value pointer the call only answers whether the field is blank.
  ASSERT_EQ(table->GetField(item, record, nullptr, blank), 0);
  EXPECT_TRUE(blank);
  ASSERT_TRUE(table->FindCachedField(2, item));
  ASSERT_EQ(table->GetField(item, record, nullptr, blank), 0);
  // |blank| is still true from the field before, so this also shows that the call writes false. A
  // zero Boolean has to count as a value, as false could not be stored otherwise.
  EXPECT_FALSE(blank);
}

// ---- Marks ------------------------------------------------------------------

TEST(MemoryTableChanges, MarksOfOneRecordShareOneChange) {
  Pending p = Over({10, 20});
  const std::vector<uint8_t> at20 = BookmarkOf(*p.base, 2);
  ASSERT_EQ(p.table->MarkModified(Changed(*p.base, 2, 5).data(), at20.data()), 0);
  // The same bookmark finds the change made before, so its image is replaced and no second change
  // is added.
  ASSERT_EQ(p.table->MarkModified(Changed(*p.base, 2, 6).data(), at20.data()), 0);
  ASSERT_EQ(p.table->ChangeCount(), 1);
  // The pointer is read again after the marks below, which turn this very change into another kind
  // instead of making a new one.
  const TMemTableRecord* change = p.table->ChangeAt(0);
  EXPECT_EQ(change->Kind(), kqbUpdateModified);
  EXPECT_EQ(p.base->Get<int16_t>(change->Image(), 2), 6) << "the second image";

  // Marked deleted: the same change, now a delete, keeping its image.
  ASSERT_EQ(p.table->MarkDeleted(Changed(*p.base, 2, 9).data(), at20.data()), 0);
  ASSERT_EQ(p.table->ChangeCount(), 1);
  EXPECT_EQ(change->Kind(), kqbUpdateDeleted);
  EXPECT_EQ(+change->Props().bDeleteFlag, 1);
  EXPECT_EQ(p.base->Get<int16_t>(change->Image(), 2), 6);
  // Takes back only the delete flag. The kind stays deleted until the next modification, so flag
  // and kind must be read as two separate states.
  ASSERT_EQ(p.table->UndeleteRecord(), 0);
  EXPECT_EQ(+change->Props().bDeleteFlag, 0);
  EXPECT_EQ(change->Kind(), kqbUpdateDeleted);

  // Without a bookmark the marks go to the current change.
  ASSERT_EQ(p.table->ModifyRecord(Changed(*p.base, 2, 8).data(), true), 0);
  EXPECT_EQ(change->Kind(), kqbUpdateModified);
  EXPECT_EQ(p.base->Get<int16_t>(change->Image(), 2), 8);
  // Cancels the change, which leaves a mark without a bookmark nothing to go to.
  ASSERT_EQ(p.table->DeleteRecord(nullptr), 0);
  EXPECT_EQ(p.table->MarkModified(Changed(*p.base, 2, 1).data(), nullptr), kqbResNoCurrentRecord);
}

// Two records whose keys are equal in an index that keeps duplicates have
// bookmarks that compare equal; each keeps a change of its own and gets its
// own image back.
TEST(MemoryTableChanges, RecordsOfEqualKeysKeepTheirOwnChanges) {
  TGraniteOwned<TFakeCursor> base = qbOpenKeyedFake({10, 11, 12});  // SMALL 1 for every row
  // Orders the base by SMALL, which is the same in all three rows, so the bookmarks of different
  // rows compare equal.
  base->UseKey({2});
  Pending p = Over({}, std::move(base));
  const std::vector<uint8_t> first = BookmarkOf(*p.base, 1);
  const std::vector<uint8_t> second = BookmarkOf(*p.base, 2);
  int32_t c = 9;
  ASSERT_EQ(p.base->CompareBookmarks(first.data(), second.data(), c), 0);
  // The precondition of the test: if the bookmarks differed, it would not reach the case of equal
  // keys.
  ASSERT_EQ(c, 0);
  std::vector<uint8_t> a = p.base->RowData(1);
  // A different value in field 3 tells the two images apart.
  p.base->Put(a, 3, uint64_t{'A'});
  std::vector<uint8_t> b = p.base->RowData(2);
  p.base->Put(b, 3, uint64_t{'B'});
  ASSERT_EQ(p.table->MarkModified(a.data(), first.data()), 0);
  ASSERT_EQ(p.table->MarkModified(b.data(), second.data()), 0);
  // A table that matched changes by comparison alone would hold one change here, carrying the
  // image with 'B', and the first record's change would be lost.
  ASSERT_EQ(p.table->ChangeCount(), 2);
  ASSERT_EQ(p.table->ApplyChanges(), 0);
  EXPECT_EQ(p.base->RowData(1), a);
  EXPECT_EQ(p.base->RowData(2), b);
}

TEST(MemoryTableChanges, KindIsShownByTheDisplayOption) {
  Pending p = Over({10, 20, 30});
  struct Case {
    uint8_t display;
    // The expected answers: for a record without a change, then for a change of each kind.
    bool unmodified, modified, inserted, deleted;
  } const cases[] = {
      {kqbShowDefault, true, true, true, false},
      {15, true, true, true, true},
      {kqbShowDeleted, false, false, false, true},
      {0, false, false, false, false},
  };
  const std::vector<uint8_t> record = p.base->RowData(1);
  const std::vector<uint8_t> modified = BookmarkOf(*p.base, 1);
  ASSERT_EQ(p.table->MarkModified(record.data(), modified.data()), 0);
  ASSERT_EQ(p.table->InsertRecord(dbiNOLOCK, record.data()), 0);
  // The insert has just become the current change, so its own bookmark can be taken here; the same
  // goes for the delete below.
  const std::vector<uint8_t> inserted = CurrentBookmark(*p.table);
  ASSERT_EQ(p.table->MarkDeleted(record.data(), BookmarkOf(*p.base, 3).data()), 0);
  const std::vector<uint8_t> deleted = CurrentBookmark(*p.table);
  for (const Case& k : cases) {
    SCOPED_TRACE(+k.display);
    // False means that the record has no change. The answer then depends on the display option
    // alone, not on the change the table stands on.
    EXPECT_EQ(p.table->KindIsShown(k.display, false), k.unmodified);
    // Finds a change by the bookmark of its base record. The table's own bookmarks, such as that
    // of an insert, are found by SetToBookmark instead.
    ASSERT_EQ(p.table->SetToChangeOf(modified.data()), 0);
    EXPECT_EQ(p.table->KindIsShown(k.display, true), k.modified);
    ASSERT_EQ(p.table->SetToBookmark(inserted.data()), 0);
    EXPECT_EQ(p.table->KindIsShown(k.display, true), k.inserted);
    ASSERT_EQ(p.table->SetToBookmark(deleted.data()), 0);
    EXPECT_EQ(p.table->KindIsShown(k.display, true), k.deleted);
  }
  EXPECT_EQ(p.table->SetToChangeOf(inserted.data()), kqbResEndOfTable)
      << "an own bookmark names no base record";
}

// ---- Inserts ----------------------------------------------------------------

// A fake that counts the bookmark comparisons asked of it.
class CountingFake : public TFakeCursor {
 public:
  using TFakeCursor::TFakeCursor;
  TqbResult CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                             int32_t& result) override {
    // Only counts and passes the call on, so the order stays that of the plain fake.
    ++compares;
    return TFakeCursor::CompareBookmarks(bookmark1, bookmark2, result);
  }
  int compares = 0;
};

TEST(MemoryTableInserts, OwnBookmarksAreUniqueAndFollowTheBaseCursors) {
  // The plain pointer stays here for reading the count after ownership has gone to the Pending.
  auto* counting = qbCreate<CountingFake>(nullptr, nullptr, "CARDS", qbFakeKeyedFields());
  counting->UseKey({1});
  for (int32_t key : {10, 20, 30}) counting->AddRow(counting->RecordOf({key, key / 10}));
  counting->Open();
  Pending p = Over({}, TGraniteOwned<TFakeCursor>(counting));
  const std::vector<uint8_t> record = p.base->RecordOf({77, 7});

  ASSERT_EQ(p.table->InsertRecord(dbiNOLOCK, record.data()), 0);
  const std::vector<uint8_t> a = CurrentBookmark(*p.table);
  ASSERT_EQ(p.table->AppendRecord(record.data()), 0);
  const std::vector<uint8_t> b = CurrentBookmark(*p.table);
  EXPECT_EQ(p.table->CurrentChange()->Kind(), kqbUpdateInserted) << "an append is an insert";
  ASSERT_EQ(p.table->SetToBookmark(a.data()), 0);
  // Makes room for a mistake: a table that numbered its bookmarks by the changes it holds would
  // now give a number a second time.
  ASSERT_EQ(p.table->DeleteRecord(nullptr), 0);  // cancel the first insert
  ASSERT_EQ(p.table->InsertRecord(dbiNOLOCK, record.data()), 0);
  const std::vector<uint8_t> c = CurrentBookmark(*p.table);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);
  EXPECT_EQ(counting->compares, 0) << "own bookmarks never reach the base cursor";
  // The third insert gets 3 although only one change was left when it was made, so numbers of
  // cancelled inserts are not used again.
  EXPECT_EQ(c[0], 3);
  EXPECT_EQ(c.back(), 0xFF) << "marked as the table's own";

  // A change of a base record made later still comes first.
  ASSERT_EQ(p.table->MarkModified(record.data(), BookmarkOf(*p.base, 2).data()), 0);
  // Goes in front of both inserts, which move to 2 and 3.
  EXPECT_EQ(p.table->Position(), 1);
  ASSERT_EQ(p.table->MarkModified(record.data(), BookmarkOf(*p.base, 1).data()), 0);
  // Row 1 sorts before row 2, so it takes the first place in turn. This needs a comparison by the
  // base cursor, as both bookmarks are the base's own.
  EXPECT_EQ(p.table->Position(), 1);
  // Kept to show that the comparisons below, which involve an own bookmark, are decided without
  // the base.
  const int compares_of_base_changes = counting->compares;
  EXPECT_GT(compares_of_base_changes, 0);
  int32_t order = 0;
  ASSERT_EQ(p.table->CompareBookmarks(c.data(), b.data(), order), 0);
  // Own bookmarks order by age: c is the third insert and b the second, so c comes later.
  EXPECT_EQ(order, 1);
  ASSERT_EQ(p.table->CompareBookmarks(BookmarkOf(*p.base, 3).data(), b.data(), order), 0);
  // A base bookmark sorts before an own one whatever its key.
  EXPECT_EQ(order, -1);
  EXPECT_EQ(counting->compares, compares_of_base_changes);
  EXPECT_EQ(p.table->CompareBookmarks(nullptr, b.data(), order), kqbResInvalidParameter);

  EXPECT_EQ(p.table->InsertRecord(dbiNOLOCK, nullptr), kqbResInvalidParameter);
  // The refused insert added nothing. Left are b, c and the changes of rows 1 and 2.
  EXPECT_EQ(p.table->ChangeCount(), 4);
}

// ---- Applying ---------------------------------------------------------------

TEST(MemoryTableApply, EveryKindIsAppliedOnce) {
  Pending p = Over({10, 20, 30, 40});
  ASSERT_EQ(p.table->MarkModified(Changed(*p.base, 2, 99).data(), BookmarkOf(*p.base, 2).data()),
            0);
  ASSERT_EQ(p.table->MarkDeleted(nullptr, BookmarkOf(*p.base, 3).data()), 0);
  ASSERT_EQ(p.table->InsertRecord(dbiNOLOCK, p.base->RecordOf({50, 5}).data()), 0);
  ASSERT_EQ(p.table->AppendRecord(p.base->RecordOf({60, 6}).data()), 0);

  ASSERT_EQ(p.table->ApplyChanges(), 0);
  // Applied changes stay in the table until DropApplied, so a second run has to pass over them.
  // Otherwise the two inserts would be written twice.
  ASSERT_EQ(p.table->ApplyChanges(), 0) << "applied changes are not applied again";
  std::vector<int32_t> keys;
  for (const std::vector<uint8_t>& row : p.base->RowsAsAdded()) {
    keys.push_back(p.base->Get<int32_t>(row.data(), 1));
  }
  // Changes are written from the last to the first: the later insert first.
  EXPECT_EQ(keys, (std::vector<int32_t>{10, 20, 40, 60, 50}));
  EXPECT_EQ(p.base->Get<int16_t>(p.base->RowData(2).data(), 2), 99);
  // Each change keeps its own result, so a caller can tell which ones went through.
  for (int32_t i = 0; i < p.table->ChangeCount(); ++i) {
    EXPECT_TRUE(p.table->ChangeAt(i)->Applied());
    EXPECT_EQ(p.table->ChangeAt(i)->ApplyResult(), 0);
  }
  ASSERT_EQ(p.table->DropApplied(), 0);
  EXPECT_EQ(p.table->ChangeCount(), 0);
  EXPECT_TRUE(CurrentBookmark(*p.table).empty()) << "a dropped change is not current";
}

TEST(MemoryTableApply, AFailingChangeAnswersItsCodeStaysAndIsRetried) {
  Pending p = Over({10, 20, 30});
  for (uint32_t id : {1u, 2u, 3u}) {
    ASSERT_EQ(
        p.table->MarkModified(Changed(*p.base, id, 70).data(), BookmarkOf(*p.base, id).data()), 0);
  }
  // Another user holds row 2, so only the middle one of the three changes fails.
  p.base->LockByOther(2);
  // The failure's code is the answer of the whole run, although the changes around it are written.
  EXPECT_EQ(p.table->ApplyChanges(), kqbResRecordLocked);
  EXPECT_EQ(p.base->Calls("ModifyRecord"), 3) << "every change is tried";
  EXPECT_EQ(p.base->Get<int16_t>(p.base->RowData(1).data(), 2), 70);
  EXPECT_EQ(p.base->Get<int16_t>(p.base->RowData(3).data(), 2), 70);
  // Removes the two written changes and keeps the failed one with its result for a later try.
  ASSERT_EQ(p.table->DropApplied(), 0);
  ASSERT_EQ(p.table->ChangeCount(), 1);
  const TMemTableRecord* left = p.table->ChangeAt(0);
  EXPECT_FALSE(left->Applied());
  EXPECT_EQ(left->ApplyResult(), kqbResRecordLocked);

  p.base->ReleaseByOther(2);
  EXPECT_EQ(p.table->ApplyChanges(), 0);
  // Three calls from the first run and one from the second: only the change that was left is tried
  // again.
  EXPECT_EQ(p.base->Calls("ModifyRecord"), 4);
  EXPECT_EQ(p.base->Get<int16_t>(p.base->RowData(2).data(), 2), 70);
}

TEST(MemoryTableApply, ARecordThatCannotBeReachedIsAFailure) {
  Pending p = Over({10, 20});
  ASSERT_EQ(p.table->MarkModified(Changed(*p.base, 2, 5).data(), BookmarkOf(*p.base, 2).data()), 0);
  p.base->StandOn(2);
  // Deletes through the base cursor itself, so the pending change knows nothing of it.
  ASSERT_EQ(p.base->DeleteRecord(nullptr), 0);  // gone from the base meanwhile
  EXPECT_EQ(p.table->ApplyChanges(), kqbResRecordNotFound);
  EXPECT_EQ(p.table->ChangeAt(0)->ApplyResult(), kqbResRecordNotFound);
  // The failure comes from looking for the row; no write is tried after it.
  EXPECT_EQ(p.base->Calls("ModifyRecord"), 0);
}

TEST(MemoryTableApply, WithoutABaseCursorNothingIsApplied) {
  TqbChangeLayout layout;
  // Only the record size is given, which is enough for inserts.
  layout.record_size = 8;
  TGraniteOwned<TMemTable> alone(qbCreate<TMemTable>(nullptr, nullptr, std::move(layout), "CARDS",
                                                     dbiREADWRITE, dbiOPENSHARED));
  const uint8_t record[8] = {1};
  ASSERT_EQ(alone->InsertRecord(dbiNOLOCK, record), 0);
  EXPECT_EQ(alone->ApplyChanges(), kqbResInvalidHandle);
  // The change is not counted as applied, so it remains pending after the refusal.
  EXPECT_FALSE(alone->ChangeAt(0)->Applied());
  // Without a base the table orders its own bookmarks all the same.
  ASSERT_EQ(alone->InsertRecord(dbiNOLOCK, record), 0);
  // The second insert sorts behind the first by the table's own numbering.
  EXPECT_EQ(alone->Position(), 2);

  // A base cursor that has been freed is not reached either.
  Pending p = Over({10});
  ASSERT_EQ(p.table->InsertRecord(dbiNOLOCK, p.base->RecordOf({20}).data()), 0);
  // Frees the base while the cached cursor and its table live on, the reverse of Pending's usual
  // order. The table must notice this rather than follow a pointer to the freed cursor.
  p.base.reset();
  EXPECT_EQ(p.table->ApplyChanges(), kqbResInvalidHandle);
}

TEST(MemoryTableChanges, EmptyingFreesEveryChange) {
  Pending p = Over({10, 20});
  ASSERT_EQ(p.table->MarkDeleted(nullptr, BookmarkOf(*p.base, 1).data()), 0);
  ASSERT_EQ(p.table->InsertRecord(dbiNOLOCK, p.base->RowData(1).data()), 0);
  uint32_t sequence = 9;
  ASSERT_EQ(p.table->GetSeqNo(sequence), 0);
  EXPECT_EQ(sequence, 0u);
  // Drops the pending delete and the insert without applying them.
  ASSERT_EQ(p.table->EmptyTable(), 0);
  EXPECT_EQ(p.table->ChangeCount(), 0);
  // Position 0 means that the table stands on no change, and the state is again that of a freshly
  // opened table.
  EXPECT_EQ(p.table->Position(), 0);
  EXPECT_EQ(p.table->PositionState(), kqbPosOpen);
  EXPECT_EQ(p.table->GetSeqNo(sequence), kqbResNoCurrentRecord);
  EXPECT_EQ(p.table->UndeleteRecord(), kqbResNoCurrentRecord);
  // With no changes left, looking for a sequence number runs to the end of the table, while calls
  // that need a current change report that there is none.
  EXPECT_EQ(p.table->SetToSeqNo(0), kqbResEndOfTable);
  // Releasing locks succeeds even on the emptied table.
  EXPECT_EQ(p.table->RelRecordLock(true), 0);
}

}  // namespace
