// The cached-updates cursor over the fake cursor as its base.
#include "client/cached_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/handle_registry.h"
#include "platform/headless_ui.h"
#include "tests/client/fake_cursor.h"

namespace {

// Drives a cached-updates cursor stacked on an in-memory fake cursor, checking what it shows, what
// it holds back and what reaches the base. OpenBase fills and opens the fake, then BeginOnBase has
// it create the cached cursor in the same collection. Tests then read and change records through
// the cached cursor, while checking the fake's rows, locks and call counts directly. The two share
// one position: moving through the cached cursor moves the base, and StandOn on the base moves
// both. The single record buffer is overwritten by GoTo and Walk, so a test calls GoTo right
// before editing a record.
class CachedCursor : public ::testing::Test {
 protected:
  // An open keyed base over |keys| (row n + 1 holds keys[n], SMALL key / 10,
  // NAME null), listed in |cursors| with its field cache filled.
  void OpenBase(const std::vector<int32_t>& keys) {
    // The rows and the key go in before Open, and the record buffer is sized from the layout of
    // the opened cursor.
    base = qbCreate<TFakeCursor>(nullptr, &cursors, "CARDS", qbFakeKeyedFields());
    base->UseKey({1});
    for (int32_t key : keys) base->AddRow(base->RecordOf({key, key / 10}));
    base->Open();
    // With the field cache full, creating the cached cursor needs no descriptor from the base. The
    // failed-creation test drops one cached field to force that fetch.
    base->CacheAllFields();
    record.assign(base->LayoutSize(), 0);
  }

  // Turns the base into a cached cursor.
  void BeginOnBase() {
    TBaseTable* cursor = base;
    // The call replaces the variable it is given, so a local copy is passed and the base pointer
    // stays valid. An ASSERT in a helper leaves only the helper; after a failure here the test
    // would go on with cached still null.
    ASSERT_EQ(base->BeginDelayedUpdates(cursor), 0);
    cached = dynamic_cast<TBaseCacheTable*>(cursor);
    ASSERT_NE(cached, nullptr);
  }

  void Begin(const std::vector<int32_t>& keys) {
    OpenBase(keys);
    BeginOnBase();
  }

  // Moves the cached cursor onto the record of |key| (reading it into
  // |record|).
  void GoTo(int32_t key) {
    // The search sees only what the display option shows, so a record whose pending deletion is
    // hidden cannot be reached this way.
    ASSERT_EQ(cached->SetToBegin(), 0);
    while (cached->GetNextRecord(dbiNOLOCK, record.data(), nullptr) == 0) {
      if (Key() == key) return;
    }
    FAIL() << "no record " << key;
  }

  int32_t Key() const { return base->Get<int32_t>(record.data(), 1); }
  int16_t Small() const { return base->Get<int16_t>(record.data(), 2); }

  // "key:small:status" of every record shown, forward or backward.
  std::vector<std::string> Walk(bool forward = true) {
    std::vector<std::string> shown;
    RECProps props{};
    if (forward) {
      cached->SetToBegin();
    } else {
      cached->SetToEnd();
    }
    // Any nonzero result ends the walk, an error as well as the end of the table, so a failed read
    // shows up as a shorter list.
    while ((forward ? cached->GetNextRecord(dbiNOLOCK, record.data(), &props)
                    : cached->GetPriorRecord(dbiNOLOCK, record.data(), &props)) == 0) {
      // The status is 0 for an unchanged record, 1 for a modified one and 3 for a deleted one: key
      // 20 with a pending SMALL of 99 gives "20:99:1".
      shown.push_back(std::to_string(Key()) + ":" + std::to_string(Small()) + ":" +
                      std::to_string(props.iRecStatus));
    }
    return shown;
  }

