// The transport library's own repeating timer: after each handler returns,
// the next tick is armed for now plus the period, so ticks drift by the
// handler's running time and missed ticks are not made up. Dropping the
// timer (destroying, stopping or starting it again) ends the ticks; a wait
// still pending then runs nothing.
//
// Owned by the transport that polls with it; io thread only. The handler
// may destroy the timer's owner.

#ifndef NET_TIMER_H_
#define NET_TIMER_H_

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace net {

class Timer {
 public:
  explicit Timer(boost::asio::io_context& io_context);
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Ticks every `period_ns` nanoseconds (the expiry saturates instead of
  // overflowing) until stopped; replaces any previous run.
  void Start(int64_t period_ns, std::function<void()> handler);
  void Stop();
  bool IsRunning() const { return core_ != nullptr; }

 private:
  class Core;

  boost::asio::io_context& io_context_;
  std::shared_ptr<Core> core_;
};

}  // namespace net

#endif  // NET_TIMER_H_
