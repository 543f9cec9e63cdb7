/*
 * Checks the calendar conversions, arithmetic and clocks of the time types against fixed tables,
 * against gmtime_r and against real clock readings. Times are built from and read back as plain
 * microsecond counts from 1601-01-01 UTC, so an expected value can be worked out by hand. Much of
 * the coverage sits at the ends of ranges, where a conversion must yield zeros, a null time or the
 * nearest limit instead of wrapping. The local-time tests install a zone for their own scope, so
 * they do not depend on the machine's setting.
 */
#include "base/time/time.h"
#include "base/time/scoped_time_zone.h"
#include "base/time/tick_clock.h"

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// The 64-bit limits are also the counts of the longest durations and the latest and earliest
// times; the 32-bit pair bounds the results of InDays() and InMinutes().
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int kMax32 = std::numeric_limits<int>::max();
constexpr int kMin32 = std::numeric_limits<int>::min();

// Goes through a duration from the 1601 epoch, so 0 gives the same value as a default-constructed
// Time, and negative counts are accepted as times before 1601.
Time FromMicros(int64_t us) {
  return Time::FromDeltaSinceWindowsEpoch(TimeDelta::FromMicroseconds(us));
}

// The inverse of FromMicros(). Comparing raw counts makes a failed expectation print the two
// numbers.
int64_t Micros(Time time) {
  return time.ToDeltaSinceWindowsEpoch().InMicroseconds();
}

// The weekday comes third, between month and day. Months count from 1 and weekdays from 0 for
// Sunday, so Fields(1970, 1, 4, 1, ...) is Thursday, January 1.
Time::Exploded Fields(int year, int month, int day_of_week, int day, int hour,
                      int minute, int second, int millisecond) {
  return Time::Exploded{year, month,  day_of_week, day,
                        hour, minute, second,      millisecond};
}

// The two rows with 59 days added start from January 1 of their year. January 31 + February 28 =
// 59, so day 59 counted from 0 is February 29 in 2000 but March 1 in 1900. The 2025 row ends in
// 999999 microseconds and must give 999 ms: the rest is cut off, not rounded up into the next
// second.
TEST(TimeTest, ExplodeInUtc) {
  struct Case {
    int64_t us;
    Time::Exploded expected;
  };
  const Case cases[] = {
      // The epoch of the count: a Monday.
      {0, Fields(1601, 1, 1, 1, 0, 0, 0, 0)},
      {Time::UnixEpoch().ToDeltaSinceWindowsEpoch().InMicroseconds(),
       Fields(1970, 1, 4, 1, 0, 0, 0, 0)},
      // 2000 is a leap year (divisible by 400), 1900 is not (by 100 only).
      {12591158400000000 + 59 * kMicrosecondsPerDay,
       Fields(2000, 2, 2, 29, 0, 0, 0, 0)},
      {9435484800000000 + 59 * kMicrosecondsPerDay,
       Fields(1900, 3, 4, 1, 0, 0, 0, 0)},
      {13390531199999999, Fields(2025, 4, 3, 30, 23, 59, 59, 999)},
      // The last time a 63-bit count of 100 ns still holds.
      {kMax / 10, Fields(30828, 9, 4, 14, 2, 48, 5, 477)},
  };
  for (const Case& c : cases) {
    // A failed row does not stop the loop; the count streamed after the expectation tells which
    // row it was.
    Time::Exploded exploded;
    FromMicros(c.us).UTCExplode(&exploded);
    EXPECT_EQ(exploded, c.expected) << c.us;
  }
}

