/*
 * Drives TqbLockContainer through scripted steps, growth checks and random operations. Table locks
 * are held by holder id, in read and write form; record locks tie a record reference to a cursor
 * and an owner. The scripted tests pass Step lists to RunSequence, which sends each one through
 * Apply to a single container, so a step's expected answer depends on all steps before it. The
 * other tests call the container directly and also read its arrays by position, which must stay
 * sorted.
 */
#include "server/engine/lock_container.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int32_t kNone = TqbLockContainer::kNotLocked;
constexpr int32_t kMine = TqbLockContainer::kLockedByHolder;
constexpr int32_t kOther = TqbLockContainer::kLockedByOther;

enum class Op {
  kAddRead,
  kAddWrite,
  kRemoveRead,
  kRemoveWrite,
  kTestRead,
  kTestWrite,
  kAddRecord,
  kRemoveRecord,
  kTestRecord,
  kRemoveCursor,
};

// For table lock steps the reference is unused and written as 0.
struct Step {
  Op op;
  uint32_t id;         // holder, or cursor for record operations
  uint32_t reference;  // record operations
  int32_t expected;    // 1/0 for Boolean answers, the test answer otherwise
};

// Boolean answers turn into 1 or 0 on return, so one integer field can hold the expected result of
// either kind of call.
int32_t Apply(TqbLockContainer& locks, const Step& s) {
  switch (s.op) {
    case Op::kAddRead: return locks.AddReadLock(s.id);
    case Op::kAddWrite: return locks.AddWriteLock(s.id);
    case Op::kRemoveRead: return locks.RemoveReadLock(s.id);
    case Op::kRemoveWrite: return locks.RemoveWriteLock(s.id);
    case Op::kTestRead: return locks.TestReadLock(s.id);
    case Op::kTestWrite: return locks.TestWriteLock(s.id);
    // The owner is derived from the cursor, for example owner 111 for cursor 11, so the two
    // numbers never coincide.
    case Op::kAddRecord: return locks.AddRecordLock(100 + s.id, s.id, s.reference);
    case Op::kRemoveRecord: return locks.RemoveRecordLock(s.id, s.reference);
    case Op::kTestRecord: return locks.TestRecordLock(s.id, s.reference);
    // This call gives no answer to compare, so the step itself cannot fail; its effect shows in
    // the record tests that follow it.
    case Op::kRemoveCursor: locks.RemoveCursorLocks(s.id); return s.expected;
  }
  return -1;
}

// A mismatch does not stop the run, so later failures may only follow from the first one. Steps
// are numbered from 1 in the message.
void RunSequence(const std::vector<Step>& steps) {
  TqbLockContainer locks;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(Apply(locks, steps[i]), steps[i].expected) << "step " << i + 1;
  }
}

// ---- Table locks -----------------------------------------------------------------------------

TEST(LockContainer, TableLockSequence) {
  // Follows holder 7 from reader to writer and back. A write lock needs that no other holder
  // reads, and it is added beside the read lock, which then cannot be removed until the write lock
  // goes. Asking for a read lock while writing gives up the write lock, whereas RemoveWrite leaves
  // the read lock in place, as holder 9 shows at the end.
  RunSequence({
      {Op::kTestRead, 7, 0, kNone},
      {Op::kTestWrite, 7, 0, kNone},
      {Op::kAddRead, 7, 0, 1},
      {Op::kAddRead, 7, 0, 1},  // already held
      {Op::kTestRead, 7, 0, kMine},
      {Op::kTestRead, 9, 0, kOther},
      {Op::kAddRead, 3, 0, 1},
      {Op::kAddWrite, 7, 0, 0},  // 3 reads too
      {Op::kRemoveRead, 3, 0, 1},
      {Op::kRemoveRead, 3, 0, 0},  // gone
      {Op::kAddWrite, 7, 0, 1},    // 7 is the only reader: upgrade
      {Op::kTestRead, 7, 0, kMine},  // its read lock stays
      {Op::kTestWrite, 7, 0, kMine},
      {Op::kTestWrite, 9, 0, kOther},
      {Op::kAddWrite, 7, 0, 1},  // held already
      {Op::kAddRead, 9, 0, 0},   // refused while 7 writes
      {Op::kAddWrite, 9, 0, 0},
      {Op::kRemoveWrite, 9, 0, 0},
      {Op::kRemoveRead, 7, 0, 0},  // the write holder keeps its read lock
      {Op::kAddRead, 7, 0, 1},     // downgrade: the write lock goes
      {Op::kTestWrite, 7, 0, kNone},
      {Op::kTestRead, 7, 0, kMine},
      {Op::kRemoveWrite, 7, 0, 0},
      {Op::kAddRead, 9, 0, 1},
      {Op::kAddWrite, 9, 0, 0},  // 7 reads too
      {Op::kRemoveRead, 7, 0, 1},
      {Op::kRemoveRead, 7, 0, 0},
      {Op::kAddWrite, 9, 0, 1},
      {Op::kRemoveWrite, 9, 0, 1},
      {Op::kTestWrite, 9, 0, kNone},
      {Op::kTestRead, 9, 0, kMine},
      {Op::kRemoveRead, 9, 0, 1},
      {Op::kTestRead, 9, 0, kNone},
  });
}

