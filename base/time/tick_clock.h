// A source of monotonic readings that protocol timers and time-outs take
// instead of calling TimeTicks::Now() directly, so that a test can step time
// forward instead of waiting for it. The default clock is process-wide and
// stateless; a TestTickClock belongs to its test and lives on its thread.

#ifndef BASE_TIME_TICK_CLOCK_H_
#define BASE_TIME_TICK_CLOCK_H_

#include "base/time/time.h"

namespace base {

class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual TimeTicks NowTicks() const = 0;
};

// CLOCK_MONOTONIC. Never destroyed; safe on every thread.
const TickClock* DefaultTickClock();

// Moves only when told to. Starts at an arbitrary non-null reading so that
// code which treats a null TimeTicks as "never" keeps working.
class TestTickClock final : public TickClock {
 public:
  TestTickClock() = default;
  TimeTicks NowTicks() const override { return now_; }
  void Advance(TimeDelta delta) { now_ = now_ + delta; }
  void SetNowTicks(TimeTicks ticks) { now_ = ticks; }

 private:
  TimeTicks now_ = TimeTicks() + TimeDelta::FromSeconds(1);
};

}  // namespace base

#endif  // BASE_TIME_TICK_CLOCK_H_