  // The pending changes (property 5).
  uint32_t PendingCount() {
    uint32_t count = 0;
    uint16_t length = 0;
    // The count is four bytes long, and a smaller buffer is refused with kqbResInvalidParameter.
    EXPECT_EQ(cached->GetProp(0x00050005, &count, sizeof count, length), 0);
    EXPECT_EQ(length, 4);
    return count;
  }

  // The base rows' keys in the order added.
  std::vector<int32_t> BaseKeys() const {
    std::vector<int32_t> keys;
    // This reads the fake's rows directly, past the display option and the pending changes, so it
    // tells what was really applied.
    for (const std::vector<uint8_t>& row : base->RowsAsAdded()) {
      keys.push_back(base->Get<int32_t>(row.data(), 1));
    }
    return keys;
  }

  // Owns the base and the cached cursor (freed last first).
  TGraniteCollection cursors;
  // Both pointers are borrowed from the collection. A test that frees a cursor sets its pointer to
  // null.
  TFakeCursor* base = nullptr;
  TBaseCacheTable* cached = nullptr;
  std::vector<uint8_t> record;
};

// ---- Life -------------------------------------------------------------------

TEST_F(CachedCursor, BeginAndEndHandTheBaseCursorBackWhereItStood) {
  Begin({10, 20, 30});
  EXPECT_EQ(cursors.Count(), 2);
  EXPECT_EQ(cached->OwningCollection(), &cursors);
  EXPECT_EQ(cached->OpenMode(), base->OpenMode());
  EXPECT_EQ(cached->ShareMode(), base->ShareMode());
  EXPECT_EQ(cached->GetTableName(), "CARDS");
  uint8_t byte = 0xEE;
  uint16_t length = 0;
  ASSERT_EQ(cached->GetProp(0x00050003, &byte, 1, length), 0);
  // The default, 11, shows unchanged and modified records and hides deleted ones.
  EXPECT_EQ(byte, 11);
  EXPECT_EQ(length, 1);
  ASSERT_EQ(cached->GetProp(0x00050004, &byte, 1, length), 0);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(PendingCount(), 0u);
  EXPECT_EQ(cached->GetProp(0x00050005, &byte, 1, length), kqbResInvalidParameter);
  uint16_t properties = 0;
  ASSERT_EQ(cached->GetProp(0x00050000, &properties, 2, length), 0) << "the base cursor's";
  EXPECT_EQ(properties, 11);
  // Only the low byte of the display option is kept, so 0x10F reads back as 15. For the old-record
  // switch a value of 2 counts as true.
  ASSERT_EQ(cached->SetProp(0x00050003, 0x10F), 0);
  ASSERT_EQ(cached->SetProp(0x00050004, 2), 0);
  EXPECT_EQ(cached->DisplayOption(), 15);
  EXPECT_TRUE(cached->ShowOldRecord());

  GoTo(20);
  ASSERT_EQ(cached->ModifyRecord(record.data(), true), 0);
  ASSERT_EQ(cached->InsertRecord(dbiNOLOCK, base->RecordOf({40, 4}).data()), 0);
  EXPECT_EQ(PendingCount(), 2u);
  // A handle is kept instead of the pointer because the change table dies with the cached cursor,
  // and looking up a stale handle touches no freed memory.
  const hDBICur changes = qbHandleOf<hDBICur>(cached->Changes());
  ASSERT_NE(qbLookUp<TMemTable>(changes), nullptr);
  const std::vector<std::vector<uint8_t>> rows = base->RowsAsAdded();

  TBaseTable* variable = cached;
  ASSERT_EQ(cached->EndDelayedUpdates(variable), 0);
  // EndDelayedUpdates has freed the cached cursor, which is why the collection is back to one
  // item.
  cached = nullptr;
  EXPECT_EQ(variable, base);
  EXPECT_EQ(cursors.Count(), 1);
  EXPECT_EQ(qbLookUp<TMemTable>(changes), nullptr) << "the pending changes are gone";
  EXPECT_EQ(base->RowsAsAdded(), rows) << "nothing was applied";
  // GoTo(20) moved the base too, and neither the pending insert nor the end of caching moved it
  // away.
  ASSERT_EQ(base->GetRecord(dbiNOLOCK, record.data(), nullptr), 0);
  EXPECT_EQ(Key(), 20);
}

// Creation can fail at different steps, and after each the caller's variable, the collection and
// the handle registry must be as they were before the call.
TEST_F(CachedCursor, AFailedCreationKeepsTheBaseCursorAndLeavesNothing) {
  const struct {
    const char* name;
    std::function<void(TFakeCursor&)> fault;
    TqbResult code;
  } cases[] = {
      {"properties", [](TFakeCursor& f) { f.Fail("GetCursorProps", kqbResNoMemory); },
       kqbResNoMemory},
      {"field descriptors",
       [](TFakeCursor& f) {
         // The descriptor is asked for only when the cached field is absent, so the fault would
         // not fire without the drop.
         f.DropCachedField(2);
         f.Fail("GetNativeDesc", kqbResCannotOpenFile);
       },
       kqbResCannotOpenFile},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts with a new base, since a fault stays set on the fake it was given to.
    cursors.FreeAllItems();
    OpenBase({10, 20});
    k.fault(*base);
    // The base is already open at this point, so the count must come back exactly the same; one
    // more would be a leaked handle.
    const size_t handles = qbHandleRegistry().Count();
    TBaseTable* variable = base;
    EXPECT_EQ(base->BeginDelayedUpdates(variable), k.code);
    EXPECT_EQ(variable, base);
    EXPECT_EQ(base->LastError(), k.code);
    EXPECT_EQ(cursors.Count(), 1);
    EXPECT_EQ(qbHandleRegistry().Count(), handles);
  }
}

TEST_F(CachedCursor, AFreedBaseCursorIsNeverReached) {
  Begin({10, 20});
  GoTo(10);
  ASSERT_EQ(cached->ModifyRecord(record.data(), true), 0);
  // This frees the base ahead of the cursor standing on it, the reverse of the collection's own
  // order. The cached cursor must notice and answer with kqbResInvalidHandle.
  TGraniteObject::Free(base);
  base = nullptr;
  EXPECT_EQ(cached->GetNextRecord(dbiNOLOCK, record.data(), nullptr), kqbResInvalidHandle);
  EXPECT_EQ(cached->LastError(), kqbResInvalidHandle);
  EXPECT_EQ(cached->ModifyRecord(record.data(), true), kqbResInvalidHandle);
  EXPECT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdPrepare), kqbResInvalidHandle);
  // The record size has no result code to return, so a lost base is reported as 0.
  EXPECT_EQ(cached->GetRecordSize(), 0u);
  uint16_t length = 0;
  EXPECT_EQ(cached->GetProp(0x00050000, record.data(), 2, length), kqbResInvalidHandle);
  TBaseTable* variable = cached;
  // Ending still frees the cached cursor although it reports an error. With no base to hand back,
  // the variable becomes null.
  EXPECT_EQ(cached->EndDelayedUpdates(variable), kqbResInvalidHandle);
  cached = nullptr;
  EXPECT_EQ(variable, nullptr);
  EXPECT_EQ(cursors.Count(), 0);
}

