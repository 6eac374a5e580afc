/*
 * Keeps names with object values in a keyed list and adds a case rule and copying between list
 * classes. padlock_ guards the case setting and spans whole inserts and loads, while the lock of
 * items_ covers single lookups. Code that needs both takes padlock_ first, and new code must keep
 * that order. Copies between two string lists travel through a snapshot, so neither list is locked
 * while the other is being filled.
 */
#include "foundation/string_list.h"

#include "foundation/lock_guard.h"
#include "foundation/low_level.h"
#include "foundation/plain_string_list.h"

bool TqbStringList::Insert(std::string_view text) {
  return InsertReturnIndex(text) >= 0;
}

int32_t TqbStringList::InsertReturnIndex(std::string_view text) {
  TqbLockGuard guard(padlock_);
  // The case setting picks the item class, so it must not change while items made under the old
  // setting remain.
  std::unique_ptr<TqbStrListItem> item(case_sensitive_ ? new TqbStrListItem(text)
                                                       : new TqbUCStrListItem(text));
  const int32_t index = items_.InsertReturnIndex(item.get());
  // After a refused duplicate (-1) the unique_ptr still owns the item and frees it.
  if (index >= 0) item.release();  // the list holds it now
  return index;
}

void TqbStringList::Clear() {
  items_.Clear();
}

int32_t TqbStringList::Count() const {
  return items_.Count();
}

std::string TqbStringList::StringAt(int32_t index) const {
  // The lock stays held until the text is copied out, so another thread cannot remove the item
  // between lookup and read.
  TqbLockGuard guard(items_);
  const auto* item = static_cast<const TqbStrListItem*>(items_.ItemAt(index));
  return item == nullptr ? std::string() : item->KeyText();
}

uintptr_t TqbStringList::ObjectAt(int32_t index) const {
  TqbLockGuard guard(items_);
  const auto* item = static_cast<const TqbStrListItem*>(items_.ItemAt(index));
  return item == nullptr ? 0 : item->Object();
}

void TqbStringList::SetObjectAt(int32_t index, uintptr_t object) {
  TqbLockGuard guard(items_);
  auto* item = static_cast<TqbStrListItem*>(items_.ItemAt(index));
  if (item != nullptr) item->SetObject(object);
}

bool TqbStringList::Sorted() const {
  return items_.Sorted();
}

void TqbStringList::SetSorted(bool flag) {
  items_.SetSorted(flag);
}

void TqbStringList::SetCapacity(int32_t n) {
  items_.SetCapacity(n);
}

int32_t TqbStringList::Capacity() const {
  return items_.Capacity();
}

bool TqbStringList::CaseSensitive() const {
  TqbLockGuard guard(padlock_);
  return case_sensitive_;
}

void TqbStringList::SetCaseSensitive(bool flag) {
  TqbLockGuard guard(padlock_);
  TqbLockGuard list_guard(items_);
  // A call on a non-empty list is ignored without any sign to the caller; CaseSensitive() tells
  // which setting holds.
  if (items_.CountNoLock() == 0) case_sensitive_ = flag;
}

TqbStringList::Snapshot TqbStringList::TakeSnapshot() const {
  TqbLockGuard guard(padlock_);
  // Both locks are held through the loop, so settings, count and entries describe one state and
  // every index below count has an item.
  TqbLockGuard list_guard(items_);
  Snapshot snapshot;
  snapshot.case_sensitive = case_sensitive_;
  snapshot.sorted = items_.Sorted();
  const int32_t count = items_.CountNoLock();
  snapshot.entries.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const auto* item = static_cast<const TqbStrListItem*>(items_.ItemAt(i));
    snapshot.entries.emplace_back(item->KeyText(), item->Object());
  }
  return snapshot;
}

void TqbStringList::LoadSnapshot(const Snapshot& snapshot) {
  TqbLockGuard guard(padlock_);
  // Clearing comes first because sorting can be switched on only while the list is empty. The case
  // setting must also be in place before the first insert, which reads it.
  items_.Clear();
  case_sensitive_ = snapshot.case_sensitive;
  items_.SetSorted(snapshot.sorted);
  // A refused insert hands -1 to SetObjectAt, which ignores it, so that pair is dropped whole.
  for (const auto& [text, object] : snapshot.entries) SetObjectAt(InsertReturnIndex(text), object);
}

void TqbStringList::Assign(const TqbPersistent& source) {
  if (const auto* other = dynamic_cast<const TqbStringList*>(&source)) {
    // The snapshot is complete and the source's locks are released before this list locks itself,
    // so two threads assigning two lists to each other cannot deadlock.
    if (other != this) LoadSnapshot(other->TakeSnapshot());
    return;
  }
  if (const auto* plain = dynamic_cast<const TqbPlainStringList*>(&source)) {
    TqbLockGuard guard(padlock_);
    items_.Clear();
    // Sorting goes off before the inserts, or duplicates would be refused and the order lost. The
    // list stays unsorted afterwards and keeps its case setting.
    items_.SetSorted(false);
    for (int32_t i = 0; i < plain->Count(); ++i) {
      SetObjectAt(InsertReturnIndex(plain->StringAt(i)), plain->ObjectAt(i));
    }
    return;
  }
  TqbPersistent::Assign(source);
}

void TqbStringList::AssignTo(TqbPersistent& dest) const {
  if (auto* other = dynamic_cast<TqbStringList*>(&dest)) {
    if (other != this) other->LoadSnapshot(TakeSnapshot());
    return;
  }
  if (auto* plain = dynamic_cast<TqbPlainStringList*>(&dest)) {
    const Snapshot snapshot = TakeSnapshot();
    plain->Clear();
    for (const auto& [text, object] : snapshot.entries) plain->Add(text, object);
    return;
  }
  TqbPersistent::AssignTo(dest);
}

std::unique_ptr<TqbStringList> qbListFiles(std::string_view folder, std::string_view mask) {
  auto list = std::make_unique<TqbStringList>();
  // This has to precede the first insert, since a filled list ignores it.
  list->SetCaseSensitive(false);
  list->SetCapacity(32);
  TqbFileScanRec rec;
  int error = qbSearchStart(qbJoinPath(folder, mask), kqbWantFiles, kqbAllAttributes, rec);
  // A nonzero result ends the scan whatever its cause, so a failure midway returns the names
  // gathered so far.
  while (error == 0) {
    // A name longer than a short string cannot be listed whole: skip it.
    if (rec.name.size() <= kqbShortStrMax) list->Insert(rec.name);
    error = qbSearchNext(rec);
  }
  // Runs even when the search never started.
  qbSearchEnd(rec);
  return list;
}
