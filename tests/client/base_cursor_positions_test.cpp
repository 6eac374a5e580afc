// The base cursor's positions, ranges, keys, bookmarks and blocks, run over
// the fake cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/base_cursor.h"
#include "client/cached_cursor.h"
#include "platform/headless_ui.h"
#include "tests/client/fake_cursor.h"

namespace {

// Fills a buffer before a call, so a byte that still holds it afterwards was not written. The
// tests use it to show that a failed fetch leaves the record buffer alone and that a block or
// record is not overrun.
constexpr uint8_t kSentinel = 0xEE;

// The KEY of a record buffer of the keyed fake.
int32_t KeyIn(const TFakeCursor& fake, const std::vector<uint8_t>& record) {
  // Fields are numbered from 1, and KEY is the first field of the keyed layout, so this only suits
  // buffers with that layout.
  return fake.Get<int32_t>(record.data(), 1);
}

// The id of the row whose KEY is |key|; 0 when none.
uint32_t IdOfKey(TFakeCursor& fake, int32_t key) {
  // Searches the rows themselves and not the cursor, so looking up an id does not move the
  // position under test. With duplicate keys the first row in order would win.
  for (uint32_t id : fake.OrderedIds()) {
    if (fake.Get<int32_t>(fake.RowData(id).data(), 1) == key) return id;
  }
  return 0;
}

// ---- The position state machine ---------------------------------------------

enum class Start { kClosed, kOpen, kOnTwenty, kBeforeFirst, kAfterLast, kTwentyDeleted };
// Fetch turns these into GetNextRecord, GetPriorRecord and GetRecord.
enum class Move { kNext, kPrior, kGet };

// Brings a fake over keys 10, 20, 30 into |start|.
TGraniteOwned<TFakeCursor> FakeIn(Start start) {
  // The fake comes back already open and not yet on a record, which is why kOpen below needs no
  // further step.
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30});
  std::vector<uint8_t> record(fake->LayoutSize());
  switch (start) {
    case Start::kClosed:
      fake->Close();
      break;
    case Start::kOpen:
      break;
    case Start::kOnTwenty:
      // Two steps forward from the open state pass 10 and stop on 20. No lock is asked for, so the
      // lock checks in the tests see only what the tested fetch did.
      fake->GetRelativeRecord(2, dbiNOLOCK, record.data(), nullptr);
      break;
    case Start::kBeforeFirst:
      fake->SetToBegin();
      break;
    case Start::kAfterLast:
      fake->SetToEnd();
      break;
    case Start::kTwentyDeleted:
      fake->GetRelativeRecord(2, dbiNOLOCK, record.data(), nullptr);
      // Deleting the current record leaves the cursor in the gap between 10 and 30. The cases
      // below expect next to deliver 30, prior to deliver 10, and a plain get to deliver 30, the
      // record after the gap.
      fake->DeleteRecord(nullptr);
      break;
  }
  return fake;
}

// Runs one move and, on success, also checks that the record properties came back all zero. After
// a failure the properties are not looked at, because nothing is promised about them.
TqbResult Fetch(TFakeCursor& fake, Move move, DBILockType lock, uint8_t* record) {
  RECProps props;
  // Non-zero filler makes the later comparison meaningful: if the fetch left the properties alone,
  // they would still hold 0xAB and the check against zero would fail.
  std::memset(&props, 0xAB, sizeof props);
  TqbResult result = kqbResSuccess;
  switch (move) {
    case Move::kNext:
      result = fake.GetNextRecord(lock, record, &props);
      break;
    case Move::kPrior:
      result = fake.GetPriorRecord(lock, record, &props);
      break;
    case Move::kGet:
      result = fake.GetRecord(lock, record, &props);
      break;
  }
  if (result == kqbResSuccess) {
    RECProps zero{};
    EXPECT_EQ(std::memcmp(&props, &zero, sizeof props), 0) << "record properties filled";
  }
  return result;
}

// Runs 18 cases, six starting states by three moves, under each of three lock types. The outcome
// and the final state must be the same whatever lock is asked for; only the lock table may differ.
TEST(BaseCursorStates, EveryStateAndFetchWithAndWithoutALock) {
  // A failed fetch from before the first, after the last or closed keeps its state. At the two
  // ends GetRecord reports the opposite code to the failing step there: before the first record,
  // prior gives kqbResBeginOfTable but get gives kqbResEndOfTable.
  struct Case {
    Start start;
    Move move;
    TqbResult result;
    TqbPositionState state;  // afterwards
    // Zero can stand for no record because the fake's keys here are 10, 20 and 30.
    int32_t key;             // delivered; 0: none
  } cases[] = {
      {Start::kOpen, Move::kNext, 0, kqbPosOnRecord, 10},
      {Start::kOpen, Move::kPrior, 0, kqbPosOnRecord, 30},
      {Start::kOpen, Move::kGet, kqbResNoCurrentRecord, kqbPosOpen, 0},
      {Start::kOnTwenty, Move::kNext, 0, kqbPosOnRecord, 30},
      {Start::kOnTwenty, Move::kPrior, 0, kqbPosOnRecord, 10},
      {Start::kOnTwenty, Move::kGet, 0, kqbPosOnRecord, 20},
      {Start::kBeforeFirst, Move::kNext, 0, kqbPosOnRecord, 10},
      {Start::kBeforeFirst, Move::kPrior, kqbResBeginOfTable, kqbPosBeforeFirst, 0},
      {Start::kBeforeFirst, Move::kGet, kqbResEndOfTable, kqbPosBeforeFirst, 0},
      {Start::kAfterLast, Move::kNext, kqbResEndOfTable, kqbPosAfterLast, 0},
      {Start::kAfterLast, Move::kPrior, 0, kqbPosOnRecord, 30},
      {Start::kAfterLast, Move::kGet, kqbResBeginOfTable, kqbPosAfterLast, 0},
      {Start::kTwentyDeleted, Move::kNext, 0, kqbPosOnRecord, 30},
      {Start::kTwentyDeleted, Move::kPrior, 0, kqbPosOnRecord, 10},
      {Start::kTwentyDeleted, Move::kGet, 0, kqbPosOnRecord, 30},
      {Start::kClosed, Move::kNext, kqbResEndOfTable, kqbPosClosed, 0},
      {Start::kClosed, Move::kPrior, kqbResBeginOfTable, kqbPosClosed, 0},
      {Start::kClosed, Move::kGet, kqbResNoCurrentRecord, kqbPosClosed, 0},
  };
  for (DBILockType lock : {dbiNOLOCK, dbiWRITELOCK, dbiREADLOCK}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "start " << static_cast<int>(c.start) << " move "
                                      << static_cast<int>(c.move) << " lock " << lock);
      // A fresh fake for each case, since the fetch moves the cursor and may leave a lock behind.
      TGraniteOwned<TFakeCursor> fake = FakeIn(c.start);
      std::vector<uint8_t> record(fake->LayoutSize(), kSentinel);
      EXPECT_EQ(Fetch(*fake, c.move, lock, record.data()), c.result);
      // The returned code must also be kept as the last error, and a success must store 0.
      EXPECT_EQ(fake->LastError(), c.result);
      EXPECT_EQ(fake->PositionState(), c.state);
      if (c.key != 0) {
        EXPECT_EQ(KeyIn(*fake, record), c.key);
      } else {
        // Without a delivered record the whole buffer must still be the sentinel, so a caller
        // keeps its old contents after a failure.
        EXPECT_EQ(record, std::vector<uint8_t>(fake->LayoutSize(), kSentinel));
      }
      // A locked fetch leaves exactly the delivered record locked.
      if (lock != dbiNOLOCK && c.key != 0) {
        // Asserted and not just expected, because the next two lines dereference the first entry
        // of the lock table.
        ASSERT_EQ(fake->Locks().size(), 1u);
        EXPECT_EQ(fake->Locks().begin()->first, fake->CurrentId());
        EXPECT_EQ(fake->Locks().begin()->second, lock);
      } else {
        // Covers two cases: a fetch without a lock, and a locked fetch that delivered nothing and
        // so must not leave a lock behind.
        EXPECT_TRUE(fake->Locks().empty());
      }
    }
  }
}

