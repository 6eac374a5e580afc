#include "foundation/padlock.h"
#include "foundation/lock_guard.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(PadLock, NestsOnOneThreadAndBalances) {
  TqbPadLock lock;
  lock.Lock();
  lock.Lock();
  EXPECT_EQ(lock.count(), 2);
  EXPECT_TRUE(lock.HeldByCurrentThread());
  lock.Unlock();
  lock.Unlock();
  EXPECT_EQ(lock.count(), 0);
  lock.Unlock();  // an unlock that holds nothing changes nothing
  EXPECT_EQ(lock.count(), 0);
  EXPECT_FALSE(lock.HeldByCurrentThread());
}

TEST(PadLock, ExcludesOtherThreadsUntilFullyReleased) {
  TqbPadLock lock;
  int shared = 0;
  lock.Lock();
  lock.Lock();
  std::thread other([&] {
    lock.Unlock();  // not the owner: must not release the section
    TqbLockGuard guard(lock);
    shared = 2;
  });
  shared = 1;
  lock.Unlock();
  EXPECT_EQ(shared, 1);  // still held once
  lock.Unlock();
  other.join();
  EXPECT_EQ(shared, 2);
  EXPECT_EQ(lock.count(), 0);
}

}  // namespace
