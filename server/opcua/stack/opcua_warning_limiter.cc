#include "server/opcua/stack/opcua_warning_limiter.h"

#include <utility>

namespace opcua_stack_detail {

WarningLimiter::WarningLimiter(std::string text, const base::TickClock* clock)
    : text_(std::move(text)), clock_(clock) {}

uint64_t WarningLimiter::Count() {
  uint64_t reported = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++unreported_;
    const base::TimeTicks now = clock_->NowTicks();
    if (written_ && now - last_line_ < base::TimeDelta::FromMinutes(1))
      return 0;
    written_ = true;
    last_line_ = now;
    reported = std::exchange(unreported_, 0);
  }
  BOOST_LOG_SEV(logger_, kLogWarning)
      << boost::log::add_value("Count", reported) << text_;
  return reported;
}

}  // namespace opcua_stack_detail
