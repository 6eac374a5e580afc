// The client's owning collections.
#include "client/collections.h"

#include <algorithm>

#include "foundation/format.h"

// Keeps lists of pointers to objects that the list owns, in insertion order or in the order of a
// key. An index is checked before the vector is touched, so a bad one leaves by the exception
// built here with the list unchanged. The sorted list asks its binary search for a place and
// inserts there, so its order lasts only while items enter through its Insert and the keys of
// listed items do not change.
EGraniteListError::EGraniteListError(int32_t index)
    : std::out_of_range(Format("List index out of bounds (%d)", {index})) {}

TGraniteCollection::~TGraniteCollection() {
  // A descendant's part is already destroyed here, so the loop reaches this class's FreeItem and
  // not an override.
  FreeAllItems();
}

TGraniteObject* TGraniteCollection::ItemAt(int32_t index) const {
  if (index < 0 || index >= Count()) ReportError(index);
  return items_[static_cast<size_t>(index)];
}

void TGraniteCollection::DeleteAt(int32_t index) {
  if (index < 0 || index >= Count()) ReportError(index);
  items_.erase(items_.begin() + index);
}

void TGraniteCollection::InsertAt(int32_t index, TGraniteObject* item) {
  if (index < 0 || index > Count()) ReportError(index);
  items_.insert(items_.begin() + index, item);
}

void TGraniteCollection::PutAt(int32_t index, TGraniteObject* item) {
  if (index < 0 || index >= Count()) ReportError(index);
  items_[static_cast<size_t>(index)] = item;
}

void TGraniteCollection::Remove(TGraniteObject* item) {
  const int32_t index = IndexOf(item);
  if (index >= 0) DeleteAt(index);
}

void TGraniteCollection::FreeAllItems() noexcept {
  while (!items_.empty()) {
    TGraniteObject* item = items_.back();
    items_.pop_back();
    FreeItem(item);
  }
}

void TGraniteCollection::ReportError(int32_t index) const {
  throw EGraniteListError(index);
}

void TGraniteCollection::FreeItem(TGraniteObject* item) noexcept {
  TGraniteObject::Free(item);
}

int32_t TGraniteCollection::IndexOf(const TGraniteObject* item) const {
  const auto found = std::find(items_.begin(), items_.end(), item);
  return found == items_.end() ? -1 : static_cast<int32_t>(found - items_.begin());
}

void TGraniteCollection::Insert(TGraniteObject* item) {
  items_.push_back(item);
}

const void* TSortedCollection::KeyOf(const TGraniteObject* item) const {
  return item;
}

bool TSortedCollection::Search(const void* key, int32_t& index) const {
  bool found = false;
  int32_t lo = 0;
  int32_t hi = Count() - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t c = Compare(KeyOf(ItemAt(mid)), key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // For keys 5, 5, 8 and key 5 the first hit is place 1; with duplicates the search goes on
        // to the left and ends at place 0. Without them lo passes hi, which ends the loop on the
        // hit.
        if (!AllowDuplicates()) lo = mid;
      }
    }
  }
  index = lo;
  return found;
}

void TSortedCollection::Insert(TGraniteObject* item) {
  int32_t index = 0;
  if (!Search(KeyOf(item), index) || AllowDuplicates()) InsertAt(index, item);
}