TEST(TimeTest, ExplodeOfInexpressibleTimesGivesZeros) {
  // Negative times, and times whose 100-ns count would overflow: the maximum
  // time among them.
  for (int64_t us : {int64_t{-1}, kMin, kMax / 10 + 1, kMax}) {
    for (bool is_local : {false, true}) {
      // Filled with ones beforehand, so that the zeros expected below must have been written by
      // Explode() and cannot be left over.
      Time::Exploded exploded = Fields(1, 1, 1, 1, 1, 1, 1, 1);
      FromMicros(us).Explode(is_local, &exploded);
      EXPECT_EQ(exploded, Time::Exploded()) << us << " local=" << is_local;
    }
  }
}

// The C library's proleptic Gregorian calendar is an independent check of
// ours across the whole range, leap years and centuries included.
TEST(TimeTest, UtcExplodeMatchesGmtimeAndRoundTrips) {
  // The fixed seed gives the same 5000 times on every run, so a failure can be repeated.
  std::mt19937_64 random(42);
  // The upper bound is the last time that can be exploded; one microsecond more would give zeros.
  std::uniform_int_distribution<int64_t> any_time(0, kMax / 10);
  for (int i = 0; i < 5000; ++i) {
    const int64_t us = any_time(random);
    Time::Exploded exploded;
    FromMicros(us).UTCExplode(&exploded);

    // Each count is cut to whole seconds before the subtraction. `us` is not negative, so its
    // division rounds down even for times before 1970; dividing the difference instead would round
    // those toward 1970. For example, 1 microsecond before the Unix epoch gives -1 here, not 0.
    const time_t seconds = static_cast<time_t>(
        (us / kMicrosecondsPerSecond) -
        Time::kTimeTToMicrosecondsOffset / kMicrosecondsPerSecond);
    struct tm expected = {};
    ASSERT_TRUE(gmtime_r(&seconds, &expected));
    // struct tm counts years from 1900 and months from 0, hence the two additions, while its
    // weekday already starts at 0 for Sunday. It has no milliseconds, so they come from the count:
    // 1234567 us gives 1234 % 1000 = 234.
    ASSERT_EQ(
        exploded,
        Fields(expected.tm_year + 1900, expected.tm_mon + 1, expected.tm_wday,
               expected.tm_mday, expected.tm_hour, expected.tm_min,
               expected.tm_sec, static_cast<int>(us / 1000 % 1000)))
        << us;

    Time back;
    // Exploding reaches into September 30828, but the way back accepts years up to 30827, so a
    // draw from the last months must be refused.
    ASSERT_EQ(Time::FromUTCExploded(exploded, &back), exploded.year <= 30827)
        << us;
    if (exploded.year <= 30827) {
      // The fields stop at milliseconds, so the round trip loses the last three digits: 1234567
      // comes back as 1234000.
      ASSERT_EQ(Micros(back), us / 1000 * 1000) << us;
    }
  }
}

