// Padlocks: the engine's re-entrant locks.
//
// A padlock guards a list, a pool, a queue or the server. It is a recursive
// mutex with a count of how often the owning thread holds it, so that one
// thread may take it again from inside an operation that already holds it.
// Unlike the original (which locked only once a second thread had started),
// a padlock here always locks: deciding per call whether to lock races when a
// worker thread starts while the lock is held.
#ifndef QB_FOUNDATION_PADLOCK_H_
#define QB_FOUNDATION_PADLOCK_H_

#include <atomic>
#include <cstdint>
#include <mutex>

class TqbPadLock {
 public:
  TqbPadLock() = default;
  ~TqbPadLock() = default;
  TqbPadLock(const TqbPadLock&) = delete;
  TqbPadLock& operator=(const TqbPadLock&) = delete;

  // flag true: enters the lock (blocking) and counts one more hold.
  // flag false: when the calling thread holds the lock, counts one hold less
  // and leaves it once; an unlock by a thread that does not hold it does
  // nothing.
  void SetLocked(bool flag) { flag ? Lock() : Unlock(); }

  void Lock() {
    const uintptr_t self = CurrentThreadTag();
    // A thread that holds the lock already only counts: the mutex is entered
    // once per outermost hold.
    if (owner_.load(std::memory_order_relaxed) != self) {
      mutex_.lock();
      owner_.store(self, std::memory_order_relaxed);
    }
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Unlock() {
    if (owner_.load(std::memory_order_relaxed) != CurrentThreadTag()) return;
    const int32_t left = count_.load(std::memory_order_relaxed) - 1;
    count_.store(left, std::memory_order_relaxed);
    if (left == 0) {
      owner_.store(0, std::memory_order_relaxed);
      mutex_.unlock();
    }
  }

  // The number of holds of the owning thread (0 when free). Meaningful to
  // the owning thread; others see a snapshot.
  int32_t count() const { return count_.load(std::memory_order_relaxed); }

  // True when the calling thread holds the lock.
  bool HeldByCurrentThread() const {
    return count_.load(std::memory_order_relaxed) > 0 &&
           owner_.load(std::memory_order_relaxed) == CurrentThreadTag();
  }

  // For std::lock_guard / std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  // A number that tells the calling thread from every other live thread (the
  // address of a thread-local byte; never 0): cheaper than a thread id.
  static uintptr_t CurrentThreadTag() {
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
  }

  // The count and the owner change only in the thread that holds the mutex,
  // so plain loads and stores suffice; others read the owner only to learn
  // that they are not it.
  std::mutex mutex_;  // entered once per outermost hold
  std::atomic<int32_t> count_{0};
  std::atomic<uintptr_t> owner_{0};
};

#endif  // QB_FOUNDATION_PADLOCK_H_