TEST_F(CachedCursor, WhatItCannotDoIsRefusedSilently) {
  // The headless UI collects message boxes, so an empty list proves that the refusals showed none.
  // It is declared before the scope that installs it and therefore outlives it.
  platform::HeadlessUi ui;
  platform::ScopedUi installed(ui);
  Begin({10});
  EXPECT_EQ(cached->SwitchToIndex("BYKEY", nullptr, 0, false), kqbResNotSupported);
  EXPECT_EQ(cached->LastError(), kqbResNotSupported);
  TBaseTable* variable = cached;
  EXPECT_EQ(cached->BeginDelayedUpdates(variable), kqbResNotSupported);
  EXPECT_EQ(variable, cached);
  EXPECT_TRUE(ui.Boxes().empty());
  TBaseTable* changes = nullptr;
  ASSERT_EQ(cached->GetDelayedUpdates(changes), 0);
  EXPECT_EQ(changes, cached->Changes());
  EXPECT_EQ(cached->ApplyDelayedUpdates(static_cast<DBIDelayedUpdCmd>(7)), kqbResInvalidParameter);
}

// ---- Showing records --------------------------------------------------------

TEST_F(CachedCursor, AModifiedRecordShowsItsPendingValues) {
  Begin({10, 20, 30});
  GoTo(20);
  // Put changes only the buffer; ModifyRecord is what turns it into a pending change.
  base->Put(record, 2, int16_t{99});
  ASSERT_EQ(cached->ModifyRecord(record.data(), true), 0);
  EXPECT_EQ(base->Get<int16_t>(base->RowData(2).data(), 2), 2) << "the base is unchanged";
  EXPECT_EQ(Walk(), (std::vector<std::string>{"10:1:0", "20:99:1", "30:3:0"}));
  // With old records shown, the values come from the base (SMALL 2, not 99), but the status still
  // tells of the change.
  ASSERT_EQ(cached->SetProp(0x00050004, 1), 0);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"10:1:0", "20:2:1", "30:3:0"}))
      << "the base cursor's values, with the change's status";
}

