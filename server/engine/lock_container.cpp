// The table and record locks of one open table.
#include "server/engine/lock_container.h"

#include <algorithm>
#include <climits>
#include <new>

#include "foundation/memory_pools.h"

namespace {

// A pooled array of |capacity| + |growth| entries holding the |count| used
// entries of |old|, which is freed. Throws std::bad_alloc (|old| unchanged).
template <typename T>
T* GrowArray(T* old, int32_t& capacity, int32_t count, int32_t growth) {
  // Written as a subtraction because capacity + growth could itself overflow. Nothing has changed
  // yet when this throws.
  if (capacity > INT32_MAX - growth) throw std::bad_alloc();
  const int32_t larger = capacity + growth;
  T* fresh = static_cast<T*>(qbPoolAlloc(sizeof(T) * static_cast<size_t>(larger)));
  if (old != nullptr) {
    std::copy(old, old + count, fresh);
    // The pool is given the size of the old block, so capacity may be raised only after this call.
    qbPoolFree(old, sizeof(T) * static_cast<size_t>(capacity));
  }
  capacity = larger;
  return fresh;
}

template <typename T>
void FreeArray(T*& array, int32_t capacity) {
  if (array != nullptr) qbPoolFree(array, sizeof(T) * static_cast<size_t>(capacity));
  array = nullptr;
}

// Binary search over |count| entries whose key |key_of| gives.
template <typename T, typename KeyOf>
bool Search(const T* entries, int32_t count, uint32_t key, KeyOf key_of, int32_t& index) {
  // The entries must be in ascending key order, which the insertions below keep up. With no
  // entries hi starts at -1, the loop is skipped and index becomes 0.
  int32_t lo = 0;
  int32_t hi = count - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const uint32_t probe = key_of(entries[mid]);
    if (probe < key) {
      lo = mid + 1;
    } else if (probe > key) {
      hi = mid - 1;
    } else {
      index = mid;
      return true;
    }
  }
  // On a miss lo is the place where the key belongs. For 25 in {10, 20, 30}, mid 1 moves lo to 2,
  // then mid 2 moves hi to 1, so index is 2, just before 30.
  index = lo;
  return false;
}

}  // namespace

TqbLockContainer::~TqbLockContainer() {
  FreeArray(read_holders_, read_capacity_);
  FreeArray(record_locks_, record_capacity_);
}

bool TqbLockContainer::FindReadHolder(uint32_t holder, int32_t& index) const {
  return Search(read_holders_, read_count_, holder, [](uint32_t h) { return h; }, index);
}

bool TqbLockContainer::FindRecordLock(uint32_t reference, int32_t& index) const {
  return Search(record_locks_, record_count_, reference,
                [](const RecordLock& lock) { return lock.reference; }, index);
}

bool TqbLockContainer::AddReadLock(uint32_t holder) {
  // Only another holder's write lock refuses. The holder's own write lock is turned into a read
  // lock further down.
  if (write_locked_ && write_holder_ != holder) return false;
  int32_t index = 0;
  // Read locks aren't counted per holder: a repeated request adds no entry, and a single
  // RemoveReadLock ends them all.
  if (!FindReadHolder(holder, index)) {
    if (read_count_ == read_capacity_) {
      read_holders_ = GrowArray(read_holders_, read_capacity_, read_count_, kReadGrowth);
    }
    // The ranges overlap, so the copy runs from the end. To insert 20 into {10, 30}, index is 1,
    // 30 moves to position 2 and 20 takes position 1.
    std::copy_backward(read_holders_ + index, read_holders_ + read_count_,
                       read_holders_ + read_count_ + 1);
    read_holders_[index] = holder;
    ++read_count_;
  }
  // The downgrade comes last, so that a failed growth leaves the write lock.
  if (write_locked_) write_locked_ = false;
  return true;
}

