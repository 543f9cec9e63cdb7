/*
 * Converts 64-bit microsecond counts to and from other units, calendar fields, system clock
 * readings and 100-ns file times. Explode checks the range, then splits the count with its own
 * Gregorian arithmetic for UTC or with localtime_r for local time. FromExploded validates the
 * fields first and goes back through DaysSince1601 or mktime. Counts start at 1601, so the local
 * paths shift by kTimeTToMicrosecondsOffset to reach the C library's 1970 epoch.
 */
#include "base/time/time.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <ostream>

#include "base/numerics/saturated_arithmetic.h"

namespace base {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int kInt32Max = std::numeric_limits<int>::max();
constexpr int kInt32Min = std::numeric_limits<int>::min();

// The calendar covers what a 100-ns count since 1601 held in 63 bits covers:
// 0 ... kInt64Max / 10 microseconds. Beyond that the count overflows, so such
// times do not convert.
constexpr int64_t kLastConvertibleMicroseconds = kInt64Max / 10;
constexpr int kFirstYear = 1601;
// The last whole year inside the convertible range, which ends during 30828.
constexpr int kLastYearFromFields = 30827;

// 400 * 365 days plus 97 leap days. A century without the 400-year exception has 24 leap days, a
// four-year group one.
constexpr int64_t kDaysPer400Years = 146097;
constexpr int64_t kDaysPer100Years = 36524;
constexpr int64_t kDaysPer4Years = 1461;

constexpr bool IsLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int DaysInMonth(int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the given date (year >= 1601). 1601 starts a
// 400-year cycle of the Gregorian calendar, so whole leap-year rules count
// from there without offsets.
int64_t DaysSince1601(int year, int month, int day) {
  const int64_t years = year - kFirstYear;
  // Counts the leap days of the years before `year`: for 2001, 400 years give 100 - 4 + 1 = 97,
  // hence 146097 days.
  int64_t days = years * 365 + years / 4 - years / 100 + years / 400;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days + day - 1;
}

// The date of `days` (>= 0) after 1601-01-01.
void DateFromDaysSince1601(int64_t days, int* year, int* month, int* day) {
  int64_t y = kFirstYear + 400 * (days / kDaysPer400Years);
  days %= kDaysPer400Years;
  // The last century of a cycle and the last year of a 4-year group are one
  // day longer; min() keeps their final day in them.
  const int64_t centuries = std::min<int64_t>(days / kDaysPer100Years, 3);
  days -= centuries * kDaysPer100Years;
  // No cap is needed here: at most 36524 days remain, which gives 24.
  const int64_t quads = days / kDaysPer4Years;
  days -= quads * kDaysPer4Years;
  // 1604-12-31 arrives as 1460, and 1460 / 365 is 4; capped at 3, the year stays 1604 with day 365
  // left over.
  const int64_t years = std::min<int64_t>(days / 365, 3);
  days -= years * 365;
  y += centuries * 100 + quads * 4 + years;

  int m = 1;
  // `days` counts from zero within the year and is at most 364, or 365 in a leap year, so the loop
  // stops by December.
  while (days >= DaysInMonth(y, m)) {
    days -= DaysInMonth(y, m);
    ++m;
  }
  *year = static_cast<int>(y);
  *month = m;
  *day = static_cast<int>(days) + 1;
}

// Floor division, for times before 1970.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Turns -1 / 1000000 into -1 instead of 0, so that ExplodeLocal's remainder for the milliseconds
  // is never negative.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Needs us >= 0, which Explode checks; truncating division then rounds down as the calendar
// requires.
bool ExplodeUTC(int64_t us, Time::Exploded* out) {
  const int64_t total_seconds = us / kMicrosecondsPerSecond;
  const int64_t days = total_seconds / 86400;
  const int64_t second_of_day = total_seconds % 86400;
  DateFromDaysSince1601(days, &out->year, &out->month, &out->day_of_month);
  // 1601-01-01 was a Monday.
  out->day_of_week = static_cast<int>((days + 1) % 7);
  out->hour = static_cast<int>(second_of_day / 3600);
  out->minute = static_cast<int>(second_of_day / 60 % 60);
  out->second = static_cast<int>(second_of_day % 60);
  out->millisecond = static_cast<int>(us / kMicrosecondsPerMillisecond % 1000);
  return true;
}

bool ExplodeLocal(int64_t us, Time::Exploded* out) {
  const int64_t unix_us = us - Time::kTimeTToMicrosecondsOffset;
  const time_t seconds =
      static_cast<time_t>(FloorDiv(unix_us, kMicrosecondsPerSecond));
  struct tm local = {};
  if (!localtime_r(&seconds, &local)) return false;
  const int64_t year = static_cast<int64_t>(local.tm_year) + 1900;
  // A local date before 1601 is outside the calendar, as in UTC.
  if (year < kFirstYear) return false;
  out->year = static_cast<int>(year);
  out->month = local.tm_mon + 1;
  out->day_of_week = local.tm_wday;
  out->day_of_month = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  // A leap second, should the zone data carry one, is folded into :59.
  out->second = std::min(local.tm_sec, 59);
  // Because the seconds were floored, this stays in 0-999: for unix_us = -1 they are -1, the
  // difference is 999999 and the field 999.
  out->millisecond = static_cast<int>(
      (unix_us - static_cast<int64_t>(seconds) * kMicrosecondsPerSecond) /
      kMicrosecondsPerMillisecond);
  return true;
}

bool FieldsAreValid(const Time::Exploded& e) {
  // day_of_week must pass this range check too, although its value is not used for the conversion.
  for (int field : {e.year, e.month, e.day_of_week, e.day_of_month, e.hour,
                    e.minute, e.second, e.millisecond}) {
    if (field < 0 || field > 65535) return false;
  }
  // The order matters: DaysInMonth indexes its table with month - 1, so the month has to be
  // checked before the day.
  return e.year >= kFirstYear && e.year <= kLastYearFromFields &&
         e.month >= 1 && e.month <= 12 && e.day_of_month >= 1 &&
         e.day_of_month <= DaysInMonth(e.year, e.month) && e.hour <= 23 &&
         e.minute <= 59 && e.second <= 59 && e.millisecond <= 999;
}

int ClampToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, kInt32Min, kInt32Max));
}

}  // namespace