TEST_F(CachedCursor, TheDisplayOptionChoosesTheRecordsShown) {
  Begin({10, 20, 30, 40});
  GoTo(20);
  base->Put(record, 2, int16_t{22});
  ASSERT_EQ(cached->ModifyRecord(record.data(), true), 0);
  GoTo(30);
  // The deletion keeps the buffer it is passed, so the deleted record is later shown with 33 and
  // not with the base's 3.
  base->Put(record, 2, int16_t{33});
  ASSERT_EQ(cached->DeleteRecord(record.data()), 0);
  // The option is a set of bits: 8 shows unchanged records, 4 deleted ones and 1 modified ones. So
  // 5 (4 + 1) gives keys 20 and 30, while 11 lacks the 4 and hides key 30.
  const struct {
    uint8_t display;
    std::vector<std::string> shown;
  } cases[] = {
      {11, {"10:1:0", "20:22:1", "40:4:0"}},
      {15, {"10:1:0", "20:22:1", "30:33:3", "40:4:0"}},
      {8, {"10:1:0", "40:4:0"}},
      {4, {"30:33:3"}},
      {5, {"20:22:1", "30:33:3"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(+k.display);
    ASSERT_EQ(cached->SetProp(0x00050003, k.display), 0);
    EXPECT_EQ(Walk(), k.shown);
    std::vector<std::string> backward = Walk(false);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, k.shown);
  }

  // The first and last records in range skip what is hidden.
  ASSERT_EQ(cached->SetProp(0x00050003, 5), 0);
  // GetFirstInRange and GetLastInRange take no buffer and read into the one set here, which Key
  // and Small then look at.
  cached->SetRecordBuffer(record.data());
  ASSERT_EQ(cached->GetFirstInRange(), 0);
  EXPECT_EQ(Key(), 20);
  ASSERT_EQ(cached->GetLastInRange(), 0);
  EXPECT_EQ(Key(), 30);
  EXPECT_EQ(Small(), 33);

  // A hidden current record is no current record.
  ASSERT_EQ(cached->SetProp(0x00050003, 11), 0);
  // StandOn moves the base past the filter, onto row 3, whose deletion is hidden under option 11.
  base->StandOn(3);
  EXPECT_EQ(cached->GetRecord(dbiNOLOCK, record.data(), nullptr), kqbResNoCurrentRecord);
  EXPECT_EQ(cached->LastError(), kqbResNoCurrentRecord);
  base->StandOn(2);
  RECProps props{};
  ASSERT_EQ(cached->GetRecord(dbiNOLOCK, record.data(), &props), 0);
  EXPECT_EQ(Small(), 22);
  EXPECT_EQ(+props.iRecStatus, kqbUpdateModified);
}

TEST_F(CachedCursor, AHiddenRecordReadUnderALockIsReleased) {
  Begin({10, 20, 30});
  GoTo(20);
  ASSERT_EQ(cached->DeleteRecord(nullptr), 0);
  ASSERT_EQ(cached->SetToBegin(), 0);
  ASSERT_EQ(cached->GetNextRecord(dbiWRITELOCK, record.data(), nullptr), 0);
  // This read passes row 2, which is locked as it is read, found hidden and unlocked again. Locks
  // remain on rows 1 and 3 only.
  ASSERT_EQ(cached->GetNextRecord(dbiWRITELOCK, record.data(), nullptr), 0);
  EXPECT_EQ(Key(), 30);
  EXPECT_EQ(base->Locks().count(2), 0u);
  EXPECT_EQ(base->Locks().size(), 2u);
  const std::vector<std::string>& log = base->LockLog();
  // The log entry shows that the lock was really taken and given back; the lock set alone would
  // look the same if row 2 had never been locked.
  EXPECT_NE(std::find(log.begin(), log.end(), "unlock 2"), log.end());

  base->StandOn(2);
  EXPECT_EQ(cached->GetRecord(dbiWRITELOCK, record.data(), nullptr), kqbResNoCurrentRecord);
  EXPECT_EQ(base->Locks().count(2), 0u);
  // The refused read left the base on row 2, so the prior record is key 10.
  ASSERT_EQ(cached->GetPriorRecord(dbiWRITELOCK, record.data(), nullptr), 0);
  EXPECT_EQ(Key(), 10);
  EXPECT_EQ(base->Locks().count(2), 0u);
}

// ---- Changes and commands ---------------------------------------------------

TEST_F(CachedCursor, NothingReachesTheBaseBeforePrepare) {
  Begin({10, 20, 30});
  GoTo(10);
  base->Put(record, 2, int16_t{11});
  ASSERT_EQ(cached->ModifyRecord(record.data(), true), 0);
  GoTo(20);
  ASSERT_EQ(cached->DeleteRecord(nullptr), 0);
  ASSERT_EQ(cached->InsertRecord(dbiNOLOCK, base->RecordOf({50, 5}).data()), 0);
  EXPECT_EQ(base->Calls("ModifyRecord") + base->Calls("DeleteRecord") + base->Calls("InsertRecord"),
            0);
  EXPECT_EQ(BaseKeys(), (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(PendingCount(), 3u);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"10:11:1", "30:3:0"}))
      << "a pending insert is not in the base";

  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdPrepare), 0);
  EXPECT_EQ(BaseKeys(), (std::vector<int32_t>{10, 30, 50}));
  EXPECT_EQ(base->Get<int16_t>(base->RowData(1).data(), 2), 11);
  EXPECT_EQ(PendingCount(), 3u) << "applied but not committed";
  // A second prepare skips changes already applied; otherwise key 50 could be inserted twice.
  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdPrepare), 0);
  EXPECT_EQ(BaseKeys(), (std::vector<int32_t>{10, 30, 50})) << "applied once";
  // Commit is what drops the applied changes, so the statuses return to 0 and the new row shows as
  // an ordinary record.
  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdCommit), 0);
  EXPECT_EQ(PendingCount(), 0u);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"10:11:0", "30:3:0", "50:5:0"}));
}

