#include "server/device/connection_log_fold.h"

#include <optional>
#include <vector>

#include "base/time/tick_clock.h"
#include "gtest/gtest.h"

namespace {

using Event = ConnectionLogFold::Event;

struct Step {
  Event event;
  int at_seconds;
  // The line's count, or -1 for no line.
  int count;
  const char* reason = "Transport closed";
};

void ExpectLines(const std::vector<Step>& steps) {
  base::TestTickClock clock;
  ConnectionLogFold fold(&clock);
  const base::TimeTicks start = clock.NowTicks();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.SetNowTicks(start +
                      base::TimeDelta::FromSeconds(steps[i].at_seconds));
    const std::optional<ConnectionLogFold::Line> line =
        fold.Fold(steps[i].event, steps[i].reason);
    EXPECT_EQ(line ? line->count : -1, steps[i].count);
  }
}

TEST(ConnectionLogFoldTest, LinkThatKeepsFailingWritesOneLineAMinute) {
  ExpectLines({
      {Event::kFailed, 0, 1},
      {Event::kFailed, 6, -1},
      {Event::kFailed, 12, -1},
      {Event::kFailed, 59, -1},
      // The minute is over: this line stands for the three folded and
      // itself.
      {Event::kFailed, 60, 4},
      {Event::kFailed, 66, -1},
      {Event::kFailed, 125, 2},
  });
}

TEST(ConnectionLogFoldTest,
     RestorationFollowsAWrittenFailureWithTheFoldedCount) {
  ExpectLines({
      // Connected from the start: nothing to say.
      {Event::kRestored, 0, -1},
      {Event::kLost, 1, 1},
      {Event::kFailed, 5, -1},
      {Event::kFailed, 10, -1},
      {Event::kRestored, 15, 2},
      // Already said.
      {Event::kRestored, 16, -1},
  });
}

// Every change of state is written, however soon it follows the last one,
// while each loss has another reason; only the failures while it stays
// down fold.
TEST(ConnectionLogFoldTest, LinkLostForChangingReasonsWritesEveryChange) {
  ExpectLines({
      {Event::kLost, 0, 1, "a"},
      {Event::kRestored, 1, 0},
      {Event::kLost, 20, 1, "b"},
      {Event::kRestored, 21, 0},
      {Event::kLost, 40, 1, "a"},
      // Down again: the retries fold from this loss on...
      {Event::kFailed, 45, -1, "c"},
      {Event::kFailed, 50, -1, "c"},
      {Event::kFailed, 100, 3, "c"},
      {Event::kFailed, 105, -1, "c"},
      // ...and the restoration says how many were not shown.
      {Event::kRestored, 110, 1},
      // Lost again within the minute of the last failure line: at once.
      {Event::kLost, 111, 1, "d"},
  });
}

// A link that connects and is dropped again for the same reason (a TCP
// link framing RTU fails every answer on its CRC) writes its first loss and
// restoration, then one line a minute; the restoration that holds is
// written once it has held.
TEST(ConnectionLogFoldTest, LinkLostAgainForTheSameReasonFolds) {
  ExpectLines({
      {Event::kLost, 0, 1, "[1]: Bad CRC"},
      {Event::kRestored, 1, 0},
      // Each connection has its number: the reason is the same.
      {Event::kLost, 2, -1, "[2]: Bad CRC"},
      {Event::kRestored, 3, -1},
      {Event::kLost, 4, -1, "Bad CRC"},
      {Event::kRestored, 5, -1},
      // The minute is over: the two folded and this one.
      {Event::kLost, 61, 3, "Bad CRC"},
      {Event::kRestored, 62, -1},
      {Event::kStable, 72, 0},
      {Event::kStable, 80, -1},
      // Long after the last line: a change of state of its own again.
      {Event::kLost, 200, 1, "Bad CRC"},
      {Event::kRestored, 201, 0},
      {Event::kLost, 202, -1, "Bad CRC"},
      {Event::kRestored, 203, -1},
      // Another reason ends the fold at once, with the one folded.
      {Event::kFailed, 204, 2, "Transport closed"},
      {Event::kFailed, 205, -1, "Transport closed"},
      {Event::kRestored, 210, 1},
  });
}

}  // namespace
