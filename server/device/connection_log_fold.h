// `ConnectionLogFold`: decides which connection events of one device reach
// the server's log. A link that cannot connect retries every few seconds;
// one line per attempt would bury every other line, none at all hides a
// dead link. So the first failure or loss is written at once, later ones
// at most once a minute with the number of events the line stands for, and
// a restoration is written when the failure before it was.
//
// One per device, owned by it; io thread only. Time comes from the caller,
// so that tests move it.

#ifndef SERVER_DEVICE_CONNECTION_LOG_FOLD_H_
#define SERVER_DEVICE_CONNECTION_LOG_FOLD_H_

#include <optional>

#include "base/time/time.h"

class ConnectionLogFold {
 public:
  enum class Event {
    kFailed,    // an attempt to connect failed
    kLost,      // an established connection went away
    kRestored,  // connected again
  };

  // The shortest time between two lines of failures and losses.
  static constexpr base::TimeDelta kPeriod = base::TimeDelta::FromMinutes(1);

  // A line to write: `count` failures and losses it stands for (1 for a
  // line of its own; for a restoration, those folded since the last line,
  // possibly 0).
  struct Line {
    int count = 0;
  };

  // Whether `event` at `now` makes a line.
  std::optional<Line> Fold(Event event, base::TimeTicks now);

 private:
  // When the last failure or loss line was written; null before the first.
  base::TimeTicks last_line_;
  // Failures and losses since the last line that no line has shown.
  int folded_ = 0;
  // A failure or loss line was written and no restoration since.
  bool down_written_ = false;
};

#endif  // SERVER_DEVICE_CONNECTION_LOG_FOLD_H_
