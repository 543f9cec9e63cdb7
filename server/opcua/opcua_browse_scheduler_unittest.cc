#include "server/opcua/opcua_browse_scheduler.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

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

// The io thread of these tests, run by the test's own thread as asio runs
// its io_context: tasks in the order posted, and among them a poll, put
// back at the end each time it runs, which only then queues the events that
// arrived since the last (a socket's data, a timer).
class IoQueue {
 public:
  enum class Kind { kTask, kSlice, kPoll };
  struct Task {
    Kind kind = Kind::kTask;
    std::function<void()> run;
  };

  IoQueue() { tasks_.push_back({Kind::kPoll, nullptr}); }

  void Post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
  }
  BrowseScheduler::PostToIo Poster() {
    return [this](std::function<void()> run) {
      Post({Kind::kTask, std::move(run)});
    };
  }
  // An event whose handler the next poll queues.
  void Arrive(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_.push_back(std::move(handler));
  }

  // Waits up to `wait` (real time) for a slice to be queued, unless one
  // is, so that a scheduler that would ask for one now has done so; then
  // runs the task at the front. False when there was nothing but the poll
  // with nothing to queue.
  bool RunOne(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    posted_.wait_for(lock, wait, [&] {
      for (const Task& task : tasks_) {
        if (task.kind == Kind::kSlice) return true;
      }
      return false;
    });
    if (tasks_.size() == 1 && arrived_.empty()) return false;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    if (task.kind == Kind::kPoll) {
      for (auto& handler : arrived_)
        tasks_.push_back({Kind::kTask, std::move(handler)});
      arrived_.clear();
      tasks_.push_back(std::move(task));
      return true;
    }
    lock.unlock();
    task.run();
    return true;
  }

  // Waits up to `wait` for anything to run besides an idle poll.
  bool WaitForWork(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, wait, [&] { return tasks_.size() > 1; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Task> tasks_;
  std::deque<std::function<void()>> arrived_;
};

// Browse loops of several principals, each slice an io task that holds the
// io thread for `slice_cost` of the test clock and answers at its end.
class BrowseLoops {
 public:
  BrowseLoops(BrowseScheduler& scheduler, IoQueue& io, SharedTestClock& clock,
              base::TimeDelta slice_cost)
      : scheduler_(scheduler), io_(io), clock_(clock), cost_(slice_cost) {}

  void Start(const std::string& principal) { Step(principal, false); }
  int slices() const { return slices_; }
  // Runs `during` within the next slice (on the io thread).
  void DuringNextSlice(std::function<void()> during) {
    during_ = std::move(during);
  }

 private:
  void Step(const std::string& principal, bool answers) {
    scheduler_.Post(
        principal,
        [this, principal] {
          io_.Post({IoQueue::Kind::kSlice, [this, principal] {
                      clock_.Advance(cost_);
                      if (during_) std::exchange(during_, nullptr)();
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
  std::function<void()> during_;
  std::atomic<int> slices_{0};
};

// Runs the io queue until `done`. An io thread with nothing to run lets the
// clock move on, once the scheduler has had ample time to ask for more.
bool RunIoUntil(IoQueue& io, SharedTestClock& clock,
                const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.RunOne(std::chrono::milliseconds(2))) continue;
    if (!io.WaitForWork(std::chrono::milliseconds(500)))
      clock.Advance(base::TimeDelta::FromMicroseconds(100));
  }
  return true;
}

// Four browse loops on an io thread with nothing else to do go from slice
// to slice with no pause: the clock moves by their slices only. A login's
// read that becomes ready during a slice is queued by the next poll,
// behind a marker sent at once; it and the check that it posts run before
// the next slice, which waits until the io thread has been left to others
// as long as the read held it.
TEST(BrowseSchedulerTest, WorkThatCameDuringASliceRunsBeforeTheNext) {
  SharedTestClock clock;
  IoQueue io;
  BrowseScheduler scheduler(io.Poster(), &clock);
  constexpr base::TimeDelta kSlice = base::TimeDelta::FromMilliseconds(1);
  BrowseLoops loops(scheduler, io, clock, kSlice);
  const base::TimeTicks start = clock.NowTicks();
  for (const char* principal : {"a", "b", "c", "d"}) loops.Start(principal);
  ASSERT_TRUE(RunIoUntil(io, clock, [&] { return loops.slices() >= 12; }));
  EXPECT_EQ((clock.NowTicks() - start).InMicroseconds(),
            kSlice.InMicroseconds() * loops.slices());

  constexpr base::TimeDelta kRead = base::TimeDelta::FromMicroseconds(400);
  constexpr base::TimeDelta kCheck = base::TimeDelta::FromMicroseconds(200);
  std::vector<std::string> order;
  int before = 0;
  loops.DuringNextSlice([&] {
    before = loops.slices() + 1;
    io.Arrive([&] {
      order.push_back("read at slice " + std::to_string(loops.slices()));
      clock.Advance(kRead);
      io.Post({IoQueue::Kind::kTask, [&] {
                 order.push_back("check at slice " +
                                 std::to_string(loops.slices()));
                 clock.Advance(kCheck);
               }});
    });
  });
  ASSERT_TRUE(RunIoUntil(io, clock, [&] { return order.size() == 2; }));
  const base::TimeTicks checked = clock.NowTicks();
  ASSERT_TRUE(
      RunIoUntil(io, clock, [&] { return loops.slices() >= before + 8; }));
  EXPECT_EQ(order,
            (std::vector<std::string>{"read at slice " + std::to_string(before),
                                      "check at slice " +
                                          std::to_string(before)}));
  // The read's time again, the check's included, then the slices alone.
  EXPECT_EQ((clock.NowTicks() - checked).InMicroseconds(),
            (kRead - kCheck).InMicroseconds() +
                kSlice.InMicroseconds() * (loops.slices() - before));
  scheduler.Stop();
}

// The pause after a marker's return is as long as it waited behind the io
// thread's other work, at most kMaxPause; the next step runs once it has
// passed, not before.
TEST(BrowseSchedulerTest, NextStepPausesAsLongAsTheMarkerWaited) {
  const struct {
    base::TimeDelta others;
    base::TimeDelta pause;
  } kCases[] = {
      {base::TimeDelta(), base::TimeDelta()},
      {base::TimeDelta::FromMilliseconds(3),
       base::TimeDelta::FromMilliseconds(3)},
      {base::TimeDelta::FromSeconds(1), BrowseScheduler::kMaxPause},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.others.InMicroseconds());
    SharedTestClock clock;
    IoQueue io;
    BrowseScheduler scheduler(io.Poster(), &clock);
    std::atomic<int> steps{0};
    scheduler.Post("a", [&] {
      ++steps;
      return true;
    });
    ASSERT_TRUE(WaitUntil([&] { return steps == 1; }));
    // The answer, on the io thread, sends the marker; others' work is
    // queued behind it, and the second marker behind that.
    scheduler.Post(
        "a",
        [&] {
          ++steps;
          return false;
        },
        /*answers_slice=*/true);
    io.Post({IoQueue::Kind::kTask, [&] { clock.Advance(c.others); }});
    while (io.RunOne(std::chrono::milliseconds(0))) {
    }
    if (c.pause > base::TimeDelta()) {
      clock.Advance(c.pause - base::TimeDelta::FromMicroseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(steps, 1);
      clock.Advance(base::TimeDelta::FromMicroseconds(1));
    }
    EXPECT_TRUE(WaitUntil([&] { return steps == 2; }));
  }
}

// With a real io_context: a socket that became readable during a slice is
// read before the marker is back, so the time its handler takes counts as
// the io thread's other work, and the next step waits as long again.
TEST(BrowseSchedulerTest, TheMarkerComesBackBehindTheSocketsReadyMeanwhile) {
  SharedTestClock clock;
  boost::asio::io_context io_context;
  boost::asio::local::stream_protocol::socket reader(io_context);
  boost::asio::local::stream_protocol::socket writer(io_context);
  boost::asio::local::connect_pair(reader, writer);
  constexpr base::TimeDelta kRead = base::TimeDelta::FromMilliseconds(5);
  char byte = 0;
  std::atomic<bool> read{false};
  reader.async_read_some(boost::asio::buffer(&byte, 1),
                         [&](const boost::system::error_code&, size_t) {
                           clock.Advance(kRead);
                           read = true;
                         });
  auto work = boost::asio::make_work_guard(io_context);
  std::thread io_thread([&] { io_context.run(); });

  BrowseScheduler scheduler(
      [&](std::function<void()> task) {
        boost::asio::post(io_context, std::move(task));
      },
      &clock);
  std::atomic<int> steps{0};
  scheduler.Post("a", [&] {
    ++steps;
    boost::asio::post(io_context, [&] {
      // The slice: the client's bytes arrive while it runs.
      boost::asio::write(writer, boost::asio::buffer("x", 1));
      scheduler.Post(
          "a",
          [&] {
            ++steps;
            return false;
          },
          /*answers_slice=*/true);
    });
    return true;
  });
  ASSERT_TRUE(WaitUntil([&] { return read.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(steps, 1);
  clock.Advance(kRead);
  EXPECT_TRUE(WaitUntil([&] { return steps == 2; }));

  scheduler.Stop();
  work.reset();
  io_context.stop();
  io_thread.join();
}

}  // namespace
}  // namespace opcua::server::detail
