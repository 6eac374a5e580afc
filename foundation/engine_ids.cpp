/*
 * Ids come from one atomic 64-bit counter, and the process-wide instance is a function-local
 * static built on first use.
 */
#include "foundation/engine_ids.h"

#include <stdexcept>

uint32_t TqbIdCounter::Next() {
  const uint64_t id = next_.fetch_add(1, std::memory_order_relaxed);
  if (id > kqbLastId) throw std::overflow_error("The engine has run out of object ids");
  return static_cast<uint32_t>(id);
}

uint32_t qbNewId() {
  static TqbIdCounter counter;
  return counter.Next();
}
