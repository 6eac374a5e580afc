// Record insert, modify and delete through the server table and cursor:
// auto-increment, required fields, all-or-nothing key maintenance, record
// locks, BLOB freeing and the moves of the other cursors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "foundation/elf_hash.h"
#include "server/storage/blob_storage.h"

namespace {

using qbtest::EngineTest;

// Fields and indexes of the stock table.
constexpr int32_t kAuto = 0;    // AutoNumber
// These numbers are positions, so they must follow the order of the DefineField calls in SetUp.
constexpr int32_t kName = 1;    // LenStr 20
constexpr int32_t kMemo = 2;    // BLOB memo
constexpr int32_t kQty = 3;     // Int32
constexpr int32_t kCode = 4;    // ZStr 5, required
// Defined indexes count from 1 in the order of their definition; index 0 is the one that runs by
// record reference and needs no key fields.
constexpr int32_t kByName = 1;  // Name, duplicates
constexpr int32_t kByQty = 2;   // Qty, unique
constexpr int32_t kByNameQty = 3;  // Name, Qty, unique

// The tests fill this by position, so the order of the members matters: {0, "fig", 9, false} is a
// record without a code, and a fifth value makes the automatic field null.
struct Item {
  uint32_t auto_value = 0;  // 0: left to the table
  std::string name;
  int32_t qty = 0;
  bool has_code = true;
  bool auto_null = false;
};

// Gives each test a fresh, empty stock table with three keyed indexes. Tests change it either
// directly through table_, with 0 as the cursor id, or through cursors, and compare snapshots to
// see what moved.
class RecordChanges : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    TqbServerDataDict d(4096);
    d.NameTable("stock");
    d.DefineField("Auto", "", qbfldAutoNumber, 0, 0, false);
    d.DefineField("Name", "", qbfldLenStr, 20, 0, false);
    d.DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
    d.DefineField("Qty", "", qbfldInt32, 0, 0, false);
    d.DefineField("Code", "", qbfldZStr, 5, 0, true);
    const int32_t by_name[] = {kName};
    const int32_t by_qty[] = {kQty};
    const int32_t by_name_qty[] = {kName, kQty};
    // The first flag after the field list permits duplicates. ByName has it set and the other two
    // do not, so two records may share a name but never a quantity.
    d.DefineCompositeIndex("ByName", "", 0, by_name, true, true, true);
    d.DefineCompositeIndex("ByQty", "", 0, by_qty, false, true, false);
    d.DefineCompositeIndex("ByNameQty", "", 0, by_name_qty, false, true, false);
    BuildTable("stock", d);
    table_ = OpenTable("stock");
  }

  std::vector<uint8_t> Rec(const Item& item) const {
    const TqbDataDictionary& d = table_->Dictionary();
    std::vector<uint8_t> record(static_cast<size_t>(d.RecordByteCount()));
    // Blanking comes first: a field that is not written afterwards stays null. The memo always
    // does here, the code does when has_code is false, and the automatic field does when auto_null
    // is set.
    d.BlankRecord(record.data());
    uint8_t word[4];
    if (!item.auto_null) {
      platform::StoreU32LE(word, item.auto_value);
      d.WriteFieldValue(kAuto, record.data(), word);
    }
    std::vector<uint8_t> name(static_cast<size_t>(d.LengthOfField(kName)), 0);
    // A LenStr keeps its length in the first byte and its characters after it. The name is copied
    // without a check, so it must fit the 20 characters of the field.
    name[0] = static_cast<uint8_t>(item.name.size());
    std::memcpy(name.data() + 1, item.name.data(), item.name.size());
    d.WriteFieldValue(kName, record.data(), name.data());
    platform::StoreU32LE(word, static_cast<uint32_t>(item.qty));
    d.WriteFieldValue(kQty, record.data(), word);
    if (item.has_code) {
      // Six bytes for a ZStr of 5: the characters and the closing zero.
      const uint8_t code[6] = {'A', 'B', 0, 0, 0, 0};
      d.WriteFieldValue(kCode, record.data(), code);
    }
    return record;
  }

  // The caller owns the cursor and normally puts it into a unique_ptr. It belongs to no database,
  // so the tests that use it need no transaction.
  TqbSrCursor* NewCursor(int32_t index = 0, bool read_write = true) {
    return new TqbSrCursor(*table_, read_write, index, nullptr);
  }

  // Inserts through a cursor of index 0 and returns the reference.
  TqbRecordRef Add(const Item& item) {
    std::vector<uint8_t> record = Rec(item);
    TqbRecordRef reference = 0;
    // A failure is reported but does not stop the test; the reference returned is then 0. The
    // automatic value goes into the local copy of the record and is not handed back.
    EXPECT_EQ(table_->InsertRecord(0, 0, reference, kqbLockNone, record), kqbResSuccess);
    return reference;
  }

  // The auto values of every index, walked forward: the whole visible state
  // of the keys.
  std::vector<std::vector<int32_t>> Snapshot() {
    std::vector<std::vector<int32_t>> all;
    // Row i belongs to index i, with index 0 included, so a test can pick one row by the index
    // constant.
    for (int32_t i = 0; i < table_->Dictionary().IndexCount(); ++i) {
      TqbSrCursor cursor(*table_, false, i, nullptr);
      all.push_back(Walk(cursor));
    }
    // The last row is no index: it holds the record count and the automatic counter, so that
    // comparing two snapshots covers these as well.
    all.push_back({table_->RecordCount(), static_cast<int32_t>(table_->AutoIncValue())});
    return all;
  }

  TqbSrTable* table_ = nullptr;
};

