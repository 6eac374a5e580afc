#include "foundation/padlock.h"

void TqbPadLock::SetLocked(bool flag) {
  if (flag) {
    // A thread that holds the lock already only counts: the mutex is entered
    // once per outermost hold.
    if (!HeldByCurrentThread()) {
      mutex_.lock();
      owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!HeldByCurrentThread()) return;
  if (count_.fetch_sub(1, std::memory_order_relaxed) == 1) {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
}

bool TqbPadLock::HeldByCurrentThread() const {
  return count_.load(std::memory_order_relaxed) > 0 &&
         owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}
