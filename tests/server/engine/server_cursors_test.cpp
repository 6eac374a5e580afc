/*
 * Drives server cursors over a small table whose six records sort differently by id, name and
 * city. A cursor stands at the beginning, at the end, on a record, or on a crack, a place between
 * keys, and its steps, searches, ranges and counts are judged by where they leave it. The fixture
 * inserts the records and keeps their references, so that an expected order is a short list of
 * ids. Several tests change the table under a cursor, clear its key path and expect it to find its
 * place again from the key it holds.
 */
#include "server/engine/server_cursors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/server/engine/engine_test_support.h"
#include "tests/test_names.h"

namespace {

using qbtest::kByCityName;
using qbtest::kById;
using qbtest::kByName;
using qbtest::kId;
using qbtest::kName;
using qbtest::Person;
using Ids = std::vector<int32_t>;

// The people table with six records:
//   id name   city       ByName order: alice(2) Alice(5) Bob(3) Carol(1) dave(4) Eve(6)
//   1  Carol  Bonn       ByCityName:   Eve(6, no city) alice(2) dave(4) Bob(3) Carol(1)
//   2  alice  Aachen                   Alice(5)
//   3  Bob    Bonn
//   4  dave   Aachen
//   5  Alice  Celle
//   6  Eve    (null)
class ServerCursor : public qbtest::EngineTest {
 protected:
  // The order matters: the base fixture first, then the table is built and opened, then filled.
  // The records go in by ascending id, so refs_ holds record n at n - 1.
  void SetUp() override {
    EngineTest::SetUp();
    BuildPeople();
    table_ = OpenTable();
    const Person people[] = {{1, "Carol", "Bonn"}, {2, "alice", "Aachen"}, {3, "Bob", "Bonn"},
                             {4, "dave", "Aachen"}, {5, "Alice", "Celle"}, {6, "Eve", {}}};
    for (const Person& p : people) refs_.push_back(Insert(*table_, p));
  }

  // The cursor is owned by the caller. Its end removes it from the table's list and frees its
  // locks, so tests reset cursors on purpose.
  std::unique_ptr<TqbSrCursor> NewCursor(int32_t index, bool read_write = true) {
    return std::make_unique<TqbSrCursor>(*table_, read_write, index, nullptr);
  }
  std::vector<uint8_t> RecordOf(const Person& p) { return Record(*table_, p); }
  std::vector<uint8_t> NameRecord(const std::string& name) { return RecordOf({0, name}); }
  // Reads into the cursor's own buffer, since the span is empty, and takes no lock. Needs a cursor
  // that stands on a record and does not move it.
  int32_t CurrentId(TqbSrCursor& c) {
    EXPECT_EQ(c.GetRecord({}, kqbLockNone), kqbResSuccess);
    return IdOf(c.RecordBuffer());
  }
  // A key of ById for |id|.
  std::vector<uint8_t> IdKey(int32_t id) {
    return KeyOf(*table_, kById, RecordOf({id}).data(), 0);
  }
  // at() throws for an id outside the list. A test that deletes and reinserts a record has to
  // store the new reference before asking for it again.
  TqbRecordRef Ref(int32_t id) const { return refs_.at(static_cast<size_t>(id - 1)); }

