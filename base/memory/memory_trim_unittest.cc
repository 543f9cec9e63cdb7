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

  for (int i = 0; i < 10; ++i) NoteMemoryReleased(kMemoryTrimThreshold / 4);
  ASSERT_TRUE(WaitForTrims(before + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(MemoryTrimCountForTesting(), before + 1);

  NoteMemoryReleased(kMemoryTrimThreshold);
  EXPECT_TRUE(WaitForTrims(before + 2));
  SetMemoryTrimDelayForTesting(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace base