// TimeDelta ------------------------------------------------------------------

int TimeDelta::InDays() const {
  // Without this test Max() would divide to 106751991 days, which fits an int and would pass for a
  // real duration.
  if (is_max()) return kInt32Max;
  if (is_min()) return kInt32Min;
  return ClampToInt(delta_ / kMicrosecondsPerDay);
}

int TimeDelta::InMinutes() const {
  if (is_max()) return kInt32Max;
  if (is_min()) return kInt32Min;
  // An int holds only about 4083 years of minutes, far less than the microsecond count can
  // express, so the clamp also matters for finite durations.
  return ClampToInt(delta_ / kMicrosecondsPerMinute);
}

int64_t TimeDelta::InSeconds() const {
  if (is_max()) return kInt64Max;
  if (is_min()) return kInt64Min;
  return delta_ / kMicrosecondsPerSecond;
}

int64_t TimeDelta::InMilliseconds() const {
  if (is_max()) return kInt64Max;
  if (is_min()) return kInt64Min;
  return delta_ / kMicrosecondsPerMillisecond;
}

int64_t TimeDelta::InMillisecondsRoundedUp() const {
  if (is_max()) return kInt64Max;
  if (is_min()) return kInt64Min;
  int64_t result = delta_ / kMicrosecondsPerMillisecond;
  // Division truncates toward zero, which already rounds negative values up: -1500 gives -1, while
  // 1500 gives 1 and is raised to 2.
  if (result * kMicrosecondsPerMillisecond < delta_) ++result;
  return result;
}