  // Valid until tables_ is cleared. Tests that clear it go on with the pointer returned by a new
  // OpenTable.
  TqbSrTable* table_ = nullptr;
  std::vector<TqbRecordRef> refs_;
};

// ---- Positions and stepping ------------------------------------------------------------

TEST_F(ServerCursor, ANewCursorStandsBeforeTheFirstRecord) {
  auto c = NewCursor(0);
  EXPECT_EQ(c->Position(), kqbSrPosBOF);
  EXPECT_EQ(c->KeyLength(), 4);
  EXPECT_EQ(c->GetPriorRecord({}, kqbLockNone), kqbResBeginOfTable);
  EXPECT_EQ(c->GetRecord({}, kqbLockNone), kqbResNoCurrentRecord);
  EXPECT_EQ(table_->Cursors().CursorById(c->Id()), c.get());
}

TEST_F(ServerCursor, StepsBothWaysInEveryIndex) {
  struct Case {
    int32_t index;
    Ids forward;
  };
  for (const Case& k : {Case{0, {1, 2, 3, 4, 5, 6}}, Case{kByName, {2, 5, 3, 1, 4, 6}},
                        Case{kById, {1, 2, 3, 4, 5, 6}}, Case{kByCityName, {6, 2, 4, 3, 1, 5}}}) {
    SCOPED_TRACE(k.index);
    auto c = NewCursor(k.index);
    // Walk starts from where the cursor stands. The forward walk ends at the end of the index, so
    // the backward one needs no SetToEnd to meet every record.
    EXPECT_EQ(Walk(*c), k.forward);
    EXPECT_EQ(c->Position(), kqbSrPosEOF);
    const Ids backward(k.forward.rbegin(), k.forward.rend());
    EXPECT_EQ(Walk(*c, false), backward);
    EXPECT_EQ(c->Position(), kqbSrPosBOF);
  }
}

TEST_F(ServerCursor, RunningOffEitherEndAnswersItsCode) {
  auto c = NewCursor(kByName);
  c->SetToEnd();
  EXPECT_EQ(c->GetNextRecord({}, kqbLockNone), kqbResEndOfTable);
  ASSERT_EQ(c->GetPriorRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(IdOf(c->RecordBuffer()), 6);
  EXPECT_EQ(c->GetNextRecord({}, kqbLockNone), kqbResEndOfTable);
  EXPECT_EQ(c->Position(), kqbSrPosEOF);
  EXPECT_EQ(c->Reference(), 0u);
  EXPECT_EQ(c->GetNextRecord({}, kqbLockNone), kqbResEndOfTable);
  ASSERT_EQ(c->GetPriorRecord({}, kqbLockNone), kqbResSuccess);  // the last record again
  EXPECT_EQ(CurrentId(*c), 6);
  EXPECT_EQ(c->Position(), kqbSrPosOnRecord);
  EXPECT_EQ(c->Reference(), Ref(6));
  c->SetToBegin();
  EXPECT_EQ(c->GetPriorRecord({}, kqbLockNone), kqbResBeginOfTable);
  ASSERT_EQ(c->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(CurrentId(*c), 2);
}

TEST_F(ServerCursor, RecordBuffersFromARequestMustHoldARecord) {
  auto c = NewCursor(0);
  // One byte too few for a record. The request is refused before the cursor moves, so the next
  // good call still returns record 1.
  std::vector<uint8_t> small(static_cast<size_t>(table_->RecordLength()) - 1);
  std::vector<uint8_t> exact(static_cast<size_t>(table_->RecordLength()));
  EXPECT_EQ(c->GetNextRecord(small, kqbLockNone), kqbResInvalidParameter);
  EXPECT_EQ(c->Position(), kqbSrPosBOF);
  ASSERT_EQ(c->GetNextRecord(exact, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(IdOf(exact), 1);
  EXPECT_EQ(c->GetRecord(small, kqbLockNone), kqbResInvalidParameter);
  EXPECT_EQ(c->GetPriorRecord(small, kqbLockNone), kqbResInvalidParameter);
}

// ---- Re-synchronisation ----------------------------------------------------------------

TEST_F(ServerCursor, AfterAnInsertTheCursorCarriesOnFromItsRecord) {
  auto c = NewCursor(kByName);
  ASSERT_EQ(c->SetToKey(kqbSearchExact, false, NameRecord("Bob"), 0, 1), kqbResSuccess);
  ASSERT_EQ(c->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(CurrentId(*c), 3);
  Insert(*table_, {7, "Bea"});    // before Bob
  Insert(*table_, {8, "Bobby"});  // after Bob
  // The inserts may have moved keys between index nodes, so the remembered path is dropped. Resync
  // finds the place again from the held key; standing on Bob must survive the new neighbours on
  // both sides.
  c->ClearKeyPath();
  c->Resync(true);
  EXPECT_EQ(c->Position(), kqbSrPosOnRecord);
  EXPECT_EQ(c->Reference(), Ref(3));
  c->ClearKeyPath();
  // No Resync here: a step whose path was cleared finds its place by itself. From Bob it goes on
  // to Bobby, Carol, dave and Eve.
  EXPECT_EQ(Walk(*c), (Ids{8, 1, 4, 6}));
  c->ClearKeyPath();
  EXPECT_EQ(Walk(*c, false), (Ids{6, 4, 1, 8, 3, 7, 5, 2}));
}

TEST_F(ServerCursor, ADeletedRecordLeavesTheCursorOnTheCrackWhereItStood) {
  struct Case {
    const char* what;
    int32_t on;       // the record the cursor stands on, then deleted
    int32_t next;     // the next step forward afterwards (0: end)
    int32_t prior;    // the next step backward afterwards (0: start)
    uint8_t position;  // after the re-synchronisation
  };
  // Deleting a record in the middle leaves the cursor between its neighbours: without Bob (3) the
  // step forward gives Carol (1) and the step back Alice (5). Deleting the last one leaves no key
  // to stand before, so the cursor is at the end.
  const Case cases[] = {
      {"in the middle", 3, 1, 5, kqbSrPosCrack},
      {"first of two equal keys", 2, 5, 0, kqbSrPosCrack},
      {"second of two equal keys", 5, 3, 2, kqbSrPosCrack},
      {"the last: no key follows", 6, 0, 4, kqbSrPosEOF},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Two cursors on the same record, because a step uses up the crack. The first is
    // re-synchronised by hand, the second by its own step back.
    auto forward = NewCursor(kByName);
    auto backward = NewCursor(kByName);
    for (TqbSrCursor* c : {forward.get(), backward.get()}) {
      while (c->GetNextRecord({}, kqbLockNone) == kqbResSuccess && CurrentId(*c) != k.on) {
      }
      ASSERT_EQ(c->Position(), kqbSrPosOnRecord);
    }
    const TqbRecordRef gone = forward->Reference();
    Delete(*table_, gone);
    forward->ClearKeyPath();
    forward->Resync(true);
    EXPECT_EQ(forward->Position(), k.position);
    EXPECT_EQ(forward->Reference(), 0u);
    EXPECT_EQ(forward->HasKey(), k.position == kqbSrPosCrack);
    const TqbResult next = forward->GetNextRecord({}, kqbLockNone);
    if (k.next == 0) {
      EXPECT_EQ(next, kqbResEndOfTable);
    } else {
      ASSERT_EQ(next, kqbResSuccess);
      EXPECT_EQ(IdOf(forward->RecordBuffer()), k.next);
    }
    backward->ClearKeyPath();
    const TqbResult prior = backward->GetPriorRecord({}, kqbLockNone);
    if (k.prior == 0) {
      EXPECT_EQ(prior, kqbResBeginOfTable);
    } else {
      ASSERT_EQ(prior, kqbResSuccess);
      EXPECT_EQ(IdOf(backward->RecordBuffer()), k.prior);
    }
    // The record comes back under a new reference for the next case.
    const Person people[] = {{1, "Carol", "Bonn"}, {2, "alice", "Aachen"}, {3, "Bob", "Bonn"},
                             {4, "dave", "Aachen"}, {5, "Alice", "Celle"}, {6, "Eve", {}}};
    // refs_ has to follow, or Ref would name a record that is gone. The third case also counts on
    // alice being back in front of Alice.
    refs_[static_cast<size_t>(k.on - 1)] = Insert(*table_, people[k.on - 1]);
  }
}

TEST_F(ServerCursor, ARecordWhoseKeyMovedLeavesTheCursorOnItsOldPlace) {
  auto c = NewCursor(kByName);
  ASSERT_EQ(c->GetRecordForKey(false, 0, NameRecord("bob"), 0, {}), kqbResSuccess);
  // Bob becomes Zed: old key out, record rewritten, new key in.
  Delete(*table_, Ref(3));
  // Zed sorts last. A cursor that followed the record to its new key would answer the end of the
  // table next; it stays between Alice and Carol instead.
  Insert(*table_, {3, "Zed"});
  c->ClearKeyPath();
  ASSERT_EQ(c->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(IdOf(c->RecordBuffer()), 1);  // Carol, the record after Bob's old place
}

TEST_F(ServerCursor, WithoutAHeldKeyTheCursorFallsBackToAnEnd) {
  auto c = NewCursor(kByName);
  ASSERT_EQ(c->SetToKey(kqbSearchGreaterOrEqual, false, NameRecord("C"), 1, 0), kqbResSuccess);
  // The crack before Carol is known by its key alone. With key and path both gone nothing is left
  // to search for, and the cursor ends at the end of the table.
  c->ForgetKey();
  c->ClearKeyPath();
  c->Resync(false);
  EXPECT_EQ(c->Position(), kqbSrPosEOF);
  // On a record the key is rebuilt from the record itself.
  ASSERT_EQ(c->GetPriorRecord({}, kqbLockNone), kqbResSuccess);
  c->ForgetKey();
  c->ClearKeyPath();
  c->Resync(true);
  EXPECT_EQ(c->Position(), kqbSrPosOnRecord);
  EXPECT_TRUE(c->HasKey());
  EXPECT_EQ(CurrentId(*c), 6);
}

// ---- Key searches -------------------------------------------------------------------------

TEST_F(ServerCursor, RecordForKeyFindsExactKeysOnly) {
  auto c = NewCursor(kByName);
  std::vector<uint8_t> buffer(static_cast<size_t>(table_->RecordLength()));
  // ByName compares without case, so CAROL finds Carol. A partial length of 0 asks for the whole
  // key.
  ASSERT_EQ(c->GetRecordForKey(false, 0, NameRecord("CAROL"), 0, buffer), kqbResSuccess);
  EXPECT_EQ(IdOf(buffer), 1);
  EXPECT_EQ(c->Position(), kqbSrPosOnRecord);
  EXPECT_EQ(c->Reference(), Ref(1));
  EXPECT_EQ(Walk(*c), (Ids{4, 6}));
  // Partial: the first two characters.
  ASSERT_EQ(c->GetRecordForKey(false, 0, NameRecord("daXX"), 2, {}), kqbResSuccess);
  EXPECT_EQ(CurrentId(*c), 4);
  // Equal keys: the first of them.
  ASSERT_EQ(c->GetRecordForKey(false, 0, NameRecord("ALICE"), 0, {}), kqbResSuccess);
  EXPECT_EQ(CurrentId(*c), 2);
  EXPECT_EQ(c->GetRecordForKey(false, 0, NameRecord("Carl"), 0, {}), kqbResRecordNotFound);
  // Carl would sort just before Carol, but a failed search leaves the cursor at the end, not at
  // that gap. SetToKey goes to the beginning instead when it misses an exact key.
  EXPECT_EQ(c->Position(), kqbSrPosEOF);

  // Index 0 takes a direct key only.
  auto seq = NewCursor(0);
  uint8_t ref_key[4];
  // A direct key is used as it stands, not built from a record. In index 0 it is the record
  // reference in little-endian order.
  platform::StoreU32LE(ref_key, Ref(4));
  ASSERT_EQ(seq->GetRecordForKey(true, 0, ref_key, 0, {}), kqbResSuccess);
  EXPECT_EQ(CurrentId(*seq), 4);
  EXPECT_EQ(seq->GetRecordForKey(false, 0, NameRecord("Bob"), 0, {}), kqbResInvalidIndexType);
}

TEST_F(ServerCursor, KeysAndRecordsFromARequestAreCheckedForLength) {
  auto c = NewCursor(kById);
  ASSERT_EQ(c->GetRecordForKey(true, 0, IdKey(3), 0, {}), kqbResSuccess);
  const std::vector<uint8_t> short_key(4);  // the key is 5 bytes
  const std::vector<uint8_t> short_record(static_cast<size_t>(table_->RecordLength()) - 1);
  EXPECT_EQ(c->GetRecordForKey(true, 0, short_key, 0, {}), kqbResInvalidParameter);
  EXPECT_EQ(c->GetRecordForKey(false, 0, short_record, 0, {}), kqbResInvalidParameter);
  EXPECT_EQ(c->SetToKey(kqbSearchExact, true, short_key, 0, 0), kqbResInvalidParameter);
  EXPECT_EQ(c->SetToKey(5, true, IdKey(3), 0, 0), kqbResInvalidParameter);
  // The refusals left the cursor where it was, with its key.
  EXPECT_EQ(c->Position(), kqbSrPosOnRecord);
  c->ClearKeyPath();
  EXPECT_EQ(Walk(*c), (Ids{4, 5, 6}));
}

TEST_F(ServerCursor, ARefusedKeyBuildLeavesTheHeldKey) {
  auto c = NewCursor(kById);
  ASSERT_EQ(c->GetRecordForKey(false, 0, RecordOf({4}), 0, {}), kqbResSuccess);
  // A partial length on the number field of ById is refused.
  EXPECT_EQ(c->GetRecordForKey(false, 0, RecordOf({5}), 3, {}), kqbResInvalidFieldType);
  EXPECT_EQ(c->SetToKey(kqbSearchExact, false, RecordOf({5}), 3, 0), kqbResInvalidFieldType);
  EXPECT_EQ(c->Position(), kqbSrPosOnRecord);
  c->ClearKeyPath();
  // With the path cleared the held key is all there is to search with. Had a refused build written
  // over it, the cursor would not come back to record 4.
  c->Resync(true);
  EXPECT_EQ(c->Position(), kqbSrPosOnRecord);
  EXPECT_EQ(CurrentId(*c), 4);
}

TEST_F(ServerCursor, SetToKeyLeavesTheCursorOnTheCrackBeforeTheKeyFound) {
  struct Case {
    int32_t kind;
    std::string name;
    int32_t partial;
    TqbResult result;
    int32_t next;  // id of the next record forward; 0 for none
  };
  // Greater with Ca and a partial length of 2 skips all keys that begin with Ca, so the next
  // record is dave (4). Zoe sorts after everything: greater-or-equal succeeds and leaves a crack
  // behind the last key, while an exact search fails and goes to the beginning.
  const Case cases[] = {
      {kqbSearchGreaterOrEqual, "Bob", 0, kqbResSuccess, 3},
      {kqbSearchGreaterOrEqual, "alice", 0, kqbResSuccess, 2},  // the first of equal keys
      {kqbSearchGreater, "ALICE", 0, kqbResSuccess, 3},         // after every equal key
      {kqbSearchExact, "carol", 0, kqbResSuccess, 1},
      {kqbSearchGreaterOrEqual, "Bz", 0, kqbResSuccess, 1},
      {kqbSearchGreater, "Ca", 2, kqbResSuccess, 4},  // partial: past every "Ca..."
      {kqbSearchGreaterOrEqual, "Zoe", 0, kqbResSuccess, 0},
      {kqbSearchExact, "Zoe", 0, kqbResRecordNotFound, 2},  // BOF
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + " kind " + std::to_string(k.kind));
    auto c = NewCursor(kByName);
    EXPECT_EQ(c->SetToKey(k.kind, false, NameRecord(k.name), k.partial, 0), k.result);
    if (k.result == kqbResSuccess) {
      EXPECT_EQ(c->Position(), kqbSrPosCrack);
      // A crack lies between records, so there is no reference and nothing to read until a step is
      // made.
      EXPECT_EQ(c->Reference(), 0u);
      EXPECT_EQ(c->GetRecord({}, kqbLockNone), kqbResNoCurrentRecord);
    } else {
      EXPECT_EQ(c->Position(), kqbSrPosBOF);
    }
    const TqbResult r = c->GetNextRecord({}, kqbLockNone);
    if (k.next == 0) {
      EXPECT_EQ(r, kqbResEndOfTable);
    } else {
      ASSERT_EQ(r, kqbResSuccess);
      EXPECT_EQ(IdOf(c->RecordBuffer()), k.next);
    }
  }
  // A crack survives a re-synchronisation: before Bob, then the prior record.
  auto c = NewCursor(kByName);
  ASSERT_EQ(c->SetToKey(kqbSearchGreaterOrEqual, false, NameRecord("Bob"), 0, 0), kqbResSuccess);
  c->ClearKeyPath();
  ASSERT_EQ(c->GetPriorRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(IdOf(c->RecordBuffer()), 5);
}

TEST_F(ServerCursor, ExtractKeyBuildsTheKeyOfARecord) {
  auto c = NewCursor(kById);
  std::vector<uint8_t> key(5);
  EXPECT_EQ(c->ExtractKey({}, key), kqbResNoCurrentRecord);
  // A record that is passed in need not be in the table: there is no person 42.
  EXPECT_EQ(c->ExtractKey(RecordOf({42}), key), kqbResSuccess);
  EXPECT_EQ(key, IdKey(42));
  ASSERT_EQ(c->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(c->ExtractKey({}, key), kqbResSuccess);
  EXPECT_EQ(key, IdKey(1));
  EXPECT_EQ(c->ExtractKey({}, std::span<uint8_t>(key.data(), 4)), kqbResInvalidParameter);
  auto seq = NewCursor(0);
  ASSERT_EQ(seq->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(seq->ExtractKey({}, key), kqbResInvalidIndexType);
}

// ---- Ranges and counting ---------------------------------------------------------------

TEST_F(ServerCursor, RangesLimitStepsSearchesAndCounts) {
  // Ids start at 1, so 0 is free to mean a missing limit.
  struct Case {
    const char* what;
    int32_t start;  // 0: none
    bool start_inclusive;
    int32_t end;  // 0: none
    bool end_inclusive;
    Ids forward;
    Ids backward;
  };
  const Case cases[] = {
      {"inclusive both", 2, true, 4, true, {2, 3, 4}, {4, 3, 2}},
      {"exclusive both", 2, false, 4, false, {3}, {3}},
      {"end only", 0, false, 3, true, {1, 2, 3}, {3, 2, 1}},
      {"start only", 5, true, 0, false, {5, 6}, {6, 5}},
      {"start after every key", 9, true, 0, false, {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = NewCursor(kById);
    const std::vector<uint8_t> start = k.start != 0 ? IdKey(k.start) : std::vector<uint8_t>{};
    const std::vector<uint8_t> end = k.end != 0 ? IdKey(k.end) : std::vector<uint8_t>{};
    ASSERT_EQ(c->SetRange(true, 0, 0, start, k.start_inclusive, 0, 0, end, k.end_inclusive),
              kqbResSuccess);
    int32_t count = -1;
    EXPECT_EQ(c->GetRecordCount(count), kqbResSuccess);
    EXPECT_EQ(count, static_cast<int32_t>(k.forward.size()));
    EXPECT_EQ(Walk(*c), k.forward);
    EXPECT_EQ(c->Position(), kqbSrPosEOF);
    // The backward walk starts at the end of the range, so the first record it can meet is the
    // last one inside, not the last of the table.
    EXPECT_EQ(Walk(*c, false), k.backward);
  }
}

TEST_F(ServerCursor, KeySearchesOutsideTheRangeEndAtTheNearerEnd) {
  auto c = NewCursor(kById);
  ASSERT_EQ(c->SetRange(true, 0, 0, IdKey(2), true, 0, 0, IdKey(4), true), kqbResSuccess);
  EXPECT_EQ(c->GetRecordForKey(true, 0, IdKey(1), 0, {}), kqbResRecordNotFound);
  EXPECT_EQ(c->Position(), kqbSrPosBOF);
  EXPECT_EQ(c->GetRecordForKey(true, 0, IdKey(5), 0, {}), kqbResRecordNotFound);
  EXPECT_EQ(c->Position(), kqbSrPosEOF);
  EXPECT_EQ(c->GetRecordForKey(true, 0, IdKey(3), 0, {}), kqbResSuccess);
  // Record 1 is the first key that fits and lies before the range. The search fails there and does
  // not move up to record 2.
  EXPECT_EQ(c->SetToKey(kqbSearchGreaterOrEqual, true, IdKey(1), 0, 0), kqbResRecordNotFound);
  EXPECT_EQ(c->Position(), kqbSrPosBOF);
  // The first key past 4 is 5, beyond the end of the range, so the cursor goes to the end.
  EXPECT_EQ(c->SetToKey(kqbSearchGreater, true, IdKey(4), 0, 0), kqbResRecordNotFound);
  EXPECT_EQ(c->Position(), kqbSrPosEOF);
  // After the range is switched off the whole index counts again.
  c->ResetRange();
  int32_t count = 0;
  EXPECT_EQ(c->GetRecordCount(count), kqbResSuccess);
  EXPECT_EQ(count, 6);
}

TEST_F(ServerCursor, ARefusedRangeLeavesTheRangeAsItWas) {
  auto c = NewCursor(kById);
  ASSERT_EQ(c->SetRange(true, 0, 0, IdKey(2), true, 0, 0, IdKey(3), true), kqbResSuccess);
  const std::vector<uint8_t> short_key(2);
  // The start key is good and the end key too short. Both have to be checked before either is
  // stored, or the range would now begin at 5.
  EXPECT_EQ(c->SetRange(true, 0, 0, IdKey(5), true, 0, 0, short_key, true),
            kqbResInvalidParameter);
  EXPECT_EQ(c->SetRange(false, 0, 3, RecordOf({1}), true, 0, 0, {}, true),
            kqbResInvalidFieldType);
  EXPECT_EQ(Walk(*c), (Ids{2, 3}));
}

TEST_F(ServerCursor, CountingLeavesTheCursorWhereItWas) {
  auto more = [&](int32_t id) { return Insert(*table_, {id, NumberedName("M", id)}); };
  std::vector<TqbRecordRef> extra;
  for (int32_t id = 7; id <= 10; ++id) extra.push_back(more(id));
  for (int32_t id : {2, 5, 9}) Delete(*table_, id <= 6 ? Ref(id) : extra[static_cast<size_t>(id - 7)]);
  auto c = NewCursor(kById);
  int32_t count = 0;
  EXPECT_EQ(c->GetRecordCount(count), kqbResSuccess);
  EXPECT_EQ(count, 7);  // 10 records, 3 deleted

  ASSERT_EQ(c->SetRange(true, 0, 0, IdKey(3), true, 0, 0, IdKey(8), false), kqbResSuccess);
  ASSERT_EQ(c->SetToKey(kqbSearchGreaterOrEqual, true, IdKey(6), 0, 0), kqbResSuccess);
  EXPECT_EQ(c->GetRecordCount(count), kqbResSuccess);
  EXPECT_EQ(count, 4);  // 3, 4, 6, 7
  // However the count is made, the crack before record 6 and its key must be there afterwards.
  EXPECT_EQ(c->Position(), kqbSrPosCrack);
  EXPECT_TRUE(c->HasKey());
  // Also a change after the count finds the cursor's place again.
  c->ClearKeyPath();
  EXPECT_EQ(Walk(*c), (Ids{6, 7}));
}

// ---- Index switch and clone ------------------------------------------------------------

TEST_F(ServerCursor, SwitchingTheIndexKeepsTheRecordWhenAsked) {
  auto c = NewCursor(0);
  // Keeping the record needs a record to keep, and a new cursor stands on none.
  EXPECT_EQ(c->SwitchToIndex(kByName, true), kqbResNoCurrentRecord);
  EXPECT_EQ(c->SwitchToIndex(4, false), kqbResNoSuchIndex);
  ASSERT_EQ(c->GetRecordForKey(true, 0, std::vector<uint8_t>{0x20, 0x30, 0, 0}, 0, {}),
            kqbResSuccess);  // reference 0x3020: Carol
  ASSERT_EQ(c->SetRange(true, 0, 0, {}, true, 0, 0, std::vector<uint8_t>{0x20, 0x30, 0, 0}, true),
            kqbResSuccess);
  // Setting the range puts the cursor before its start, so this step lands on Carol, the first
  // record, again.
  ASSERT_EQ(c->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(c->SwitchToIndex(kByName, true), kqbResSuccess);
  EXPECT_EQ(c->IndexNumber(), kByName);
  EXPECT_EQ(c->KeyLength(), 22);
  // The limits were keys of index 0 and would mean nothing among names, so the switch drops them.
  EXPECT_FALSE(c->RangeActive());
  EXPECT_EQ(c->Position(), kqbSrPosOnRecord);
  EXPECT_EQ(CurrentId(*c), 1);
  EXPECT_EQ(Walk(*c), (Ids{4, 6}));
  EXPECT_EQ(c->SwitchToIndex(kByCityName, false), kqbResSuccess);
  EXPECT_EQ(c->Position(), kqbSrPosBOF);
  EXPECT_EQ(Walk(*c), (Ids{6, 2, 4, 3, 1, 5}));
}

TEST_F(ServerCursor, ACloneCopiesThePlaceAndOutlivesItsSource) {
  auto source = NewCursor(kByName, false);
  ASSERT_EQ(source->SetRange(false, 0, 0, NameRecord("B"), true, 1, 0, {}, true), kqbResSuccess);
  ASSERT_EQ(source->GetNextRecord({}, kqbLockNone), kqbResSuccess);  // Bob
  std::unique_ptr<TqbSrCursor> clone(source->Clone(true));
  EXPECT_FALSE(clone->ReadWrite());  // a read-only source gives a read-only clone
  EXPECT_NE(clone->Id(), source->Id());
  EXPECT_EQ(clone->Position(), kqbSrPosOnRecord);
  EXPECT_EQ(clone->Reference(), source->Reference());
  EXPECT_TRUE(clone->RangeActive());
  // The compare data must be the clone's own. A pointer copied from the source would dangle once
  // the source is destroyed below.
  EXPECT_EQ(clone->Access().compare_info, &clone->CompareInfo());
  EXPECT_EQ(table_->Cursors().Count(), 2);
  source.reset();
  EXPECT_EQ(table_->Cursors().Count(), 1);
  EXPECT_EQ(Walk(*clone), (Ids{1, 4, 6}));
  EXPECT_EQ(Walk(*clone, false), (Ids{6, 4, 1, 3}));  // the range starts at "B"
  auto writable = NewCursor(0, true);
  // A clone may write when its source may and write access is asked for. If either is missing, the
  // clone is read-only.
  std::unique_ptr<TqbSrCursor> second(writable->Clone(true));
  EXPECT_TRUE(second->ReadWrite());
  std::unique_ptr<TqbSrCursor> third(writable->Clone(false));
  EXPECT_FALSE(third->ReadWrite());
}

// ---- Locks -----------------------------------------------------------------------------

TEST_F(ServerCursor, ASteppedOntoLockedRecordIsReportedAndStoodOn) {
  auto holder = NewCursor(0);
  auto other = NewCursor(0);
  ASSERT_EQ(holder->GetNextRecord({}, kqbLockWrite), kqbResSuccess);  // locks record 1
  EXPECT_EQ(table_->RecordLockState(holder->Id(), Ref(1)), TqbLockContainer::kLockedByHolder);
  // The step itself succeeds; just the lock is refused. The cursor has moved and stands on record
  // 1, so a caller may read without a lock or step on.
  EXPECT_EQ(other->GetNextRecord({}, kqbLockRead), kqbResRecordLocked);
  EXPECT_EQ(other->Reference(), Ref(1));
  EXPECT_EQ(other->Position(), kqbSrPosOnRecord);
  EXPECT_EQ(CurrentId(*other), 1);  // readable without a lock
  EXPECT_EQ(other->GetRecord({}, kqbLockRead), kqbResRecordLocked);
  ASSERT_EQ(other->GetNextRecord({}, kqbLockRead), kqbResSuccess);
  EXPECT_EQ(CurrentId(*other), 2);

  holder->ReleaseRecordLock(false);
  EXPECT_EQ(table_->RecordLockState(holder->Id(), Ref(1)), TqbLockContainer::kNotLocked);
  ASSERT_EQ(holder->GetRecord({}, kqbLockWrite), kqbResSuccess);
  EXPECT_EQ(holder->GetNextRecord({}, kqbLockWrite), kqbResRecordLocked);
  EXPECT_EQ(table_->RecordLockState(holder->Id(), Ref(2)), TqbLockContainer::kLockedByOther);
  // holder locked record 1 and now stands on record 2, where it was refused. Afterwards none of
  // its locks is left, and the one that remains is the other cursor's.
  holder->ReleaseRecordLock(true);
  EXPECT_EQ(table_->Locks().RecordLockCount(), 1);  // other's lock on record 2
  other.reset();  // a cursor that goes releases its locks
  EXPECT_EQ(table_->Locks().RecordLockCount(), 0);
}

TEST_F(ServerCursor, ARecordBeyondTheRangeEndIsNeverLocked) {
  auto c = NewCursor(kById);
  ASSERT_EQ(c->SetRange(true, 0, 0, {}, true, 0, 0, IdKey(1), true), kqbResSuccess);
  ASSERT_EQ(c->GetNextRecord({}, kqbLockWrite), kqbResSuccess);
  // Record 2 lies outside the range. Locking it before the limit is checked would leave a second
  // lock, which the count below would show.
  EXPECT_EQ(c->GetNextRecord({}, kqbLockWrite), kqbResEndOfTable);
  EXPECT_EQ(table_->Locks().RecordLockCount(), 1);
}

// ---- Index changes and emptying --------------------------------------------------------

TqbIndexDescRec CityDesc(const std::string& name = "ByCity") {
  // A sound description over the city alone. Duplicates are allowed because several people share a
  // city.
  TqbIndexDescRec desc;
  desc.name = name;
  desc.field_count = 1;
  desc.field_numbers[0] = qbtest::kCity;
  desc.allows_duplicates = true;
  desc.ascending = true;
  return desc;
}

TEST_F(ServerCursor, AddingAnIndexChecksInOrder) {
  TqbIndexDescRec user = CityDesc();
  user.field_count = kqbUserKeyFieldCount;
  user.key_length = 4;
  TqbIndexDescRec unsound = CityDesc();
  unsound.field_numbers[0] = 17;
  struct Case {
    const char* what;
    bool shared_table;
    bool read_write;
    TqbIndexDescRec desc;
    TqbResult result;
  };
  // The first row is wrong in three ways and the second in two, and the answer names the first
  // check that failed: sharing before write access, write access before the description.
  const Case cases[] = {
      {"shared table", true, false, user, kqbResNeedExclusive},
      {"read-only cursor", false, false, user, kqbResReadOnlyTable},
      {"user key", false, true, user, kqbResInvalidIndexType},
      {"unsound", false, true, unsound, kqbResInvalidIndexDesc},
      {"name in use", false, true, CityDesc("BYNAME"), kqbResIndexExists},
      {"added", false, true, CityDesc(), kqbResSuccess},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Closes the table from SetUp, so that it can be opened anew as shared or exclusive. The
    // cursor of the previous row is already gone, since it lives inside the loop body.
    tables_.Clear();
    TqbSrTable* t = OpenTable("people", k.shared_table);
    TqbSrCursor c(*t, k.read_write, 0, nullptr);
    EXPECT_EQ(c.CheckAddIndex(k.desc), k.result);
    // The four indexes include index 0. A check that passes also adds the index; a refusal leaves
    // the dictionary alone.
    EXPECT_EQ(t->Dictionary().IndexCount(), k.result == kqbResSuccess ? 5 : 4);
  }
}

TEST_F(ServerCursor, AnIndexTableHolds256Indexes) {
  auto c = NewCursor(0);
  // Four indexes exist already, so numbering starts at 4 and the loop fills the table to the
  // limit. All the added ones cover the same field; different names are enough.
  for (int32_t i = 4; i < kqbMaxIndexes; ++i) {
    ASSERT_EQ(c->CheckAddIndex(CityDesc(NumberedName("I", i))), kqbResSuccess) << i;
  }
  EXPECT_EQ(c->CheckAddIndex(CityDesc("One too many")), kqbResTooManyIndexes);
}

TEST_F(ServerCursor, DroppingAnIndexNeverRenumbersOneInUse) {
  auto c = NewCursor(kByName);
  auto seq = NewCursor(0);
  // An empty name means the number counts. Index 0 is the record order itself and cannot be
  // dropped.
  EXPECT_EQ(seq->DropIndex("", 0), kqbResNoSuchIndex);
  EXPECT_EQ(seq->DropIndex("", 4), kqbResNoSuchIndex);
  EXPECT_EQ(seq->DropIndex("NoSuch", 0), kqbResNoSuchIndex);
  EXPECT_EQ(c->DropIndex("ByName", 0), kqbResIndexInUse);  // its own
  // Another cursor orders by index 1: dropping 1 or anything below 1 ...
  EXPECT_EQ(seq->DropIndex("", kByName), kqbResIndexInUse);
  // ... while 2 and 3 are free: dropping 2 would renumber none in use.
  auto read_only = NewCursor(0, false);
  EXPECT_EQ(read_only->DropIndex("", kById), kqbResReadOnlyTable);
  read_only.reset();
  // A name takes the place of the number and matches without case. Dropping index 2 moves
  // ByCityName from 3 to 2, which harms no cursor because the open ones use 0 and 1.
  ASSERT_EQ(seq->DropIndex("BYID", 0), kqbResSuccess);
  EXPECT_EQ(table_->Dictionary().IndexCount(), 3);
  EXPECT_EQ(table_->Dictionary().FindIndexNumber("ByCityName"), 2);
  // The cursors carry on over the indexes they use.
  EXPECT_EQ(Walk(*c), (Ids{2, 5, 3, 1, 4, 6}));
  EXPECT_EQ(Walk(*seq), (Ids{1, 2, 3, 4, 5, 6}));
  auto city = NewCursor(2);
  EXPECT_EQ(Walk(*city), (Ids{6, 2, 4, 3, 1, 5}));
  // A cursor on the index above refuses the drop of the one below.
  EXPECT_EQ(seq->DropIndex("", kByName), kqbResIndexInUse);
}

TEST_F(ServerCursor, DroppingAnIndexFreesItsNodes) {
  auto seq = NewCursor(0);
  // About 400 records spread ByName over more than one node, so that freeing just the root would
  // show.
  for (int32_t id = 7; id < 400; ++id) Insert(*table_, {id, "Name" + std::to_string(id)});
  const uint8_t* header = qbReadHeader(table_->FileInfo(0), false);
  const uint32_t free_before = qbBlockWord(header, kqbhwFreeBlockCount);
  const uint8_t* ih = qbReadIndexHeader(table_->FileInfo(0), header, false);
  const uint32_t nodes = qbIndexNodeCount(ih, kByName);
  ASSERT_GT(nodes, 1u);
  ASSERT_EQ(seq->DropIndex("ByName", 0), kqbResSuccess);
  // Read again after the drop, since the earlier pointer belongs to the header as it was.
  header = qbReadHeader(table_->FileInfo(0), false);
  EXPECT_EQ(qbBlockWord(header, kqbhwFreeBlockCount), free_before + nodes);
}

TEST_F(ServerCursor, EmptyingResetsEveryCursorOfTheTable) {
  auto c = NewCursor(kByName);
  auto other = NewCursor(0, false);
  ASSERT_EQ(c->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  ASSERT_EQ(other->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(other->EmptyTable(kTransaction), kqbResReadOnlyTable);
  ASSERT_EQ(c->EmptyTable(kTransaction), kqbResSuccess);
  for (TqbSrCursor* cursor : {c.get(), other.get()}) {
    EXPECT_EQ(cursor->Position(), kqbSrPosBOF);
    EXPECT_EQ(cursor->Reference(), 0u);
    EXPECT_FALSE(cursor->HasKey());
    // Emptying puts new files in place, so a cursor that kept the old file would read what is
    // gone. Each has to be pointed at the file that now holds its index.
    EXPECT_EQ(cursor->Access().file, table_->FileInfo(table_->Dictionary().FileOfIndex(
                                         cursor->IndexNumber())));
    EXPECT_EQ(cursor->GetNextRecord({}, kqbLockNone), kqbResEndOfTable);
  }
  int32_t count = -1;
  EXPECT_EQ(c->GetRecordCount(count), kqbResSuccess);
  EXPECT_EQ(count, 0);
  // The cursors work on the new files.
  Insert(*table_, {9, "Nine"});
  // The attempt above left both cursors at the end, so they go back to the beginning to meet the
  // new record.
  c->SetToBegin();
  other->SetToBegin();
  EXPECT_EQ(Walk(*c), (Ids{9}));
  EXPECT_EQ(Walk(*other), (Ids{9}));

  // The cursors refer to the table and so have to go before tables_ is cleared.
  c.reset();
  other.reset();
  tables_.Clear();
  TqbSrTable* shared = OpenTable("people", true);
  TqbSrCursor s(*shared, true, 0, nullptr);
  EXPECT_EQ(s.EmptyTable(kTransaction), kqbResNeedExclusive);
}

TEST_F(ServerCursor, ResettingTheIndexEmptiesItsTree) {
  auto c = NewCursor(kByCityName);
  auto reader = NewCursor(kByCityName);
  ASSERT_EQ(reader->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  c->ResetIndex();
  EXPECT_FALSE(reader->KeyPathValid());  // no path into the freed nodes
  EXPECT_EQ(reader->GetNextRecord({}, kqbLockNone), kqbResEndOfTable);
  EXPECT_EQ(Walk(*c), Ids{});
  auto seq = NewCursor(0);
  EXPECT_EQ(Walk(*seq).size(), 6u);  // the records and other indexes stay
}

}  // namespace
