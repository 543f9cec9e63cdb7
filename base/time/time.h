// Time points, durations and clock readings: three value types over one
// signed 64-bit count of microseconds each, freely copied between threads.
//
//   base::Time       wall-clock time, microseconds since 1601-01-01 00:00 UTC.
//                    0 is the null time (no time); the largest and smallest
//                    int64 are the maximum and minimum times.
//   base::TimeDelta  a signed duration in microseconds.
//   base::TimeTicks  a monotonic clock reading (CLOCK_MONOTONIC); only the
//                    difference of two readings means something.
//
// Arithmetic saturates at the int64 limits instead of wrapping, and every
// conversion of a duration into another unit saturates at the limits of its
// result type, for both signs. Both clocks may be read from any thread.

#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <compare>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <limits>

#include "base/numerics/saturated_arithmetic.h"

namespace base {

inline constexpr int64_t kMicrosecondsPerMillisecond = 1000;
inline constexpr int64_t kMicrosecondsPerSecond = 1000 * 1000;
inline constexpr int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
inline constexpr int64_t kMicrosecondsPerHour = 60 * kMicrosecondsPerMinute;
inline constexpr int64_t kMicrosecondsPerDay = 24 * kMicrosecondsPerHour;
inline constexpr int64_t kNanosecondsPerMicrosecond = 1000;

// A count of 100-nanosecond intervals since 1601-01-01 UTC (or a duration in
// those units), split into two 32-bit halves as file systems and stored
// records carry it.
struct FileTime {
  uint32_t low_date_time = 0;
  uint32_t high_date_time = 0;

  constexpr uint64_t ToUInt64() const {
    return (static_cast<uint64_t>(high_date_time) << 32) | low_date_time;
  }
  static constexpr FileTime FromUInt64(uint64_t value) {
    return FileTime{static_cast<uint32_t>(value),
                    static_cast<uint32_t>(value >> 32)};
  }
};

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  // `count` units of `microseconds_per_unit` microseconds each; a product
  // beyond the int64 range gives Max() or Min().
  static constexpr TimeDelta FromUnits(int64_t count,
                                       int64_t microseconds_per_unit) {
    return TimeDelta(SaturatedMul(count, microseconds_per_unit));
  }
  static constexpr TimeDelta FromDays(int64_t days) {
    return FromUnits(days, kMicrosecondsPerDay);
  }
  static constexpr TimeDelta FromHours(int64_t hours) {
    return FromUnits(hours, kMicrosecondsPerHour);
  }
  static constexpr TimeDelta FromMinutes(int64_t minutes) {
    return FromUnits(minutes, kMicrosecondsPerMinute);
  }
  static constexpr TimeDelta FromSeconds(int64_t seconds) {
    return FromUnits(seconds, kMicrosecondsPerSecond);
  }
  static constexpr TimeDelta FromMilliseconds(int64_t milliseconds) {
    return FromUnits(milliseconds, kMicrosecondsPerMillisecond);
  }
  static constexpr TimeDelta FromMicroseconds(int64_t microseconds) {
    return TimeDelta(microseconds);
  }
  // A duration in 100-nanosecond units, divided by 10 (signed, truncating).
  static constexpr TimeDelta FromFileTime(FileTime file_time) {
    return TimeDelta(static_cast<int64_t>(file_time.ToUInt64()) / 10);
  }

  static constexpr TimeDelta Max() {
    return TimeDelta(std::numeric_limits<int64_t>::max());
  }
  static constexpr TimeDelta Min() {
    return TimeDelta(std::numeric_limits<int64_t>::min());
  }

  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_max() const { return *this == Max(); }
  constexpr bool is_min() const { return *this == Min(); }

  // Whole units, truncated toward zero. Max() and Min() give the limits of
  // the result type, and so does any value whose quotient does not fit it.
  int InDays() const;
  int InMinutes() const;
  int64_t InSeconds() const;
  int64_t InMilliseconds() const;
  // Rounded toward +infinity.
  int64_t InMillisecondsRoundedUp() const;
  int64_t InMicroseconds() const { return delta_; }
  // +infinity for Max(), -infinity for Min().
  double InMicrosecondsF() const;
  // Saturates at the int64 limits.
  int64_t InNanoseconds() const;

  constexpr TimeDelta operator+(TimeDelta other) const {
    return TimeDelta(SaturatedAdd(delta_, other.delta_));
  }
  constexpr TimeDelta operator-(TimeDelta other) const {
    return TimeDelta(SaturatedSub(delta_, other.delta_));
  }
  // -Min() gives Max().
  constexpr TimeDelta operator-() const {
    return TimeDelta(SaturatedNeg(delta_));
  }
  constexpr TimeDelta& operator+=(TimeDelta other) {
    return *this = *this + other;
  }
  constexpr TimeDelta& operator-=(TimeDelta other) {
    return *this = *this - other;
  }

  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  friend class Time;
  friend class TimeTicks;

  constexpr explicit TimeDelta(int64_t delta) : delta_(delta) {}

  int64_t delta_ = 0;
};

class Time {
 public:
  // Calendar fields, in this order. Explode fills all of them; FromExploded
  // ignores day_of_week.
  struct Exploded {
    int year = 0;
    int month = 0;         // 1-12
    int day_of_week = 0;   // 0 = Sunday ... 6 = Saturday
    int day_of_month = 0;  // 1-31
    int hour = 0;          // 0-23
    int minute = 0;        // 0-59
    int second = 0;        // 0-59
    int millisecond = 0;   // 0-999

