#include "common/timer.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

class TimerTest : public testing::Test {
 protected:
  // Runs the loop until it has no more work (no armed timer left), bounded
  // so that a fault shows as a failure rather than a hang; the bound only
  // costs time when the timer is at fault.
  void RunUntilIdle(std::chrono::milliseconds limit = 30s) {
    io_context_.restart();
    io_context_.run_for(limit);
    EXPECT_TRUE(io_context_.stopped()) << "a timer is still armed";
  }

  boost::asio::io_context io_context_;
};

TEST_F(TimerTest, OneShotRunsOnceAndCanBeStartedAgain) {
  Timer timer(io_context_);
  int calls = 0;
  timer.StartOnce(1ms, [&] { ++calls; });
  RunUntilIdle();
  EXPECT_EQ(calls, 1);

  timer.StartOnce(2'000'000, [&] { calls += 10; });
  RunUntilIdle();
  EXPECT_EQ(calls, 11);

  timer.StartOnce(base::TimeDelta::FromMilliseconds(1), [&] { calls += 100; });
  RunUntilIdle();
  EXPECT_EQ(calls, 111);
}

TEST_F(TimerTest, DroppedOrStoppedBeforeExpiryNeverRuns) {
  int calls = 0;
  {
    Timer timer(io_context_);
    timer.StartOnce(1ms, [&] { ++calls; });
  }
  Timer stopped(io_context_);
  stopped.StartRepeating(1ms, [&] { ++calls; });
  stopped.Stop();
  stopped.Stop();  // Stopping an idle timer is harmless.

  RunUntilIdle();
  EXPECT_EQ(calls, 0);
}

// The expiry has already completed successfully and its completion is queued
// when the timer goes away: it must still not call the handler.
TEST_F(TimerTest, StopAfterExpiryQueuedNeverRuns) {
  Timer timer(io_context_);
  int calls = 0;
  timer.StartOnce(0, [&] { ++calls; });
  std::this_thread::sleep_for(5ms);
  // Runs first, while the expired wait's completion is queued behind it or
  // about to be.
  boost::asio::post(io_context_, [&] { timer.Stop(); });
  RunUntilIdle();
  EXPECT_EQ(calls, 0);
}

TEST_F(TimerTest, DestroyedInsideOwnHandlerFinishesAndIsNotRearmed) {
  auto timer = std::make_unique<Timer>(io_context_);
  int calls = 0;
  bool finished = false;
  timer->StartRepeating(1ms, [&] {
    ++calls;
    timer.reset();
    // Still alive: the running schedule keeps its handler.
    finished = (calls == 1);
  });
  RunUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(finished);
}

TEST_F(TimerTest, StoppedInsideOwnHandlerIsNotRearmed) {
  Timer timer(io_context_);
  int calls = 0;
  timer.StartRepeating(1ms, [&] {
    if (++calls == 3) timer.Stop();
  });
  RunUntilIdle();
  EXPECT_EQ(calls, 3);
}

TEST_F(TimerTest, StartingAgainReplacesTheSchedule) {
  Timer timer(io_context_);
  std::vector<char> calls;
  timer.StartRepeating(1ms, [&] { calls.push_back('a'); });
  timer.StartOnce(2ms, [&] { calls.push_back('b'); });
  RunUntilIdle();
  EXPECT_EQ(calls, std::vector<char>{'b'});
}

TEST_F(TimerTest, RestartFromInsideRepeatingHandler) {
  Timer timer(io_context_);
  std::vector<char> calls;
  timer.StartRepeating(1ms, [&] {
    calls.push_back('r');
    timer.StartOnce(1ms, [&] { calls.push_back('o'); });
  });
  RunUntilIdle();
  EXPECT_EQ(calls, (std::vector<char>{'r', 'o'}));
}

