// The handle registry.
#include "client/handle_registry.h"

#include <stdexcept>

#include "foundation/engine_ids.h"

// Keeps the map from ids to live objects, with the last entry found held in front of it. Find and
// KindOf go through EntryOf, which fills that memory, and Remove clears it before erasing because
// it points into the map.
uint32_t TqbHandleRegistry::Add(TqbHandleKind kind, TGraniteObject* object, void* of_class) {
  if (object == nullptr || kind == TqbHandleKind::kNone || kind == TqbHandleKind::kAnyObject) {
    throw std::invalid_argument("handle registry: nil object or no kind");
  }
  const uint32_t id = qbNewId();
  entries_.emplace(id, Entry{kind, object, of_class});
  return id;
}

void TqbHandleRegistry::Remove(uint32_t id) noexcept {
  if (id == last_id_) {
    last_id_ = 0;
    last_entry_ = nullptr;
  }
  entries_.erase(id);
}

const TqbHandleRegistry::Entry* TqbHandleRegistry::EntryOf(uint32_t id) const {
  if (id == 0) return nullptr;  // never an id (qbNewId starts at 1)
  if (id == last_id_) return last_entry_;
  const auto found = entries_.find(id);
  // A miss leaves the remembered entry as it was, so a stale id does not push out the one in use.
  if (found == entries_.end()) return nullptr;
  last_id_ = id;
  last_entry_ = &found->second;
  return last_entry_;
}

TGraniteObject* TqbHandleRegistry::Find(uint32_t id, TqbHandleKind kind) const {
  const Entry* entry = EntryOf(id);
  if (entry == nullptr) return nullptr;
  const TqbHandleKind live = entry->kind;
  // No entry is stored as kAnyObject, so that request matches only through this list: a kFilter
  // entry asked for as kAnyObject gives nil.
  const bool any_object = kind == TqbHandleKind::kAnyObject &&
                          (live == TqbHandleKind::kEngine || live == TqbHandleKind::kSession ||
                           live == TqbHandleKind::kDatabase || live == TqbHandleKind::kCursor);
  return live == kind || any_object ? entry->object : nullptr;
}

TqbHandleKind TqbHandleRegistry::KindOf(uint32_t id) const {
  const Entry* entry = EntryOf(id);
  return entry == nullptr ? TqbHandleKind::kNone : entry->kind;
}
