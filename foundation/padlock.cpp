#include "foundation/padlock.h"

// The count and the owner change only in the thread that holds the mutex, so
// plain loads and stores suffice; others read them only to learn that they
// are not the owner.
void TqbPadLock::SetLocked(bool flag) {
  const std::thread::id self = std::this_thread::get_id();
  const bool held = owner_.load(std::memory_order_relaxed) == self;
  if (flag) {
    // A thread that holds the lock already only counts: the mutex is entered
    // once per outermost hold.
    if (!held) {
      mutex_.lock();
      owner_.store(self, std::memory_order_relaxed);
    }
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  if (!held) return;
  const int32_t left = count_.load(std::memory_order_relaxed) - 1;
  count_.store(left, std::memory_order_relaxed);
  if (left == 0) {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
}

bool TqbPadLock::HeldByCurrentThread() const {
  return count_.load(std::memory_order_relaxed) > 0 &&
         owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}