bool TqbLockContainer::AddWriteLock(uint32_t holder) {
  // A repeated request by the writer succeeds without being counted, so one RemoveWriteLock
  // releases it.
  if (write_locked_) return write_holder_ == holder;
  if (read_count_ > 1) return false;
  // A sole reader may upgrade. Its read entry stays in the array, so it is still a reader after
  // RemoveWriteLock.
  if (read_count_ == 1 && read_holders_[0] != holder) return false;
  write_locked_ = true;
  write_holder_ = holder;
  return true;
}

bool TqbLockContainer::RemoveReadLock(uint32_t holder) {
  // While the holder has the write lock its read entry can't be taken away; the write lock has to
  // go first.
  if (write_locked_ && write_holder_ == holder) return false;
  int32_t index = 0;
  if (!FindReadHolder(holder, index)) return false;
  std::copy(read_holders_ + index + 1, read_holders_ + read_count_, read_holders_ + index);
  --read_count_;
  return true;
}

bool TqbLockContainer::RemoveWriteLock(uint32_t holder) {
  if (!write_locked_ || write_holder_ != holder) return false;
  // write_holder_ keeps its old value, which is harmless because it is read only while
  // write_locked_ is true.
  write_locked_ = false;
  return true;
}

int32_t TqbLockContainer::TestReadLock(uint32_t holder) const {
  // Only read entries count here: a writer that never had a read lock gives kNotLocked. A holder
  // that shares the lock with other readers gets kLockedByHolder.
  if (read_count_ == 0) return kNotLocked;
  int32_t index = 0;
  return FindReadHolder(holder, index) ? kLockedByHolder : kLockedByOther;
}

int32_t TqbLockContainer::TestWriteLock(uint32_t holder) const {
  if (!write_locked_) return kNotLocked;
  return write_holder_ == holder ? kLockedByHolder : kLockedByOther;
}

bool TqbLockContainer::AddRecordLock(uint32_t owner, uint32_t cursor, uint32_t reference) {
  int32_t index = 0;
  // A record has at most one lock, and it belongs to the cursor. The owner is stored but not
  // compared, so a second cursor of the same owner is refused, while the same cursor succeeds
  // again without a new entry.
  if (FindRecordLock(reference, index)) return record_locks_[index].cursor == cursor;
  if (record_count_ == record_capacity_) {
    record_locks_ = GrowArray(record_locks_, record_capacity_, record_count_, kRecordGrowth);
  }
  // Opening the gap at the position found keeps the array sorted by reference, which
  // FindRecordLock depends on.
  std::copy_backward(record_locks_ + index, record_locks_ + record_count_,
                     record_locks_ + record_count_ + 1);
  record_locks_[index] = RecordLock{owner, cursor, reference};
  ++record_count_;
  return true;
}

bool TqbLockContainer::RemoveRecordLock(uint32_t cursor, uint32_t reference) {
  int32_t index = 0;
  if (!FindRecordLock(reference, index) || record_locks_[index].cursor != cursor) return false;
  std::copy(record_locks_ + index + 1, record_locks_ + record_count_, record_locks_ + index);
  --record_count_;
  return true;
}

int32_t TqbLockContainer::TestRecordLock(uint32_t cursor, uint32_t reference) const {
  int32_t index = 0;
  if (!FindRecordLock(reference, index)) return kNotLocked;
  return record_locks_[index].cursor == cursor ? kLockedByHolder : kLockedByOther;
}

void TqbLockContainer::RemoveCursorLocks(uint32_t cursor) {
  int32_t kept = 0;
  for (int32_t i = 0; i < record_count_; ++i) {
    // Entries that stay are moved forward in place; kept never passes i, so nothing unread is
    // overwritten, and the reference order survives. With cursors 5, 7, 5, 8, removing 5 leaves 7,
    // 8 and a count of 2.
    if (record_locks_[i].cursor != cursor) record_locks_[kept++] = record_locks_[i];
  }
  record_count_ = kept;
}
