#include "base/memory/memory_trim.h"

#include <chrono>
#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

bool WaitForTrims(uint64_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (MemoryTrimCountForTesting() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Small releases never trim; a burst that reaches the threshold trims once,
// after its last release, on the trimmer's thread.
TEST(MemoryTrimTest, TrimsOnceAfterALargeBurst) {
  SetMemoryTrimDelayForTesting(std::chrono::milliseconds(100));
  const uint64_t before = MemoryTrimCountForTesting();
  NoteMemoryReleased(kMemoryTrimThreshold / 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(MemoryTrimCountForTesting(), before);

  // The burst ends as it reaches the threshold: a longer one that a loaded
  // machine stalls for more than the delay may rightly trim twice.
  for (int i = 0; i < 3; ++i) NoteMemoryReleased(kMemoryTrimThreshold / 4);
  ASSERT_TRUE(WaitForTrims(before + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(MemoryTrimCountForTesting(), before + 1);

  NoteMemoryReleased(kMemoryTrimThreshold);
  EXPECT_TRUE(WaitForTrims(before + 2));
  SetMemoryTrimDelayForTesting(std::chrono::milliseconds(0));
}

// A stream of releases (a client logging in and out every half second
// after a large log-off) puts the trim off only up to its bound after the
// threshold was reached; a burst that stops is trimmed its delay after
// its last release; small releases alone never make a trim due.
TEST(MemoryTrimTest, ReleasesPutTheTrimOffOnlyUpToABound) {
  using std::chrono::milliseconds;
  const MemoryTrimSchedule::TimePoint start;
  struct Case {
    const char* name;
    // A large release at 0, then small ones every `every` until `until`.
    milliseconds every;
    milliseconds until;
    milliseconds due;
  };
  const Case cases[] = {
      {"no more releases", milliseconds(0), milliseconds(0), kMemoryTrimDelay},
      {"a short burst", milliseconds(500), milliseconds(3000),
       milliseconds(3000) + kMemoryTrimDelay},
      {"releases that never stop", milliseconds(500), milliseconds(60000),
       kMemoryTrimMaxDelay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTrimSchedule schedule;
    schedule.Note(kMemoryTrimThreshold / 2, start - milliseconds(60000));
    EXPECT_FALSE(schedule.Due());
    schedule.Note(kMemoryTrimThreshold, start);
    if (c.every.count()) {
      for (milliseconds t = c.every; t <= c.until; t += c.every)
        schedule.Note(64 << 10, start + t);
    }
    ASSERT_TRUE(schedule.Due());
    EXPECT_EQ(*schedule.Due() - start, c.due);
    schedule.Trimmed();
    EXPECT_FALSE(schedule.Due());
  }
}

}  // namespace
}  // namespace base