TEST_F(RecordChanges, TheCounterFollowsOnlyAutomaticValues) {
  struct Step {
    uint32_t given;
    bool null;
    uint32_t stored;
  };
  // Zero and null both ask for the next value. The given 7 is stored but does not move the
  // counter, which stands at 2, so the last step gets 3 and not 8.
  const Step steps[] = {{0, false, 1}, {0, true, 2}, {7, false, 7}, {0, false, 3}};
  int32_t qty = 0;
  for (const Step& s : steps) {
    // The quantity rises with each step because ByQty refuses a repeated one.
    std::vector<uint8_t> record = Rec({s.given, "x", ++qty, true, s.null});
    TqbRecordRef reference = 0;
    ASSERT_EQ(table_->InsertRecord(0, 0, reference, kqbLockNone, record), kqbResSuccess);
    EXPECT_EQ(IdOf(record), static_cast<int32_t>(s.stored)) << "the caller sees the value";
    std::vector<uint8_t> stored(record.size());
    table_->ReadRecord(reference, stored);
    EXPECT_EQ(IdOf(stored), static_cast<int32_t>(s.stored));
    EXPECT_FALSE(table_->Dictionary().FieldValueIsNull(kAuto, stored.data()));
  }
  EXPECT_EQ(table_->AutoIncValue(), 3u);
}

TEST_F(RecordChanges, ARefusedInsertChangesNothing) {
  Add({0, "apple", 1});
  Add({0, "pear", 2});
  Add({0, "plum", 3});
  const auto before = Snapshot();
  struct Case {
    const char* what;
    Item item;
    TqbResult result;
  };
  // In the first case ByName would take "kiwi", but quantity 2 belongs to pear. A key already put
  // into ByName before the refusal would show up in the snapshot.
  const Case cases[] = {
      {"duplicate in the second of three indexes", {0, "kiwi", 2}, kqbResKeyViolation},
      {"duplicate in the third index only", {0, "PEAR", 2}, kqbResKeyViolation},
      {"required field null", {0, "fig", 9, false}, kqbResFieldRequired},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> record = Rec(c.item);
    // The record is both input and output, since a successful insert writes the automatic value
    // into it. The copy shows that a refused insert does not leave one there.
    const std::vector<uint8_t> given = record;
    TqbRecordRef reference = 0;
    EXPECT_EQ(table_->InsertRecord(0, 0, reference, kqbLockNone, record), c.result) << c.what;
    EXPECT_EQ(reference, 0u) << c.what;
    EXPECT_EQ(record, given) << c.what << ": the caller's record is untouched";
    EXPECT_EQ(Snapshot(), before) << c.what;
  }
  // The refused inserts took no automatic value.
  std::vector<uint8_t> record = Rec({0, "kiwi", 4});
  TqbRecordRef reference = 0;
  ASSERT_EQ(table_->InsertRecord(0, 0, reference, kqbLockNone, record), kqbResSuccess);
  // The three inserts at the start took 1 to 3. Had a refused one used up a value, this would be 5
  // or more.
  EXPECT_EQ(IdOf(record), 4);
}

