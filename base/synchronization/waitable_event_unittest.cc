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

// Long enough for a wrongly released waiter to have returned.
constexpr auto kSettle = std::chrono::milliseconds(50);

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
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(1, released);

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
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(2, released);
  event.Signal();
  late.join();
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