// Here 5 writes without having read first, so TestRead answers kNone although the table is write
// locked. Its AddRead then replaces the write lock with a read lock, which lets 6 in and in turn
// blocks 5 from writing again.
TEST(LockContainer, WriteLockWithoutReadLockDowngradesIntoOne) {
  RunSequence({
      {Op::kAddWrite, 5, 0, 1},
      {Op::kTestRead, 5, 0, kNone},
      {Op::kAddRead, 6, 0, 0},
      {Op::kAddRead, 5, 0, 1},
      {Op::kTestWrite, 5, 0, kNone},
      {Op::kTestRead, 5, 0, kMine},
      {Op::kAddRead, 6, 0, 1},
      {Op::kAddWrite, 5, 0, 0},
  });
}

// ---- Record locks ----------------------------------------------------------------------------

TEST(LockContainer, RecordLockSequence) {
  constexpr uint32_t kA = 11;
  constexpr uint32_t kB = 12;
  // Removing cursor A drops both 0x1088 and 0x3020 and leaves B's two locks alone. The references
  // from 0x80000000 up would be negative as signed numbers, so they check that lookup treats them
  // as unsigned.
  RunSequence({
      {Op::kTestRecord, kA, 0, kNone},
      {Op::kTestRecord, kA, 0x1088, kNone},
      {Op::kTestRecord, kA, 0xFFFFFFFFu, kNone},
      {Op::kRemoveRecord, kA, 0x1088, 0},
      {Op::kAddRecord, kA, 0x1088, 1},
      {Op::kAddRecord, kA, 0x1088, 1},  // again: no second entry (below)
      {Op::kAddRecord, kB, 0x1088, 0},  // the lock stays with A
      {Op::kTestRecord, kA, 0x1088, kMine},
      {Op::kTestRecord, kB, 0x1088, kOther},
      {Op::kRemoveRecord, kB, 0x1088, 0},
      {Op::kAddRecord, kB, 0x2000, 1},
      {Op::kAddRecord, kA, 0x3020, 1},
      {Op::kAddRecord, kB, 0x80000000u, 1},
      {Op::kRemoveCursor, kA, 0, 0},
      {Op::kTestRecord, kB, 0x1088, kNone},
      {Op::kTestRecord, kB, 0x3020, kNone},
      {Op::kTestRecord, kA, 0x2000, kOther},
      {Op::kTestRecord, kB, 0x80000000u, kMine},
      {Op::kAddRecord, kB, 0x1088, 1},
      {Op::kRemoveRecord, kB, 0x2000, 1},
      {Op::kRemoveRecord, kB, 0x2000, 0},
      {Op::kTestRecord, kB, 0x2000, kNone},
  });
}

TEST(LockContainer, RelockKeepsOneEntryAndCursorRemovalKeepsOthersInOrder) {
  TqbLockContainer locks;
  EXPECT_TRUE(locks.AddRecordLock(1, 11, 0x1088));
  EXPECT_TRUE(locks.AddRecordLock(1, 11, 0x1088));
  EXPECT_EQ(locks.RecordLockCount(), 1);
  // Cursor 12 with owner 2 takes three references out of order, and cursor 11 with owner 1 takes
  // 0x3000. Sorted, 11's entries 0x1088 and 0x3000 are neighbours, so a removal that skipped the
  // entry after a removed one would leave 0x3000 behind.
  for (uint32_t ref : {0x5000u, 0x1000u, 0x9000u, 0x3000u}) {
    EXPECT_TRUE(locks.AddRecordLock(ref == 0x3000u ? 1 : 2, ref == 0x3000u ? 11 : 12, ref));
  }
  locks.RemoveCursorLocks(11);
  // Stops the test on a wrong count, because the reads by position below need three entries.
  ASSERT_EQ(locks.RecordLockCount(), 3);
  EXPECT_EQ(locks.RecordReferenceAt(0), 0x1000u);
  EXPECT_EQ(locks.RecordReferenceAt(1), 0x5000u);
  EXPECT_EQ(locks.RecordReferenceAt(2), 0x9000u);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(locks.RecordCursorAt(i), 12u);
    EXPECT_EQ(locks.RecordOwnerAt(i), 2u);
  }
}

// ---- Growth and order ------------------------------------------------------------------------