TEST_F(CachedCursor, AModifiedNullFieldIsAppliedStillNull) {
  OpenBase({10, 20});
  std::vector<uint8_t> named = base->RowData(2);
  base->Put(named, 3, uint64_t{'x'});
  base->StandOn(2);
  // This edit comes before caching begins and goes straight to the base, giving the row a NAME
  // that can then be set to null.
  ASSERT_EQ(base->ModifyRecord(named.data(), false), 0);
  BeginOnBase();

  GoTo(20);
  // The flag starts as the opposite of the expected answer, so a call that left it alone would be
  // caught.
  bool blank = true;
  ASSERT_EQ(cached->GetFieldBlank(3, record.data(), blank), 0);
  ASSERT_FALSE(blank);
  // A null value pointer makes the field null.
  ASSERT_EQ(cached->PutFieldByNumber(3, record.data(), nullptr), 0);
  const int16_t small = 55;
  ASSERT_EQ(cached->PutFieldByNumber(2, record.data(), &small), 0);
  ASSERT_EQ(cached->ModifyRecord(record.data(), true), 0);
  ASSERT_EQ(cached->GetRecord(dbiNOLOCK, record.data(), nullptr), 0);
  ASSERT_EQ(cached->GetFieldBlank(3, record.data(), blank), 0);
  EXPECT_TRUE(blank) << "the overlay keeps the null bitmap";

  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdPrepare), 0);
  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdCommit), 0);
  const std::vector<uint8_t> row = base->RowData(2);
  EXPECT_TRUE(base->IsNull(row.data(), 3));
  EXPECT_EQ(base->Get<int16_t>(row.data(), 2), 55);
}