// Completes the kTwentyDeleted cases above, where a following record existed. GetRecord after a
// delete tries the next record first, so these two fakes take that record away, and then the prior
// one as well.
TEST(BaseCursorStates, GetRecordAfterADeleteFallsBackToThePriorThenToTheStart) {
  // The last record deleted: the prior one is delivered.
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30});
  std::vector<uint8_t> record(fake->LayoutSize());
  // Stepping back from the end stands on 30, the last record, so that after the delete there is
  // nothing further on to deliver.
  fake->SetToEnd();
  ASSERT_EQ(fake->GetPriorRecord(dbiNOLOCK, record.data(), nullptr), 0);
  ASSERT_EQ(fake->DeleteRecord(nullptr), 0);
  // No record follows the gap, so the cursor goes back to 20 and counts as standing on it,
  // although the caller asked for neither a next nor a prior move.
  EXPECT_EQ(fake->GetRecord(dbiWRITELOCK, record.data(), nullptr), 0);
  EXPECT_EQ(KeyIn(*fake, record), 20);
  EXPECT_EQ(fake->PositionState(), kqbPosOnRecord);

  // The only record deleted: state 0 and the code of the final fetch.
  TGraniteOwned<TFakeCursor> single = qbOpenKeyedFake({10});
  ASSERT_EQ(single->GetNextRecord(dbiNOLOCK, record.data(), nullptr), 0);
  ASSERT_EQ(single->DeleteRecord(nullptr), 0);
  // With the table empty both directions fail. The cursor must end in the state it had just after
  // opening, not at one of the ends.
  EXPECT_EQ(single->GetRecord(dbiNOLOCK, record.data(), nullptr), kqbResEndOfTable);
  EXPECT_EQ(single->PositionState(), kqbPosOpen);
}

// The lock is taken before the range is checked, so a refusal has to undo it. Otherwise the caller
// would hold a lock on a record it was never given.
TEST(BaseCursorStates, ALockedGetRecordThatTheRangeRefusesLeavesNoLock) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30});
  std::vector<uint8_t> record(fake->LayoutSize());
  // The cursor is placed before the range is set, because a move made under the range 10 to 20
  // could not reach 30.
  ASSERT_EQ(fake->GetRelativeRecord(3, dbiNOLOCK, record.data(), nullptr), 0);  // on 30
  // Key bounds are passed as raw bytes, so the variables must have the key field's own type, a
  // 32-bit integer.
  const int32_t low = 10;
  const int32_t high = 20;
  // The first argument true says the bounds are key values; false would mean whole record buffers.
  // For each bound a field count, a length, the data and the inclusive flag follow.
  ASSERT_EQ(fake->SetRange(true, 0, 0, reinterpret_cast<const uint8_t*>(&low), true, 0, 0,
                           reinterpret_cast<const uint8_t*>(&high), true),
            0);
  // The range refusal ends the call with kqbResEndOfTable; unlike a filter refusal, it does not
  // send the cursor on to look for another record.
  EXPECT_EQ(fake->GetRecord(dbiWRITELOCK, record.data(), nullptr), kqbResEndOfTable);
  EXPECT_TRUE(fake->Locks().empty());
  // Each entry names the row id, and a lock entry adds the lock type. Row 3 is key 30, so exactly
  // one lock was taken and the same one released.
  const std::vector<std::string> log = {"lock 3 1", "unlock 3"};
  EXPECT_EQ(fake->LockLog(), log);
}

// A filter refusal is not an end: GetRecord drops the lock on the refused record and goes forward
// until a record passes, which it then returns locked.
TEST(BaseCursorStates, ALockedGetRecordThatAFilterRefusesMovesOnToALockedRecord) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30, 40});
  std::vector<uint8_t> record(fake->LayoutSize());
  ASSERT_EQ(fake->GetRelativeRecord(2, dbiNOLOCK, record.data(), nullptr), 0);  // on 20
  // Records 20 and 30 no longer pass.
  fake->SetFilter([&fake](const uint8_t* r) {
    const int32_t key = fake->Get<int32_t>(r, 1);
    return key != 20 && key != 30;
  });
  EXPECT_EQ(fake->GetRecord(dbiWRITELOCK, record.data(), nullptr), 0);
  // From 20 the search passes 30, which the filter also refuses, and stops on 40.
  EXPECT_EQ(KeyIn(*fake, record), 40);
  ASSERT_EQ(fake->Locks().size(), 1u);
  EXPECT_EQ(fake->Locks().begin()->first, fake->CurrentId());
  // Only the first two entries are compared. They show that row 2 was locked and released before
  // the search went on; how 30 was handled is left open apart from the single lock remaining at
  // the end.
  EXPECT_EQ(fake->LockLog().front(), "lock 2 1");
  EXPECT_EQ(fake->LockLog()[1], "unlock 2");

  // Without a lock the refused record is skipped by plain fetches.
  fake->StandOn(2);
  // The lock from the first fetch is still held on key 40, which is no longer the current record.
  // It has to go, or the final check for an empty lock table would fail.
  fake->RelRecordLock(true);
  EXPECT_EQ(fake->GetRecord(dbiNOLOCK, record.data(), nullptr), 0);
  EXPECT_EQ(KeyIn(*fake, record), 40);
  EXPECT_TRUE(fake->Locks().empty());
}

TEST(BaseCursorStates, AFilterSkipsRecordsInTheDirectionOfTravel) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30, 40});
  // Refuses 20 and 40, so one refused record lies between two accepted ones and another at the end
  // of the table. Both walks must go past them without reporting them.
  fake->SetFilter([&fake](const uint8_t* r) { return fake->Get<int32_t>(r, 1) % 20 != 0; });
  std::vector<uint8_t> record(fake->LayoutSize());
  std::vector<int32_t> forward;
  while (fake->GetNextRecord(dbiNOLOCK, record.data(), nullptr) == 0) {
    forward.push_back(KeyIn(*fake, record));
  }
  EXPECT_EQ(forward, (std::vector<int32_t>{10, 30}));
  // Shows that the loop stopped because the records ran out and not on some other failure, which
  // would end it just the same.
  EXPECT_EQ(fake->LastError(), kqbResEndOfTable);
  std::vector<int32_t> backward;
  // The walk back has to skip 40 before it can deliver 30, so the filter is also tested on the
  // very first step.
  fake->SetToEnd();
  while (fake->GetPriorRecord(dbiNOLOCK, record.data(), nullptr) == 0) {
    backward.push_back(KeyIn(*fake, record));
  }
  EXPECT_EQ(backward, (std::vector<int32_t>{30, 10}));
  EXPECT_EQ(fake->LastError(), kqbResBeginOfTable);
}

