// Clock reads and calendar conversions of base::Time, each beside the C
// library call it stands on or competes with, measured in the same run.

#include <time.h>

#include <cstdint>

#include "base/time/time.h"
#include "benchmark/benchmark.h"

namespace {

// Each benchmark of a base::Time or base::TimeTicks operation follows its C library counterpart,
// and both do the same work per iteration so that their times can be compared. DoNotOptimize keeps
// results that nothing else reads from being optimized away. The UTC explode pair walks through
// changing times from NextMicros, while the other conversions repeat one instant, noon UTC on 14
// July 2021.
void BM_ClockGettimeRealtime(benchmark::State& state) {
  for (auto _ : state) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeRealtime);

void BM_TimeNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::Time::Now());
}
BENCHMARK(BM_TimeNow);

void BM_ClockGettimeMonotonic(benchmark::State& state) {
  for (auto _ : state) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeMonotonic);

void BM_TimeTicksNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::TimeTicks::Now());
}
BENCHMARK(BM_TimeTicksNow);

// A spread of times across centuries, so that no branch is always taken.
int64_t NextMicros(int64_t us) {
  // Each step is about 31 years plus an odd part of a day, and the remainder wraps after 365000
  // days, so inputs run from 1601 to about 2600. The value stays non-negative and far below the
  // int64_t limit.
  return (us + 987654321987654) % (base::kMicrosecondsPerDay * 365 * 1000);
}

void BM_Gmtime(benchmark::State& state) {
  int64_t us = 0;
  for (auto _ : state) {
    // Shifts from the 1601 epoch to the 1970 one: us = 0 gives -11644473600, the start of 1601.
    time_t seconds = static_cast<time_t>(us / 1000000) - 11644473600;
    struct tm fields;
    benchmark::DoNotOptimize(gmtime_r(&seconds, &fields));
    // Stepping is timed here and in BM_UTCExplode alike, so it adds the same cost to both.
    us = NextMicros(us);
  }
}
BENCHMARK(BM_Gmtime);

void BM_UTCExplode(benchmark::State& state) {
  int64_t us = 0;
  for (auto _ : state) {
    base::Time::Exploded exploded;
    base::Time::FromDeltaSinceWindowsEpoch(
        base::TimeDelta::FromMicroseconds(us))
        .UTCExplode(&exploded);
    benchmark::DoNotOptimize(exploded);
    us = NextMicros(us);
  }
}
BENCHMARK(BM_UTCExplode);

void BM_Timegm(benchmark::State& state) {
  struct tm fields = {};
  fields.tm_year = 2021 - 1900;
  // tm_mon counts from 0, so 6 is July, written as 7 in BM_FromUTCExploded.
  fields.tm_mon = 6;
  fields.tm_mday = 14;
  fields.tm_hour = 12;
  for (auto _ : state) {
    // timegm normalizes its argument in place; a fresh copy gives every iteration the same input.
    struct tm copy = fields;
    benchmark::DoNotOptimize(timegm(&copy));
  }
}
BENCHMARK(BM_Timegm);

void BM_FromUTCExploded(benchmark::State& state) {
  const base::Time::Exploded exploded = {2021, 7, 0, 14, 12, 0, 0, 0};
  for (auto _ : state) {
    base::Time time;
    benchmark::DoNotOptimize(base::Time::FromUTCExploded(exploded, &time));
    benchmark::DoNotOptimize(time);
  }
}
BENCHMARK(BM_FromUTCExploded);

void BM_LocaltimeR(benchmark::State& state) {
  time_t seconds = 1626264000;
  for (auto _ : state) {
    struct tm fields;
    benchmark::DoNotOptimize(localtime_r(&seconds, &fields));
  }
}
BENCHMARK(BM_LocaltimeR);

void BM_LocalExplode(benchmark::State& state) {
  // The same instant as in BM_LocaltimeR, built before the loop so that only the conversion is
  // timed.
  base::Time time =
      base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(1626264000);
  for (auto _ : state) {
    base::Time::Exploded exploded;
    time.LocalExplode(&exploded);
    benchmark::DoNotOptimize(exploded);
  }
}
BENCHMARK(BM_LocalExplode);

}  // namespace

BENCHMARK_MAIN();
