// The handle registry.
#include "client/handle_registry.h"

#include <stdexcept>

#include "foundation/engine_ids.h"

uint32_t TqbHandleRegistry::Add(TqbHandleKind kind, TGraniteObject* object) {
  if (object == nullptr || kind == TqbHandleKind::kNone || kind == TqbHandleKind::kAnyObject) {
    throw std::invalid_argument("handle registry: nil object or no kind");
  }
  const uint32_t id = qbNewId();
  entries_.emplace(id, Entry{kind, object});
  return id;
}

void TqbHandleRegistry::Remove(uint32_t id) noexcept {
  entries_.erase(id);
}

TGraniteObject* TqbHandleRegistry::Find(uint32_t id, TqbHandleKind kind) const {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return nullptr;
  const TqbHandleKind live = found->second.kind;
  const bool any_object = kind == TqbHandleKind::kAnyObject &&
                          (live == TqbHandleKind::kEngine || live == TqbHandleKind::kSession ||
                           live == TqbHandleKind::kDatabase || live == TqbHandleKind::kCursor);
  return live == kind || any_object ? found->second.object : nullptr;
}

TqbHandleKind TqbHandleRegistry::KindOf(uint32_t id) const {
  const auto found = entries_.find(id);
  return found == entries_.end() ? TqbHandleKind::kNone : found->second.kind;
}

TqbHandleRegistry& qbHandleRegistry() {
  static TqbHandleRegistry* registry = new TqbHandleRegistry();  // lives until exit
  return *registry;
}