// A relative move is a chain of single fetches. Records passed on the way are neither locked nor
// released; only the one delivered gets the lock.
TEST(BaseCursorStates, RelativeMovesLockOnlyTheLastStep) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30, 40});
  std::vector<uint8_t> record(fake->LayoutSize());
  // Starting from the open state, the third step lands on 30, so rows 1 and 2 must not appear in
  // the log.
  EXPECT_EQ(fake->GetRelativeRecord(3, dbiWRITELOCK, record.data(), nullptr), 0);
  EXPECT_EQ(KeyIn(*fake, record), 30);
  EXPECT_EQ(fake->LockLog(), std::vector<std::string>{"lock 3 1"});

  // A distance of zero is refused before anything moves, so the cursor is still on row 3 for the
  // next step.
  EXPECT_EQ(fake->GetRelativeRecord(0, dbiNOLOCK, record.data(), nullptr), kqbResInvalidParameter);
  EXPECT_EQ(fake->CurrentId(), 3u);
  // Two steps back from 30 give 10, and that is the starting point of the overlong move below.
  EXPECT_EQ(fake->GetRelativeRecord(-2, dbiNOLOCK, record.data(), nullptr), 0);
  EXPECT_EQ(KeyIn(*fake, record), 10);
  // Earlier moves have already raised the counter, so the difference is taken. The overlong move
  // must give up at the first failing step: of the five asked for, only four fetches take place.
  const int fetched = fake->Calls("FetchNext");
  EXPECT_EQ(fake->GetRelativeRecord(5, dbiNOLOCK, record.data(), nullptr), kqbResEndOfTable);
  EXPECT_EQ(fake->Calls("FetchNext") - fetched, 4);  // 20, 30, 40, then the failing step
  // The log still holds just the first lock, so none of the later unlocked moves took or released
  // one.
  EXPECT_EQ(fake->LockLog().size(), 1u);
}

TEST(BaseCursorStates, ForceRecordRereadReadsTheCurrentRecordAgain) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20});
  std::vector<uint8_t> record(fake->LayoutSize());
  ASSERT_EQ(fake->GetNextRecord(dbiNOLOCK, record.data(), nullptr), 0);
  // Starts zeroed, so it can equal the first read only if the reread filled it.
  std::vector<uint8_t> again(fake->LayoutSize());
  EXPECT_FALSE(fake->RereadRequested());
  EXPECT_EQ(fake->ForceRecordReread(again.data()), 0);
  // The flag shows that the request reached the fetching code, since equal contents alone could
  // also come from a cached copy.
  EXPECT_TRUE(fake->RereadRequested());
  EXPECT_EQ(again, record);
}

// ---- Ranges -----------------------------------------------------------------

struct Walks {
  std::vector<int32_t> forward;
  std::vector<int32_t> backward;
};

// Collects the keys seen in each direction from one end of the range to the other, and checks that
// each walk stops with the code for its end. The cursor's former position is lost.
Walks WalkBothWays(TFakeCursor& fake) {
  Walks walks;
  std::vector<uint8_t> record(fake.LayoutSize());
  // Makes the walk independent of where the cursor stood. A range may be set or reset between two
  // walks on the same fake, and the earlier walk leaves the cursor at the other end.
  fake.SetToBegin();
  while (fake.GetNextRecord(dbiNOLOCK, record.data(), nullptr) == 0) {
    walks.forward.push_back(fake.Get<int32_t>(record.data(), 1));
  }
  EXPECT_EQ(fake.LastError(), kqbResEndOfTable);
  fake.SetToEnd();
  while (fake.GetPriorRecord(dbiNOLOCK, record.data(), nullptr) == 0) {
    walks.backward.push_back(fake.Get<int32_t>(record.data(), 1));
  }
  EXPECT_EQ(fake.LastError(), kqbResBeginOfTable);
  return walks;
}

// A null bound leaves that side open, and its inclusive flag then has no effect: with no start and
// an end of 20, key 10 is still delivered although start_inclusive is false.
TEST(BaseCursorRanges, BoundsAndInclusion) {
  struct Case {
    const int32_t* start;
    bool start_inclusive;
    const int32_t* end;
    bool end_inclusive;
    std::vector<int32_t> keys;
  };
  // Key 25 is in no row, so a range from 25 must start at the next higher key, 30. The others
  // match rows, and for those the inclusive flag decides.
  static const int32_t k20 = 20, k25 = 25, k30 = 30, k40 = 40;
  const Case cases[] = {
      {&k20, true, &k30, true, {20, 30}},
      {&k20, false, &k30, true, {30}},
      {&k20, true, &k30, false, {20}},  // the end equal to a record's key, exclusive
      {&k20, false, &k30, false, {}},
      {&k25, true, &k40, true, {30, 40}},
      {nullptr, false, &k20, true, {10, 20}},
      {&k30, false, nullptr, false, {40}},
      {nullptr, false, nullptr, false, {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30, 40});
    ASSERT_EQ(
        fake->SetRange(true, 0, 0, reinterpret_cast<const uint8_t*>(c.start), c.start_inclusive, 0,
                       0, reinterpret_cast<const uint8_t*>(c.end), c.end_inclusive),
        0);
    // Only a bound that was given becomes active. The last case, with neither, must behave like a
    // cursor without a range.
    EXPECT_EQ(fake->RangeStart().active, c.start != nullptr);
    EXPECT_EQ(fake->RangeEnd().active, c.end != nullptr);
    const Walks walks = WalkBothWays(*fake);
    EXPECT_EQ(walks.forward, c.keys);
    // Both directions must deliver the same set, so the walk back has to give the exact reverse.
    // This catches a bound that is applied only when moving towards it.
    EXPECT_EQ(walks.backward, std::vector<int32_t>(c.keys.rbegin(), c.keys.rend()));
  }
}

TEST(BaseCursorRanges, ARecordBoundKeepsItsKeyNotTheRecord) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30, 40});
  // Held by pointer so that the buffers can be freed before the walk, while the range is still in
  // use.
  auto low = std::make_unique<std::vector<uint8_t>>(fake->RecordOf({20}));
  auto high = std::make_unique<std::vector<uint8_t>>(fake->RecordOf({30}));
  ASSERT_EQ(fake->SetRange(false, 0, 0, low->data(), true, 0, 0, high->data(), true), 0);
  // One extraction for each bound. The count is taken before any walk because fetching records
  // under a range extracts keys too.
  EXPECT_EQ(fake->Calls("ExtractKeyPrecise"), 2);
  // The caller's records go away; the range stands.
  low.reset();
  high.reset();
  EXPECT_EQ(WalkBothWays(*fake).forward, (std::vector<int32_t>{20, 30}));

  // A record whose key cannot be extracted leaves its bound inactive.
  std::vector<uint8_t> record = fake->RecordOf({20});
  fake->Fail("ExtractKeyPrecise", kqbResNotSupported);
  // The failed extraction is not reported: SetRange still returns 0 and the bound is dropped,
  // which leaves that side open. The end bound is null here, so neither side is active.
  EXPECT_EQ(fake->SetRange(false, 0, 0, record.data(), true, 0, 0, nullptr, true), 0);
  EXPECT_FALSE(fake->RangeStart().active);
  EXPECT_FALSE(fake->RangeEnd().active);
}