TEST_F(CachedCursor, TwoInsertsAfterACancelApplyAsTwoRecords) {
  Begin({10});
  TBaseTable* found = nullptr;
  ASSERT_EQ(cached->GetDelayedUpdates(found), 0);
  TMemTable* changes = cached->Changes();
  std::vector<uint8_t> first(changes->GetBookmarkSize());
  ASSERT_EQ(cached->InsertRecord(dbiNOLOCK, base->RecordOf({20, 2}).data()), 0);
  // The change table stands on the newest change after an insert, so this is the bookmark of key
  // 20.
  ASSERT_EQ(changes->GetBookmark(first.data()), 0);
  ASSERT_EQ(cached->AppendRecord(base->RecordOf({30, 3}).data()), 0);
  ASSERT_EQ(changes->SetToBookmark(first.data()), 0);
  ASSERT_EQ(changes->DeleteRecord(nullptr), 0);  // cancel the first insert
  ASSERT_EQ(cached->InsertRecord(dbiNOLOCK, base->RecordOf({40, 4}).data()), 0);
  ASSERT_EQ(changes->ChangeCount(), 2);
  // The change added after the cancel must not take the bookmark of the one still pending, or keys
  // 30 and 40 could not be told apart when applied.
  EXPECT_NE(std::vector<uint8_t>(changes->ChangeAt(0)->Bookmark(),
                                 changes->ChangeAt(0)->Bookmark() + first.size()),
            std::vector<uint8_t>(changes->ChangeAt(1)->Bookmark(),
                                 changes->ChangeAt(1)->Bookmark() + first.size()));

  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdPrepare), 0);
  std::vector<int32_t> keys = BaseKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<int32_t>{10, 30, 40}));
}

