/*
 * Keeps each string and its object value in one vector entry, so a single index names both.
 * Indexed reads and object writes share one bounds check, which throws before anything changes.
 */
#include "foundation/plain_string_list.h"

int32_t TqbPlainStringList::Add(std::string_view text, uintptr_t object) {
  entries_.push_back(Entry{std::string(text), object});
  return Count() - 1;
}

const TqbPlainStringList::Entry& TqbPlainStringList::EntryAt(int32_t index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  return entries_[static_cast<size_t>(index)];
}

// The reference points into the vector, so a later Add, Clear or Assign can leave it dangling.
const std::string& TqbPlainStringList::StringAt(int32_t index) const {
  return EntryAt(index).text;
}

uintptr_t TqbPlainStringList::ObjectAt(int32_t index) const {
  return EntryAt(index).object;
}

void TqbPlainStringList::SetObjectAt(int32_t index, uintptr_t object) {
  EntryAt(index);  // bounds check
  entries_[static_cast<size_t>(index)].object = object;
}

void TqbPlainStringList::Assign(const TqbPersistent& source) {
  if (const auto* plain = dynamic_cast<const TqbPlainStringList*>(&source)) {
    if (plain != this) entries_ = plain->entries_;
    return;
  }
  // Through the base, source.AssignTo(*this) runs, which is how a TqbStringList fills this list.
  TqbPersistent::Assign(source);
}
