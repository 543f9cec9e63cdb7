#include "server/device/connection_log_fold.h"

std::optional<ConnectionLogFold::Line> ConnectionLogFold::Fold(
    Event event, base::TimeTicks now) {
  if (event == Event::kRestored) {
    // A link that comes back between folded failures (one that connects
    // and drops again and again) would otherwise write a line per cycle.
    if (!down_written_) return std::nullopt;
    down_written_ = false;
    Line line{folded_};
    folded_ = 0;
    return line;
  }

  if (!last_line_.is_null() && now - last_line_ < kPeriod) {
    ++folded_;
    return std::nullopt;
  }
  last_line_ = now;
  down_written_ = true;
  Line line{folded_ + 1};
  folded_ = 0;
  return line;
}
