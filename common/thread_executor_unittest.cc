#include "common/thread_executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kHour = 3600'000 * kMs;

// A one-time gate that tasks wait on, so that a test decides when the worker
// moves on.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    condition_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
};

// Order of tasks as they ran; only written on the worker, read after a
// final task has been waited for.
class ExecutorTest : public testing::Test {
 protected:
  // Occupies the worker until `gate_` opens, so that later posts queue up.
  void BlockWorker() {
    std::promise<void> started;
    executor_.PostTask([this, &started] {
      started.set_value();
      gate_.Wait();
    });
    started.get_future().wait();
  }

  std::function<void()> Record(std::string name) {
    return [this, name] { order_.push_back(name); };
  }

  // Waits until every task queued so far, and every delayed one due by the
  // time the worker gets to this call's first hop, has run.
  void Drain() {
    std::promise<void> done;
    executor_.PostTask(
        [this, &done] { executor_.PostTask([&done] { done.set_value(); }); });
    done.get_future().wait();
  }

  Gate gate_;
  std::vector<std::string> order_;
  ThreadExecutor executor_;  // Last: its worker stops before the rest goes.
};

TEST_F(ExecutorTest, ReadyTasksRunInPostingOrder) {
  for (int i = 0; i < 5; ++i) executor_.PostTask(Record(std::to_string(i)));
  Drain();
  EXPECT_EQ(order_, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(ExecutorTest, DelayedTasksRunInDueOrder) {
  std::promise<void> done;
  executor_.PostDelayedTask(200 * kMs, [&] {
    order_.push_back("200ms");
    done.set_value();
  });
  executor_.PostDelayedTask(50 * kMs, Record("50ms"));
  executor_.PostDelayedTask(100 * kMs, Record("100ms"));
  done.get_future().wait();
  EXPECT_EQ(order_, (std::vector<std::string>{"50ms", "100ms", "200ms"}));
}

// Due tasks join the ready queue at the worker's next take: behind the ready
// tasks already queued, in due order, and before tasks posted later.
TEST_F(ExecutorTest, DueTasksQueueBehindReadyTasks) {
  BlockWorker();
  executor_.PostTask(Record("ready1"));
  executor_.PostDelayedTask(-2 * kMs, Record("past2"));
  executor_.PostDelayedTask(-5 * kMs, Record("past5"));
  executor_.PostDelayedTask(1, Record("soon"));
  executor_.PostTask(Record("ready2"));
  std::this_thread::sleep_for(2ms);  // Let "soon" become due.
  gate_.Open();
  Drain();
  EXPECT_EQ(order_, (std::vector<std::string>{"ready1", "ready2", "past5",
                                              "past2", "soon"}));
}

TEST_F(ExecutorTest, PendingCountHoldsOnlyDelayedTasks) {
  EXPECT_EQ(executor_.GetPendingTaskCount(), 0);
  BlockWorker();
  executor_.PostDelayedTask(kHour, Record("a"));
  executor_.PostDelayedTask(2 * kHour, Record("b"));
  executor_.PostDelayedTask(std::numeric_limits<int64_t>::max(), Record("c"));
  executor_.PostTask(Record("ready"));
  EXPECT_EQ(executor_.GetPendingTaskCount(), 3);
  gate_.Open();
  Drain();
  EXPECT_EQ(order_, std::vector<std::string>{"ready"});
  EXPECT_EQ(executor_.GetPendingTaskCount(), 3);
}

TEST_F(ExecutorTest, TaskMayPostToItsOwnExecutor) {
  std::promise<void> done;
  executor_.PostTask([&] {
    order_.push_back("outer");
    executor_.PostTask([&] {
      order_.push_back("inner");
      done.set_value();
    });
  });
  done.get_future().wait();
  EXPECT_EQ(order_, (std::vector<std::string>{"outer", "inner"}));
}

TEST(ThreadExecutorTest, PostsFromManyThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> total{0};
  {
    ThreadExecutor executor;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kTasks; ++i) {
          executor.PostTask([&, t, i] {
            seen[t].push_back(i);
            ++total;
          });
          if (i % 100 == 0) executor.GetPendingTaskCount();
        }
      });
    }
    for (auto& poster : posters) poster.join();
    std::promise<void> done;
    executor.PostTask([&] { done.set_value(); });
    done.get_future().wait();
  }
  EXPECT_EQ(total.load(), kThreads * kTasks);
  for (const auto& one : seen) {
    ASSERT_EQ(one.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(one[i], i);
  }
}

// Counts how many copies of a task's state are alive, and whether it ran.
struct Probe {
  std::atomic<int> ran{0};
  std::weak_ptr<int> state;

  std::function<void()> Task() {
    auto token = std::make_shared<int>(0);
    state = token;
    return [this, token] { ++ran; };
  }
};

TEST(ThreadExecutorTest, DestructionFinishesRunningTaskAndDropsTheRest) {
  auto executor = std::make_unique<ThreadExecutor>();
  ThreadExecutor* raw = executor.get();  // reset() nulls the owner first.
  Probe ready, delayed, due, after_stop;
  std::promise<void> started;
  std::atomic<bool> running_finished{false};
  Gate may_finish;

  executor->PostTask([&] {
    started.set_value();
    may_finish.Wait();
    // Posted while the executor is stopping: never run.
    raw->PostTask(after_stop.Task());
    running_finished = true;
  });
  started.get_future().wait();
  executor->PostTask(ready.Task());
  executor->PostDelayedTask(kHour, delayed.Task());
  executor->PostDelayedTask(-kHour, due.Task());  // Already due.

  std::thread destroyer([&] { executor.reset(); });
  // The destructor waits for the running task, which only ends once the
  // stop has begun. The object lives until that task has returned.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!raw->IsStoppingForTesting() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(raw->IsStoppingForTesting());
  may_finish.Open();
  destroyer.join();

  EXPECT_TRUE(running_finished);
  for (Probe* probe : {&ready, &delayed, &due, &after_stop}) {
    EXPECT_EQ(probe->ran.load(), 0);
    EXPECT_TRUE(probe->state.expired()) << "task leaked, not destroyed";
  }
}

// An unrun task whose captured state posts to the executor while it is
// destroyed must neither deadlock nor run what it posts.
TEST(ThreadExecutorTest, TaskDestroyedAtStopMayPostWithoutEffect) {
  std::atomic<int> ran{0};
  auto executor = std::make_unique<ThreadExecutor>();

  struct PostsOnDestruction {
    ThreadExecutor* executor;
    std::atomic<int>* ran;
    ~PostsOnDestruction() {
      executor->PostTask([ran = ran] { ++*ran; });
      executor->PostDelayedTask(1, [ran = ran] { ++*ran; });
    }
  };
  auto guard = std::make_shared<PostsOnDestruction>(executor.get(), &ran);
  executor->PostDelayedTask(kHour, [guard] { ++*guard->ran; });
  guard.reset();

  executor.reset();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
