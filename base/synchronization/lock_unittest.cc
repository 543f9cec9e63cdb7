/*
 * Checks mutual exclusion from both sides: Try is refused while another thread holds the lock, and
 * scoped guards keep the increments of four threads from getting lost.
 */
#include "base/synchronization/lock.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(LockTest, TryFailsAtOnceWhileAnotherThreadHoldsTheLock) {
  Lock lock;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    AutoLock auto_lock(lock);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();

  EXPECT_FALSE(lock.Try());

  release = true;
  // Once the holder is joined, its guard has released the lock, so the next Try finds it free.
  holder.join();
  ASSERT_TRUE(lock.Try());
  // Held now: another thread cannot take it.
  bool taken_elsewhere = true;
  // Tried from a second thread because the lock is not recursive: its owner must not try it again.
  std::thread([&] { taken_elsewhere = lock.Try(); }).join();
  EXPECT_FALSE(taken_elsewhere);
  lock.Release();
}

TEST(LockTest, AutoLockSerialisesThreads) {
  Lock lock;
  int counter = 0;  // Plain int: a race here is what the sanitizer catches.
  constexpr int kThreads = 4;
  constexpr int kIncrements = 10000;
  std::thread threads[kThreads];
  for (auto& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < kIncrements; ++i) {
        AutoLock auto_lock(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kThreads * kIncrements, counter);
}

}  // namespace
}  // namespace base
