#include "server/device/connection_log_fold.h"

#include <utility>

namespace {

// A connection's lines start with its number ("[3]: "), which every new
// connection changes: the reason is the same without it.
std::string_view WithoutConnectionNumber(std::string_view reason) {
  if (reason.size() < 4 || reason[0] != '[') return reason;
  size_t end = 1;
  while (end < reason.size() && reason[end] >= '0' && reason[end] <= '9')
    ++end;
  if (end == 1 || reason.substr(end, 3) != "]: ") return reason;
  return reason.substr(end + 3);
}

}  // namespace

std::optional<ConnectionLogFold::Line> ConnectionLogFold::Fold(
    Event event, std::string_view reason) {
  if (event == Event::kRestored) {
    // Connected since the start, or again after a line: nothing to say.
    if (!down_) return std::nullopt;
    down_ = false;
    // A flapping link's restoration waits until the connection holds.
    if (flapping_) return std::nullopt;
    // The next failure is a change of state again: written at once.
    return Line{static_cast<int>(limiter_.Reset())};
  }
  if (event == Event::kStable) {
    if (!flapping_ || down_) return std::nullopt;
    flapping_ = false;
    limiter_.Reset();
    return Line{std::exchange(flaps_, 0)};
  }

  reason = WithoutConnectionNumber(reason);
  const bool same_reason = reason == last_reason_;
  last_reason_ = std::string(reason);
  if (flapping_) return FoldFlapping(same_reason);

  const base::TimeTicks now = clock_->NowTicks();
  if (!down_ && same_reason && !last_down_line_.is_null() &&
      now - last_down_line_ < LogRateLimiter::kPeriod) {
    // Up only briefly, and down again for the reason just written.
    flapping_ = true;
    down_ = true;
    flaps_ = 1;
    return std::nullopt;
  }
  // The first failure after the link was up finds the limiter reset, so it
  // is written at once; later ones fold until their minute is over.
  down_ = true;
  const uint64_t count = limiter_.Count();
  if (count == 0) return std::nullopt;
  last_down_line_ = now;
  return Line{static_cast<int>(count)};
}

std::optional<ConnectionLogFold::Line> ConnectionLogFold::FoldFlapping(
    bool same_reason) {
  const base::TimeTicks now = clock_->NowTicks();
  down_ = true;
  ++flaps_;
  if (same_reason && now - last_down_line_ < LogRateLimiter::kPeriod)
    return std::nullopt;
  // A minute is over, or the link fails otherwise now: one line for the
  // losses folded and this one. Another reason ends the flapping.
  if (!same_reason) flapping_ = false;
  limiter_.Reset();
  limiter_.Count();
  last_down_line_ = now;
  return Line{std::exchange(flaps_, 0)};
}
