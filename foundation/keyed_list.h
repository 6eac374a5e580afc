// Keyed lists and list items: the engine's collections.
//
// A TqbList holds TqbListItem objects and finds them by key: a short string
// (TqbStrListItem, TqbUCStrListItem), a signed 32-bit integer
// (TqbIntListItem) or the item's engine id (TqbSelfListItem). A list is
// sorted from its construction (ascending by the items' Compare, no two equal
// keys); an unsorted list keeps insertion order and may hold equal keys.
//
// Ownership is shared. An item records every list that holds it and lives
// while at least one does; the list that lets go of it last frees it (with
// delete). Items are therefore always made with new. An item with
// leave-all-lists set leaves every list as soon as any one list lets it go,
// and is freed then. Deleting an item directly takes it out of every list
// first, so it is safe at any time that no other thread can reach the item.
//
// Promises beyond the plain rules:
//  - a list never points at a freed item: a slot is deleted before its item
//    is freed, and an item that leaves a list (directly freed, or leaving all
//    its lists) is taken out by identity, never by key, so that in a list with
//    equal keys it is that very item that goes;
//  - Clear copes with items whose destructors remove or free other items of
//    the same list or of other lists while it runs;
//  - an item is held by a list at most once (a second insertion is refused);
//  - when two threads let go of an item from two lists at once, exactly one
//    of them frees it.
//
// Locking: each list has its own padlock (re-entrant); the locked operations
// hold it for their whole duration, including the destructors of the items
// they free. An item leaving all its lists takes the padlocks of those other
// lists while the first one is held, so threads that remove leave-all items
// through different lists must share an outer lock (the engine lock) to keep
// the locking order. Items and lists are allocated from the memory pools.
#ifndef QB_FOUNDATION_KEYED_LIST_H_
#define QB_FOUNDATION_KEYED_LIST_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/engine_ids.h"
#include "foundation/memory_pools.h"
#include "foundation/padlock.h"
#include "foundation/persistent.h"

// Instance memory of pooled classes: |size| bytes from qbPoolAlloc, zeroed
// before the constructor runs; returned with qbPoolFree and the same size.
void* qbObjectAlloc(size_t size);
void qbObjectFree(void* block, size_t size);

// Base of the engine's pooled objects. No fields.
class TqbObject {
 public:
  TqbObject() = default;
  virtual ~TqbObject() = default;
  TqbObject(const TqbObject&) = delete;
  TqbObject& operator=(const TqbObject&) = delete;

  static void* operator new(size_t size) { return qbObjectAlloc(size); }
  static void operator delete(void* block, size_t size) { qbObjectFree(block, size); }
  // The pools give 16-byte alignment and no arrays of engine objects exist.
  static void* operator new(size_t, std::align_val_t) = delete;
  static void* operator new[](size_t) = delete;
};

class TqbList;

// A key as a short string (length byte, at most 255 characters, 0 byte), the
// form in which string items keep their keys; Ptr() is the key pointer to pass
// to FindKey, ContainsKey and RemoveByKey of a string-keyed list.
class TqbShortStrKey {
 public:
  explicit TqbShortStrKey(std::string_view text);
  const void* Ptr() const { return bytes_; }

 private:
  unsigned char bytes_[257];
};

class TqbListItem : public TqbObject {
 public:
  TqbListItem() = default;
  // Takes the item out of every list that holds it (no list frees it then).
  ~TqbListItem() override;

  // Negative, 0 or positive when |key| is below, equal to or above this
  // item's key. |key| is a key pointer of the kind that Key() returns.
  virtual int32_t Compare(const void* key) const = 0;
  // Pointer to the item's key.
  virtual const void* Key() const = 0;

  // The number of lists that hold the item.
  int32_t ListCount() const;
  // When set, letting go of the item from any list takes it out of all its
  // lists and frees it.
  bool LeaveAllLists() const;
  void SetLeaveAllLists(bool flag);

 protected:
  // Takes the item out of every list that holds it, by identity, without
  // freeing it. |key_usable|: the item's Compare and Key still work (sorted
  // lists then find the slot by key). A class whose key lives in its own
  // fields calls this first in its destructor, so that no list can reach it
  // while its key is torn down.
  void LeaveOwnerLists(bool key_usable);

 private:
  friend class TqbList;

  // Records |list| as a holder. False when the list holds the item already or
  // the item is leaving its lists (the insertion is then refused).
  bool AttachList(TqbList* list);
  // Lets go of the item for |list| (whose slot is already gone): removes the
  // list from the holders; with leave-all-lists, takes the item out of all
  // other lists too. Returns the number of holders left; the caller frees the
  // item when it is 0.
  int32_t DetachList(TqbList* list);

  std::vector<TqbList*> owner_lists_;
  bool leave_all_lists_ = false;
  bool busy_ = false;  // detaching itself from its lists
};

// An item keyed by a case-sensitive short string, with an object value.
class TqbStrListItem : public TqbListItem {
 public:
  // The key is |text| cut to 255 characters.
  explicit TqbStrListItem(std::string_view text);
  ~TqbStrListItem() override;

