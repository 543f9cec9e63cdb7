#include "server/opcua/opcua_browse_scheduler.h"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace opcua::server::detail {
namespace {

// Waits with a deadline until `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Steps that ask for a slice hold the others until its answer comes; the
// principals with steps waiting take turns; a step that asks nothing, or
// throws, holds nothing up.
TEST(BrowseSchedulerTest, OneSliceAtATimeThePrincipalsInTurn) {
  BrowseScheduler scheduler;
  std::mutex mutex;
  std::vector<std::string> ran;
  auto record = [&](std::string name, bool asks) {
    return [&, name, asks] {
      std::lock_guard<std::mutex> lock(mutex);
      ran.push_back(name);
      return asks;
    };
  };
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran.size();
  };
  // The first step asks for a slice: what is queued meanwhile waits.
  scheduler.Post("a", record("a1", true));
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }));
  scheduler.Post("a", record("a2", false));
  scheduler.Post("a", [] () -> bool { throw std::runtime_error("step"); });
  scheduler.Post("a", record("a3", false));
  scheduler.Post("b", record("b1", false));
  scheduler.Post("c", record("c1", false));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(), 1u);
  // The answer's step comes after those queued before it, in its turn.
  scheduler.Post("a", record("a4", false), /*answers_slice=*/true);
  ASSERT_TRUE(WaitUntil([&] { return count() == 6; }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3",
                                           "a4"}));
}

// Steps left at the stop are dropped; a post after it runs nothing.
TEST(BrowseSchedulerTest, StopDropsTheStepsLeft) {
  BrowseScheduler scheduler;
  std::promise<void> started;
  scheduler.Post("a", [&] {
    started.set_value();
    return true;
  });
  started.get_future().wait();
  bool ran = false;
  scheduler.Post("a", [&] {
    ran = true;
    return false;
  });
  scheduler.Stop();
  scheduler.Post(
      "a",
      [&] {
        ran = true;
        return false;
      },
      true);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace opcua::server::detail
