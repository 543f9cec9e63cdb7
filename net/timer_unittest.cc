/*
 * Runs the repeating timer on a real io_context and checks when ticks come and when they cease.
 * Handlers count their ticks while helper loops drive the context; running it on after a stop,
 * restart or destruction would expose a late tick. Gaps are checked only from below, since a
 * loaded machine can stretch them.
 */
#include "net/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "net/net_test_util.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
using test::RunFor;
using test::RunUntil;

// Nanoseconds in a millisecond; Timer::Start takes nanoseconds.
constexpr int64_t kMs = 1'000'000;

TEST(NetTimerTest, NextTickCountsFromTheEndOfTheHandler) {
  boost::asio::io_context io_context;
  Timer timer(io_context);
  std::vector<Clock::time_point> ticks;
  timer.Start(10 * kMs, [&] {
    ticks.push_back(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  });
  ASSERT_TRUE(RunUntil(io_context, [&] { return ticks.size() == 8; }));
  for (size_t i = 1; i < ticks.size(); ++i) {
    auto gap = ticks[i] - ticks[i - 1];
    // 10 ms of period plus 3 ms in the handler make 13 ms, less 0.1 ms of slack. Counting from the
    // handler's start would give about 10 ms and fail.
    EXPECT_GE(gap, std::chrono::microseconds(12900)) << i;
  }
}

TEST(NetTimerTest, StopDestroyAndRestartSilenceEarlierRuns) {
  boost::asio::io_context io_context;
  int first = 0;
  int second = 0;
  Timer timer(io_context);
  timer.Start(1 * kMs, [&] { ++first; });
  ASSERT_TRUE(RunUntil(io_context, [&] { return first >= 2; }));
  timer.Start(1 * kMs, [&] { ++second; });
  // The context has not run since the restart, so this count is exact.
  int first_at_restart = first;
  ASSERT_TRUE(RunUntil(io_context, [&] { return second >= 2; }));
  EXPECT_EQ(first_at_restart, first);

  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  int second_at_stop = second;
  RunFor(io_context, std::chrono::milliseconds(20));
  EXPECT_EQ(second_at_stop, second);

  int third = 0;
  {
    Timer dropped(io_context);
    dropped.Start(1 * kMs, [&] { ++third; });
  }
  RunFor(io_context, std::chrono::milliseconds(20));
  EXPECT_EQ(0, third);
}

TEST(NetTimerTest, HandlerMayDestroyTheTimer) {
  boost::asio::io_context io_context;
  auto timer = std::make_unique<Timer>(io_context);
  int ticks = 0;
  timer->Start(1 * kMs, [&] {
    ++ticks;
    // Destroys the timer from inside its own tick; the core must not arm another, so ticks stays
    // 1.
    timer.reset();
  });
  ASSERT_TRUE(RunUntil(io_context, [&] { return !timer; }));
  RunFor(io_context, std::chrono::milliseconds(20));
  EXPECT_EQ(1, ticks);
}

TEST(NetTimerTest, HugePeriodSaturates) {
  boost::asio::io_context io_context;
  Timer timer(io_context);
  int ticks = 0;
  // Now plus this period exceeds int64_t. A sum wrapped into the past would tick at once; the
  // saturated one stays far ahead.
  timer.Start(std::numeric_limits<int64_t>::max(), [&] { ++ticks; });
  RunFor(io_context, std::chrono::milliseconds(20));
  EXPECT_EQ(0, ticks);
  EXPECT_TRUE(timer.IsRunning());
}

}  // namespace
}  // namespace net
