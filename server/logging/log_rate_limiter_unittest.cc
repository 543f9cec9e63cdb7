#include "server/logging/log_rate_limiter.h"

#include "base/time/tick_clock.h"
#include "gtest/gtest.h"

namespace {

base::TimeDelta Seconds(int seconds) {
  return base::TimeDelta::FromSeconds(seconds);
}

TEST(LogRateLimiterTest, OneLineAMinuteCarryingEverythingCounted) {
  base::TestTickClock clock;
  LogRateLimiter limiter(&clock);
  EXPECT_EQ(limiter.Count(), 1u);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(Seconds(11));
    EXPECT_EQ(limiter.Count(), 0u) << i;
  }
  EXPECT_EQ(limiter.pending(), 5u);
  // 55 s: still inside the minute, also for a batch.
  EXPECT_EQ(limiter.Count(3), 0u);
  clock.Advance(Seconds(5));
  EXPECT_EQ(limiter.Count(), 9u);
  EXPECT_EQ(limiter.Count(), 0u);
  // The minute is measured from the line, not from the first occurrence.
  clock.Advance(Seconds(59));
  EXPECT_EQ(limiter.Count(), 0u);
  clock.Advance(Seconds(1));
  EXPECT_EQ(limiter.Count(), 3u);
}

// A burst that stops inside the minute leaves its count to the periodic
// check, which writes it once the minute is over and not before.
TEST(LogRateLimiterTest, TakeDueWritesWhatABurstLeftOnceTheMinuteIsOver) {
  base::TestTickClock clock;
  LogRateLimiter limiter(&clock);
  EXPECT_EQ(limiter.TakeDue(), 0u);
  EXPECT_EQ(limiter.Count(), 1u);
  EXPECT_EQ(limiter.TakeDue(), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(limiter.Count(), 0u);
  clock.Advance(Seconds(59));
  EXPECT_EQ(limiter.TakeDue(), 0u);
  clock.Advance(Seconds(1));
  EXPECT_EQ(limiter.TakeDue(), 100u);
  EXPECT_EQ(limiter.TakeDue(), 0u);
  // The check wrote a line: the next occurrence waits a minute from it.
  clock.Advance(Seconds(30));
  EXPECT_EQ(limiter.Count(), 0u);
  clock.Advance(Seconds(30));
  EXPECT_EQ(limiter.TakeDue(), 1u);
  // Nothing counted since: nothing to write, and the next one is at once.
  clock.Advance(Seconds(600));
  EXPECT_EQ(limiter.TakeDue(), 0u);
  EXPECT_EQ(limiter.Count(), 1u);
}

TEST(LogRateLimiterTest, ResetHandsOverTheCountAndTheNextIsWrittenAtOnce) {
  base::TestTickClock clock;
  LogRateLimiter limiter(&clock);
  EXPECT_EQ(limiter.Count(), 1u);
  EXPECT_EQ(limiter.Count(), 0u);
  EXPECT_EQ(limiter.Count(), 0u);
  EXPECT_EQ(limiter.Reset(), 2u);
  EXPECT_EQ(limiter.Reset(), 0u);
  EXPECT_EQ(limiter.Count(), 1u);
  EXPECT_EQ(limiter.Count(), 0u);
}

}  // namespace
