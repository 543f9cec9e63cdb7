// The timer facility of the server's components: runs a handler once or
// periodically on the io thread that runs the given io_context, on the steady
// clock. A `Timer` is a member of its owner and may be destroyed, stopped or
// restarted at any moment, also from inside its own handler; after that the
// old schedule never calls the handler again.
//
// Start, restart, stop and destruction happen on the io thread, and the
// handler runs there too. A `Timer` is not safe to touch from two threads.
// Owners reached from several threads bind their handler to a strand with
// `boost::asio::bind_executor`; the handler then runs through the strand and
// is still dropped when the timer stops before the strand gets to it.

#ifndef COMMON_TIMER_H_
#define COMMON_TIMER_H_

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <ratio>
#include <type_traits>
#include <utility>

#include "base/time/time.h"

class Timer {
 public:
  explicit Timer(boost::asio::io_context& io_context);
  // Drops the core, which cancels its pending wait.
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `handler` every `period`, first at now + period. The next expiry is
  // taken from the clock after the handler has returned, so the interval is
  // the period plus the handler's running time. Replaces any earlier
  // schedule. Periods saturate at the steady clock's range.
  template <class Handler>
  void StartRepeating(int64_t period_ns, Handler&& handler) {
    Start<true>(period_ns, std::forward<Handler>(handler));
  }
  template <class Rep, class Period, class Handler>
  void StartRepeating(std::chrono::duration<Rep, Period> period,
                      Handler&& handler) {
    Start<true>(ToNanoseconds(period), std::forward<Handler>(handler));
  }

  template <class Handler>
  void StartRepeating(base::TimeDelta period, Handler&& handler) {
    Start<true>(period.InNanoseconds(), std::forward<Handler>(handler));
  }

  // Runs `handler` once, at now + delay. Replaces any earlier schedule.
  template <class Handler>
  void StartOnce(int64_t delay_ns, Handler&& handler) {
    Start<false>(delay_ns, std::forward<Handler>(handler));
  }
  template <class Rep, class Period, class Handler>
  void StartOnce(std::chrono::duration<Rep, Period> delay, Handler&& handler) {
    Start<false>(ToNanoseconds(delay), std::forward<Handler>(handler));
  }

  template <class Handler>
  void StartOnce(base::TimeDelta delay, Handler&& handler) {
    Start<false>(delay.InNanoseconds(), std::forward<Handler>(handler));
  }

  // Drops the current schedule; no handler of it runs afterwards. A handler
  // that is running at this moment finishes normally.
  void Stop();

  boost::asio::io_context& io_context() const { return io_context_; }

  // now + `ns` on the steady clock, clamped to the clock's range.
  static std::chrono::steady_clock::time_point ExpiryAfter(int64_t ns);

  // `duration` in nanoseconds, clamped to the int64 range.
  template <class Rep, class Period>
  static int64_t ToNanoseconds(std::chrono::duration<Rep, Period> duration);

 private:
  class Core {
   public:
    virtual ~Core() = default;
    // Arms the wait once.
    virtual void Start() = 0;
  };

  template <bool kRepeating, class Handler>
  class CoreImpl;

  template <bool kRepeating, class Handler>
  void Start(int64_t period_ns, Handler&& handler);

  boost::asio::io_context& io_context_;
  // The only strong reference to the core; waits hold weak ones.
  std::shared_ptr<Core> core_;
};

template <bool kRepeating, class Handler>
class Timer::CoreImpl final
    : public Timer::Core,
      public std::enable_shared_from_this<CoreImpl<kRepeating, Handler>> {
 public:
  template <class H>
  CoreImpl(boost::asio::io_context& io_context, int64_t period_ns, H&& handler)
      : timer_(io_context),
        period_ns_(period_ns),
        handler_(std::forward<H>(handler)) {}

  // Cancels the pending wait before any member goes away; the cancelled
  // completion then finds the weak reference expired anyway.
  ~CoreImpl() override { timer_.cancel(); }

  void Start() override {
    timer_.expires_at(Timer::ExpiryAfter(period_ns_));
    timer_.async_wait(
        [weak = this->weak_from_this()](const boost::system::error_code& ec) {
          if (ec == boost::asio::error::operation_aborted) return;
          if (auto core = weak.lock())
            core->RunHandler();
          else
            return;
          if constexpr (kRepeating) {
            // The handler may have stopped, restarted or destroyed its timer.
            if (auto core = weak.lock()) core->Start();
          }
        });
  }

 private:
  void RunHandler() {
    auto executor =
        boost::asio::get_associated_executor(handler_, timer_.get_executor());
    // Inline when the handler has no executor of its own; through a strand
    // otherwise, checking again that the schedule is still alive.
    boost::asio::dispatch(executor, [weak = this->weak_from_this()] {
      // The strong reference keeps the handler alive while it runs, even if
      // it destroys or restarts its timer.
      if (auto core = weak.lock()) core->handler_();
    });
  }

  boost::asio::steady_timer timer_;
  const int64_t period_ns_;
  Handler handler_;
};

template <bool kRepeating, class Handler>
void Timer::Start(int64_t period_ns, Handler&& handler) {
  using Impl = CoreImpl<kRepeating, std::decay_t<Handler>>;
  auto core = std::make_shared<Impl>(io_context_, period_ns,
                                     std::forward<Handler>(handler));
  // Releasing the old core (normally its last reference) cancels its wait
  // before the new one is armed.
  core_ = core;
  core->Start();
}

template <class Rep, class Period>
int64_t Timer::ToNanoseconds(std::chrono::duration<Rep, Period> duration) {
  constexpr long double kLimit = 0x1p63L;
  const long double ns = static_cast<long double>(duration.count()) *
                         Period::num * 1000000000.0L / Period::den;
  if (ns != ns) return 0;
  if (ns >= kLimit) return std::numeric_limits<int64_t>::max();
  if (ns <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

#endif  // COMMON_TIMER_H_
