/*
 * Serves TimeTicks::Now() through the TickClock interface from one function-local static object
 * that all callers share.
 */
#include "base/time/tick_clock.h"

namespace base {
namespace {

class MonotonicTickClock final : public TickClock {
 public:
  TimeTicks NowTicks() const override { return TimeTicks::Now(); }
};

}  // namespace

const TickClock* DefaultTickClock() {
  static const MonotonicTickClock clock;
  return &clock;
}

}  // namespace base
