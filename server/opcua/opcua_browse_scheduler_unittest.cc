#include "server/opcua/opcua_browse_scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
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
  scheduler.Post("a", []() -> bool { throw std::runtime_error("step"); });
  scheduler.Post("a", record("a3", false));
  scheduler.Post("b", record("b1", false));
  scheduler.Post("c", record("c1", false));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(), 1u);
  // The answer's step comes after those queued before it, in its turn.
  scheduler.Post("a", record("a4", false), /*answers_slice=*/true);
  ASSERT_TRUE(WaitUntil([&] { return count() == 6; }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ran,
            (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3", "a4"}));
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

// A clock that the scheduler's thread reads while the test moves it.
class SharedTestClock final : public base::TickClock {
 public:
  base::TimeTicks NowTicks() const override {
    ++reads_;
    return base::TimeTicks() + base::TimeDelta::FromMicroseconds(now_us_);
  }
  void Advance(base::TimeDelta delta) { now_us_ += delta.InMicroseconds(); }
  int reads() const { return reads_; }

 private:
  std::atomic<int64_t> now_us_{1'000'000};
  mutable std::atomic<int> reads_{0};
};

// The io thread of these tests: the test's own thread runs its tasks one
// by one, in the order posted, as the io_context does.
class IoQueue {
 public:
  struct Task {
    bool slice = false;
    std::function<void()> run;
  };

  void Post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
  }

  // Waits up to `wait` (real time) for a slice to be queued, unless one
  // is, so that a scheduler that would ask for one at once has done so;
  // then runs the task at the front, if any. Whether one ran.
  bool RunOne(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    posted_.wait_for(lock, wait, [&] {
      for (const Task& task : tasks_) {
        if (task.slice) return true;
      }
      return false;
    });
    if (tasks_.empty()) return false;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task.run();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Task> tasks_;
};

// Browse loops of several principals, each slice an io task that holds the
// io thread for `slice_cost` of the test clock.
class BrowseLoops {
 public:
  BrowseLoops(BrowseScheduler& scheduler, IoQueue& io, SharedTestClock& clock,
              base::TimeDelta slice_cost)
      : scheduler_(scheduler), io_(io), clock_(clock), cost_(slice_cost) {}

  void Start(const std::string& principal) { Step(principal, false); }
  int slices() const { return slices_; }

 private:
  void Step(const std::string& principal, bool answers) {
    scheduler_.Post(
        principal,
        [this, principal] {
          io_.Post({true, [this, principal] {
                      clock_.Advance(cost_);
                      ++slices_;
                      Step(principal, true);
                    }});
          return true;
        },
        answers);
  }

  BrowseScheduler& scheduler_;
  IoQueue& io_;
  SharedTestClock& clock_;
  const base::TimeDelta cost_;
  std::atomic<int> slices_{0};
};

// Runs the io queue until `done`; an io thread with nothing to run lets
// the clock move on.
bool RunIoUntil(IoQueue& io, SharedTestClock& clock,
                const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!io.RunOne(std::chrono::milliseconds(20)))
      clock.Advance(base::TimeDelta::FromMicroseconds(100));
  }
  return true;
}

// A task of several io hops, each posting the next when it runs (as a
// login's accept, read, check and answer do), posted while four browse
// loops keep a slice out: it waits behind the slice already queued and
// then behind none, where each hop used to wait behind the next slice
// asked at once after the last one's answer. The loops go on after it.
TEST(BrowseSchedulerTest, IoTasksBetweenSlicesWaitForNoFurtherSlice) {
  SharedTestClock clock;
  BrowseScheduler scheduler(&clock);
  IoQueue io;
  BrowseLoops loops(scheduler, io, clock, base::TimeDelta::FromMilliseconds(1));
  for (const char* principal : {"a", "b", "c", "d"}) loops.Start(principal);
  ASSERT_TRUE(RunIoUntil(io, clock, [&] { return loops.slices() >= 12; }));

  constexpr int kHops = 5;
  int hops = 0;
  std::function<void()> hop = [&] {
    if (++hops < kHops) io.Post({false, hop});
  };
  const int before = loops.slices();
  io.Post({false, hop});
  // The clock moves only with the slices: a hop never waits for time.
  while (hops < kHops) ASSERT_TRUE(io.RunOne(std::chrono::milliseconds(20)));
  EXPECT_LE(loops.slices() - before, 1);

  const int after = loops.slices();
  EXPECT_TRUE(
      RunIoUntil(io, clock, [&] { return loops.slices() >= after + 8; }));
  scheduler.Stop();
}

// The pause after an answer is what the slice took from its ask, within
// its bounds; the next step runs once it has passed, not before.
TEST(BrowseSchedulerTest, NextStepWaitsAsLongAsTheSliceTook) {
  const struct {
    base::TimeDelta took;
    base::TimeDelta pause;
  } kCases[] = {
      {base::TimeDelta(), BrowseScheduler::kMinPause},
      {base::TimeDelta::FromMilliseconds(3),
       base::TimeDelta::FromMilliseconds(3)},
      {base::TimeDelta::FromSeconds(1), BrowseScheduler::kMaxPause},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.took.InMicroseconds());
    SharedTestClock clock;
    BrowseScheduler scheduler(&clock);
    std::atomic<int> steps{0};
    scheduler.Post("a", [&] {
      ++steps;
      return true;
    });
    // The step has returned once the scheduler read the clock after it.
    ASSERT_TRUE(WaitUntil([&] { return steps == 1 && clock.reads() >= 2; }));
    clock.Advance(c.took);
    scheduler.Post(
        "a",
        [&] {
          ++steps;
          return false;
        },
        /*answers_slice=*/true);
    clock.Advance(c.pause - base::TimeDelta::FromMicroseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(steps, 1);
    clock.Advance(base::TimeDelta::FromMicroseconds(1));
    EXPECT_TRUE(WaitUntil([&] { return steps == 2; }));
  }
}

}  // namespace
}  // namespace opcua::server::detail