TEST(TimeTest, FromUtcExploded) {
  struct Case {
    Time::Exploded fields;
    bool ok;
    // In an accepted row, 0 means that the count is not compared, except for 1601, where 0 is the
    // true result.
    int64_t us;
  };
  // The refused rows each spoil one thing: a day the month lacks, a field just past its range, or
  // a year outside 1601 to 30827. Second 60 is refused, so leap seconds cannot be expressed. A
  // weekday that disagrees with the date is accepted, but 70000, more than 16 bits can hold, is
  // not.
  const Case cases[] = {
      {Fields(1970, 1, 4, 1, 0, 0, 0, 0), true, 11644473600000000},
      {Fields(1601, 1, 0, 1, 0, 0, 0, 0), true, 0},
      // day_of_week is ignored.
      {Fields(1970, 1, 0, 1, 0, 0, 0, 1), true, 11644473600001000},
      {Fields(2000, 2, 0, 29, 0, 0, 0, 0), true,
       12591158400000000 + 59 * kMicrosecondsPerDay},
      {Fields(30827, 12, 0, 31, 23, 59, 59, 999), true, 0},
      {Fields(1900, 2, 0, 29, 0, 0, 0, 0), false, 0},
      {Fields(2021, 13, 0, 1, 0, 0, 0, 0), false, 0},
      {Fields(2021, 0, 0, 1, 0, 0, 0, 0), false, 0},
      {Fields(2021, 4, 0, 31, 0, 0, 0, 0), false, 0},
      {Fields(2021, 4, 0, 0, 0, 0, 0, 0), false, 0},
      {Fields(2021, 4, 0, 1, 24, 0, 0, 0), false, 0},
      {Fields(2021, 4, 0, 1, 0, 60, 0, 0), false, 0},
      {Fields(2021, 4, 0, 1, 0, 0, 60, 0), false, 0},
      {Fields(2021, 4, 0, 1, 0, 0, 0, 1000), false, 0},
      {Fields(2021, 4, 0, 1, -1, 0, 0, 0), false, 0},
      {Fields(2021, 4, 70000, 1, 0, 0, 0, 0), false, 0},
      {Fields(70000, 1, 0, 1, 0, 0, 0, 0), false, 0},
      {Fields(1600, 12, 0, 31, 23, 59, 59, 999), false, 0},
      {Fields(30828, 1, 0, 1, 0, 0, 0, 0), false, 0},
  };
  for (const Case& c : cases) {
    // Starts as a non-null time, so that a refused conversion has to reset it to pass the null
    // check below.
    Time time = FromMicros(123);
    EXPECT_EQ(Time::FromUTCExploded(c.fields, &time), c.ok)
        << c.fields.year << "-" << c.fields.month << "-"
        << c.fields.day_of_month;
    if (!c.ok) {
      EXPECT_TRUE(time.is_null());
    } else if (c.us != 0 || c.fields.year == 1601) {
      EXPECT_EQ(Micros(time), c.us);
    }
  }
}

// A POSIX zone string counts hours west of Greenwich, so "CET-1" means one hour ahead of UTC. The
// winter and summer dates are converted under the same zone, so applying a single offset to both
// would get one of them wrong by an hour.
TEST(TimeTest, LocalTimeUsesTheOffsetOfTheConvertedDate) {
  // Central European time: UTC+1 in winter, UTC+2 from the last Sunday of
  // March to the last Sunday of October.
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");

  Time winter, summer;
  ASSERT_TRUE(
      Time::FromUTCExploded(Fields(2021, 1, 0, 15, 12, 0, 0, 250), &winter));
  ASSERT_TRUE(
      Time::FromUTCExploded(Fields(2021, 7, 0, 1, 12, 0, 0, 250), &summer));

  Time::Exploded exploded;
  // 12:00 UTC becomes 13:00 in January and 14:00 in July. The weekdays, Friday and Thursday, are
  // computed from the date, since the fields the times were made from carried 0.
  winter.LocalExplode(&exploded);
  EXPECT_EQ(exploded, Fields(2021, 1, 5, 15, 13, 0, 0, 250));
  summer.LocalExplode(&exploded);
  EXPECT_EQ(exploded, Fields(2021, 7, 4, 1, 14, 0, 0, 250));

  Time back;
  ASSERT_TRUE(
      Time::FromLocalExploded(Fields(2021, 7, 0, 1, 14, 0, 0, 250), &back));
  EXPECT_EQ(back, summer);
  ASSERT_TRUE(
      Time::FromLocalExploded(Fields(2021, 1, 0, 15, 13, 0, 0, 250), &back));
  EXPECT_EQ(back, winter);

  // Invalid local fields are refused like UTC ones.
  EXPECT_FALSE(
      Time::FromLocalExploded(Fields(2021, 2, 0, 29, 0, 0, 0, 0), &back));
  // `back` still held the winter time, so the refusal must have cleared it.
  EXPECT_TRUE(back.is_null());
}

