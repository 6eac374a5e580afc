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
#include <thread>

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
  void SetLocked(bool flag);

  void Lock() { SetLocked(true); }
  void Unlock() { SetLocked(false); }

  // The number of holds of the owning thread (0 when free). Meaningful to
  // the owning thread; others see a snapshot.
  int32_t count() const { return count_.load(std::memory_order_relaxed); }

  // True when the calling thread holds the lock.
  bool HeldByCurrentThread() const;

  // For std::lock_guard / std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::mutex mutex_;  // entered once per outermost hold
  std::atomic<int32_t> count_{0};
  std::atomic<std::thread::id> owner_{};
};

// Holds a padlock for the lifetime of the guard.
class TqbPadLockGuard {
 public:
  explicit TqbPadLockGuard(TqbPadLock& lock) : lock_(lock) { lock_.Lock(); }
  ~TqbPadLockGuard() { lock_.Unlock(); }
  TqbPadLockGuard(const TqbPadLockGuard&) = delete;
  TqbPadLockGuard& operator=(const TqbPadLockGuard&) = delete;

 private:
  TqbPadLock& lock_;
};

#endif  // QB_FOUNDATION_PADLOCK_H_