double TimeDelta::InMicrosecondsF() const {
  if (is_max()) return std::numeric_limits<double>::infinity();
  if (is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(delta_);
}

int64_t TimeDelta::InNanoseconds() const {
  // Max() and Min() need no test of their own, since multiplying them saturates at the same
  // limits.
  return SaturatedMul(delta_, kNanosecondsPerMicrosecond);
}

// Time -----------------------------------------------------------------------

// static
Time Time::Now() {
  struct timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimeSpec(ts);
}

// static
Time Time::FromFileTime(FileTime file_time) {
  const uint64_t value = file_time.ToUInt64();
  if (value == 0) return Time();
  // Tested before the cast: all ones is -1 as a signed number, and -1 / 10 would give the null
  // time.
  if (value == ~uint64_t{0}) return Max();
  // A count with the top bit set turns negative here and gives a time before 1601; 1 to 9 truncate
  // to the null time.
  return Time(static_cast<int64_t>(value) / 10);
}

// static
Time Time::FromTimeSpec(const struct timespec& ts) {
  // FromSeconds supplies the saturating multiplication, so an extreme tv_sec cannot wrap.
  const int64_t seconds_us = TimeDelta::FromSeconds(ts.tv_sec).delta_;
  const int64_t unix_us =
      SaturatedAdd(seconds_us, static_cast<int64_t>(ts.tv_nsec) /
                                   kNanosecondsPerMicrosecond);
  return Time(SaturatedAdd(unix_us, kTimeTToMicrosecondsOffset));
}

void Time::Explode(bool is_local, Exploded* exploded) const {
  Exploded result;
  // The null time passes this range check and explodes as 1601-01-01 00:00 in UTC. In a zone west
  // of UTC its local date falls in 1600, which ExplodeLocal rejects.
  bool ok = us_ >= 0 && us_ <= kLastConvertibleMicroseconds &&
            (is_local ? ExplodeLocal(us_, &result) : ExplodeUTC(us_, &result));
  *exploded = ok ? result : Exploded();
}

// static
bool Time::FromExploded(bool is_local, const Exploded& exploded, Time* time) {
  *time = Time();
  if (!FieldsAreValid(exploded)) return false;

  int64_t us;
  if (is_local) {
    struct tm local = {};
    local.tm_year = exploded.year - 1900;
    local.tm_mon = exploded.month - 1;
    local.tm_mday = exploded.day_of_month;
    local.tm_hour = exploded.hour;
    local.tm_min = exploded.minute;
    local.tm_sec = exploded.second;
    local.tm_isdst = -1;  // the zone's rule for that date decides
    local.tm_wday = -1;   // set by mktime only when it succeeds
    const time_t seconds = mktime(&local);
    // The return value alone cannot signal failure: -1 is also the valid time one second before
    // 1970.
    if (local.tm_wday < 0) return false;
    us = static_cast<int64_t>(seconds) * kMicrosecondsPerSecond +
         kTimeTToMicrosecondsOffset;
  } else {
    // The int64 day count makes the sum 64-bit; the end of year 30827 is about 9.2e17
    // microseconds, well within range.
    us = (DaysSince1601(exploded.year, exploded.month, exploded.day_of_month) *
              86400 +
          exploded.hour * 3600 + exploded.minute * 60 + exploded.second) *
         kMicrosecondsPerSecond;
  }
  us += exploded.millisecond * kMicrosecondsPerMillisecond;
  // Local fields just after 1601-01-01 can fall before it in UTC.
  if (us < 0) return false;
  *time = Time(us);
  return true;
}

// TimeTicks ------------------------------------------------------------------

// static
TimeTicks TimeTicks::Now() {
  struct timespec ts = {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Drops the part below a microsecond, so two readings in quick succession can compare equal.
  return TimeTicks(static_cast<int64_t>(ts.tv_sec) * kMicrosecondsPerSecond +
                   ts.tv_nsec / kNanosecondsPerMicrosecond);
}

std::ostream& operator<<(std::ostream& os, TimeDelta delta) {
  return os << delta.InMicroseconds() << " us";
}

std::ostream& operator<<(std::ostream& os, Time time) {
  return os << time.ToDeltaSinceWindowsEpoch().InMicroseconds() << " us";
}

std::ostream& operator<<(std::ostream& os, TimeTicks ticks) {
  return os << ticks.since_origin().InMicroseconds() << " us";
}

}  // namespace base
