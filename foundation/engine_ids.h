// Engine ids: the 32-bit names of the engine's objects.
//
// Every server object that is found by a number (connection, session,
// database, table, cursor, folder, transaction, rebuild status) and every
// self-keyed list item carries an id from one process-wide counter. Ids are
// handed out in rising order from 1; 0 and 0xFFFFFFFF are never used, and no
// id is handed out twice in a run. When all 2^32 - 2 ids have been used the
// counter refuses (std::overflow_error) rather than repeat one, so an id that
// names no live object can never come to name a newer one.
#ifndef QB_FOUNDATION_ENGINE_IDS_H_
#define QB_FOUNDATION_ENGINE_IDS_H_

#include <atomic>
#include <cstdint>

inline constexpr uint32_t kqbNoId = 0;
inline constexpr uint32_t kqbLastId = 0xFFFFFFFEu;

// A source of ids. Thread-safe.
class TqbIdCounter {
 public:
  // The first id handed out is |first| (1 when 0 is given).
  explicit TqbIdCounter(uint32_t first = 1) : next_(first == 0 ? 1 : first) {}
  TqbIdCounter(const TqbIdCounter&) = delete;
  TqbIdCounter& operator=(const TqbIdCounter&) = delete;

  // The next id. Throws std::overflow_error once kqbLastId has been handed
  // out, on this and every later call.
  uint32_t Next();

 private:
  std::atomic<uint64_t> next_;  // 64 bits: counting on past the last id never wraps
};

// The next id of the process-wide counter (see above).
uint32_t qbNewId();

// The key under which an id is kept in an integer-keyed list: the id's 32
// bits as a signed value. Such lists order ids by that signed value.
inline int32_t qbIdKey(uint32_t id) {
  return static_cast<int32_t>(id);
}
inline uint32_t qbIdOfKey(int32_t key) {
  return static_cast<uint32_t>(key);
}

#endif  // QB_FOUNDATION_ENGINE_IDS_H_