// The next expiry is read after the handler returns, so the gap between two
// calls is at least the period plus the handler's running time.
TEST_F(TimerTest, RepeatingIntervalIncludesHandlerTime) {
  constexpr auto kPeriod = 20ms;
  constexpr auto kWork = 30ms;
  Timer timer(io_context_);
  std::vector<Clock::time_point> starts;
  timer.StartRepeating(kPeriod, [&] {
    starts.push_back(Clock::now());
    std::this_thread::sleep_for(kWork);
    if (starts.size() == 3) timer.Stop();
  });
  RunUntilIdle();
  ASSERT_EQ(starts.size(), 3u);
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], kPeriod + kWork);
}

TEST_F(TimerTest, ExtremePeriodsSaturate) {
  int calls = 0;
  Timer far(io_context_);
  far.StartOnce(kInt64Max, [&] { ++calls; });
  Timer far_chrono(io_context_);
  far_chrono.StartRepeating(std::chrono::hours::max(), [&] { ++calls; });
  Timer far_delta(io_context_);
  far_delta.StartRepeating(base::TimeDelta::Max(), [&] { ++calls; });
  // Long enough for a wrapped-around expiry to have fired on a loaded
  // machine.
  io_context_.run_for(250ms);
  EXPECT_EQ(calls, 0);
  far.Stop();
  far_chrono.Stop();
  far_delta.Stop();

  // A period far in the past fires at once instead of wrapping around.
  Timer past(io_context_);
  past.StartOnce(kInt64Min, [&] { ++calls; });
  RunUntilIdle();
  EXPECT_EQ(calls, 1);
}

TEST(TimerConversionTest, ToNanosecondsSaturates) {
  struct {
    int64_t got;
    int64_t expected;
  } cases[] = {
      {Timer::ToNanoseconds(std::chrono::milliseconds(100)), 100'000'000},
      {Timer::ToNanoseconds(std::chrono::seconds(-3)), -3'000'000'000},
      {Timer::ToNanoseconds(std::chrono::hours::max()), kInt64Max},
      {Timer::ToNanoseconds(std::chrono::hours::min()), kInt64Min},
      {Timer::ToNanoseconds(std::chrono::seconds(9'300'000'000)), kInt64Max},
      {Timer::ToNanoseconds(std::chrono::duration<double>(1.5)), 1'500'000'000},
      {Timer::ToNanoseconds(std::chrono::duration<double>(1e300)), kInt64Max},
      {Timer::ToNanoseconds(std::chrono::nanoseconds::max()), kInt64Max},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// A handler bound to a strand that is busy on another io thread when the
// wait completes is queued on the strand; if the timer is stopped before the
// strand gets to it, it must not run.
TEST(TimerStrandTest, StrandHandlerQueuedBehindBusyStrandIsDropped) {
  boost::asio::io_context io_context;
  auto strand = boost::asio::make_strand(io_context);
  Timer timer(io_context);
  std::atomic<int> calls{0};

  timer.StartOnce(1ms, boost::asio::bind_executor(strand, [&] { ++calls; }));
  boost::asio::post(strand, [&] {
    // Holds the strand past the expiry, then stops the timer from an io
    // thread while the handler may wait in the strand's queue. The hold is
    // long enough for the other io thread to queue it on a loaded machine.
    std::this_thread::sleep_for(250ms);
    timer.Stop();
  });

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] { io_context.run_for(30s); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls.load(), 0);
}

TEST(TimerStrandTest, StrandHandlerRunsThroughStrand) {
  boost::asio::io_context io_context;
  auto strand = boost::asio::make_strand(io_context);
  Timer timer(io_context);
  int calls = 0;
  timer.StartRepeating(1ms, boost::asio::bind_executor(strand, [&] {
                         EXPECT_TRUE(strand.running_in_this_thread());
                         if (++calls == 2) timer.Stop();
                       }));
  io_context.run_for(30s);  // Returns once the timer is stopped.
  EXPECT_EQ(calls, 2);
}

}  // namespace