TEST_F(RecordChanges, ARefusedModifyChangesNothing) {
  const TqbRecordRef apple = Add({0, "apple", 1});
  Add({0, "pear", 2});
  std::unique_ptr<TqbSrCursor> watcher(NewCursor(kByQty));
  // Stands on apple, whose quantity 1 is the lowest. ByQty is the index in which the refused
  // changes would move apple's key, so this cursor would be the one to notice.
  ASSERT_EQ(watcher->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  const auto before = Snapshot();
  std::vector<uint8_t> stored(static_cast<size_t>(table_->RecordLength()));
  table_->ReadRecord(apple, stored);
  // A new name (index 1 and 3 would change) with the qty of pear (index 2
  // refuses): not even index 1 may move.
  EXPECT_EQ(table_->ModifyRecord(0, apple, false, Rec({1, "banana", 2})), kqbResKeyViolation);
  // Quantity 5 is free, so no key stands in the way and only the missing code can cause the
  // refusal.
  EXPECT_EQ(table_->ModifyRecord(0, apple, false, Rec({1, "banana", 5, false})),
            kqbResFieldRequired);
  EXPECT_EQ(Snapshot(), before);
  std::vector<uint8_t> now(stored.size());
  table_->ReadRecord(apple, now);
  EXPECT_EQ(now, stored);
  EXPECT_EQ(watcher->Position(), kqbSrPosOnRecord) << "no cursor was told of a refused change";
}

TEST_F(RecordChanges, AModifyMovesOnlyChangedKeysAndTellsOnlyTheirCursors) {
  const TqbRecordRef apple = Add({0, "apple", 1});
  Add({0, "pear", 2});
  std::unique_ptr<TqbSrCursor> by_name(NewCursor(kByName));
  std::unique_ptr<TqbSrCursor> by_qty(NewCursor(kByQty));
  ASSERT_EQ(by_name->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  ASSERT_EQ(by_qty->GetNextRecord({}, kqbLockNone), kqbResSuccess);

  // Same keys, another code: written, nobody told.
  std::vector<uint8_t> same = Rec({1, "apple", 1});
  // Overwrites the first character of the code in place, turning "AB" into "ZB". No index contains
  // Code, so all keys stay equal while the record bytes differ.
  same[static_cast<size_t>(table_->Dictionary().FieldRec(kCode).offset)] = 'Z';
  ASSERT_EQ(table_->ModifyRecord(0, apple, false, same), kqbResSuccess);
  std::vector<uint8_t> stored(same.size());
  table_->ReadRecord(apple, stored);
  EXPECT_EQ(stored, same);
  // A told cursor on the record would have gone to a crack.
  EXPECT_EQ(by_name->Position(), kqbSrPosOnRecord);
  EXPECT_EQ(by_qty->Position(), kqbSrPosOnRecord);

  // A new qty: only the qty cursor is told, and the record moves in its index.
  ASSERT_EQ(table_->ModifyRecord(0, apple, false, Rec({1, "apple", 9})), kqbResSuccess);
  // The name key is unchanged, so the cursor on ByName keeps its place although the record under
  // it was rewritten.
  EXPECT_EQ(by_name->Position(), kqbSrPosOnRecord);
  EXPECT_EQ(by_qty->Position(), kqbSrPosCrack);
  // With quantity 9 apple now comes after pear, which has 2. In ByNameQty the name decides first,
  // so apple stays in front there even though its key was replaced as well.
  EXPECT_EQ(Walk(*by_qty), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(Snapshot()[kByNameQty], (std::vector<int32_t>{1, 2}));
}

TEST_F(RecordChanges, ADeletedRecordMovesTheOtherCursorsToItsCrack) {
  Add({0, "apple", 1});
  const TqbRecordRef pear = Add({0, "pear", 2});
  Add({0, "plum", 3});
  // Reference, name and quantity all put plum directly after pear. That is why one expectation,
  // the next record being 3, serves for each of the three indexes.
  for (const int32_t index : {0, kByName, kByQty}) {
    SCOPED_TRACE(index);
    std::unique_ptr<TqbSrCursor> actor(NewCursor(kByName));
    std::unique_ptr<TqbSrCursor> other(NewCursor(index));
    ASSERT_EQ(actor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
    ASSERT_EQ(actor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
    ASSERT_EQ(actor->Reference(), pear);
    // The other cursor is placed through the actor's record, which also works when the two use
    // different indexes.
    ASSERT_EQ(other->SetToCursor(*actor), kqbResSuccess);
    ASSERT_EQ(other->Reference(), pear);

    std::vector<uint8_t> old(static_cast<size_t>(table_->RecordLength()));
    ASSERT_EQ(actor->DeleteRecord(old), kqbResSuccess);
    EXPECT_EQ(IdOf(old), 2);
    // Both the cursor that deleted and the one that only stood there end in the gap. Neither has a
    // reference any more, but each still knows its place, so the next step leads to plum and not
    // back to the start.
    for (TqbSrCursor* c : {actor.get(), other.get()}) {
      EXPECT_EQ(c->Position(), kqbSrPosCrack);
      EXPECT_EQ(c->Reference(), 0u);
      ASSERT_EQ(c->GetNextRecord({}, kqbLockNone), kqbResSuccess);
      EXPECT_EQ(IdOf(c->RecordBuffer()), 3);
    }
    // Put it back for the next index (it gets a new automatic value).
    std::vector<uint8_t> again = Rec({2, "pear", 2});
    // The 2 in this record is not zero, so it is stored as given, and the next round finds the
    // same number in the record it deletes.
    TqbRecordRef reference = 0;
    ASSERT_EQ(table_->InsertRecord(0, 0, reference, kqbLockNone, again), kqbResSuccess);
    // The variable pear is used again in the next round, so the new record has to land at the same
    // reference.
    ASSERT_EQ(reference, pear) << "the freed slot is used again";
  }
}

TEST_F(RecordChanges, TheActingCursorStandsOnWhatItInserted) {
  Add({0, "apple", 1});
  Add({0, "plum", 3});
  std::unique_ptr<TqbSrCursor> actor(NewCursor(kByName));
  std::unique_ptr<TqbSrCursor> other(NewCursor(kByName));
  ASSERT_EQ(other->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  std::vector<uint8_t> record = Rec({0, "pear", 2});
  // Inserts pear between apple and plum in name order. It gets the automatic value 3, because plum
  // was added before it and holds 2.
  ASSERT_EQ(actor->InsertRecord(record, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(actor->Position(), kqbSrPosOnRecord);
  EXPECT_EQ(actor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(IdOf(actor->RecordBuffer()), 2) << "plum follows pear";
  // This cursor stood on apple before the insert. Its next step has to find the key added since
  // then, not a neighbour remembered from before.
  EXPECT_EQ(other->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(IdOf(other->RecordBuffer()), 3) << "the other cursor sees the new record";

  // A refused insert clears the acting cursor's key path all the same.
  ASSERT_TRUE(actor->KeyPathValid());
  // The name is new but quantity 2 is pear's, so ByQty refuses the record. A caller must not count
  // on the key path after a failed insert.
  std::vector<uint8_t> dup = Rec({0, "kiwi", 2});
  EXPECT_EQ(actor->InsertRecord(dup, kqbLockNone), kqbResKeyViolation);
  EXPECT_FALSE(actor->KeyPathValid());
}

TEST_F(RecordChanges, RecordLocksGuardChangesAndAreReleased) {
  const TqbRecordRef apple = Add({0, "apple", 1});
  std::unique_ptr<TqbSrCursor> holder(NewCursor());
  std::unique_ptr<TqbSrCursor> other(NewCursor());
  ASSERT_EQ(holder->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  ASSERT_EQ(other->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  // Reading with a write lock is what locks the record; the two GetNextRecord calls before it took
  // none.
  ASSERT_EQ(holder->GetRecord({}, kqbLockWrite), kqbResSuccess);
  const auto before = Snapshot();

  // Modify, delete and the check for a current record all answer with the lock held by the other
  // cursor, and the snapshot shows that the two changes stopped before touching anything.
  EXPECT_EQ(other->ModifyRecord(Rec({1, "apple", 5}), true), kqbResRecordLocked);
  EXPECT_EQ(other->DeleteRecord({}), kqbResRecordLocked);
  EXPECT_EQ(other->CheckUpdate(true), kqbResRecordLocked);
  EXPECT_EQ(Snapshot(), before);

  // The last argument decides whether the lock is given up after the change. With false the holder
  // keeps it and can modify again; with true it is released.
  ASSERT_EQ(holder->ModifyRecord(Rec({1, "apple", 5}), false), kqbResSuccess);
  EXPECT_EQ(table_->RecordLockState(holder->Id(), apple), TqbLockContainer::kLockedByHolder);
  ASSERT_EQ(holder->ModifyRecord(Rec({1, "apple", 6}), true), kqbResSuccess);
  EXPECT_EQ(table_->RecordLockState(holder->Id(), apple), TqbLockContainer::kNotLocked);

  // The lock went with the second modify, so it is taken again here to show that a delete releases
  // it without being asked to.
  ASSERT_EQ(holder->GetRecord({}, kqbLockWrite), kqbResSuccess);
  ASSERT_EQ(holder->DeleteRecord({}), kqbResSuccess);
  EXPECT_EQ(table_->RecordLockState(holder->Id(), apple), TqbLockContainer::kNotLocked);
  EXPECT_EQ(table_->RecordCount(), 0);
}

TEST_F(RecordChanges, InsertWithALockLocksTheNewRecord) {
  std::unique_ptr<TqbSrCursor> cursor(NewCursor());
  std::vector<uint8_t> record = Rec({0, "apple", 1});
  // The lock is taken under the id of the inserting cursor, which afterwards stands on the new
  // record, so its Reference names the locked one.
  ASSERT_EQ(cursor->InsertRecord(record, kqbLockWrite), kqbResSuccess);
  EXPECT_EQ(table_->RecordLockState(cursor->Id(), cursor->Reference()),
            TqbLockContainer::kLockedByHolder);
}

TEST_F(RecordChanges, DeletingARecordFreesItsBLOBs) {
  TqbFileInfo* file = table_->FileInfo(0);
  const TqbBLOBNr blob = QBTblAddBLOB(file);
  std::vector<uint8_t> record = Rec({0, "apple", 1});
  uint8_t number[4];
  platform::StoreU32LE(number, blob);
  // The record refers to its BLOB only by this number in the memo field, so that is where the
  // delete has to find it.
  table_->Dictionary().WriteFieldValue(kMemo, record.data(), number);
  TqbRecordRef reference = 0;
  ASSERT_EQ(table_->InsertRecord(0, 0, reference, kqbLockNone, record), kqbResSuccess);
  ASSERT_EQ(table_->DeleteRecord(0, reference), kqbResSuccess);
  // Deleting the same BLOB a second time must raise an error, which Raised returns as a value. An
  // empty result would mean that the BLOB had outlived its record.
  EXPECT_TRUE(qbtest::Raised([&] { QBTblDeleteBLOB(file, blob); }).has_value())
      << "the BLOB is deleted already";
}

TEST_F(RecordChanges, TheUpdateCheckAnswersInOrder) {
  auto* client = new TqbSrClient(3, nullptr, "c");
  std::unique_ptr<TqbSrClient> owner(client);
  TqbSrSession& session = *client->Sessions().DefaultSession();
  auto* database =
      new TqbSrDatabase(session, true, true, folders_, *folders_.AddRef(dir_.string()));
  Add({0, "apple", 1});
  auto* cursor = new TqbSrCursor(*table_, true, 0, database);
  auto* read_only = new TqbSrCursor(*table_, false, 0, database);

  // No transaction is running yet either, so this answer also shows that the read-only test comes
  // before the one for a transaction.
  EXPECT_EQ(read_only->CheckUpdate(false), kqbResReadOnlyTable);
  EXPECT_EQ(cursor->CheckUpdate(false), kqbResNoTransaction);
  // Setting the counter goes through the same conditions as a record change; the refused call
  // leaves it at 1, the value apple took.
  EXPECT_EQ(cursor->SetAutoIncValue(100), kqbResNoTransaction);
  EXPECT_EQ(table_->AutoIncValue(), 1u);
  database->SetTransaction(kTransaction);
  EXPECT_EQ(cursor->CheckUpdate(false), kqbResSuccess);
  // The argument asks for a current record as well. The cursor is still before the first record,
  // so the plain check passes and this one does not, until GetNextRecord has moved it.
  EXPECT_EQ(cursor->CheckUpdate(true), kqbResNoCurrentRecord);
  ASSERT_EQ(cursor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(cursor->CheckUpdate(true), kqbResSuccess);

  ASSERT_EQ(table_->AcquireTableLock(session.Id(), kqbLockRead), kqbResSuccess);
  EXPECT_EQ(cursor->CheckUpdate(false), kqbResFileLocked) << "the own read lock counts";
  ASSERT_EQ(table_->ReleaseTableLock(session.Id(), 0, kqbLockRead, false), kqbResSuccess);
  // The session id plus one merely stands for some other holder. Each lock is released before the
  // next is taken, so that every answer comes from a single lock.
  ASSERT_EQ(table_->AcquireTableLock(session.Id() + 1, kqbLockWrite), kqbResSuccess);
  EXPECT_EQ(cursor->CheckUpdate(false), kqbResFileLocked);
  ASSERT_EQ(table_->ReleaseTableLock(session.Id() + 1, 0, kqbLockWrite, false), kqbResSuccess);
  ASSERT_EQ(table_->AcquireTableLock(session.Id(), kqbLockWrite), kqbResSuccess);
  EXPECT_EQ(cursor->CheckUpdate(false), kqbResSuccess) << "the own write lock does not";

  EXPECT_EQ(cursor->SetAutoIncValue(100), kqbResSuccess);
  // A lower value is no error: the call succeeds and the counter simply keeps the 100.
  EXPECT_EQ(cursor->SetAutoIncValue(50), kqbResSuccess);
  EXPECT_EQ(table_->AutoIncValue(), 100u) << "the counter never goes down";
}

}  // namespace

// ---- Bookmarks and positioning from another cursor -------------------------------

namespace {

// Adds three records whose order is the same by reference, name and quantity, with automatic
// values 1 to 3. Tests can therefore name the expected record by number whatever index they use.
class Bookmarks : public RecordChanges {
 protected:
  void SetUp() override {
    // The base has to run first, because it builds and opens the table that Add writes to.
    RecordChanges::SetUp();
    first_ = Add({0, "apple", 1});
    Add({0, "pear", 2});
    Add({0, "plum", 3});
  }
  std::vector<uint8_t> Mark(TqbSrCursor& cursor) {
    // The size depends on the cursor's index, as the key is part of the bookmark, so the buffer is
    // made to measure for each cursor.
    std::vector<uint8_t> b(static_cast<size_t>(cursor.BookmarkSize()));
    EXPECT_EQ(cursor.GetBookmark(b), kqbResSuccess);
    return b;
  }
  TqbRecordRef first_ = 0;
};

TEST_F(Bookmarks, TheBytesAreFixed) {
  // The expected bytes are literal and hold only if the first record lies at this reference, so
  // that is settled before they are compared.
  ASSERT_EQ(first_, 0x3020u);
  std::unique_ptr<TqbSrCursor> cursor(NewCursor(0));
  const std::vector<uint8_t> at_bof = {0x40, 0x10, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                       0,    0,    0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Mark(*cursor), at_bof);
  ASSERT_EQ(cursor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  const std::vector<uint8_t> on_first = {0x40, 0x71, 0x32, 0x02, 0, 0,    0, 0,
                                         4,    1,    0,    0,    0x20, 0x30, 0, 0,
                                         4,    0,    0,    0,    0x20, 0x30, 0, 0};
  EXPECT_EQ(Mark(*cursor), on_first);
  std::unique_ptr<TqbSrCursor> by_name(NewCursor(kByName));
  // A fixed part of 20 bytes is followed by room for one key of the index.
  EXPECT_EQ(by_name->BookmarkSize(), 20 + table_->Dictionary().KeyLengthOfIndex(kByName));
}

TEST_F(Bookmarks, EveryDamageIsRefusedBeforeTheRecordIsRead) {
  std::unique_ptr<TqbSrCursor> cursor(NewCursor(kByQty));
  ASSERT_EQ(cursor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  ASSERT_EQ(cursor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  const std::vector<uint8_t> good = Mark(*cursor);
  ASSERT_EQ(cursor->CheckBookmark(good), kqbResSuccess);
  std::unique_ptr<TqbSrCursor> reader(NewCursor(kByQty));
  // Changes the lowest and the highest bit of each byte in turn, the check value at the front
  // included. No single change may get through, and the reader has to be at BOF afterwards.
  for (size_t offset = 0; offset < good.size(); ++offset) {
    for (const uint8_t flip : {0x01, 0x80}) {
      std::vector<uint8_t> bad = good;
      bad[offset] ^= flip;
      EXPECT_EQ(reader->SetToBookmark(bad), kqbResBookmarkMismatch) << "offset " << offset;
      EXPECT_EQ(reader->Position(), kqbSrPosBOF) << "offset " << offset;
    }
  }
  // An empty bookmark, one byte less than the fixed part, and one byte less than the whole: a
  // short one must be refused by its length.
  for (const size_t size : {size_t{0}, size_t{19}, good.size() - 1}) {
    EXPECT_EQ(reader->SetToBookmark(std::span(good).first(size)), kqbResBookmarkMismatch) << size;
  }
  std::unique_ptr<TqbSrCursor> other_index(NewCursor(kByName));
  // The bookmark is intact and from the same table, but it was taken on ByQty, so a cursor on
  // ByName refuses it.
  EXPECT_EQ(other_index->SetToBookmark(good), kqbResBookmarkMismatch);

  // A well-formed bookmark naming a reference outside the file (its check
  // value made to fit): the read fails, the cursor goes to BOF.
  std::vector<uint8_t> forged = good;
  forged[9] = 0;  // no key: the record must be read
  platform::StoreU32LE(forged.data() + 12, 0x7FFFF020u);
  // The check value fills the first four bytes and covers everything after them, so it has to be
  // computed last, once the other two edits are made.
  platform::StoreU32LE(forged.data(), qbHashBytes(forged.data() + 4, forged.size() - 4));
  // Passing this check shows that the refusal in the next call comes from reading the record and
  // not from a damaged bookmark.
  ASSERT_EQ(reader->CheckBookmark(forged), kqbResSuccess);
  EXPECT_EQ(reader->SetToBookmark(forged), kqbResBookmarkMismatch);
  EXPECT_EQ(reader->Position(), kqbSrPosBOF);
}

TEST_F(Bookmarks, ABookmarkLeadsBackEvenAfterItsRecordWent) {
  std::unique_ptr<TqbSrCursor> cursor(NewCursor(kByName));
  ASSERT_EQ(cursor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  ASSERT_EQ(cursor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  const std::vector<uint8_t> pear = Mark(*cursor);
  ASSERT_EQ(cursor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  // Leads back from plum to pear. The GetRecord after it loads the record again, since the buffer
  // is what gets examined.
  ASSERT_EQ(cursor->SetToBookmark(pear), kqbResSuccess);
  ASSERT_EQ(cursor->GetRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(IdOf(cursor->RecordBuffer()), 2);

  std::unique_ptr<TqbSrCursor> deleter(NewCursor(0));
  ASSERT_EQ(deleter->SetToCursor(*cursor), kqbResSuccess);
  ASSERT_EQ(deleter->DeleteRecord({}), kqbResSuccess);
  std::unique_ptr<TqbSrCursor> fresh(NewCursor(kByName));
  // Pear is gone, but its key is still in the bookmark. The cursor is put into the gap where that
  // key would be, and the next record is plum.
  ASSERT_EQ(fresh->SetToBookmark(pear), kqbResSuccess);
  EXPECT_EQ(fresh->Position(), kqbSrPosCrack);
  ASSERT_EQ(fresh->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(IdOf(fresh->RecordBuffer()), 3);
}

TEST_F(Bookmarks, ComparisonFollowsPositionsThenKeys) {
  std::unique_ptr<TqbSrCursor> cursor(NewCursor(kByName));
  const std::vector<uint8_t> bof = Mark(*cursor);
  ASSERT_EQ(cursor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  const std::vector<uint8_t> apple = Mark(*cursor);
  ASSERT_EQ(cursor->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  const std::vector<uint8_t> pear = Mark(*cursor);
  std::unique_ptr<TqbSrCursor> deleter(NewCursor(kByName));
  ASSERT_EQ(deleter->SetToCursor(*cursor), kqbResSuccess);
  // Deleting pear sends both cursors to the same crack. The two bookmarks taken there must compare
  // as equal although they come from different cursors.
  ASSERT_EQ(deleter->DeleteRecord({}), kqbResSuccess);
  const std::vector<uint8_t> crack_a = Mark(*cursor);
  const std::vector<uint8_t> crack_b = Mark(*deleter);
  cursor->SetToEnd();
  const std::vector<uint8_t> eof = Mark(*cursor);
  ASSERT_EQ(crack_a[8], kqbSrPosCrack);

  struct Case {
    const std::vector<uint8_t>* a;
    const std::vector<uint8_t>* b;
    int32_t expected;
  };
  // BOF lies before everything and EOF after everything, whatever the key; each equals itself.
  // Only between two records do the keys decide, here "apple" before "pear".
  const Case cases[] = {
      {&bof, &bof, 0},     {&bof, &apple, -1},   {&eof, &eof, 0},       {&eof, &apple, 1},
      {&apple, &bof, 1},   {&apple, &eof, -1},   {&apple, &apple, 0},   {&apple, &pear, -1},
      {&pear, &apple, 1},  {&crack_a, &crack_b, 0}, {&bof, &eof, -1},   {&eof, &bof, 1},
  };
  for (const Case& c : cases) {
    // No comparison in the table expects 7, so a call that left the result unset would be noticed.
    int32_t result = 7;
    ASSERT_EQ(cursor->CompareBookmarks(*c.a, *c.b, result), kqbResSuccess);
    EXPECT_EQ(result, c.expected) << (c.a - &bof) << " vs " << (c.b - &bof);
  }
  std::vector<uint8_t> bad = pear;
  // Byte 20 is the first byte of the key, so the check value no longer fits. The damaged bookmark
  // is tried on either side, as both have to be verified before comparing.
  bad[20] ^= 1;
  int32_t result = 7;
  EXPECT_EQ(cursor->CompareBookmarks(apple, bad, result), kqbResBookmarkMismatch);
  EXPECT_EQ(cursor->CompareBookmarks(bad, apple, result), kqbResBookmarkMismatch);
}

TEST_F(Bookmarks, PositioningFromAnotherCursor) {
  std::unique_ptr<TqbSrCursor> by_name(NewCursor(kByName));
  std::unique_ptr<TqbSrCursor> by_qty(NewCursor(kByQty));
  // A cursor on a different index can only be placed through a record, and at BOF there is none to
  // look up.
  EXPECT_EQ(by_qty->SetToCursor(*by_name), kqbResNoCurrentRecord) << "BOF on another index";
  ASSERT_EQ(by_name->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  ASSERT_EQ(by_name->GetNextRecord({}, kqbLockNone), kqbResSuccess);  // pear
  ASSERT_EQ(by_qty->SetToCursor(*by_name), kqbResSuccess);
  EXPECT_EQ(by_qty->Position(), kqbSrPosOnRecord);
  ASSERT_EQ(by_qty->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(IdOf(by_qty->RecordBuffer()), 3);

  std::unique_ptr<TqbSrCursor> twin(NewCursor(kByName));
  ASSERT_EQ(twin->SetToCursor(*by_name), kqbResSuccess);
  // On the same index the whole position is taken over, so the two bookmarks agree byte for byte.
  EXPECT_EQ(Mark(*twin), Mark(*by_name));

  TqbServerDataDict d(4096);
  d.NameTable("other");
  d.DefineField("Id", "", qbfldInt32, 0, 0, false);
  BuildTable("other", d);
  TqbSrTable* other = OpenTable("other");
  std::unique_ptr<TqbSrCursor> foreign(new TqbSrCursor(*other, true, 0, nullptr));
  EXPECT_EQ(foreign->SetToCursor(*by_name), kqbResCursorOfOtherTable);
}

}  // namespace

// ---- User key routines -------------------------------------------------------------

namespace {

// A table whose index 1 holds the number of each record that is not
// negative (the test library's routine gives the others no key).
class UserKeyChanges : public EngineTest {
 protected:
  UserKeyChanges() : EngineTest(QB_TEST_USER_KEYS_DIR) {}

  void SetUp() override {
    EngineTest::SetUp();
    TqbServerDataDict d(4096);
    d.DefineField("Number", "", qbfldInt32, 0, 0, false);
    d.DefineUserKeyIndex("NonNegative", "", 0, 4, true, true, false);
    BuildTable("user", d);
    // The table is opened only after its index has been given its routines, one that builds a key
    // and one that compares two. They come from the library in the directory passed to the base
    // class.
    ASSERT_TRUE(config_.AddKeyProc(dir_.string(), "user", 1, "qbtestkeys.so",
                                   "QbTestNonNegativeBuildKey", "QbTestCompare"));
    table_ = OpenTable("user");
  }
  std::vector<uint8_t> Number(int32_t n) {
    std::vector<uint8_t> record(static_cast<size_t>(table_->RecordLength()));
    table_->Dictionary().BlankRecord(record.data());
    uint8_t v[4];
    platform::StoreU32LE(v, static_cast<uint32_t>(n));
    table_->Dictionary().WriteFieldValue(0, record.data(), v);
    return record;
  }
  // Walks index 1 alone, so a record without a key is absent here while RecordCount still includes
  // it.
  std::vector<int32_t> InIndex() {
    TqbSrCursor cursor(*table_, false, 1, nullptr);
    return Walk(cursor);
  }

  TqbSrTable* table_ = nullptr;
};

TEST_F(UserKeyChanges, ARecordWithoutAKeyStaysOutOfTheIndexUntilItHasOne) {
  std::unique_ptr<TqbSrCursor> cursor(new TqbSrCursor(*table_, true, 1, nullptr));
  std::vector<uint8_t> five = Number(5);
  ASSERT_EQ(cursor->InsertRecord(five, kqbLockNone), kqbResSuccess);
  std::vector<uint8_t> minus = Number(-3);
  // The insert succeeds although the routine gives -3 no key: the record is stored and counted,
  // and only index 1 goes without it.
  ASSERT_EQ(cursor->InsertRecord(minus, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(cursor->Position(), kqbSrPosBOF) << "no key in this index: the cursor starts over";
  EXPECT_EQ(table_->RecordCount(), 2);
  EXPECT_EQ(InIndex(), (std::vector<int32_t>{5}));

  // Index 0 reaches every record, so it is the way to the one that index 1 leaves out. It was
  // inserted second and is found on the second step.
  std::unique_ptr<TqbSrCursor> by_ref(new TqbSrCursor(*table_, true, 0, nullptr));
  ASSERT_EQ(by_ref->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  ASSERT_EQ(by_ref->GetNextRecord({}, kqbLockNone), kqbResSuccess);
  ASSERT_EQ(IdOf(by_ref->RecordBuffer()), -3);
  // The record had no key and now gets one, so the change has to add to index 1 without removing
  // anything. The expected order puts 8 before 5, so this index does not run upwards by number.
  ASSERT_EQ(by_ref->ModifyRecord(Number(8), false), kqbResSuccess);
  EXPECT_EQ(InIndex(), (std::vector<int32_t>{8, 5}));
  // The opposite way: the key of 8 is removed and none takes its place, while the record itself
  // stays.
  ASSERT_EQ(by_ref->ModifyRecord(Number(-1), false), kqbResSuccess);
  EXPECT_EQ(InIndex(), (std::vector<int32_t>{5}));
  // The record has no key at this point, so the delete must manage without finding one in index 1
  // and leave 5 where it is.
  ASSERT_EQ(by_ref->DeleteRecord({}), kqbResSuccess);
  EXPECT_EQ(table_->RecordCount(), 1);
  EXPECT_EQ(InIndex(), (std::vector<int32_t>{5}));
}

}  // namespace
