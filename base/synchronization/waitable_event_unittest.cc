#include "base/synchronization/waitable_event.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

using ResetPolicy = WaitableEvent::ResetPolicy;
using InitialState = WaitableEvent::InitialState;

// Whether `condition` came to hold within `timeout`. Waits for what must
// happen get a deadline far beyond any scheduling delay; waits for what must
// not happen get one that a woken thread meets even on a loaded machine, so
// that a wrongly released waiter shows, and that costs little.
template <class Condition>
bool HoldsWithin(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr auto kMustHappen = std::chrono::seconds(30);
constexpr auto kMustNotHappen = std::chrono::milliseconds(500);

TEST(WaitableEventTest, WaitReturnsOnceAnotherThreadSignals) {
  WaitableEvent event;
  int answer = 0;  // Published to the waiter by the event alone.
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answer = 42;
    event.Signal();
  });
  event.Wait();
  EXPECT_EQ(42, answer);
  signaller.join();
}

TEST(WaitableEventTest, InitiallySignaledEventDoesNotBlock) {
  WaitableEvent manual(ResetPolicy::MANUAL, InitialState::SIGNALED);
  manual.Wait();
  manual.Wait();
  WaitableEvent automatic(ResetPolicy::AUTOMATIC, InitialState::SIGNALED);
  automatic.Wait();
}

TEST(WaitableEventTest, AutomaticEventReleasesExactlyOneWaitPerSignal) {
  WaitableEvent event(ResetPolicy::AUTOMATIC, InitialState::NOT_SIGNALED);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      event.Wait();
      ++released;
    });
  }
  event.Signal();
  ASSERT_TRUE(HoldsWithin([&] { return released >= 1; }, kMustHappen));
  EXPECT_FALSE(HoldsWithin([&] { return released > 1; }, kMustNotHappen));

  event.Signal();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(2, released);

  // Each release cleared the event again: signals are not counted up.
  event.Signal();
  event.Signal();
  event.Wait();
  std::thread late([&] {
    event.Wait();
    ++released;
  });
  EXPECT_FALSE(HoldsWithin([&] { return released > 2; }, kMustNotHappen));
  event.Signal();
  late.join();
  EXPECT_EQ(3, released);
}

TEST(WaitableEventTest, ManualEventReleasesEveryWaitUntilDestroyed) {
  WaitableEvent event(ResetPolicy::MANUAL, InitialState::NOT_SIGNALED);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { event.Wait(); });
  event.Signal();
  for (auto& t : waiters) t.join();
  // Later waits return at once too.
  event.Wait();
  std::thread([&] { event.Wait(); }).join();
}

}  // namespace
}  // namespace base
