// `LogRateLimiter`: decides when a Warning about something a peer or a dead
// link can repeat at will (a refused connection, a failed attempt) is
// written: at most one line per minute, carrying the number of times it
// happened since the previous line, so that the log says how often without
// being flooded. The caller writes the line with its own text and
// attributes; this class only counts and keeps the time.
//
// A count that is left over when a burst ends is written by `TakeDue`, which
// the owner calls from a periodic timer of its own (every second or so), so
// that it comes out at most a minute after the previous line rather than
// with the next occurrence, which may never come.
//
// Not thread-safe: one thread, or under the owner's lock. The clock is
// injected (not owned) so that tests move time instead of waiting for it.

#ifndef SERVER_LOGGING_LOG_RATE_LIMITER_H_
#define SERVER_LOGGING_LOG_RATE_LIMITER_H_

#include <cstdint>
#include <utility>

#include "base/time/tick_clock.h"
#include "base/time/time.h"

class LogRateLimiter {
 public:
  // The shortest time between two lines.
  static constexpr base::TimeDelta kPeriod = base::TimeDelta::FromMinutes(1);

  // `clock` null: the monotonic clock.
  explicit LogRateLimiter(const base::TickClock* clock = nullptr)
      : clock_(clock ? clock : base::DefaultTickClock()) {}

  // Counts `times` more occurrences. When no line was written in the last
  // kPeriod, returns the count the line is to carry now (everything counted
  // since the previous line, these included) and starts a new period;
  // otherwise returns 0 and the count waits.
  uint64_t Count(uint64_t times = 1) {
    pending_ += times;
    if (pending_ == 0) return 0;
    const base::TimeTicks now = clock_->NowTicks();
    if (!last_line_.is_null() && now - last_line_ < kPeriod) return 0;
    last_line_ = now;
    return std::exchange(pending_, 0);
  }

  // For the owner's periodic timer: the count still waiting once kPeriod has
  // passed since the previous line (a new period starts with it), else 0.
  uint64_t TakeDue() { return Count(0); }

  // The count still waiting, whatever the time; the next occurrence is
  // written at once. For a change of state that ends a series, and for the
  // end of a run.
  uint64_t Reset() {
    last_line_ = base::TimeTicks();
    return std::exchange(pending_, 0);
  }

  // Counted, not yet written.
  uint64_t pending() const { return pending_; }

 private:
  const base::TickClock* const clock_;
  // When the last line was written; null before the first or after Reset.
  base::TimeTicks last_line_;
  uint64_t pending_ = 0;
};

#endif  // SERVER_LOGGING_LOG_RATE_LIMITER_H_