// Bounds count as the same when they use the same field count and length, not when their values
// are equal: here they are 10 and 40. One extracted key can then be compared with both.
TEST(BaseCursorRanges, EqualBoundsExtractTheRecordsKeyOncePerCheck) {
  const int32_t low = 10;
  const int32_t high = 40;
  // With 0 both bounds have the same form. With 1 only the end gets a field count, so a key has to
  // be extracted for each bound separately.
  for (uint16_t end_fields : {0, 1}) {
    TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20});
    fake->SetRange(true, 0, 0, reinterpret_cast<const uint8_t*>(&low), true, end_fields, 0,
                   reinterpret_cast<const uint8_t*>(&high), true);
    EXPECT_EQ(fake->SameBounds(), end_fields == 0);
    std::vector<uint8_t> record(fake->LayoutSize());
    ASSERT_EQ(fake->GetNextRecord(dbiNOLOCK, record.data(), nullptr), 0);
    // Key bounds need no extraction in SetRange, so the whole count belongs to the single fetch of
    // key 10.
    EXPECT_EQ(fake->Calls("ExtractKeyPrecise"), end_fields == 0 ? 1 : 2);
  }
}

TEST(BaseCursorRanges, ResetRangeLetsEveryRecordThrough) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30});
  // The same key as both bounds, both inclusive, narrows the range to one record.
  const int32_t key = 20;
  fake->SetRange(true, 0, 0, reinterpret_cast<const uint8_t*>(&key), true, 0, 0,
                 reinterpret_cast<const uint8_t*>(&key), true);
  EXPECT_EQ(WalkBothWays(*fake).forward, std::vector<int32_t>{20});
  EXPECT_EQ(fake->ResetRange(), 0);
  // The mark for matching bounds must be cleared along with the range.
  EXPECT_FALSE(fake->SameBounds());
  EXPECT_EQ(WalkBothWays(*fake).forward, (std::vector<int32_t>{10, 20, 30}));
}

// Keys of 1024 bytes: a range of key bounds and of record bounds, bookmarks
// and seeks over them.
TEST(BaseCursorRanges, KeysOfTheLargestLength) {
  TGraniteOwned<TFakeCursor> fake(qbCreate<TFakeCursor>(
      nullptr, nullptr, "WIDE", std::vector<TFakeField>{{"DATA", fldBYTES, qbfldBytes, 1024}}));
  // Orders the fake by field 1, the 1024-byte field, so the whole value is the key.
  fake->UseKey({1});
  // The unary plus passes a copy promoted to int to the check, not a reference to the descriptor's
  // member.
  ASSERT_EQ(+fake->CurrentIndexDesc().iKeyLen, 1024);
  std::vector<std::vector<uint8_t>> keys;
  for (uint8_t first : {1, 2, 3, 4}) {
    std::vector<uint8_t> value(1024, 0x40);
    // The first byte alone orders the keys from 1 to 4, and the last byte repeats it. The bytes in
    // between are the same in every key.
    value[0] = first;
    value[1023] = first;
    keys.push_back(value);
    std::vector<uint8_t> record = fake->NewRecord();
    fake->PutBytes(record.data(), 1, value.data(), value.size());
    fake->AddRow(record);
  }
  fake->Open();
  // Indexes 1 and 2 hold the keys that begin with 2 and 3, and both bounds are inclusive.
  ASSERT_EQ(fake->SetRange(true, 0, 0, keys[1].data(), true, 0, 0, keys[2].data(), true), 0);
  std::vector<uint8_t> record(fake->LayoutSize());
  std::vector<uint8_t> firsts;
  while (fake->GetNextRecord(dbiWRITELOCK, record.data(), nullptr) == 0)
    firsts.push_back(record[0]);
  EXPECT_EQ(firsts, (std::vector<uint8_t>{2, 3}));

  std::vector<uint8_t> low = fake->NewRecord();
  fake->PutBytes(low.data(), 1, keys[2].data(), 1024);
  // The same key as a record bound, exclusive and with no end: the row beginning with 3 drops out
  // and only 4 remains.
  ASSERT_EQ(fake->SetRange(false, 0, 0, low.data(), false, 0, 0, nullptr, false), 0);
  firsts.clear();
  // The loop above ran off the end, so without this the next walk would find nothing.
  fake->SetToBegin();
  while (fake->GetNextRecord(dbiNOLOCK, record.data(), nullptr) == 0) firsts.push_back(record[0]);
  EXPECT_EQ(firsts, std::vector<uint8_t>{4});

  // The exclusive start at 3 still applies, and the key beginning with 4 lies inside it. The rows
  // were added in key order, so it is row 4.
  ASSERT_EQ(fake->SetToKey(keySEARCHGEQ, true, 0, 0, keys[3].data()), 0);
  EXPECT_EQ(fake->CurrentId(), 4u);
}

// ---- Keys and bookmarks -----------------------------------------------------

TEST(BaseCursorKeys, SetToKeyBySearchCondition) {
  // A search that finds no later record counts as a success that leaves the cursor after the last
  // one, while a missing equal key is a failure that leaves it merely open. Searching for 15 with
  // keySEARCHGEQ lands on 20.
  struct Case {
    DBISearchCond condition;
    int32_t key;
    TqbResult result;
    TqbPositionState state;
    int32_t on;  // the key stood on; 0 none
  } cases[] = {
      {keySEARCHGEQ, 20, 0, kqbPosOnRecord, 20},
      {keySEARCHGEQ, 15, 0, kqbPosOnRecord, 20},
      {keySEARCHGT, 20, 0, kqbPosOnRecord, 30},
      {keySEARCHEQ, 30, 0, kqbPosOnRecord, 30},
      // Past the last key: after the last record, with SetToEnd's result.
      {keySEARCHGT, 30, 0, kqbPosAfterLast, 0},
      {keySEARCHGEQ, 99, 0, kqbPosAfterLast, 0},
      // No equal key: the seek's failure.
      {keySEARCHEQ, 25, kqbResRecordNotFound, kqbPosOpen, 0},
  };
  for (const Case& c : cases) {
    TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30});
    // Only its address matters. SetToKey needs a record buffer while it searches and must put the
    // caller's back, on the failing paths too.
    uint8_t caller_buffer[64];
    fake->SetRecordBuffer(caller_buffer);
    EXPECT_EQ(fake->SetToKey(c.condition, true, 0, 0, reinterpret_cast<const uint8_t*>(&c.key)),
              c.result)
        << c.condition << " " << c.key;
    EXPECT_EQ(fake->PositionState(), c.state);
    if (c.on != 0) {
      EXPECT_EQ(fake->CurrentId(), IdOfKey(*fake, c.on));
    }
    EXPECT_EQ(fake->GetRecordBuffer(), caller_buffer);  // the temporary buffer does not stay
  }
}

