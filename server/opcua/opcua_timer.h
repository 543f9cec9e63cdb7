// `opcua::Timer`: a repeating stack timer that runs a callable on the stack
// thread until the last reference to its core goes. Dropping the timer from
// inside its own tick is safe: the callable is freed by the stack once that
// tick has returned.

#ifndef SERVER_OPCUA_OPCUA_TIMER_H_
#define SERVER_OPCUA_OPCUA_TIMER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/time/tick_clock.h"
#include "server/opcua/stack/opcua_platform.h"

namespace opcua {

class Timer {
 public:
  class Core {
   public:
    virtual ~Core() = default;
    // Throws StatusCodeException when the stack timer cannot be made.
    virtual void Start(uint32_t period_ms) = 0;
  };

  // Holds the stack timer; the callable lives in stack-owned callback data
  // that the stack's kill callback frees after the last tick.
  template <class Callable>
  class CoreImpl final : public Core {
   public:
    CoreImpl(Callable callable, const base::TickClock* clock)
        : callable_(std::function<void()>(std::move(callable))),
          clock_(clock) {}
    ~CoreImpl() override { Stop(); }
    void Start(uint32_t period_ms) override {
      StartTimer(period_ms, callable_, &timer_, clock_);
    }

   private:
    void Stop() { StopTimer(&timer_); }
    std::function<void()> callable_;
    const base::TickClock* const clock_;
    OpcUa_Timer timer_ = 0;
  };

  Timer() = default;
  explicit Timer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // A started timer running `callable` every `period_ms` of `clock` (null:
  // the default clock). On a test's clock it ticks when the test moves
  // that clock (OpcUa_RunDueOnClock), never by itself.
  template <class Callable>
  static Timer Make(uint32_t period_ms, Callable callable,
                    const base::TickClock* clock = nullptr) {
    auto core =
        std::make_shared<CoreImpl<Callable>>(std::move(callable), clock);
    core->Start(period_ms);
    return Timer(std::move(core));
  }

  // A timer running `callable` every `period_ms` on one stack timer shared
  // with every other such timer of that period: a thousand idle
  // subscriptions cost one stack tick a period, not a thousand. Its first
  // tick comes with the group's next one, within a period. A tick of the
  // group already under way on another thread may still call it once after
  // it is dropped: the callable holds its target weakly.
  static Timer MakeShared(uint32_t period_ms, std::function<void()> callable);
  // The periods that have shared timers now: a period's slot goes with its
  // last timer.
  static size_t SharedPeriodCountForTesting();

  explicit operator bool() const { return core_ != nullptr; }
  void reset() { core_.reset(); }

 private:
  friend class TimerAccess;
  static void StartTimer(uint32_t period_ms,
                         const std::function<void()>& callable,
                         OpcUa_Timer* timer, const base::TickClock* clock);
  static void StopTimer(OpcUa_Timer* timer);

  std::shared_ptr<Core> core_;
};

}  // namespace opcua

#endif  // SERVER_OPCUA_OPCUA_TIMER_H_
