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
        fold.Fold(steps[i].event);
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
// so that the last line about a link tells its state; only the failures
// while it stays down fold.
TEST(ConnectionLogFoldTest, FlappingLinkWritesEveryChangeOfState) {
  ExpectLines({
      {Event::kLost, 0, 1},
      {Event::kRestored, 1, 0},
      {Event::kLost, 20, 1},
      {Event::kRestored, 21, 0},
      {Event::kLost, 40, 1},
      // Down again: the retries fold from this loss on...
      {Event::kFailed, 45, -1},
      {Event::kFailed, 50, -1},
      {Event::kFailed, 100, 3},
      {Event::kFailed, 105, -1},
      // ...and the restoration says how many were not shown.
      {Event::kRestored, 110, 1},
      // Lost again within the minute of the last failure line: at once.
      {Event::kLost, 111, 1},
  });
}

}  // namespace