TEST(LockContainer, ArraysGrowByTheirStepsAndStaySorted) {
  TqbLockContainer locks;
  EXPECT_EQ(locks.ReadCapacity(), 0);
  EXPECT_EQ(locks.RecordCapacity(), 0);
  // 40 holders in a scrambled order: capacity 32 up to the 32nd, 64 from the 33rd.
  for (uint32_t i = 0; i < 40; ++i) {
    // 17 and 40 share no factor, so the offsets 0, 17, 34, 11 and so on reach each of 0 to 39
    // once.
    ASSERT_TRUE(locks.AddReadLock(1000 + (i * 17) % 40));
    EXPECT_EQ(locks.ReadCapacity(), i < 32 ? 32 : 64) << i;
  }
  ASSERT_EQ(locks.ReadLockCount(), 40);
  for (int32_t i = 0; i < 40; ++i) EXPECT_EQ(locks.ReadHolderAt(i), 1000u + i);
  // 70 record locks: capacity 64 up to the 64th, 128 from the 65th.
  for (uint32_t i = 0; i < 70; ++i) {
    // The same trick with 29 and 70: the multipliers run 0, 29, 58, 17 and so on without a repeat.
    const uint32_t ref = 0x1000 + ((i * 29) % 70) * 0x20;
    // Owner and cursor are computed from the reference, so an entry whose parts were separated
    // while shifting or growing can be recognized afterwards.
    ASSERT_TRUE(locks.AddRecordLock(ref + 1, ref + 2, ref));
    EXPECT_EQ(locks.RecordCapacity(), i < 64 ? 64 : 128) << i;
  }
  ASSERT_EQ(locks.RecordLockCount(), 70);
  for (int32_t i = 0; i < 70; ++i) {
    const uint32_t ref = 0x1000 + static_cast<uint32_t>(i) * 0x20;
    EXPECT_EQ(locks.RecordReferenceAt(i), ref);
    EXPECT_EQ(locks.RecordCursorAt(i), ref + 2);  // each entry moved whole
    EXPECT_EQ(locks.RecordOwnerAt(i), ref + 1);
  }
}

// Random operations against a plain model: the arrays must answer as a set of
// holders and a map of references to cursors would.
TEST(LockContainer, AgreesWithAModelUnderRandomOperations) {
  TqbLockContainer locks;
  std::set<uint32_t> readers;
  std::map<uint32_t, uint32_t> records;
  // The fixed seed repeats the same operations on each run, so a failure can be reproduced.
  std::mt19937 random(20240601);
  for (int step = 0; step < 20000; ++step) {
    const uint32_t id = random() % 8 + 1;
    // The factor gives distinct values that fit 32 bits: 127 gives 0x7F00007F, 128 gives
    // 0x80000080 and the largest, 199, gives 0xC70000C7.
    const uint32_t ref = (random() % 200) * 0x1000001u;  // spans the signed boundary
    switch (random() % 6) {
      case 0:
        // Must succeed every time, even for a repeated id, because this test never takes a write
        // lock.
        ASSERT_TRUE(locks.AddReadLock(id));
        readers.insert(id);
        break;
      case 1:
        ASSERT_EQ(locks.RemoveReadLock(id), readers.erase(id) == 1);
        break;
      case 2: {
        auto it = records.find(ref);
        const bool expected = it == records.end() || it->second == id;
        ASSERT_EQ(locks.AddRecordLock(0, id, ref), expected);
        // emplace leaves an existing entry alone, so a refused lock does not change the model's
        // cursor.
        records.emplace(ref, id);
        break;
      }
      case 3: {
        auto it = records.find(ref);
        const bool expected = it != records.end() && it->second == id;
        ASSERT_EQ(locks.RemoveRecordLock(id, ref), expected);
        if (expected) records.erase(it);
        break;
      }
      case 4:
        // Clears a cursor in only one of twenty such draws; doing it more often would keep the
        // record array short.
        if (random() % 20 == 0) {
          locks.RemoveCursorLocks(id);
          std::erase_if(records, [id](const auto& entry) { return entry.second == id; });
        }
        break;
      default: {
        auto it = records.find(ref);
        const int32_t expected = it == records.end() ? kNone : (it->second == id ? kMine : kOther);
        ASSERT_EQ(locks.TestRecordLock(id, ref), expected);
        // A holder's own read lock decides the answer even when others read too.
        const int32_t read_expected =
            readers.empty() ? kNone : (readers.count(id) != 0 ? kMine : kOther);
        ASSERT_EQ(locks.TestReadLock(id), read_expected);
        break;
      }
    }
  }
  ASSERT_EQ(locks.RecordLockCount(), static_cast<int32_t>(records.size()));
  int32_t i = 0;
  // The map runs through its unsigned keys in ascending order, the order the container's array
  // must have.
  for (const auto& [ref, cursor] : records) {
    EXPECT_EQ(locks.RecordReferenceAt(i), ref);
    EXPECT_EQ(locks.RecordCursorAt(i), cursor);
    ++i;
  }
}

}  // namespace