// The key exists and the seek finds it, but 30 lies above the range's end of 20. The caller gets
// the range's end code and not kqbResRecordNotFound.
TEST(BaseCursorKeys, SetToKeyAcceptsTheRecordByTheRange) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30});
  const int32_t high = 20;
  fake->SetRange(true, 0, 0, nullptr, true, 0, 0, reinterpret_cast<const uint8_t*>(&high), true);
  const int32_t key = 30;
  EXPECT_EQ(fake->SetToKey(keySEARCHEQ, true, 0, 0, reinterpret_cast<const uint8_t*>(&key)),
            kqbResEndOfTable);
}

TEST(BaseCursorKeys, SetToKeyNeedsTheRecordSize) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10});
  // Without a record size SetToKey cannot provide its temporary record buffer, so it must refuse
  // before the seek, as the call count below shows.
  fake->SetRecordSize(0);
  const int32_t key = 10;
  EXPECT_EQ(fake->SetToKey(keySEARCHEQ, true, 0, 0, reinterpret_cast<const uint8_t*>(&key)),
            kqbResInvalidParameter);
  EXPECT_EQ(fake->Calls("SetToKeySpecial"), 0);
}

TEST(BaseCursorKeys, SetToCursorMovesTheDestinationToTheSourcesBookmark) {
  TGraniteOwned<TFakeCursor> source = qbOpenKeyedFake({10, 20, 30});
  TGraniteOwned<TFakeCursor> destination = qbOpenKeyedFake({10, 20, 30});
  std::vector<uint8_t> record(source->LayoutSize());
  source->GetRelativeRecord(2, dbiNOLOCK, record.data(), nullptr);
  // The cursor it is called on is the source; the argument is the one that moves. The destination
  // was never positioned, so its match can only come from the bookmark.
  EXPECT_EQ(source->SetToCursor(destination.get()), 0);
  EXPECT_EQ(destination->CurrentId(), source->CurrentId());
  EXPECT_EQ(source->SetToCursor(nullptr), kqbResInvalidParameter);

  // Bookmark sizes that differ either way: nothing is read or set.
  for (uint32_t size : {4u, 1044u}) {
    TGraniteOwned<TFakeCursor> other = qbOpenKeyedFake({10, 20, 30});
    other->ForceBookmarkSize(size);
    // The successful call above has already taken a bookmark from the source, so the count must
    // stay the same and not be zero.
    const int taken = source->Calls("GetBookmark");
    EXPECT_EQ(source->SetToCursor(other.get()), kqbResBookmarkMismatch);
    EXPECT_EQ(other->SetToCursor(source.get()), kqbResBookmarkMismatch);
    EXPECT_EQ(source->Calls("GetBookmark"), taken);
    // Zero can be expected outright here: the earlier successful call set its bookmark on another
    // cursor, the destination.
    EXPECT_EQ(other->Calls("SetToBookmark") + source->Calls("SetToBookmark"), 0);
  }
}

TEST(BaseCursorKeys, CompareBookmarksComparesTheirKeys) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20});
  std::vector<uint8_t> first(fake->GetBookmarkSize());
  std::vector<uint8_t> second(fake->GetBookmarkSize());
  fake->StandOn(1);
  fake->GetBookmark(first.data());
  fake->StandOn(2);
  fake->GetBookmark(second.data());
  // Seven is none of the possible answers, so the first check fails if the result is never
  // written.
  int32_t result = 7;
  EXPECT_EQ(fake->CompareBookmarks(first.data(), second.data(), result), 0);
  // The order is that of the keys: row 1 holds 10 and row 2 holds 20.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(fake->CompareBookmarks(second.data(), first.data(), result), 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(fake->CompareBookmarks(first.data(), first.data(), result), 0);
  EXPECT_EQ(result, 0);
  // A null bookmark is refused with a code; it is not treated as lower than the other.
  EXPECT_EQ(fake->CompareBookmarks(nullptr, first.data(), result), kqbResInvalidParameter);
}

// ---- Blocks and records -----------------------------------------------------

TEST(BaseCursorBlocks, ReadBlockStopsAtTheEndWithTheRecordsReadSoFar) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30});
  const size_t size = fake->LayoutSize();
  std::vector<uint8_t> block(5 * size, kSentinel);
  EXPECT_EQ(fake->ReadBlock(5, block.data()), kqbResEndOfTable);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fake->Get<int32_t>(block.data() + i * size, 1), 10 * (i + 1));
  // The two slots after the three records must be untouched.
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 3 * size, block.end()),
            std::vector<uint8_t>(2 * size, kSentinel));
  EXPECT_EQ(fake->ReadBlock(1, nullptr), kqbResInvalidParameter);
}

// Offsets within a block must be computed in more than 16 bits. If a record takes 1004 bytes,
// record 66 begins at 66264, which would wrap to 728 and overwrite the front of the block.
TEST(BaseCursorBlocks, BlocksLargerThan64KBDoNotWrap) {
  const std::vector<TFakeField> fields = {{"KEY", fldINT32, qbfldInt32, 4},
                                          {"DATA", fldBYTES, qbfldBytes, 1000}};
  TGraniteOwned<TFakeCursor> source(qbCreate<TFakeCursor>(nullptr, nullptr, "BIG", fields));
  source->UseKey({1});
  for (int32_t key = 0; key < 70; ++key) source->AddRow(source->RecordOf({key, key}));
  source->Open();
  const size_t size = source->LayoutSize();
  // Guards the test itself: with a smaller layout the block would fit in 64 KB and the checks
  // below would prove nothing.
  ASSERT_GT(70 * size, 65536u);
  std::vector<uint8_t> block(70 * size);
  ASSERT_EQ(source->ReadBlock(70, block.data()), 0);
  // Keys run from 0 to 69 in table order, so each slot must hold its own index.
  for (int32_t i = 0; i < 70; ++i) ASSERT_EQ(source->Get<int32_t>(block.data() + i * size, 1), i);

  // Built from the same field list, so both cursors share one record layout and the block can be
  // written as it was read.
  TGraniteOwned<TFakeCursor> target(qbCreate<TFakeCursor>(nullptr, nullptr, "COPY", fields));
  target->UseKey({1});
  target->Open();
  ASSERT_EQ(target->WriteBlock(70, block.data()), 0);
  ASSERT_EQ(target->RowCount(), 70u);
  std::vector<uint8_t> again(70 * size);
  // Writing leaves the cursor wherever the inserts put it, so the position is set before reading
  // back from the first record.
  target->SetToBegin();
  ASSERT_EQ(target->ReadBlock(70, again.data()), 0);
  EXPECT_EQ(again, block);
}

