/*
 * Ends a schedule by releasing its core, and turns relative delays into steady-clock expiries that
 * clamp instead of wrapping.
 */
#include "common/timer.h"

Timer::Timer(boost::asio::io_context& io_context) : io_context_(io_context) {}

Timer::~Timer() = default;

// A completion already queued then fails to lock its weak reference and skips the handler.
void Timer::Stop() { core_.reset(); }

// static
std::chrono::steady_clock::time_point Timer::ExpiryAfter(int64_t ns) {
  using Clock = std::chrono::steady_clock;
  // The clock's own tick, which may be finer or coarser than a nanosecond.
  const auto now = Clock::now().time_since_epoch();
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t sum;
  // With now_ns at 5, a delay of INT64_MAX overflows and yields the latest time point.
  if (__builtin_add_overflow(now_ns, ns, &sum)) {
    return ns > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  const auto expiry = std::chrono::nanoseconds(sum);
  // Matters when ticks are finer than a nanosecond: the final cast could overflow.
  if (expiry > std::chrono::duration_cast<std::chrono::nanoseconds>(
                   Clock::duration::max())) {
    return Clock::time_point::max();
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(expiry));
}
