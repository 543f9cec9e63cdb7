#include "server/device/connection_log_fold.h"

#include <optional>
#include <vector>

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
  ConnectionLogFold fold;
  const base::TimeTicks start =
      base::TimeTicks() + base::TimeDelta::FromSeconds(5);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<ConnectionLogFold::Line> line =
        fold.Fold(steps[i].event,
                  start + base::TimeDelta::FromSeconds(steps[i].at_seconds));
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
      {Event::kLost, 0, 1},
      {Event::kFailed, 5, -1},
      {Event::kFailed, 10, -1},
      {Event::kRestored, 15, 2},
      // Connected since the start, or again after a line: nothing to say.
      {Event::kRestored, 16, -1},
  });
}

TEST(ConnectionLogFoldTest, FlappingLinkIsFoldedBothWays) {
  ExpectLines({
      {Event::kLost, 0, 1},
      {Event::kRestored, 1, 0},
      // Lost and back within the minute: neither is written...
      {Event::kLost, 20, -1},
      {Event::kRestored, 21, -1},
      {Event::kLost, 40, -1},
      {Event::kRestored, 41, -1},
      // ...until the next loss after the minute counts them.
      {Event::kLost, 61, 3},
      {Event::kRestored, 62, 0},
      // A loss long after the last line is written at once.
      {Event::kLost, 3600, 1},
  });
}

}  // namespace
