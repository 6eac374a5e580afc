// The engine's cursor operations: the refusals before the cursor is called
// (10764 on index 0, 9997 of an index switch, 9990 of unknown ids),
// cloning, closing, bookmarks, ranges and positioning from another cursor.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "server/storage/field_compare.h"

#include "foundation/lock_guard.h"
#include "tests/server/engine/server_engine_test_support.h"

namespace qbtest {
namespace {

// The five people are inserted out of order, so a cursor on index 0 starts with id 4 (physical
// order), while ById and ByName both give 1, 2, 3, 4, 5. The tests rely on this to tell the orders
// apart. The helpers work on engine handles and report a missing record as -1, which no person has
// as an id.
class EngineCursorsTest : public ServerEngineTest {
 protected:
  void SetUp() override {
    ServerEngineTest::SetUp();
    BuildPeople();
    const uint32_t cursor = Open();
    for (const auto& [id, name] : std::vector<std::pair<int32_t, std::string>>{
             {4, "Dan"}, {1, "Al"}, {3, "Cy"}, {2, "Bea"}, {5, "Eve"}}) {
      InsertPerson(cursor, Person(id, name, "Town"));
    }
    // No cursor may stay open here: the test of the last close expects the table to be freed once
    // its own two cursors are closed.
    ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  }