TEST(TimeTest, LocalTimesNearTheEdgesOfTheCalendar) {
  ScopedTimeZone tz("XYZ+5");  // UTC-5 all year

  // 1601-01-01 00:00 UTC is still 1600 here: not expressible.
  Time::Exploded exploded = Fields(1, 1, 1, 1, 1, 1, 1, 1);
  // The null time is midnight UTC at the start of 1601, which is 19:00 on December 31, 1600 in
  // this zone.
  Time().LocalExplode(&exploded);
  EXPECT_EQ(exploded, Time::Exploded());
  // Five hours later the local clock reaches the first instant of 1601, the earliest local time
  // here that has fields.
  FromMicros(5 * 3600 * kMicrosecondsPerSecond).LocalExplode(&exploded);
  EXPECT_EQ(exploded, Fields(1601, 1, 1, 1, 0, 0, 0, 0));

  // Before 1970 the local conversion must not round toward the epoch.
  FromMicros(Time::kTimeTToMicrosecondsOffset - 1).LocalExplode(&exploded);
  // One microsecond before 1970 is 23:59:59.999999 UTC, less five hours. Cutting -1 microsecond to
  // whole seconds toward zero would give 19:00:00 instead.
  EXPECT_EQ(exploded, Fields(1969, 12, 3, 31, 18, 59, 59, 999));

  Time back;
  ASSERT_TRUE(
      Time::FromLocalExploded(Fields(1969, 12, 0, 31, 18, 59, 59, 999), &back));
  // The fields hold 999 ms and not the 999 microseconds after them, so the result lies 1000
  // microseconds before the epoch, not 1.
  EXPECT_EQ(Micros(back), Time::kTimeTToMicrosecondsOffset - 1000);
}

// A file time counts units of 100 ns, ten to the microsecond, and the remainder is dropped: 19
// gives 1. The all-ones value stands for the maximum time. Its plain quotient,
// 1844674407370955161, would fit in 64 bits, so this is a special case and not an effect of
// overflow.
TEST(TimeTest, FromFileTime) {
  struct Case {
    uint64_t file_time;
    int64_t us;
  };
  const Case cases[] = {
      {0, 0},
      {~uint64_t{0}, kMax},
      {10, 1},
      {19, 1},
      {116444736000000000, Time::kTimeTToMicrosecondsOffset},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Micros(Time::FromFileTime(FileTime::FromUInt64(c.file_time))),
              c.us)
        << c.file_time;
  }
  EXPECT_EQ(TimeDelta::FromFileTime(FileTime::FromUInt64(19)),
            TimeDelta::FromMicroseconds(1));
}

TEST(TimeTest, FromTimeSpec) {
  EXPECT_EQ(Time::FromTimeSpec({0, 0}), Time::UnixEpoch());
  // Nanoseconds count forward even when the seconds are negative: -1000000 + 999999 = -1
  // microsecond from the Unix epoch.
  EXPECT_EQ(Micros(Time::FromTimeSpec({-1, 999999999})),
            Time::kTimeTToMicrosecondsOffset - 1);
  // The seconds overflow when scaled to microseconds and must stop at the maximum rather than
  // wrap.
  EXPECT_EQ(Time::FromTimeSpec({std::numeric_limits<time_t>::max(), 0}),
            Time::Max());
}