    bool operator==(const Exploded&) const = default;
  };

  // Microseconds from 1601-01-01 to 1970-01-01 (UTC).
  static constexpr int64_t kTimeTToMicrosecondsOffset = 11644473600000000;

  // The null time.
  constexpr Time() = default;

  // The current wall-clock time (CLOCK_REALTIME).
  static Time Now();

  static constexpr Time UnixEpoch() { return Time(kTimeTToMicrosecondsOffset); }
  static constexpr Time Max() {
    return Time(std::numeric_limits<int64_t>::max());
  }
  static constexpr Time Min() {
    return Time(std::numeric_limits<int64_t>::min());
  }

  // The raw microsecond count, unchanged in both directions.
  static constexpr Time FromDeltaSinceWindowsEpoch(TimeDelta delta) {
    return Time(delta.delta_);
  }
  constexpr TimeDelta ToDeltaSinceWindowsEpoch() const {
    return TimeDelta(us_);
  }

  // 0 gives the null time and all ones the maximum time; any other value is
  // divided by 10 as a signed number, truncating.
  static Time FromFileTime(FileTime file_time);

  // A POSIX wall-clock time (seconds and nanoseconds since 1970), as stat()
  // and clock_gettime() give it. Saturates at the limits.
  static Time FromTimeSpec(const struct timespec& ts);

  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return *this == Max(); }
  constexpr bool is_min() const { return *this == Min(); }

  // The calendar fields in UTC or in the current local time zone (with the
  // daylight-saving offset of that date). A time that the calendar cannot
  // express, any negative time and any time past 30828-09-14 02:48:05.477
  // (the last 100-ns count that fits 63 bits) among them, gives all fields 0.
  void Explode(bool is_local, Exploded* exploded) const;
  void UTCExplode(Exploded* exploded) const { Explode(false, exploded); }
  void LocalExplode(Exploded* exploded) const { Explode(true, exploded); }

  // The time of the given calendar fields, read as UTC or as local time.
  // Fields outside 0-65535, dates that do not exist (month 13, April 31,
  // hour 24, minute 60, millisecond 1000) and years outside 1601-30827 give
  // false and store the null time.
  static bool FromExploded(bool is_local, const Exploded& exploded, Time* time);
  static bool FromUTCExploded(const Exploded& exploded, Time* time) {
    return FromExploded(false, exploded, time);
  }
  static bool FromLocalExploded(const Exploded& exploded, Time* time) {
    return FromExploded(true, exploded, time);
  }

  // All three saturate at the int64 limits.
  constexpr Time operator+(TimeDelta delta) const {
    return Time(SaturatedAdd(us_, delta.delta_));
  }
  constexpr Time operator-(TimeDelta delta) const {
    return Time(SaturatedSub(us_, delta.delta_));
  }
  constexpr TimeDelta operator-(Time other) const {
    return TimeDelta(SaturatedSub(us_, other.us_));
  }
  constexpr Time& operator+=(TimeDelta delta) { return *this = *this + delta; }
  constexpr Time& operator-=(TimeDelta delta) { return *this = *this - delta; }

  constexpr auto operator<=>(const Time&) const = default;

 private:
  constexpr explicit Time(int64_t us) : us_(us) {}

  int64_t us_ = 0;
};

class TimeTicks {
 public:
  // The null reading.
  constexpr TimeTicks() = default;

  // The current monotonic reading (CLOCK_MONOTONIC).
  static TimeTicks Now();

  constexpr bool is_null() const { return us_ == 0; }
  // The reading as a duration since the clock's (arbitrary) origin.
  constexpr TimeDelta since_origin() const { return TimeDelta(us_); }

  // All three saturate at the int64 limits.
  constexpr TimeTicks operator+(TimeDelta delta) const {
    return TimeTicks(SaturatedAdd(us_, delta.delta_));
  }
  constexpr TimeTicks operator-(TimeDelta delta) const {
    return TimeTicks(SaturatedSub(us_, delta.delta_));
  }
  constexpr TimeDelta operator-(TimeTicks other) const {
    return TimeDelta(SaturatedSub(us_, other.us_));
  }
  constexpr TimeTicks& operator+=(TimeDelta delta) {
    return *this = *this + delta;
  }
  constexpr TimeTicks& operator-=(TimeDelta delta) {
    return *this = *this - delta;
  }

  constexpr auto operator<=>(const TimeTicks&) const = default;

 private:
  constexpr explicit TimeTicks(int64_t us) : us_(us) {}

  int64_t us_ = 0;
};

constexpr Time operator+(TimeDelta delta, Time time) { return time + delta; }
constexpr TimeTicks operator+(TimeDelta delta, TimeTicks ticks) {
  return ticks + delta;
}

// The raw microsecond count followed by " us", for test failure messages and
// checks.
std::ostream& operator<<(std::ostream& os, TimeDelta delta);
std::ostream& operator<<(std::ostream& os, Time time);
std::ostream& operator<<(std::ostream& os, TimeTicks ticks);

}  // namespace base

#endif  // BASE_TIME_TIME_H_
