// An item's holder record (owner lists, busy, leave-all-lists) is guarded by
// one of a small set of leaf mutexes chosen by the item's address. They are
// held only around the record itself, never while a list is called, so they
// add no lock-ordering constraint; they make "remove the holder and count the
// rest" one step, so that two threads letting go of an item from two lists
// cannot both free it.
#include "foundation/keyed_list.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include "foundation/lock_guard.h"
#include "foundation/low_level.h"

namespace {

constexpr size_t kRecordLockCount = 64;
std::mutex g_record_locks[kRecordLockCount];

std::mutex& RecordLockOf(const void* item) {
  return g_record_locks[std::hash<const void*>{}(item) % kRecordLockCount];
}

std::string_view ShortStrOfKey(const void* key) {
  return qbHeapShortStrView(static_cast<qbHeapShortStr>(key));
}

// Sets a flag for the life of the scope and then restores it, also when an
// exception passes.
class ScopedFlag {
 public:
  explicit ScopedFlag(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
  ~ScopedFlag() { flag_ = saved_; }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

}  // namespace

// ---- Pooled instances --------------------------------------------------------------

void* qbObjectAlloc(size_t size) {
  void* block = qbPoolAlloc(size == 0 ? 1 : size);
  std::memset(block, 0, size);
  return block;
}

void qbObjectFree(void* block, size_t size) {
  qbPoolFree(block, size == 0 ? 1 : size);
}

// ---- Short-string keys ---------------------------------------------------------------

TqbShortStrKey::TqbShortStrKey(std::string_view text) {
  const size_t n = std::min<size_t>(text.size(), kqbShortStrMax);
  bytes_[0] = static_cast<unsigned char>(n);
  if (n > 0) std::memcpy(bytes_ + 1, text.data(), n);
  bytes_[n + 1] = 0;
}

// ---- Items -------------------------------------------------------------------------------

TqbListItem::~TqbListItem() {
  LeaveOwnerLists(false);
}

int32_t TqbListItem::ListCount() const {
  std::lock_guard<std::mutex> guard(RecordLockOf(this));
  return static_cast<int32_t>(owner_lists_.size());
}

bool TqbListItem::LeaveAllLists() const {
  std::lock_guard<std::mutex> guard(RecordLockOf(this));
  return leave_all_lists_;
}

void TqbListItem::SetLeaveAllLists(bool flag) {
  std::lock_guard<std::mutex> guard(RecordLockOf(this));
  leave_all_lists_ = flag;
}

bool TqbListItem::AttachList(TqbList* list) {
  std::lock_guard<std::mutex> guard(RecordLockOf(this));
  if (busy_) return false;
  if (std::find(owner_lists_.begin(), owner_lists_.end(), list) != owner_lists_.end()) {
    return false;
  }
  owner_lists_.push_back(list);
  return true;
}

int32_t TqbListItem::DetachList(TqbList* list) {
  std::vector<TqbList*> others;
  {
    std::lock_guard<std::mutex> guard(RecordLockOf(this));
    // Busy: the item is taking itself out of its lists (in this thread, or
    // in another that will free it); the caller's slot is already gone.
    if (busy_) return static_cast<int32_t>(owner_lists_.size());
    const auto it = std::find(owner_lists_.begin(), owner_lists_.end(), list);
    if (it != owner_lists_.end()) owner_lists_.erase(it);
    if (!leave_all_lists_ || owner_lists_.empty()) {
      return static_cast<int32_t>(owner_lists_.size());
    }
    busy_ = true;
    others = owner_lists_;
  }
  // From the last holder to the first, each deletes its slot of this very
  // item; none frees it.
  for (auto it = others.rbegin(); it != others.rend(); ++it) (*it)->DropItemSlot(this, true);
  std::lock_guard<std::mutex> guard(RecordLockOf(this));
  owner_lists_.clear();
  busy_ = false;
  return 0;
}

void TqbListItem::LeaveOwnerLists(bool key_usable) {
  std::vector<TqbList*> holders;
  {
    std::lock_guard<std::mutex> guard(RecordLockOf(this));
    if (owner_lists_.empty()) return;
    busy_ = true;
    holders = owner_lists_;
  }
  for (TqbList* list : holders) list->DropItemSlot(this, key_usable);
  std::lock_guard<std::mutex> guard(RecordLockOf(this));
  owner_lists_.clear();
  busy_ = false;
}

TqbStrListItem::TqbStrListItem(std::string_view text) : key_(qbHeapShortStrNew(text)) {}

TqbStrListItem::~TqbStrListItem() {
  LeaveOwnerLists(true);
  qbHeapShortStrFree(key_);
}

int32_t TqbStrListItem::Compare(const void* key) const {
  return qbCompareShortString(ShortStrOfKey(key), KeyView(), kqbShortStrMax);
}

std::string TqbStrListItem::KeyText() const {
  return std::string(KeyView());
}

int32_t TqbUCStrListItem::Compare(const void* key) const {
  return qbCompareShortStringNoCase(ShortStrOfKey(key), KeyView(), kqbShortStrMax);
}

TqbIntListItem::~TqbIntListItem() {
  LeaveOwnerLists(true);
}

int32_t TqbIntListItem::Compare(const void* key) const {
  return qbCompareLongInt(*static_cast<const int32_t*>(key), key_);
}

// ---- Lists ---------------------------------------------------------------------------------

TqbList::~TqbList() {
  Clear();
}

bool TqbList::SearchSortedNoLock(const void* key, int32_t& index) const {
  int32_t lo = 0;
  int32_t hi = CountNoLock() - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t c = items_[static_cast<size_t>(mid)]->Compare(key);
    if (c == 0) {
      index = mid;
      return true;
    }
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  index = lo;
  return false;
}

bool TqbList::Insert(TqbListItem* item) {
  return InsertReturnIndex(item) >= 0;
}

int32_t TqbList::InsertReturnIndex(TqbListItem* item) {
  TqbLockGuard guard(padlock_);
  if (item == nullptr) return -1;
  int32_t position = CountNoLock();
  if (sorted_ && !items_.empty() && SearchSortedNoLock(item->Key(), position)) return -1;
  // Room first, so that nothing can fail once the item is attached.
  if (items_.size() == items_.capacity()) items_.reserve(std::max<size_t>(8, items_.size() * 2));
  if (!item->AttachList(this)) return -1;
  items_.insert(items_.begin() + position, item);
  return position;
}

void TqbList::RemoveByKey(const void* key) {
  TqbLockGuard guard(padlock_);
  const int32_t index = FindKeyNoLock(key);
  if (index >= 0) RemoveAtNoLock(index);
}

void TqbList::RemoveAt(int32_t index) {
  TqbLockGuard guard(padlock_);
  RemoveAtNoLock(index);
}

void TqbList::RemoveAtNoLock(int32_t index) {
  if (clearing_ || index < 0 || index >= CountNoLock()) return;
  TqbListItem* item = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);  // the slot goes before the item may
  if (item->DetachList(this) == 0) delete item;
}

void TqbList::Clear() {
  TqbLockGuard guard(padlock_);
  ScopedFlag clearing(clearing_);
  // One item at a time from the end, its slot deleted before it may be freed:
  // a destructor that frees or takes out other items of this list (their
  // slots go at once) or of other lists leaves the rest consistent.
  // Removals by key or index that reach this list meanwhile do nothing; the
  // loop takes those items in turn.
  while (!items_.empty()) {
    TqbListItem* item = items_.back();
    items_.pop_back();
    if (item->DetachList(this) == 0) delete item;
  }
}

bool TqbList::ContainsKey(const void* key) const {
  return FindKey(key) >= 0;
}

int32_t TqbList::FindKey(const void* key) const {
  TqbLockGuard guard(padlock_);
  return FindKeyNoLock(key);
}

int32_t TqbList::FindKeyNoLock(const void* key) const {
  if (key == nullptr || items_.empty()) return -1;
  if (sorted_) {
    int32_t index;
    return SearchSortedNoLock(key, index) ? index : -1;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->Compare(key) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TqbList::Count() const {
  TqbLockGuard guard(padlock_);
  return CountNoLock();
}

TqbListItem* TqbList::ItemAt(int32_t index) const {
  TqbLockGuard guard(padlock_);
  return ItemAtNoLock(index);
}

void TqbList::SetCapacity(int32_t n) {
  TqbLockGuard guard(padlock_);
  if (n < CountNoLock() || static_cast<size_t>(n) == items_.capacity()) return;
  std::vector<TqbListItem*> resized;
  resized.reserve(static_cast<size_t>(n));
  resized.assign(items_.begin(), items_.end());
  items_.swap(resized);
}

int32_t TqbList::Capacity() const {
  TqbLockGuard guard(padlock_);
  return static_cast<int32_t>(items_.capacity());
}

void TqbList::SetSorted(bool flag) {
  TqbLockGuard guard(padlock_);
  sorted_ = flag && items_.empty();
}

bool TqbList::Sorted() const {
  TqbLockGuard guard(padlock_);
  return sorted_;
}

void TqbList::DropItemSlot(const TqbListItem* item, bool key_usable) {
  TqbLockGuard guard(padlock_);
  if (key_usable && sorted_) {
    int32_t index;
    if (SearchSortedNoLock(item->Key(), index) && items_[static_cast<size_t>(index)] == item) {
      items_.erase(items_.begin() + index);
      return;
    }
  }
  const auto it = std::find(items_.begin(), items_.end(), item);
  if (it != items_.end()) items_.erase(it);
}

void TqbList::Assign(const TqbPersistent& source) {
  const auto* other = dynamic_cast<const TqbList*>(&source);
  if (other == nullptr) {
    TqbPersistent::Assign(source);
    return;
  }
  if (other == this) return;
  TqbLockGuard guard(padlock_);
  Clear();
  // The source's items are read after this list's items have gone, whose
  // destructors may have changed the source.
  TqbLockGuard source_guard(other->padlock_);
  const std::vector<TqbListItem*> items = other->items_;
  for (TqbListItem* item : items) InsertReturnIndex(item);
}
