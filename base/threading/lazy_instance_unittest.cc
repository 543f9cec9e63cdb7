#include "base/threading/lazy_instance.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/threading/at_exit.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::atomic<int> g_slow_constructions{0};

// Slow enough that the other threads wait through both the yielding and
// the sleeping phase.
struct SlowToBuild {
  SlowToBuild() {
    ++g_slow_constructions;
    PlatformThread::Sleep(TimeDelta::FromMilliseconds(20));
  }
  int value = 42;
};

LazyInstance<SlowToBuild>::Leaky g_slow = LAZY_INSTANCE_INITIALIZER;

TEST(LazyInstanceTest, RacingThreadsGetOneInstance) {
  constexpr int kThreads = 8;
  std::vector<SlowToBuild*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&seen, i] { seen[i] = g_slow.Pointer(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(g_slow_constructions.load(), 1);
  for (SlowToBuild* p : seen) {
    EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(p->value, 42);
  }
  EXPECT_TRUE(g_slow.IsCreated());
}

int g_live = 0;
struct Counted {
  Counted() { ++g_live; }
  ~Counted() { --g_live; }
};

LazyInstance<Counted> g_destroyed_at_exit = LAZY_INSTANCE_INITIALIZER;
LazyInstance<Counted>::Leaky g_leaky = LAZY_INSTANCE_INITIALIZER;

TEST(LazyInstanceTest, DefaultInstanceIsDestroyedAtExitLeakyIsNot) {
  {
    AtExitManager manager;
    EXPECT_FALSE(g_destroyed_at_exit.IsCreated());
    g_destroyed_at_exit.Get();
    g_leaky.Get();
    EXPECT_EQ(g_live, 2);
  }
  EXPECT_EQ(g_live, 1);
  EXPECT_FALSE(g_destroyed_at_exit.IsCreated());
  EXPECT_TRUE(g_leaky.IsCreated());

  // Made again on the next use.
  AtExitManager manager;
  g_destroyed_at_exit.Get();
  EXPECT_EQ(g_live, 2);
}

int g_throw_count = 1;
struct ThrowsOnce {
  ThrowsOnce() {
    if (g_throw_count-- > 0) throw std::runtime_error("no");
  }
};
LazyInstance<ThrowsOnce>::Leaky g_throws = LAZY_INSTANCE_INITIALIZER;

// A constructor that throws must not leave the instance "being created"
// forever: the next get tries again instead of spinning.
TEST(LazyInstanceTest, FailedCreationCanBeRetried) {
  EXPECT_THROW(g_throws.Get(), std::runtime_error);
  EXPECT_FALSE(g_throws.IsCreated());
  g_throws.Get();
  EXPECT_TRUE(g_throws.IsCreated());
}

}  // namespace
}  // namespace base
