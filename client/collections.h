// The client's collections: owning lists of client objects.
//
// A TGraniteCollection owns the objects it lists, in insertion order:
// freeing an item, or the collection, frees the objects. A TSortedCollection
// keeps its items in the order of a key that a descendant defines. Every
// object a collection can own is a TGraniteObject, and every such object is
// ended through TGraniteObject::Free, never with delete from outside: a class
// may need to run teardown work that uses its virtual operations before its
// destructor (handle_objects.h).
//
// Freeing is safe against items that take themselves (or other items) out of
// the collection while they are freed: FreeAllItems takes the last item out
// of the list before it frees it, so no index is ever used after the list
// changed under it. Collections are used from one thread and have no lock.
#ifndef QB_CLIENT_COLLECTIONS_H_
#define QB_CLIENT_COLLECTIONS_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The error of an index outside a collection: "List index out of bounds (%d)".
class EGraniteListError : public std::out_of_range {
 public:
  explicit EGraniteListError(int32_t index);
};

// Base of every object that a collection can own.
class TGraniteObject {
 public:
  TGraniteObject(const TGraniteObject&) = delete;
  TGraniteObject& operator=(const TGraniteObject&) = delete;

  // Ends |object|'s life (nil: nothing). Never throws.
  static void Free(TGraniteObject* object) noexcept {
    if (object != nullptr) object->FreeInstance();
  }

 protected:
  TGraniteObject() = default;
  virtual ~TGraniteObject() = default;

  // Ends this object's life; the base deletes it. A class that must do work
  // before its destructor (TBapiListItem) replaces it; the replacement ends
  // with delete.
  virtual void FreeInstance() noexcept { delete this; }
};

// Frees through TGraniteObject::Free: for a unique_ptr that owns an object
// no collection holds.
struct TGraniteFree {
  void operator()(TGraniteObject* object) const noexcept { TGraniteObject::Free(object); }
};
template <class T>
using TGraniteOwned = std::unique_ptr<T, TGraniteFree>;

// An owning list of objects, in insertion order. Items may be nil.
class TGraniteCollection {
 public:
  TGraniteCollection() = default;
  // FreeAllItems.
  virtual ~TGraniteCollection();
  TGraniteCollection(const TGraniteCollection&) = delete;
  TGraniteCollection& operator=(const TGraniteCollection&) = delete;

  // The number of items.
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // The item at |index|; ReportError when |index| is outside 0..Count-1.
  TGraniteObject* ItemAt(int32_t index) const;
  // Removes the reference at |index| without freeing the item; ReportError
  // for an index outside 0..Count-1.
  void DeleteAt(int32_t index);
  // Inserts |item| before |index| (Count appends); ReportError for an index
  // outside 0..Count.
  void InsertAt(int32_t index, TGraniteObject* item);
  // Replaces the reference at |index| (the old item is not freed);
  // ReportError for an index outside 0..Count-1.
  void PutAt(int32_t index, TGraniteObject* item);
  // Takes |item| out of the list without freeing it; nothing when it is not
  // listed.
  void Remove(TGraniteObject* item);
  // Frees every item, the last first, each taken out of the list before it is
  // freed; the list is then empty, also when freeing an item added others.
  void FreeAllItems() noexcept;

  // Raises EGraniteListError for |index|.
  [[noreturn]] virtual void ReportError(int32_t index) const;
  // Frees |item| (TGraniteObject::Free); nil is ignored.
  virtual void FreeItem(TGraniteObject* item) noexcept;
  // The index of |item|, or -1.
  virtual int32_t IndexOf(const TGraniteObject* item) const;
  // Lists |item|: the base appends it.
  virtual void Insert(TGraniteObject* item);

 private:
  std::vector<TGraniteObject*> items_;
};

// A collection kept in key order. A descendant supplies Compare (and KeyOf
// when an item's key is not the item itself).
class TSortedCollection : public TGraniteCollection {
 public:
  TSortedCollection() = default;

  // Whether items with equal keys may be listed; true after construction.
  bool AllowDuplicates() const { return allow_duplicates_; }
  void SetAllowDuplicates(bool allow) { allow_duplicates_ = allow; }

  // The key of |item|: the base answers the item itself.
  virtual const void* KeyOf(const TGraniteObject* item) const;
  // Negative, zero or positive as |key1| is below, equal to or above |key2|.
  virtual int32_t Compare(const void* key1, const void* key2) const = 0;
  // Binary search for |key|: true when an item has an equal key. |index|
  // receives the place of the first equal item (duplicates allowed), of the
  // equal item (not allowed), or the place where |key| would be inserted.
  virtual bool Search(const void* key, int32_t& index) const;
  // Inserts |item| at the place Search finds; an item whose key is already
  // listed is silently not inserted unless duplicates are allowed.
  void Insert(TGraniteObject* item) override;

 private:
  bool allow_duplicates_ = true;
};

#endif  // QB_CLIENT_COLLECTIONS_H_