TEST(TimeTest, ArithmeticSaturates) {
  const TimeDelta one = TimeDelta::FromMicroseconds(1);
  EXPECT_EQ(Time::Max() + one, Time::Max());
  EXPECT_EQ(Time::Min() - one, Time::Min());
  // The sum in brackets is -1 microsecond, so subtracting it moves past the maximum.
  EXPECT_EQ(Time::Max() - (-one - one + one), Time::Max());
  EXPECT_EQ(Time::Max() - Time::Min(), TimeDelta::Max());
  EXPECT_EQ(Time::Min() - Time::Max(), TimeDelta::Min());
  EXPECT_EQ(Time::UnixEpoch() - Time(),
            TimeDelta::FromMicroseconds(Time::kTimeTToMicrosecondsOffset));

  // Ticks have no Max() in use here, so the far end is reached by adding the longest duration to
  // the zero tick.
  const TimeTicks far = TimeTicks() + TimeDelta::Max();
  EXPECT_EQ(far + one, far);
  EXPECT_EQ(far - (TimeTicks() + TimeDelta::Min()), TimeDelta::Max());
  EXPECT_EQ((TimeTicks() + TimeDelta::Min()) - far, TimeDelta::Min());

  EXPECT_EQ(TimeDelta::Max() + one, TimeDelta::Max());
  EXPECT_EQ(TimeDelta::Min() - one, TimeDelta::Min());
  // The compound operator must stop at the limit as the binary one does.
  TimeDelta sum = TimeDelta::Max();
  sum += TimeDelta::Max();
  EXPECT_TRUE(sum.is_max());
}

// The 64-bit limit is 9223372036854775807 microseconds, so 9223372036854775 ms still fits when
// multiplied by 1000 and one more millisecond does not. The negative side turns at the same
// magnitude.
TEST(TimeDeltaTest, FromUnitsSaturatesAtTheProductsLimits) {
  EXPECT_EQ(TimeDelta::FromMilliseconds(9223372036854775).InMicroseconds(),
            9223372036854775000);
  EXPECT_TRUE(TimeDelta::FromMilliseconds(9223372036854776).is_max());
  EXPECT_EQ(TimeDelta::FromMilliseconds(-9223372036854775).InMicroseconds(),
            -9223372036854775000);
  EXPECT_TRUE(TimeDelta::FromMilliseconds(-9223372036854776).is_min());
  EXPECT_TRUE(TimeDelta::FromDays(kMax).is_max());
  EXPECT_TRUE(TimeDelta::FromDays(kMin).is_min());
  EXPECT_EQ(TimeDelta::FromUnits(3, 7).InMicroseconds(), 21);
  EXPECT_EQ(TimeDelta::FromHours(1), TimeDelta::FromMinutes(60));
}

TEST(TimeDeltaTest, ConversionsTruncateAndRound) {
  struct Case {
    int64_t us;
    int64_t milliseconds;
    // Rounding up goes toward positive infinity, so it differs from truncation just for positive
    // remainders: 1 gives 1, while -1 gives 0 and -1500 gives -1.
    int64_t rounded_up;
  };
  const Case cases[] = {
      {1500, 1, 2},    {1000, 1, 1}, {-1500, -1, -1}, {1999, 1, 2},
      {-1999, -1, -1}, {0, 0, 0},    {1, 0, 1},       {-1, 0, 0},
  };
  for (const Case& c : cases) {
    TimeDelta delta = TimeDelta::FromMicroseconds(c.us);
    EXPECT_EQ(delta.InMilliseconds(), c.milliseconds) << c.us;
    EXPECT_EQ(delta.InMillisecondsRoundedUp(), c.rounded_up) << c.us;
  }
  // The small parts must vanish from the coarser units: this is 4327 whole minutes and 259625
  // whole seconds.
  const TimeDelta d = TimeDelta::FromDays(3) + TimeDelta::FromMinutes(7) +
                      TimeDelta::FromSeconds(5) +
                      TimeDelta::FromMicroseconds(9);
  EXPECT_EQ(d.InDays(), 3);
  EXPECT_EQ(d.InMinutes(), 3 * 24 * 60 + 7);
  EXPECT_EQ(d.InSeconds(), (3 * 24 * 60 + 7) * 60 + 5);
  EXPECT_EQ(d.InNanoseconds(), d.InMicroseconds() * 1000);
  // Truncation is toward zero on the negative side too, giving -4327 and not -4328.
  EXPECT_EQ((-d).InMinutes(), -(3 * 24 * 60 + 7));
}

