// `ConnectionLogFold`: decides which connection events of one device reach
// the server's log. A link that cannot connect retries every few seconds;
// one line per attempt would bury every other line, none at all hides a
// dead link. A change of state is always written: the first failure or loss
// after the link was up (or since the start), and the restoration after it.
// Only further failures while the link stays down are folded, at most one
// line a minute (`LogRateLimiter`) with the number of events it stands for,
// so that the last line about a link always tells its state.
//
// One per device, owned by it; io thread only. The clock is injected so
// that tests move it.

#ifndef SERVER_DEVICE_CONNECTION_LOG_FOLD_H_
#define SERVER_DEVICE_CONNECTION_LOG_FOLD_H_

#include <optional>

#include "server/logging/log_rate_limiter.h"

namespace base {
class TickClock;
}

class ConnectionLogFold {
 public:
  enum class Event {
    kFailed,    // an attempt to connect failed
    kLost,      // an established connection went away
    kRestored,  // connected again
  };

  // A line to write: `count` failures and losses it stands for (1 for a
  // line of its own; for a restoration, those folded since the last line,
  // possibly 0).
  struct Line {
    int count = 0;
  };

  // `clock` null: the monotonic clock.
  explicit ConnectionLogFold(const base::TickClock* clock = nullptr)
      : limiter_(clock) {}

  // Whether `event`, now, makes a line.
  std::optional<Line> Fold(Event event);

 private:
  LogRateLimiter limiter_;
  // A failure or loss line was written and no restoration since.
  bool down_ = false;
};

#endif  // SERVER_DEVICE_CONNECTION_LOG_FOLD_H_
