// The one guard for everything that locks with Lock() and unlocks with
// Unlock(): the lists of foundation/keyed_list.h (whose padlock guards their
// items) and the server's lists built on them, the memory pools, a padlock,
// the server engine (its lock and the buffer manager's use with it).
//
//   TqbLockGuard hold(aliases);  // aliases.Lock() now, aliases.Unlock() at
//                                // the end of the scope, on every path
//
// The type is deduced from the object held; a function that hands a hold
// to its caller returns TqbLockGuard<T> by value (guaranteed elision).
#ifndef QB_FOUNDATION_LOCK_GUARD_H_
#define QB_FOUNDATION_LOCK_GUARD_H_

// Holds |object|'s lock from construction to destruction. Not copyable.
template <class Lockable>
class TqbLockGuard {
 public:
  explicit TqbLockGuard(Lockable& object) : object_(object) { object_.Lock(); }
  ~TqbLockGuard() { object_.Unlock(); }
  TqbLockGuard(const TqbLockGuard&) = delete;
  TqbLockGuard& operator=(const TqbLockGuard&) = delete;

 private:
  Lockable& object_;
};

#endif  // QB_FOUNDATION_LOCK_GUARD_H_