TEST(BaseCursorBlocks, BlocksAndInitRecordNeedTheRecordSize) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10});
  std::vector<uint8_t> record(fake->LayoutSize(), kSentinel);
  record.push_back(kSentinel);  // one byte beyond the record
  // Zeroes exactly one record and remembers the buffer. The extra byte at the end must keep its
  // sentinel.
  EXPECT_EQ(fake->InitRecord(record.data()), 0);
  EXPECT_EQ(fake->GetInitRecordBuffer(), record.data());
  EXPECT_TRUE(std::all_of(record.begin(), record.end() - 1, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(record.back(), kSentinel);
  EXPECT_EQ(fake->InitRecord(nullptr), kqbResInvalidParameter);
  // A refused null still replaces the remembered buffer, so the old pointer does not linger.
  EXPECT_EQ(fake->GetInitRecordBuffer(), nullptr);

  fake->SetRecordSize(0);
  EXPECT_EQ(fake->InitRecord(record.data()), kqbResInvalidParameter);
  EXPECT_EQ(fake->ReadBlock(1, record.data()), kqbResInvalidParameter);
  EXPECT_EQ(fake->WriteBlock(1, record.data()), kqbResInvalidParameter);
  // All three calls above must stop at the size check, before any fetch or insert reaches the
  // table.
  EXPECT_EQ(fake->Calls("FetchNext") + fake->Calls("GetFirst") + fake->Calls("InsertRecord"), 0);
}

TEST(BaseCursorBlocks, AppendRecordInsertsWithoutALock) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({});
  const std::vector<uint8_t> record = fake->RecordOf({5});
  // The base class's append goes through InsertRecord, as the answers further down show, so the
  // new row must arrive without a lock left on it.
  EXPECT_EQ(fake->AppendRecord(record.data()), 0);
  EXPECT_EQ(fake->RowCount(), 1u);
  EXPECT_TRUE(fake->Locks().empty());
}

// ---- Life, names, properties and the base answers ---------------------------

TEST(BaseCursorLife, InitRunsOpenHookAndTeardownCloseHook) {
  // Declared before the cursor because the hooks write to it through the options, the last time
  // while the cursor is being freed.
  std::vector<std::string> log;
  TFakeCursorOptions options;
  options.hook_log = &log;
  // A failing open hook does not prevent creation: the cursor exists, stays closed and keeps the
  // hook's code as its last error. The close hook must run all the same.
  options.open_hook_result = kqbResNoMemory;
  options.private_buffer_size = 48;
  TGraniteCollection cursors;
  // Held by a plain pointer, since the test frees it explicitly to watch the teardown.
  TFakeCursor* fake =
      qbCreate<TFakeCursor>(nullptr, &cursors, "CARDS", qbFakeKeyedFields(), options);
  EXPECT_EQ(log, std::vector<std::string>{"OpenHook"});
  EXPECT_EQ(fake->LastError(), kqbResNoMemory);
  EXPECT_EQ(fake->PositionState(), kqbPosClosed);
  ASSERT_NE(fake->PrivateBuffer(), nullptr);
  // Writes the full 48 bytes requested, so a shorter allocation would be overrun here.
  std::memset(fake->PrivateBuffer(), 1, 48);
  // The handle must lead back to the same object even though opening failed.
  EXPECT_EQ(qbLookUp<TBaseTable>(qbHandleOf<hDBICur>(fake)), fake);
  TFieldCacheItem* item = nullptr;
  // Gives the teardown a cursor whose field cache has been used.
  ASSERT_EQ(fake->GetFieldCacheItem(1, item), 0);
  TGraniteObject::Free(fake);
  EXPECT_EQ(log, (std::vector<std::string>{"OpenHook", "CloseHook"}));
  // Freeing the cursor also takes it out of the collection it was created in.
  EXPECT_EQ(cursors.Count(), 0);
}

TEST(BaseCursorLife, Names) {
  TGraniteOwned<TBaseTable> cursor(
      qbCreate<TBaseTable>(nullptr, nullptr, nullptr, dbiREADONLY, dbiOPENEXCL));
  EXPECT_EQ(cursor->GetTableName(), "");
  cursor->SetTableName("CARDS");
  // A null table name is ignored and the old one stays, whereas a null full name, below, clears
  // the stored one.
  cursor->SetTableName(nullptr);
  EXPECT_EQ(cursor->GetTableName(), "CARDS");
  cursor->SetTableName(std::string(300, 'T').c_str());
  // The two names have different limits: a table name is cut at 260 characters, a full name at
  // 255. Overlong names are shortened without an error.
  EXPECT_EQ(cursor->GetTableName(), std::string(260, 'T'));
  // Blanks, tabs and line ends are stripped from both ends before the name is stored.
  cursor->SetFullName("  \t/data/CARDS.QBD \r\n");
  EXPECT_EQ(cursor->GetFullName(), "/data/CARDS.QBD");
  cursor->SetFullName(std::string(300, 'F').c_str());
  EXPECT_EQ(cursor->GetFullName(), std::string(255, 'F'));
  cursor->SetFullName(nullptr);
  EXPECT_EQ(cursor->GetFullName(), "");
}