// Every conversion out of a duration saturates at its result type, for the
// extreme durations of both signs and for any quotient too large for it.
TEST(TimeDeltaTest, ConversionsSaturateForBothSigns) {
  const TimeDelta max = TimeDelta::Max();
  const TimeDelta min = TimeDelta::Min();
  // The longest duration is about 106751991 days, which would fit in an int. The expected limit
  // therefore comes from treating Max() and Min() as infinite, not from the quotient being too
  // large. The seconds and milliseconds below follow the same rule.
  EXPECT_EQ(max.InDays(), kMax32);
  EXPECT_EQ(min.InDays(), kMin32);
  EXPECT_EQ(max.InMinutes(), kMax32);
  EXPECT_EQ(min.InMinutes(), kMin32);
  EXPECT_EQ(max.InSeconds(), kMax);
  EXPECT_EQ(min.InSeconds(), kMin);
  EXPECT_EQ(max.InMilliseconds(), kMax);
  EXPECT_EQ(min.InMilliseconds(), kMin);
  EXPECT_EQ(max.InMillisecondsRoundedUp(), kMax);
  EXPECT_EQ(min.InMillisecondsRoundedUp(), kMin);
  EXPECT_EQ(max.InMicroseconds(), kMax);
  EXPECT_EQ(min.InMicroseconds(), kMin);
  EXPECT_EQ(max.InMicrosecondsF(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(min.InMicrosecondsF(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(max.InNanoseconds(), kMax);
  EXPECT_EQ(min.InNanoseconds(), kMin);

  // Large but not extreme: the quotient or product leaves the result type.
  const TimeDelta years = TimeDelta::FromDays(10'000'000);
  EXPECT_EQ(years.InMinutes(), kMax32);
  EXPECT_EQ((TimeDelta() - years).InMinutes(), kMin32);
  EXPECT_EQ(TimeDelta::FromSeconds(10'000'000'000'000).InNanoseconds(), kMax);
  EXPECT_EQ(TimeDelta::FromSeconds(-10'000'000'000'000).InNanoseconds(), kMin);
  // One microsecond below the maximum is an ordinary duration again and converts to a finite
  // number.
  EXPECT_EQ((max - TimeDelta::FromMicroseconds(1)).InMicrosecondsF(),
            static_cast<double>(kMax - 1));
}

TEST(TimeTest, ClocksRead) {
  // Between two readings of the C library's clock, whole seconds apart.
  const int64_t before = static_cast<int64_t>(time(nullptr));
  const Time now = Time::Now();
  const int64_t after = static_cast<int64_t>(time(nullptr));
  const int64_t now_seconds = (now - Time::UnixEpoch()).InSeconds();
  // The C clock drops the fraction of a second, and one second of slack on each side absorbs small
  // differences between the two clocks.
  EXPECT_GE(now_seconds, before - 1);
  EXPECT_LE(now_seconds, after + 1);

  TimeTicks previous = TimeTicks::Now();
  EXPECT_FALSE(previous.is_null());
  for (int i = 0; i < 1000; ++i) {
    TimeTicks ticks = TimeTicks::Now();
    // Equal readings are allowed, since two calls can fall within one step of the clock.
    ASSERT_GE(ticks, previous);
    previous = ticks;
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(TickClockTest, TestClockMovesOnlyWhenAdvanced) {
  TestTickClock clock;
  const TimeTicks start = clock.NowTicks();
  EXPECT_FALSE(start.is_null());
  EXPECT_EQ(clock.NowTicks(), start);
  clock.Advance(TimeDelta::FromMilliseconds(1500));
  EXPECT_EQ(clock.NowTicks() - start, TimeDelta::FromMilliseconds(1500));
  // Stored in its own statement because the order in which a macro's arguments are evaluated is
  // not something to rely on; this reading must be the earlier one.
  const TimeTicks a = DefaultTickClock()->NowTicks();
  EXPECT_LE(a, DefaultTickClock()->NowTicks());
}

}  // namespace
}  // namespace base
