// A test clock that a test moves while the stack thread (or any other
// thread) reads it. Moving it runs, before Advance returns, every stack timer
// and endpoint time-out on it that came due: what depends on time happens
// at the moment the test moves time, never at a real-time tick that races
// with the test's own checks. Header only.

#ifndef SERVER_OPCUA_STACK_TESTING_ATOMIC_TEST_CLOCK_H_
#define SERVER_OPCUA_STACK_TESTING_ATOMIC_TEST_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "base/time/tick_clock.h"
#include "server/opcua/stack/opcua_stack.h"

namespace opcua_testing {

class AtomicTestTickClock final : public base::TickClock {
 public:
  base::TimeTicks NowTicks() const override {
    return base::TimeTicks() +
           base::TimeDelta::FromMicroseconds(now_us_.load());
  }
  void Advance(base::TimeDelta delta) {
    now_us_ += delta.InMicroseconds();
    OpcUa_RunDueOnClock(this);
  }

 private:
  std::atomic<int64_t> now_us_{1'000'000};
};

}  // namespace opcua_testing

#endif  // SERVER_OPCUA_STACK_TESTING_ATOMIC_TEST_CLOCK_H_
