#include "server/opcua/stack/opcua_warning_limiter.h"

#include <utility>

#include "base/logging.h"

namespace opcua_stack_detail {

WarningLimiter::WarningLimiter(std::string text, const base::TickClock* clock)
    : text_(std::move(text)), clock_(clock) {}

uint64_t WarningLimiter::Count() {
  uint64_t reported = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++unreported_;
    const base::TimeTicks now = clock_->NowTicks();
    if (written_ && now - last_line_ < base::TimeDelta::FromSeconds(60))
      return 0;
    written_ = true;
    last_line_ = now;
    reported = std::exchange(unreported_, 0);
  }
  LOG(WARNING) << text_ << " (" << reported
               << (reported == 1 ? " time" : " times")
               << " since the previous line)";
  return reported;
}

}  // namespace opcua_stack_detail