  // Compares exactly (bytes as unsigned), the shorter string first.
  int32_t Compare(const void* key) const override;
  // The heap short string of the key.
  const void* Key() const override { return key_; }
  std::string KeyText() const;
  std::string_view KeyView() const { return qbHeapShortStrView(key_); }
  uintptr_t Object() const { return object_; }
  void SetObject(uintptr_t object) { object_ = object; }

 private:
  qbHeapShortStr key_;
  uintptr_t object_ = 0;
};

// As TqbStrListItem, with a-z compared as A-Z (nothing else is folded).
class TqbUCStrListItem : public TqbStrListItem {
 public:
  using TqbStrListItem::TqbStrListItem;
  int32_t Compare(const void* key) const override;
};

// An item keyed by a signed 32-bit integer; the key pointer is an int32_t*.
class TqbIntListItem : public TqbListItem {
 public:
  explicit TqbIntListItem(int32_t key) : key_(key) {}
  ~TqbIntListItem() override;

  int32_t Compare(const void* key) const override;
  const void* Key() const override { return &key_; }
  int32_t KeyValue() const { return key_; }

 private:
  int32_t key_;
};

// An item keyed by an engine id of its own (engine_ids.h), kept as qbIdKey.
// Throws std::overflow_error when the ids have run out.
class TqbSelfListItem : public TqbIntListItem {
 public:
  TqbSelfListItem() : TqbIntListItem(qbIdKey(qbNewId())) {}
  uint32_t Id() const { return qbIdOfKey(KeyValue()); }
};

class TqbList : public TqbPersistent {
 public:
  // An empty, sorted list.
  TqbList() = default;
  // Clear, then the list goes.
  ~TqbList() override;
  TqbList(const TqbList&) = delete;
  TqbList& operator=(const TqbList&) = delete;

  static void* operator new(size_t size) { return qbObjectAlloc(size); }
  static void operator delete(void* block, size_t size) { qbObjectFree(block, size); }
  static void* operator new(size_t, std::align_val_t) = delete;
  static void* operator new[](size_t) = delete;

  // True when inserted; False when refused (see InsertReturnIndex). The caller
  // keeps a refused item.
  bool Insert(TqbListItem* item);
  // Locked. Inserts |item| in key order (sorted) or at the end (unsorted) and
  // returns its index; -1 when refused: a sorted list holding an equal key,
  // an item this list holds already, a null item, or an item that is leaving
  // its lists. A refused item is not attached.
  int32_t InsertReturnIndex(TqbListItem* item);
  // Locked. Removes the first item whose key equals |key|, if any.
  void RemoveByKey(const void* key);
  // Locked / for a holder of Lock(). Removes the item at |index|; frees it
  // when no other list holds it. Nothing for an index outside 0..Count-1 or
  // while the list is clearing.
  void RemoveAt(int32_t index);
  void RemoveAtNoLock(int32_t index);
  // Locked. Removes every item, freeing those that no other list holds.
  void Clear();
  // Locked. True when an item with key |key| is held.
  bool ContainsKey(const void* key) const;
  // Locked / for a holder of Lock(). The index of the (first) item whose key
  // equals |key|; -1 when there is none or |key| is null.
  int32_t FindKey(const void* key) const;
  int32_t FindKeyNoLock(const void* key) const;
  // Locked / for a holder of Lock().
  int32_t Count() const;
  int32_t CountNoLock() const { return static_cast<int32_t>(items_.size()); }
  bool HasNoItems() const { return Count() == 0; }
  // Locked / for a holder of Lock(). The item at |index|; null outside
  // 0..Count-1.
  TqbListItem* ItemAt(int32_t index) const;
  TqbListItem* ItemAtNoLock(int32_t index) const {
    return index < 0 || index >= CountNoLock() ? nullptr : items_[static_cast<size_t>(index)];
  }
  // Locked. Sets the capacity of the slots to |n| when n is not below Count
  // and differs from the present capacity.
  void SetCapacity(int32_t n);
  int32_t Capacity() const;
  // Locked. Off always takes effect; on only while the list is empty.
  void SetSorted(bool flag);
  bool Sorted() const;
  // For callers that walk the list with the NoLock operations.
  void Lock() const { padlock_.Lock(); }
  void Unlock() const { padlock_.Unlock(); }
  TqbPadLock& Padlock() const { return padlock_; }

  // Locked. From another TqbList: empties this list, then inserts every item
  // of the source in the source's order, so that both hold the same items
  // (this list keeps its own sorted setting). Assigning a list to itself
  // changes nothing. Holds this list's padlock, then the source's while its
  // items are copied. Any other source: see persistent.h.
  void Assign(const TqbPersistent& source) override;
  const char* ClassName() const override { return "TqbList"; }

 private:
  friend class TqbListItem;

  // Binary search of a sorted list: true and |index| at the equal item, or
  // false and |index| where the key would be inserted.
  bool SearchSortedNoLock(const void* key, int32_t& index) const;
  // Deletes |item|'s slot (found by identity) without detaching or freeing
  // the item; works also while the list is clearing.
  void DropItemSlot(const TqbListItem* item, bool key_usable);

  std::vector<TqbListItem*> items_;
  bool sorted_ = true;
  bool clearing_ = false;
  mutable TqbPadLock padlock_;
};

#endif  // QB_FOUNDATION_KEYED_LIST_H_
