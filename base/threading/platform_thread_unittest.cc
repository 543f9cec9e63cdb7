/*
 * Checks name truncation, naming, sleeping and thread identity against the real system. The tests
 * that need a second thread join it before reading the locals it wrote, so those plain variables
 * need no lock.
 */
#include "base/threading/platform_thread.h"

#include <pthread.h>

#include <string>
#include <thread>

#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(PlatformThreadTest, TruncateNameKeepsWholeUtf8Characters) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"Main", "Main"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      // 14 ASCII bytes, then a 2-byte character that would straddle the cut.
      {"abcdefghijklmn\xD0\x96", "abcdefghijklmn"},
      // 13 ASCII bytes, then a 2-byte character that ends at byte 15.
      {"abcdefghijklm\xD0\x96z", "abcdefghijklm\xD0\x96"},
      // Cyrillic throughout (2 bytes each): 7 characters fit.
      {"\xD0\x9F\xD0\xBE\xD1\x82\xD0\xBE\xD0\xBA\xD0\xB8\xD1\x81\xD1\x82",
       "\xD0\x9F\xD0\xBE\xD1\x82\xD0\xBE\xD0\xBA\xD0\xB8\xD1\x81"},
      // A 4-byte character across the cut.
      {"abcdefghijkl\xF0\x9F\x98\x80", "abcdefghijkl"},
  };
  // In the 4-byte case bytes 15, 14 and 13 are all continuation bytes, so the cut backs off from
  // 15 to 12, where the character starts.
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformThread::TruncateName(c.name), c.expected) << c.name;
  }
}

TEST(PlatformThreadTest, SetNameNamesTheCallingThread) {
  std::string seen;
  std::thread([&] {
    PlatformThread::SetName("a-very-long-thread-name");
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    seen = buffer;
  }).join();
  // The 23-byte name is cut to 15 first; pthread_setname_np refuses a longer one outright, which
  // would leave the old name in place.
  EXPECT_EQ(seen, "a-very-long-thr");
}

TEST(PlatformThreadTest, SleepNeverEndsEarlyAndRoundsUpToAMillisecond) {
  for (TimeDelta duration :
       {TimeDelta::FromMicroseconds(1), TimeDelta::FromMilliseconds(3)}) {
    const TimeTicks start = TimeTicks::Now();
    PlatformThread::Sleep(duration);
    const TimeDelta slept = TimeTicks::Now() - start;
    EXPECT_GE(slept, duration);
    // Holds for the 1 microsecond case too, because the remaining time is rounded up to a whole
    // millisecond before nanosleep.
    EXPECT_GE(slept, TimeDelta::FromMilliseconds(1));
  }
  // Nothing to wait for.
  PlatformThread::Sleep(TimeDelta());
  // The end lies before the first clock reading, so the loop body is never entered; a zero
  // duration ends the same way.
  PlatformThread::Sleep(TimeDelta::FromMilliseconds(-5));
}

TEST(PlatformThreadTest, IdentifiesTheCallingThread) {
  PlatformThreadId main_id = PlatformThread::CurrentId();
  PlatformThreadId other_id = 0;
  bool same_handle = true;
  std::thread([&] {
    other_id = PlatformThread::CurrentId();
    // Compared while the thread is still running, since a handle may be reused after the join.
    same_handle =
        pthread_equal(PlatformThread::CurrentHandle(), pthread_self());
  }).join();
  EXPECT_NE(main_id, other_id);
  EXPECT_TRUE(same_handle);
}

}  // namespace
}  // namespace base
