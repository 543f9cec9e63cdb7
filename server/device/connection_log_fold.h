// `ConnectionLogFold`: decides which connection events of one device reach
// the server's log. A link that cannot connect retries every few seconds;
// one line per attempt would bury every other line, none at all hides a
// dead link. A change of state is written: the first failure or loss after
// the link was up (or since the start), and the restoration after it.
// Further failures while the link stays down are folded, at most one line a
// minute (`LogRateLimiter`) with the number of events it stands for.
//
// A link that comes up and goes down again for the same reason within the
// minute of its last line (a peer that answers in another framing, a slave
// that drops every connection) flaps: from then on its identical losses fold
// the same way, and its restorations are held back until the connection
// stays up (`kStable`), when one restoration line says how many losses were
// not shown. A loss for another reason ends the fold and is written at once.
// So the last line about a link tells its state, at most a minute late.
//
// One per device, owned by it; io thread only. The clock is injected so
// that tests move it.

#ifndef SERVER_DEVICE_CONNECTION_LOG_FOLD_H_
#define SERVER_DEVICE_CONNECTION_LOG_FOLD_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "server/logging/log_rate_limiter.h"

class ConnectionLogFold {
 public:
  enum class Event {
    kFailed,    // an attempt to connect failed
    kLost,      // an established connection went away
    kRestored,  // connected again
    kStable,    // the connection restored last has stayed up a while
  };

  // A line to write: `count` failures and losses it stands for (1 for a
  // line of its own; for a restoration, those folded since the last line,
  // possibly 0).
  struct Line {
    int count = 0;
  };

  // `clock` null: the monotonic clock.
  explicit ConnectionLogFold(const base::TickClock* clock = nullptr)
      : clock_(clock ? clock : base::DefaultTickClock()), limiter_(clock_) {}

  // Whether `event`, now, makes a line. `reason` is the failure's text;
  // identical reasons are what makes a link flap.
  std::optional<Line> Fold(Event event, std::string_view reason = {});

 private:
  std::optional<Line> FoldFlapping(bool same_reason);

  const base::TickClock* const clock_;
  LogRateLimiter limiter_;
  // A failure or loss line was written and no restoration since.
  bool down_ = false;
  // The link flaps: see above.
  bool flapping_ = false;
  // Losses of a flapping link not shown yet.
  int flaps_ = 0;
  // The reason of the last failure or loss, and when its line was written
  // (null before the first).
  std::string last_reason_;
  base::TimeTicks last_down_line_;
};

#endif  // SERVER_DEVICE_CONNECTION_LOG_FOLD_H_