TEST(BaseCursorLife, Properties) {
  TGraniteOwned<TBaseTable> cursor(
      qbCreate<TBaseTable>(nullptr, nullptr, "CARDS", dbiREADWRITE, dbiOPENSHARED));
  uint8_t value[8] = {};
  // Reset to 99 before a call so that a length left unwritten would show.
  uint16_t length = 99;
  EXPECT_EQ(cursor->GetProp(0x00050000, value, sizeof value, length), 0);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(value[0], 11);
  length = 99;
  // Success with a length of 0: the property is accepted but has no value to deliver.
  EXPECT_EQ(cursor->GetProp(0x00050001, value, sizeof value, length), 0);
  EXPECT_EQ(length, 0);
  std::memset(value, 0xFF, sizeof value);
  EXPECT_EQ(cursor->GetProp(0x12340005, value, sizeof value, length), 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(value[0] | value[1] | value[2] | value[3], 0);
  // Only the four bytes reported in the length were written; the next one keeps its filler.
  EXPECT_EQ(value[4], 0xFF);
  EXPECT_EQ(cursor->GetProp(0x00050007, value, sizeof value, length), kqbResNotSupported);
  // A buffer too small for the value receives nothing.
  value[0] = 0xFF;
  // The value takes two bytes and the buffer offers one. It is not cut short: the length becomes 0
  // and the buffer stays as it was.
  EXPECT_EQ(cursor->GetProp(0x00050000, value, 1, length), kqbResInvalidParameter);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(value[0], 0xFF);
  EXPECT_EQ(cursor->GetProp(0x00050005, nullptr, 4, length), kqbResInvalidParameter);

  EXPECT_EQ(cursor->ValidateProp(0x00050000, 1), kqbResNotSupported);
  EXPECT_EQ(cursor->ValidateProp(0x00050001, 0), 0);
  // Passing this check does not mean the property can be read: GetProp refuses the same one above.
  EXPECT_EQ(cursor->ValidateProp(0x00050007, 1), 0);
}

// Pins what an unextended base cursor does for each operation: the code it returns, whether it
// shows a message box, and whether the code becomes the last error. Derived cursors that do not
// override a call inherit this answer.
TEST(BaseCursorLife, TheBaseAnswers) {
  platform::HeadlessUi ui;
  // Collects message boxes instead of showing them. It is declared after the interface object, so
  // it is destroyed first and never refers to one already gone.
  platform::ScopedUi installed(ui);
  TGraniteOwned<TBaseTable> cursor(
      qbCreate<TBaseTable>(nullptr, nullptr, "CARDS", dbiREADWRITE, dbiOPENSHARED));
  TBaseTable* c = cursor.get();
  // Serves as record, key, bookmark and blob data alike. The calls capture it and the variables
  // below by reference, so each one sees their current values.
  uint8_t buffer[1024] = {};
  uint32_t u32 = 0;
  uint16_t u16 = 7;
  bool flag = false;
  TBaseTable* other = c;
  void* pointer = buffer;
  IDXDesc idx{};
  VCHKDesc vchk{};
  FLDDesc fld{};
  struct Case {
    const char* name;
    std::function<TqbResult()> call;
    TqbResult result;
    const char* word;  // the box's word; nil: no box
    // False only for GetRecordAtBookmark, which returns its refusal without touching the last
    // error.
    bool stored;       // left as the last error
  };
  const Case cases[] = {
      {"Reindex", [&] { return c->Reindex(); }, kqbResNotSupported, "REINDEXTABLE", true},
      {"GetNativeDesc", [&] { return c->GetNativeDesc(1, u16, u16, fld); }, kqbResNotSupported,
       "GETNATIVEDESC", true},
      {"GetBookmark", [&] { return c->GetBookmark(buffer); }, kqbResNotSupported, "GETBOOKMARK",
       true},
      {"SetToBookmark", [&] { return c->SetToBookmark(buffer); }, kqbResNotSupported, "SETBOOKMARK",
       true},
      {"GetVchkDesc", [&] { return c->GetVchkDesc(1, vchk); }, kqbResNotSupported, "GETVCHKDESC",
       true},
      {"GetRintDesc", [&] { return c->GetRintDesc(1, nullptr); }, kqbResNotSupported, "GETRINTDESC",
       true},
      {"AcqTableLock", [&] { return c->AcqTableLock(dbiWRITELOCK); }, kqbResNotSupported,
       "ACQTABLELOCK", true},
      {"RelTableLock", [&] { return c->RelTableLock(true, dbiWRITELOCK); }, kqbResNotSupported,
       "RELTABLELOCK", true},
      {"RelRecordLock", [&] { return c->RelRecordLock(false); }, kqbResNotSupported,
       "RELRECORDLOCK", true},
      {"IsRecordLocked", [&] { return c->IsRecordLocked(flag); }, kqbResNotSupported,
       "ISRECORDLOCKED", true},
      {"InsertRecord", [&] { return c->InsertRecord(dbiNOLOCK, buffer); }, kqbResNotSupported,
       "INSERTRECORD", true},
      {"AppendRecord", [&] { return c->AppendRecord(buffer); }, kqbResNotSupported, "INSERTRECORD",
       true},
      {"ModifyRecord", [&] { return c->ModifyRecord(buffer, true); }, kqbResNotSupported,
       "MODIFYRECORD", true},
      {"DeleteRecord", [&] { return c->DeleteRecord(buffer); }, kqbResNotSupported, "DELETERECORD",
       true},
      {"UndeleteRecord", [&] { return c->UndeleteRecord(); }, kqbResNotSupported, "UNDELETERECORD",
       true},
      {"GetSeqNo", [&] { return c->GetSeqNo(u32); }, kqbResNotSupported, "GETSEQNO", true},
      {"SetToSeqNo", [&] { return c->SetToSeqNo(1); }, kqbResNotSupported, "SETTOSEQNO", true},
      {"GetRecordNo", [&] { return c->GetRecordNo(u32); }, kqbResNotSupported, nullptr, true},
      {"SetToRecordNo", [&] { return c->SetToRecordNo(1); }, kqbResNotSupported, nullptr, true},
      {"OpenLockList", [&] { return c->OpenLockList(other); }, kqbResNotSupported, "OPENLOCKLIST",
       true},
      {"SwitchToIndex", [&] { return c->SwitchToIndex("BYKEY", nullptr, 0, false); },
       kqbResNotSupported, "SWITCHTOINDEX", true},
      {"SetToKeySpecial",
       [&] { return c->SetToKeySpecial(kqbSearchEqual, true, 0, 0, buffer, buffer); },
       kqbResNotSupported, "SETTOKEYSPECIAL", true},
      {"ExtractKeyPrecise", [&] { return c->ExtractKeyPrecise(buffer, buffer, 0, 0); },
       kqbResNotSupported, "EXTRACTKEYPRECISE", true},
      {"ExtractKey", [&] { return c->ExtractKey(buffer, buffer); }, kqbResNotSupported,
       "EXTRACTKEYPRECISE", true},
      {"AddIndex", [&] { return c->AddIndex(idx); }, kqbResNotSupported, "ADDINDEX", true},
      {"DeleteIndex", [&] { return c->DeleteIndex("BYKEY", nullptr, 0); }, kqbResNotSupported,
       "DELETEINDEX", true},
      {"EndDelayedUpdates", [&] { return c->EndDelayedUpdates(other); }, kqbResNotSupported,
       "ENDDELAYEDUPDATES", true},
      {"ApplyDelayedUpdates", [&] { return c->ApplyDelayedUpdates(dbiDelayedUpdCommit); },
       kqbResNotSupported, "APPLYDELAYEDUPDATES", true},
      {"GetDelayedUpdates", [&] { return c->GetDelayedUpdates(other); }, kqbResNotSupported,
       "GETDELAYEDUPDATES", true},
      {"OpenBlob", [&] { return c->OpenBlob(buffer, 1, dbiREADONLY); }, kqbResNotSupported,
       "OPENBLOB", true},
      {"GetBlobSize", [&] { return c->GetBlobSize(buffer, 1, u32); }, kqbResNotSupported,
       "GETBLOBSIZE", true},
      {"GetBlob", [&] { return c->GetBlob(buffer, 1, 0, 1, buffer, u32); }, kqbResNotSupported,
       "GETBLOB", true},
      {"PutBlob", [&] { return c->PutBlob(buffer, 1, 0, 1, buffer); }, kqbResNotSupported,
       "PUTBLOB", true},
      {"TruncateBlob", [&] { return c->TruncateBlob(buffer, 1, 0); }, kqbResNotSupported,
       "TRUNCATEBLOB", true},
      {"GetBlobHeading", [&] { return c->GetBlobHeading(buffer, 1, buffer); }, kqbResNotSupported,
       "GETBLOBHEADING", true},
      {"SetFieldMap", [&] { return c->SetFieldMap(1, &fld); }, kqbResNotSupported, "SETFIELDMAP",
       true},
      {"BeginLinkMode", [&] { return c->BeginLinkMode(other); }, kqbResNotSupported,
       "BEGINLINKMODE", true},
      {"EndLinkMode", [&] { return c->EndLinkMode(other); }, kqbResNotSupported, "ENDLINKMODE",
       true},
      {"LinkDetail", [&] { return c->LinkDetail(other, 0, nullptr, nullptr); }, kqbResNotSupported,
       "LINKDETAIL", true},
      {"LinkDetailToExp", [&] { return c->LinkDetailToExp(other, 0, "KEY"); }, kqbResNotSupported,
       "LINKDETAILTOEXP", true},
      {"UnlinkDetail", [&] { return c->UnlinkDetail(); }, kqbResNotSupported, "UNLINKDETAIL", true},
      {"GetLinkStatus", [&] { return c->GetLinkStatus(other, other, other); }, kqbResNotSupported,
       "GETLINKSTATUS", true},
      {"MakePermanent", [&] { return c->MakePermanent("CARDS"); }, kqbResNotSupported,
       "MAKEPERMANENT", true},
      {"MakePermanent(nil)", [&] { return c->MakePermanent(nullptr); }, kqbResInvalidHandle,
       nullptr, true},
      {"GetRecordAtBookmark", [&] { return c->GetRecordAtBookmark(buffer, buffer, dbiNOLOCK); },
       kqbResNotSupported, nullptr, false},
      {"Open", [&] { return c->Open(); }, kqbResInvalidHandle, nullptr, true},
      {"Clone", [&] { return c->Clone(false, other); }, kqbResInvalidHandle, nullptr, true},
      {"OpenIndex", [&] { return c->OpenIndex("BYKEY", nullptr, 0); }, kqbResNotApplicable, nullptr,
       true},
      {"CloseIndex", [&] { return c->CloseIndex("BYKEY", nullptr, 0); }, kqbResNotApplicable,
       nullptr, true},
      {"GetRecordForKey", [&] { return c->GetRecordForKey(true, 0, 0, buffer, buffer); },
       kqbResInvalidHandle, nullptr, true},
      {"GetField",
       [&] {
         TFieldCacheItem item(fld, 1, 0, 4);
         return c->GetField(&item, buffer, buffer, flag);
       },
       kqbResInvalidHandle, nullptr, true},
      {"GetIndexDesc", [&] { return c->GetIndexDesc(1, idx); }, kqbResInvalidHandle, nullptr, true},
      {"GetIndexForField", [&] { return c->GetIndexForField(1, false, idx); }, kqbResInvalidHandle,
       nullptr, true},
      {"GetIndexSeqNo", [&] { return c->GetIndexSeqNo("BYKEY", nullptr, 0, u16); },
       kqbResInvalidHandle, nullptr, true},
      {"GetFirst", [&] { return c->GetFirst(); }, kqbResBeginOfTable, nullptr, true},
      {"FetchPrior", [&] { return c->FetchPrior(); }, kqbResBeginOfTable, nullptr, true},
      {"GetLast", [&] { return c->GetLast(); }, kqbResEndOfTable, nullptr, true},
      {"FetchNext", [&] { return c->FetchNext(); }, kqbResEndOfTable, nullptr, true},
      {"FreeBlob", [&] { return c->FreeBlob(buffer, 1); }, 0, nullptr, true},
      {"GetRecProps", [&] { return c->GetRecProps(nullptr); }, 0, nullptr, true},
      {"SetListOption", [&] { return c->SetListOption(1); }, 0, nullptr, true},
      {"ReservedA", [&] { return c->ReservedA(); }, 0, nullptr, true},
      {"ReservedB", [&] { return c->ReservedB(); }, 0, nullptr, true},
      {"IsTableLocked",
       [&] {
         // A value other than 0, so the check proves that the call wrote the answer.
         u16 = 9;
         const TqbResult r = c->IsTableLocked(dbiWRITELOCK, u16);
         EXPECT_EQ(u16, 0);
         return r;
       },
       0, nullptr, true},
      {"IsTableShared",
       [&] {
         // Starts false because the expected answer is true.
         flag = false;
         const TqbResult r = c->IsTableShared(flag);
         EXPECT_TRUE(flag);
         return r;
       },
       0, nullptr, true},
      {"GetLdObj",
       [&] {
         const TqbResult r = c->GetLdObj(pointer);
         EXPECT_EQ(pointer, nullptr);
         return r;
       },
       0, nullptr, true},
      {"BeginDelayedUpdates",
       [&] {
         other = c;
         const TqbResult r = c->BeginDelayedUpdates(other);
         // The call replaces the caller's cursor with a caching one placed over it.
         EXPECT_NE(dynamic_cast<TBaseCacheTable*>(other), nullptr) << "any cursor can be cached";
         if (other != c && other != nullptr) {
           // Must be called on the caching cursor, since the base cursor's own answer is
           // kqbResNotSupported. It hands the original back, and the loop's check needs the
           // original's last error to be 0 afterwards.
           EXPECT_EQ(other->EndDelayedUpdates(other), 0);
           EXPECT_EQ(other, c);
         }
         return r;
       },
       0, nullptr, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Boxes from the previous call would otherwise count towards this one.
    ui.Clear();
    // No case returns this value, so it tells a stored result from an untouched error, including a
    // stored 0.
    c->SetError(0x1234);
    // Some calls write to this variable, so each case starts again from the base cursor.
    other = c;
    EXPECT_EQ(k.call(), k.result);
    EXPECT_EQ(c->LastError(), k.stored ? k.result : 0x1234);
    const std::vector<platform::MessageBoxRequest> boxes = ui.Boxes();
    if (k.word == nullptr) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      // For Reindex this gives "BDE Call DBIREINDEXTABLE not supported." The word can belong to
      // another call: AppendRecord reports INSERTRECORD and ExtractKey reports EXTRACTKEYPRECISE,
      // because they pass the work on.
      EXPECT_EQ(boxes[0].text, std::string("BDE Call DBI") + k.word + " not supported.");
      EXPECT_EQ(boxes[0].caption, "Quillbase System Message");
    }
  }
  // The base class treats the bookmark itself as its key, with no header to skip.
  EXPECT_EQ(c->BookmarkKey(buffer), buffer);
  EXPECT_EQ(c->GetBookmarkSize(), 256u);
  EXPECT_EQ(c->GetRecordSize(), 0u);
  EXPECT_EQ(c->PrivateBufferSize(), 0u);
  EXPECT_EQ(c->GetCurrentIndexNumber(), 0);
  // The first argument is the inclusive flag and the second tells the start bound from the end
  // bound. An inclusive start searches at or after its key, an exclusive end before it.
  EXPECT_EQ(c->RangeSearchMode(true, true), kqbSearchAtOrAfter);
  EXPECT_EQ(c->RangeSearchMode(false, true), kqbSearchAfter);
  EXPECT_EQ(c->RangeSearchMode(true, false), kqbSearchAtOrBefore);
  EXPECT_EQ(c->RangeSearchMode(false, false), kqbSearchBefore);
}

TEST(BaseCursorLife, AClosedCursorStaysClosed) {
  TGraniteOwned<TBaseTable> cursor(
      qbCreate<TBaseTable>(nullptr, nullptr, "CARDS", dbiREADWRITE, dbiOPENSHARED));
  // Positioning must not make a cursor look open: both calls fail and the state stays closed.
  EXPECT_EQ(cursor->SetToBegin(), kqbResInvalidHandle);
  EXPECT_EQ(cursor->SetToEnd(), kqbResInvalidHandle);
  EXPECT_EQ(cursor->PositionState(), kqbPosClosed);
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10});
  EXPECT_EQ(fake->SetToEnd(), 0);
  EXPECT_EQ(fake->PositionState(), kqbPosAfterLast);
  // The qualified name bypasses any override in the fake, so this tests that the base Close alone
  // resets the position from after the last record to closed.
  EXPECT_EQ(fake->TBaseTable::Close(), 0);
  EXPECT_EQ(fake->PositionState(), kqbPosClosed);
}

}  // namespace
