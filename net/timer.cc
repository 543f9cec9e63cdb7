#include "net/timer.h"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

#include "base/logging.h"
#include "base/numerics/saturated_arithmetic.h"

namespace net {

// One run of the timer. The wait holds only a weak reference, so a core the
// timer dropped runs nothing more.
class Timer::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(boost::asio::io_context& io_context, int64_t period_ns,
       std::function<void()> handler)
      : timer_(io_context),
        period_ns_(period_ns),
        handler_(std::move(handler)) {}

  ~Core() { Cancel(); }

  void Start() {
    using Clock = boost::asio::steady_timer::clock_type;
    int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         Clock::now().time_since_epoch())
                         .count();
    int64_t expiry_ns = base::SaturatedAdd(now_ns, period_ns_);
    timer_.expires_at(
        Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(expiry_ns))));
    timer_.async_wait(
        [weak = weak_from_this()](const boost::system::error_code& error) {
          if (error == boost::asio::error::operation_aborted) return;
          if (std::shared_ptr<Core> core = weak.lock()) core->OnTick();
        });
  }

  // The owner let go: a handler that is running finishes, nothing follows.
  void Stop() {
    stopped_ = true;
    Cancel();
  }

 private:
  void OnTick() {
    if (stopped_) return;
    // The handler may destroy the timer's owner; this core stays alive
    // through the caller's reference.
    handler_();
    if (!stopped_) Start();
  }

  void Cancel() {
    boost::system::error_code error;
    timer_.cancel(error);
    if (error) LOG(WARNING) << "Timer cancel failed: " << error.message();
  }

  boost::asio::steady_timer timer_;
  const int64_t period_ns_;
  std::function<void()> handler_;
  bool stopped_ = false;
};

Timer::Timer(boost::asio::io_context& io_context) : io_context_(io_context) {}

Timer::~Timer() { Stop(); }

void Timer::Start(int64_t period_ns, std::function<void()> handler) {
  Stop();
  core_ = std::make_shared<Core>(io_context_, period_ns, std::move(handler));
  core_->Start();
}

void Timer::Stop() {
  if (std::shared_ptr<Core> core = std::move(core_)) core->Stop();
}

}  // namespace net