  // The Id of the record that |cursor| steps onto next (-1 at the end).
  int32_t Next(uint32_t cursor) {
    std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
    // Any refusal gives -1, not only the end of the table, so a test that expects an id also fails
    // on an error.
    return engine_->RecordGetNext(cursor, kqbLockNone, record) == kqbResSuccess ? IdOf(record)
                                                                                 : -1;
  }
  // Reads the record the cursor stands on without moving it. Tests call it after a refused
  // operation to show that the position was kept.
  int32_t Current(uint32_t cursor) {
    std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
    return engine_->RecordGet(cursor, kqbLockNone, record) == kqbResSuccess ? IdOf(record) : -1;
  }
  // The ById key of |id| (the composite key of one Int32 field).
  std::vector<uint8_t> IdKey(uint32_t cursor, int32_t id) {
    // Only the Id matters for this key, so the name stays empty. The cursor passed in has to be on
    // ById, since its own index sets the key's length and contents.
    std::vector<uint8_t> record = PersonRecord(Person(id, ""));
    std::vector<uint8_t> key(static_cast<size_t>(KeyLength(cursor)));
    EXPECT_EQ(engine_->RecordExtractKey(cursor, record, key), kqbResSuccess);
    return key;
  }
  int32_t KeyLength(uint32_t cursor) {
    // The lookup gives a bare pointer to the cursor, so the engine's lock is held until the key
    // length has been read from it.
    TqbLockGuard guard(*engine_);
    TqbSrCursor* c = nullptr;
    EXPECT_EQ(engine_->LookupCursor(cursor, c), kqbResSuccess);
    // A failed lookup has already been reported by the expectation above. The 0 lets the caller go
    // on without following a null pointer.
    return c == nullptr ? 0 : c->KeyLength();
  }
  std::vector<uint8_t> Bookmark(uint32_t cursor) {
    // A bookmark takes 20 bytes plus the key of the cursor's index, so the buffer has to be sized
    // for the cursor it is taken from.
    std::vector<uint8_t> bookmark(static_cast<size_t>(20 + KeyLength(cursor)));
    EXPECT_EQ(engine_->CursorGetBookmark(cursor, bookmark), kqbResSuccess);
    return bookmark;
  }
  // Asks the engine's own record of open tables, not the disk, for a table in the folder of db_.
  bool TableOpen(const std::string& name) {
    TqbLockGuard guard(*engine_);
    TqbSrDatabase* database = nullptr;
    EXPECT_EQ(engine_->LookupDatabase(db_, database), kqbResSuccess);
    return engine_->IsTableOpen(database->Folder(), name);
  }
};

TEST_F(EngineCursorsTest, IndexZeroHasNoKeyForRangesAndKeySearches) {
  const uint32_t cursor = Open("people", 0);
  const uint32_t by_id = Open("people", kById);
  // The key comes from the ById cursor because index 0 has none. It is a valid key, so the
  // refusals below are due to the index and not to the key.
  const std::vector<uint8_t> key = IdKey(by_id, 2);
  ASSERT_EQ(Next(cursor), 4);  // physical order
  EXPECT_EQ(engine_->CursorSetRange(cursor, true, 0, 0, key, true, 0, 0, key, true),
            kqbResNoAssociatedIndex);
  EXPECT_EQ(engine_->CursorResetRange(cursor), kqbResNoAssociatedIndex);
  EXPECT_EQ(engine_->CursorSetToKey(cursor, kqbSearchExact, true, 0, 0, key),
            kqbResNoAssociatedIndex);
  EXPECT_EQ(Current(cursor), 4);  // the refusals left the cursor where it was

  // On an index the same calls work.
  ASSERT_EQ(engine_->CursorSetToKey(by_id, kqbSearchGreaterOrEqual, true, 0, 0, key),
            kqbResSuccess);
  // The search leaves the cursor just before the record it found, so the next step gives 2 itself
  // and not 3.
  EXPECT_EQ(Next(by_id), 2);
  const std::vector<uint8_t> missing = IdKey(by_id, 9);
  EXPECT_EQ(engine_->CursorSetToKey(by_id, kqbSearchExact, true, 0, 0, missing),
            kqbResRecordNotFound);
  // Neither value is a handle in use: 0 is never given out, and the sum lies well above both open
  // cursors.
  for (const uint32_t bad : {0u, cursor + by_id + 1000}) {
    EXPECT_EQ(engine_->CursorResetRange(bad), kqbResInvalidHandle);
    EXPECT_EQ(engine_->CursorSetToBegin(bad), kqbResInvalidHandle);
    EXPECT_EQ(engine_->CursorResetIndex(bad), kqbResInvalidHandle);
  }
}

TEST_F(EngineCursorsTest, RangesLimitTheCursorAndItsCount) {
  const uint32_t cursor = Open("people", kById);
  const std::vector<uint8_t> from = IdKey(cursor, 2);
  const std::vector<uint8_t> to = IdKey(cursor, 4);
  // The last flag of each bound says whether the key itself belongs to the range. From 2 inclusive
  // to 4 exclusive leaves ids 2 and 3.
  ASSERT_EQ(engine_->CursorSetRange(cursor, true, 0, 0, from, true, 0, 0, to, false),
            kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{2, 3}));
  int32_t count = 0;
  ASSERT_EQ(engine_->GetTableRecCount(cursor, count), kqbResSuccess);
  EXPECT_EQ(count, 2);
  // An open start (no key data).
  ASSERT_EQ(engine_->CursorSetRange(cursor, true, 0, 0, {}, true, 0, 0, to, true),
            kqbResSuccess);
  // The listing before had run to the end. Setting a range puts the cursor back in front of it, so
  // no CursorSetToBegin is needed here.
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3, 4}));
  // A key of the wrong size is refused and the range stays.
  const std::vector<uint8_t> short_key(1);
  EXPECT_NE(engine_->CursorSetRange(cursor, true, 0, 0, short_key, true, 0, 0, {}, true),
            kqbResSuccess);
  // A refused range does not move the cursor, which still stands at the end, so it has to be set
  // back before the ids are listed. A lost range would show up as an extra 5.
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3, 4}));
  ASSERT_EQ(engine_->CursorResetRange(cursor), kqbResSuccess);
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  // Keys built from records: the range of names from "B" to "Cz".
  const uint32_t by_name = Open("people", kByName);
  const std::vector<uint8_t> b = PersonRecord(Person(0, "B"));
  const std::vector<uint8_t> c = PersonRecord(Person(0, "Cz"));
  // With the first flag false the bounds are whole records, and the key is built from their first
  // key field. "Bea" and "Cy" lie between "B" and "Cz"; "Al" and "Dan" fall outside. The Id of 0
  // plays no part.
  ASSERT_EQ(engine_->CursorSetRange(by_name, false, 1, 0, b, true, 1, 0, c, true),
            kqbResSuccess);
  EXPECT_EQ(Ids(by_name), (std::vector<int32_t>{2, 3}));
}

