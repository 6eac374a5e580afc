// The lock container: the table and record locks of one open table.
//
// Every open table owns one container. It holds at most one table write lock,
// any number of table read locks, and record locks, each on one record
// reference. Locks live only in memory for as long as the table is open:
// nothing is written to disk and no operating-system file lock is taken.
//
// The container only answers yes or no. Who may lock what, and the result
// codes of a refusal, belong to the server table: table-lock holders are
// session ids, record locks belong to cursors (the owner stored beside a
// record lock is kept, never compared).
//
// Rules kept here:
//  - a read lock is refused while another holder has the write lock; the
//    write holder's own read-lock request downgrades it (the write lock goes,
//    the read lock stays);
//  - a write lock is granted only when no other holder has a read lock; the
//    holder's own read lock stays beside it (an upgrade);
//  - the write holder cannot remove a read lock while it holds the write lock;
//  - one record lock per reference: another cursor is refused, the same
//    cursor is answered yes without a second entry.
//
// The holders and the record locks are kept in arrays sorted for binary
// search, from the pooled allocator: the read array grows by 32 entries and
// the record array by 64 whenever an insertion finds it full; they never
// shrink. Ids and record references are unsigned 32-bit values, ordered
// unsigned.
//
// No lock of its own: the container is used under the engine lock, and by a
// rebuild worker only while it holds the table's write lock.
#ifndef QB_SERVER_ENGINE_LOCK_CONTAINER_H_
#define QB_SERVER_ENGINE_LOCK_CONTAINER_H_

#include <cstdint>

#include "foundation/keyed_list.h"

class TqbLockContainer : public TqbObject {
 public:
  // Growth steps of the two arrays, in entries.
  static constexpr int32_t kReadGrowth = 32;
  static constexpr int32_t kRecordGrowth = 64;

  // Answers of TestReadLock, TestWriteLock and TestRecordLock.
  static constexpr int32_t kNotLocked = 0;
  static constexpr int32_t kLockedByHolder = 1;
  static constexpr int32_t kLockedByOther = 2;

  // Empty: no write lock, no read locks, no record locks, nothing allocated.
  TqbLockContainer() = default;
  // Frees both arrays; every lock goes with the container.
  ~TqbLockContainer() override;

  // True when |holder| now has a read lock. While write locked: another
  // holder is refused (False); the write holder's write lock is released and
  // it gets a read lock. A holder that has a read lock already is answered
  // True. Throws std::bad_alloc when the array cannot grow (nothing changes).
  bool AddReadLock(uint32_t holder);
  // True when |holder| now has the write lock: it had it already, or no
  // write lock is held and no holder but |holder| has a read lock. A read
  // lock of |holder| stays in place.
  bool AddWriteLock(uint32_t holder);
  // True when |holder|'s read lock was removed. False when it has none, and
  // False while it holds the write lock.
  bool RemoveReadLock(uint32_t holder);
  // True when |holder| held the write lock, which is released; else False.
  bool RemoveWriteLock(uint32_t holder);
  // kNotLocked when no holder has a read lock, kLockedByHolder when |holder|
  // has one, kLockedByOther when others have read locks but |holder| has not.
  int32_t TestReadLock(uint32_t holder) const;
  // kNotLocked, kLockedByHolder or kLockedByOther for the write lock.
  int32_t TestWriteLock(uint32_t holder) const;

  // True when |cursor| now holds the lock on |reference|: it held it already
  // (no second entry), or nobody did and the entry (owner, cursor, reference)
  // was added. False when another cursor holds it. Throws std::bad_alloc when
  // the array cannot grow (nothing changes).
  bool AddRecordLock(uint32_t owner, uint32_t cursor, uint32_t reference);
  // True when |cursor| held the lock on |reference|, which is removed; False
  // when the reference is not locked or another cursor holds it.
  bool RemoveRecordLock(uint32_t cursor, uint32_t reference);
  // kNotLocked, kLockedByHolder (by |cursor|) or kLockedByOther.
  int32_t TestRecordLock(uint32_t cursor, uint32_t reference) const;
  // Removes every record lock of |cursor|; the others keep their order.
  void RemoveCursorLocks(uint32_t cursor);

  // Inspection: the number of read locks and record locks, the entries
  // allocated for each, and the entry at |index| (0..count-1) in sorted order.
  int32_t ReadLockCount() const { return read_count_; }
  int32_t ReadCapacity() const { return read_capacity_; }
  uint32_t ReadHolderAt(int32_t index) const { return read_holders_[index]; }
  int32_t RecordLockCount() const { return record_count_; }
  int32_t RecordCapacity() const { return record_capacity_; }
  uint32_t RecordReferenceAt(int32_t index) const { return record_locks_[index].reference; }
  uint32_t RecordCursorAt(int32_t index) const { return record_locks_[index].cursor; }
  uint32_t RecordOwnerAt(int32_t index) const { return record_locks_[index].owner; }

 private:
  struct RecordLock {
    uint32_t owner;
    uint32_t cursor;
    uint32_t reference;
  };

  // Binary search: true and |index| at the equal entry, or false and |index|
  // at the insertion point.
  bool FindReadHolder(uint32_t holder, int32_t& index) const;
  bool FindRecordLock(uint32_t reference, int32_t& index) const;

  bool write_locked_ = false;
  uint32_t write_holder_ = 0;
  uint32_t* read_holders_ = nullptr;
  int32_t read_capacity_ = 0;
  int32_t read_count_ = 0;
  RecordLock* record_locks_ = nullptr;
  int32_t record_capacity_ = 0;
  int32_t record_count_ = 0;
};

#endif  // QB_SERVER_ENGINE_LOCK_CONTAINER_H_