TEST_F(CachedCursor, CommandsCancelCommitAndRetry) {
  Begin({10, 20, 30});
  GoTo(10);
  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdCancelCurrent), 0)
      << "no change of the current record";
  EXPECT_EQ(PendingCount(), 0u);
  for (int32_t key : {10, 20, 30}) {
    GoTo(key);
    base->Put(record, 2, int16_t{70});
    ASSERT_EQ(cached->ModifyRecord(record.data(), true), 0);
  }
  EXPECT_EQ(PendingCount(), 3u);
  GoTo(20);
  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdCancelCurrent), 0);
  EXPECT_EQ(PendingCount(), 2u);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"10:70:1", "20:2:0", "30:70:1"}));

  // Row 3 is locked elsewhere, so prepare applies the change of key 10 and reports the lock.
  // Commit then drops only the applied change, leaving one to retry.
  base->LockByOther(3);
  EXPECT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdPrepare), kqbResRecordLocked);
  EXPECT_EQ(cached->LastError(), kqbResRecordLocked);
  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdCommit), 0);
  EXPECT_EQ(PendingCount(), 1u) << "the failed change stays pending";
  base->ReleaseByOther(3);
  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdPrepare), 0);
  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdCommit), 0);
  EXPECT_EQ(PendingCount(), 0u);
  EXPECT_EQ(base->Get<int16_t>(base->RowData(3).data(), 2), 70);

  GoTo(10);
  ASSERT_EQ(cached->DeleteRecord(nullptr), 0);
  ASSERT_EQ(cached->InsertRecord(dbiNOLOCK, base->RecordOf({40, 4}).data()), 0);
  // Cancel drops the pending delete and insert before any prepare, so the base keeps its three
  // keys.
  ASSERT_EQ(cached->ApplyDelayedUpdates(dbiDelayedUpdCancel), 0);
  EXPECT_EQ(PendingCount(), 0u);
  EXPECT_EQ(BaseKeys(), (std::vector<int32_t>{10, 20, 30}));
}

// ---- The base cursor's operations -------------------------------------------

TEST_F(CachedCursor, OtherOperationsAreTheBaseCursors) {
  Begin({10, 20, 30});
  EXPECT_EQ(cached->GetRecordSize(), base->GetRecordSize());
  EXPECT_EQ(cached->GetBookmarkSize(), base->GetBookmarkSize());
  uint32_t count = 0;
  ASSERT_EQ(cached->GetRecordCount(count), 0);
  EXPECT_EQ(count, 3u);
  TFieldCacheItem* item = nullptr;
  ASSERT_EQ(cached->GetFieldCacheItem(3, item), 0);
  TFieldCacheItem* own = nullptr;
  ASSERT_TRUE(base->FindCachedField(3, own));
  // The pointers are equal: the cached cursor hands out the base's own cache item, not a copy.
  EXPECT_EQ(item, own);

  uint8_t buffer[64] = {};
  // Each case pairs a call on the cached cursor with the base operation it must reach. The names
  // can differ: GetFieldByNumber ends in GetField, and ExtractKey in ExtractKeyPrecise.
  const struct {
    const char* operation;  // the fake's, made to fail
    std::function<TqbResult()> call;
  } cases[] = {
      {"GetBookmark", [&] { return cached->GetBookmark(buffer); }},
      {"SetToBookmark", [&] { return cached->SetToBookmark(buffer); }},
      {"GetFirst", [&] { return cached->GetFirst(); }},
      {"FetchPrior", [&] { return cached->FetchPrior(); }},
      {"GetCursorProps",
       [&] {
         CURProps props{};
         return cached->GetCursorProps(props);
       }},
      {"GetField",
       [&] {
         bool blank = false;
         return cached->GetFieldByNumber(1, record.data(), buffer, blank);
       }},
      {"ExtractKeyPrecise", [&] { return cached->ExtractKey(record.data(), buffer); }},
      {"SetToKeySpecial",
       [&] { return cached->SetToKeySpecial(kqbSearchEqual, true, 0, 0, buffer, buffer); }},
      {"RelRecordLock", [&] { return cached->RelRecordLock(true); }},
      {"GetIndexDesc",
       [&] {
         IDXDesc desc{};
         return cached->GetIndexDesc(0, desc);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.operation);
    base->Fail(k.operation, kqbResSrFileRead);
    // Earlier calls may have been counted already, so the check is for exactly one more. The
    // base's error must also come back unchanged and become the cached cursor's last error.
    const int before = base->Calls(k.operation);
    EXPECT_EQ(k.call(), kqbResSrFileRead);
    EXPECT_EQ(cached->LastError(), kqbResSrFileRead);
    EXPECT_EQ(base->Calls(k.operation), before + 1);
    base->Heal(k.operation);
  }
}

}  // namespace