TEST_F(EngineCursorsTest, SwitchToIndexRules) {
  const uint32_t cursor = Open("people", kByName);
  const std::vector<uint8_t> b = PersonRecord(Person(0, "B"));
  const std::vector<uint8_t> d = PersonRecord(Person(0, "Dz"));
  // The range from "B" to "Dz" holds Bea, Cy and Dan, ids 2, 3 and 4. Eve, id 5, lies outside it,
  // which later shows whether the range is still in force.
  ASSERT_EQ(engine_->CursorSetRange(cursor, false, 1, 0, b, true, 1, 0, d, true), kqbResSuccess);
  ASSERT_EQ(Next(cursor), 2);

  // The index in use already, by name (without case) or number: nothing
  // changes, the range and the position stay.
  EXPECT_EQ(engine_->CursorSwitchToIndex(cursor, "BYNAME", -5, false), kqbResSuccess);
  EXPECT_EQ(engine_->CursorSwitchToIndex(cursor, "", kByName, false), kqbResSuccess);
  EXPECT_EQ(Current(cursor), 2);
  EXPECT_EQ(Next(cursor), 3);

  const int32_t count = PeopleDictionary()->IndexCount();
  // The refused numbers lie just outside the valid ones, -1 below and the index count above.
  // "NoSuchIndex" is refused although its number is valid, as a name is not replaced by the
  // number.
  for (const auto& [name, number] : std::vector<std::pair<std::string, int32_t>>{
           {"", -1}, {"", count}, {"NoSuchIndex", kById}, {"ById" + std::string(40, 'x'), 0}}) {
    SCOPED_TRACE(name + "/" + std::to_string(number));
    EXPECT_EQ(engine_->CursorSwitchToIndex(cursor, name, number, false), kqbResNoSuchIndex);
    EXPECT_EQ(Current(cursor), 3);
  }
  // A name longer than 31 characters is cut before the search.
  EXPECT_EQ(engine_->CursorSwitchToIndex(cursor, "ByCityName" + std::string(22, ' ') + "tail",
                                         0, false),
            kqbResNoSuchIndex);

  // Keeping the position needs a record; the range goes with the switch.
  EXPECT_EQ(engine_->CursorSwitchToIndex(cursor, "ById", 0, true), kqbResSuccess);
  EXPECT_EQ(Current(cursor), 3);
  EXPECT_EQ(Next(cursor), 4);
  // Id 5 lay outside the old range, so reaching it proves that the switch dropped the range.
  EXPECT_EQ(Next(cursor), 5);
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  // At the beginning the cursor stands on no record, so there is no position to keep. The same
  // kind of switch succeeds below once keeping is not asked for.
  EXPECT_EQ(engine_->CursorSwitchToIndex(cursor, "", 0, true), kqbResNoCurrentRecord);
  EXPECT_EQ(engine_->CursorSwitchToIndex(cursor, "", kByName, false), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(EngineCursorsTest, ClosingTheLastCursorFreesTheTable) {
  const uint32_t cursor = Open("people", kById);
  uint32_t clone = 0;
  ASSERT_EQ(engine_->CursorClone(cursor, kqbOpenReadWrite, clone), kqbResSuccess);
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  EXPECT_TRUE(TableOpen("people"));  // the clone still uses it
  EXPECT_EQ(Ids(clone), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(engine_->CursorClose(clone), kqbResSuccess);
  EXPECT_FALSE(TableOpen("PEOPLE"));
  EXPECT_EQ(engine_->CursorClose(clone), kqbResInvalidHandle);

  // A new open reads the files again: a table built anew under the name
  // brings its own dictionary.
  TqbServerDataDict two(4096);
  two.NameTable("people");
  two.DefineField("Id", "", qbfldInt32, 0, 0, false);
  ASSERT_EQ(engine_->BuildTable(db_, true, two, "people"), kqbResSuccess);
  uint32_t fresh = 0;
  // With the old dictionary still held, this open on ById would succeed.
  EXPECT_EQ(engine_->OpenTable(db_, "people", "", kById, kqbOpenReadWrite, kqbShareShared,
                               nullptr, fresh),
            kqbResNoSuchIndex);
  fresh = Open("people", 0);
  int32_t count = -1;
  ASSERT_EQ(engine_->GetTableRecCount(fresh, count), kqbResSuccess);
  EXPECT_EQ(count, 0);
}

TEST_F(EngineCursorsTest, CloneKeepsPlaceRangeAndNeverGainsWriting) {
  const uint32_t reader = Open("people", kById, kqbOpenReadOnly);
  const std::vector<uint8_t> from = IdKey(reader, 2);
  const std::vector<uint8_t> to = IdKey(reader, 4);
  ASSERT_EQ(engine_->CursorSetRange(reader, true, 0, 0, from, true, 0, 0, to, true),
            kqbResSuccess);
  ASSERT_EQ(Next(reader), 2);
  uint32_t clone = 0;
  // Asking for write access on a clone of a read-only cursor is not an error. The clone is made
  // but stays read-only, as the refused insert shows.
  ASSERT_EQ(engine_->CursorClone(reader, kqbOpenReadWrite, clone), kqbResSuccess);
  EXPECT_NE(clone, reader);
  EXPECT_EQ(Current(clone), 2);
  // The listing goes on from record 2, so it starts at 3, and the copied range ends it at 4.
  // Without the range, 5 would follow.
  EXPECT_EQ(Ids(clone), (std::vector<int32_t>{3, 4}));
  std::vector<uint8_t> record = PersonRecord(Person(7, "New"));
  EXPECT_EQ(engine_->RecordInsert(clone, kqbLockNone, record), kqbResReadOnlyTable);
  EXPECT_EQ(Current(reader), 2);  // the source did not move

  const uint32_t writer = Open("people", kById);
  uint32_t read_only = 0;
  ASSERT_EQ(engine_->CursorClone(writer, kqbOpenReadOnly, read_only), kqbResSuccess);
  EXPECT_EQ(engine_->RecordInsert(read_only, kqbLockNone, record), kqbResReadOnlyTable);
  uint32_t writing = 0;
  ASSERT_EQ(engine_->CursorClone(writer, kqbOpenReadWrite, writing), kqbResSuccess);
  // The same record was refused twice above and goes in here, so those refusals came from the
  // cursors' mode and not from the data.
  EXPECT_EQ(engine_->RecordInsert(writing, kqbLockNone, record), kqbResSuccess);
  EXPECT_EQ(engine_->CursorClone(0, kqbOpenReadOnly, clone), kqbResInvalidHandle);
  // The variable still held the handle of a live clone. A failed call sets it to 0, so a caller
  // can't go on with the old one.
  EXPECT_EQ(clone, 0u);
}

TEST_F(EngineCursorsTest, BookmarksMarkAndCompareRecords) {
  const uint32_t cursor = Open("people", kByName);
  // Taken before the first record. Such a bookmark is valid and compares below that of the first
  // record.
  const std::vector<uint8_t> at_begin = Bookmark(cursor);
  ASSERT_EQ(Next(cursor), 1);
  const std::vector<uint8_t> al = Bookmark(cursor);
  ASSERT_EQ(Next(cursor), 2);
  const std::vector<uint8_t> bea = Bookmark(cursor);
  ASSERT_EQ(Next(cursor), 3);

  int32_t comparison = 9;
  ASSERT_EQ(engine_->CursorCompareBookmarks(cursor, al, bea, comparison), kqbResSuccess);
  EXPECT_EQ(comparison, -1);
  ASSERT_EQ(engine_->CursorCompareBookmarks(cursor, bea, al, comparison), kqbResSuccess);
  EXPECT_EQ(comparison, 1);
  ASSERT_EQ(engine_->CursorCompareBookmarks(cursor, bea, bea, comparison), kqbResSuccess);
  EXPECT_EQ(comparison, 0);
  ASSERT_EQ(engine_->CursorCompareBookmarks(cursor, at_begin, al, comparison), kqbResSuccess);
  EXPECT_EQ(comparison, -1);

  ASSERT_EQ(engine_->CursorSetToBookmark(cursor, al), kqbResSuccess);
  EXPECT_EQ(Current(cursor), 1);
  EXPECT_EQ(Next(cursor), 2);

  // A damaged bookmark, a short one and one of another index do not match.
  std::vector<uint8_t> damaged = bea;
  // One flipped bit in the last byte is enough for a refusal, and the cursor stays on record 2.
  damaged.back() ^= 0x40;
  EXPECT_EQ(engine_->CursorSetToBookmark(cursor, damaged), kqbResBookmarkMismatch);
  EXPECT_EQ(Current(cursor), 2);
  EXPECT_EQ(engine_->CursorCompareBookmarks(cursor, al, damaged, comparison),
            kqbResBookmarkMismatch);
  EXPECT_EQ(engine_->CursorSetToBookmark(cursor, std::span(bea).first(10)),
            kqbResBookmarkMismatch);
  const uint32_t by_id = Open("people", kById);
  ASSERT_EQ(Next(by_id), 1);
  EXPECT_EQ(engine_->CursorSetToBookmark(cursor, Bookmark(by_id)), kqbResBookmarkMismatch);
  std::vector<uint8_t> tiny(4);
  // Four bytes can't hold even the fixed 20, so the call has to refuse the buffer.
  EXPECT_NE(engine_->CursorGetBookmark(cursor, tiny), kqbResSuccess);
}

TEST_F(EngineCursorsTest, BookmarksOfTwoRecordsNeverCompareEqual) {
  // A second "Al": the two share their key in ByName (which admits
  // duplicates) and stand first in it.
  InsertPerson(Open(), Person(6, "Al", "Town"));
  // On index 0 there is no key to compare, and in ByName the two keys are equal. In both cases the
  // order has to come from something other than the key, and swapping the bookmarks has to turn -1
  // into 1.
  for (const int32_t index : {0, kByName}) {
    const uint32_t cursor = Open("people", index);
    ASSERT_NE(Next(cursor), -1);
    const std::vector<uint8_t> first = Bookmark(cursor);
    ASSERT_NE(Next(cursor), -1);
    const std::vector<uint8_t> second = Bookmark(cursor);
    int32_t comparison = 9;
    ASSERT_EQ(engine_->CursorCompareBookmarks(cursor, first, second, comparison), kqbResSuccess);
    EXPECT_EQ(comparison, -1) << "index " << index;
    ASSERT_EQ(engine_->CursorCompareBookmarks(cursor, second, first, comparison), kqbResSuccess);
    EXPECT_EQ(comparison, 1) << "index " << index;
  }
}

TEST_F(EngineCursorsTest, SetToCursorWithinATableOnly) {
  const uint32_t destination = Open("people", kById);
  ASSERT_EQ(Next(destination), 1);
  ASSERT_EQ(Next(destination), 2);
  const uint32_t by_name = Open("people", kByName);
  ASSERT_EQ(Next(by_name), 1);
  ASSERT_EQ(Next(by_name), 2);
  ASSERT_EQ(Next(by_name), 3);

  BuildPeople("other");
  const uint32_t foreign = Open("other", kById);
  // The other table has the same layout and a record like one in people, so the refusal rests on
  // the table alone.
  InsertPerson(foreign, Person(4, "Dan"));
  EXPECT_EQ(engine_->CursorSetToCursor(destination, foreign), kqbResCursorOfOtherTable);
  EXPECT_EQ(Current(destination), 2);
  EXPECT_EQ(engine_->CursorSetToCursor(destination, 999999), kqbResInvalidHandle);
  EXPECT_EQ(engine_->CursorSetToCursor(999999, by_name), kqbResInvalidHandle);
  EXPECT_EQ(Current(destination), 2);

  // Another index of the same table: the record is found in its own order.
  ASSERT_EQ(engine_->CursorSetToCursor(destination, by_name), kqbResSuccess);
  EXPECT_EQ(Current(destination), 3);
  EXPECT_EQ(Next(destination), 4);
  // The source must stand on a record.
  ASSERT_EQ(engine_->CursorSetToBegin(by_name), kqbResSuccess);
  // The failed call leaves the destination on record 4, where the last step had put it.
  EXPECT_EQ(engine_->CursorSetToCursor(destination, by_name), kqbResNoCurrentRecord);
  EXPECT_EQ(Current(destination), 4);
}

TEST_F(EngineCursorsTest, ResetIndexEmptiesTheCursorsIndexInsideATransaction) {
  const uint32_t cursor = Open("people", kByName, kqbOpenReadWrite, kqbShareExclusive);
  const uint32_t by_id = Open("people", kById, kqbOpenReadWrite, kqbShareExclusive);
  ASSERT_EQ(Next(cursor), 1);
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  ASSERT_EQ(engine_->CursorResetIndex(cursor), kqbResSuccess);
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  // Only the index entries are gone. The records remain, as the ById cursor lists all five within
  // the same transaction.
  EXPECT_TRUE(Ids(cursor).empty());
  EXPECT_EQ(Ids(by_id), (std::vector<int32_t>{1, 2, 3, 4, 5}));  // other indexes stay
  ASSERT_EQ(engine_->TransactionRollback(transaction), kqbResSuccess);
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// A user compare routine is handed the compare information: a partial
// search never tells it to compare more than the key holds, whatever
// partial length the request names.
class EngineUserKeySearchTest : public ServerEngineTest {
 protected:
  void SetUp() override {
    // The key library is registered below by its file name alone, so the folder it lies in has to
    // be set before the base class prepares the engine.
    settings_.data_folder = QB_TEST_USER_KEYS_DIR;
    ServerEngineTest::SetUp();
  }
  // Called by the library through a plain function pointer, so it has to be static and keep its
  // result in a static field. It holds the largest partial length seen since the last reset.
  static void Spy(const void* info) {
    const auto* compare = static_cast<const TqbCompareInfo*>(info);
    largest_told_ = std::max(largest_told_, compare->partial_length);
  }
  static inline int32_t largest_told_ = 0;
};

TEST_F(EngineUserKeySearchTest, APartialLengthIsNeverMoreThanTheKey) {
  // The test opens the library itself to reach its spy setter. This works because the loader
  // shares one copy of a library within a process, so the engine's compare routine sees the same
  // spy.
  auto library = platform::DynamicLibrary::Open(
      platform::LibraryPathInFolder(QB_TEST_USER_KEYS_DIR, "qbtestkeys.so"));
  ASSERT_NE(library, nullptr);
  auto set_spy =
      reinterpret_cast<void (*)(void (*)(const void*))>(library->Symbol("QbTestSetCompareSpy"));
  ASSERT_NE(set_spy, nullptr);
  set_spy(&Spy);
  // Clears the spy on every way out, also when a failed ASSERT returns early. It is declared after
  // the library handle and so destroyed before it, while the setter can still be called.
  struct SpyReset {
    void (*set)(void (*)(const void*));
    ~SpyReset() { set(nullptr); }
  } reset{set_spy};

  TqbServerDataDict d(4096);
  d.DefineField("Number", "", qbfldInt32, 0, 0, false);
  d.DefineUserKeyIndex("Down", "", 0, 4, true, true, false);
  ASSERT_EQ(engine_->BuildTable(db_, false, d, "user"), kqbResSuccess);
  ASSERT_TRUE(engine_->Configuration().AddKeyProc(dir_.string(), "user", 1, "qbtestkeys.so",
                                                  "QbTestBuildKey", "QbTestSpyCompare"));
  const uint32_t cursor = Open("user", 1);
  std::vector<uint8_t> record(static_cast<size_t>(d.RecordByteCount()));
  for (int32_t n : {5, 9, 2}) {
    d.BlankRecord(record.data());
    uint8_t v[4];
    platform::StoreU32LE(v, static_cast<uint32_t>(n));
    d.WriteFieldValue(0, record.data(), v);
    ASSERT_EQ(engine_->RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
  }
  // The number 5 as stored in the records, low byte first.
  const uint8_t key[4] = {5, 0, 0, 0};
  // The key is 4 bytes long: 3 is a true partial length, 4 the whole key, and the rest go beyond
  // it, up to the largest value the parameter can take.
  for (const int32_t partial : {3, 4, 5, 1000, INT_MAX}) {
    SCOPED_TRACE(partial);
    largest_told_ = 0;
    EXPECT_EQ(engine_->CursorSetToKey(cursor, kqbSearchGreaterOrEqual, true, 0, partial, key),
              kqbResSuccess);
    EXPECT_EQ(engine_->RecordGetForKey(cursor, true, 0, partial, key, {}), kqbResSuccess);
    // Both bounds are the same key and both are inclusive, so of 5, 9 and 2 only the 5 is counted.
    EXPECT_EQ(engine_->CursorSetRange(cursor, true, 0, partial, key, true, 0, partial, key, true),
              kqbResSuccess);
    int32_t count = 0;
    EXPECT_EQ(engine_->GetTableRecCount(cursor, count), kqbResSuccess);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(engine_->CursorResetRange(cursor), kqbResSuccess);
    // Shows that the compare routine really ran. Without this, the upper limit below would also
    // hold if the spy had never been called.
    EXPECT_GT(largest_told_, 0);
    EXPECT_LE(largest_told_, 4);
  }
}

}  // namespace
}  // namespace qbtest
