/*
 * Checks which callbacks a thread's blocking observer receives as ScopedBlockingCall objects nest
 * and end. The recording observer appends one word per callback to a string, and each test
 * compares the whole string, so order and count matter as well as kind. The observer lives on the
 * test's stack, so each test unregisters it before leaving.
 */
#include "base/threading/scoped_blocking_call.h"

#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

class RecordingObserver : public internal::BlockingObserver {
 public:
  void BlockingStarted(BlockingType type) override {
    log += type == BlockingType::WILL_BLOCK ? "start(will) " : "start(may) ";
  }
  void BlockingTypeUpgraded() override { log += "upgrade "; }
  void BlockingEnded() override { log += "end "; }

  std::string log;
};

TEST(ScopedBlockingCallTest, TellsTheThreadsObserverAboutOutermostSpans) {
  RecordingObserver observer;
  internal::SetBlockingObserverForCurrentThread(&observer);
  {
    ScopedBlockingCall may(BlockingType::MAY_BLOCK);
    EXPECT_FALSE(may.is_will_block());
    {
      ScopedBlockingCall will(BlockingType::WILL_BLOCK);
      EXPECT_TRUE(will.is_will_block());
      // Already will-block: no second upgrade.
      ScopedBlockingCall inner_will(BlockingType::WILL_BLOCK);
      ScopedBlockingCall inner_may(BlockingType::MAY_BLOCK);
      EXPECT_TRUE(inner_may.is_will_block());
    }
  }
  { ScopedBlockingCall will(BlockingType::WILL_BLOCK); }
  internal::SetBlockingObserverForCurrentThread(nullptr);
  // The four nested calls yield one start, one upgrade and one end; the separate block starts
  // afresh.
  EXPECT_EQ(observer.log, "start(may) upgrade end start(will) end ");
}

TEST(ScopedBlockingCallTest, ObserverBelongsToOneThread) {
  RecordingObserver observer;
  internal::SetBlockingObserverForCurrentThread(&observer);
  std::thread([] { ScopedBlockingCall call(BlockingType::WILL_BLOCK); }).join();
  internal::SetBlockingObserverForCurrentThread(nullptr);
  EXPECT_EQ(observer.log, "");
}

}  // namespace
}  // namespace base
