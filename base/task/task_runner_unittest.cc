#include "base/task/task_runner.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/task/location.h"
#include "base/task/sequenced_task_runner_handle.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_task_runner_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Runs posted tasks on its own thread, in due order (posting order among
// equals). Stop() joins the thread; tasks still queued are destroyed there.
class WorkerTaskRunner : public SingleThreadTaskRunner {
 public:
  WorkerTaskRunner() : thread_([this] { Loop(); }) {}

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       TimeDelta delay) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    queue_.emplace(std::make_pair(TimeTicks::Now() + delay, next_sequence_++),
                   std::move(task));
    wake_.notify_one();
    return true;
  }

  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }

  bool RunsTasksInCurrentSequence() const override {
    return std::this_thread::get_id() == thread_id_.load();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  ~WorkerTaskRunner() override { Stop(); }

  void Loop() {
    thread_id_ = std::this_thread::get_id();
    ThreadTaskRunnerHandle handle(this);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first.first > TimeTicks::Now()) {
        wake_.wait_for(lock, std::chrono::milliseconds(1));
        continue;
      }
      OnceClosure task = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      std::move(task).Run();
      lock.lock();
    }
    queue_.clear();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::pair<TimeTicks, int>, OnceClosure> queue_;
  int next_sequence_ = 0;
  bool stopped_ = false;
  std::atomic<std::thread::id> thread_id_;
  std::thread thread_;
};

// Blocks until Signal; a stand-in for an event in these tests.
class Latch {
 public:
  void Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// Records the arguments of PostDelayedTask and runs nothing.
class RecordingTaskRunner : public TaskRunner {
 public:
  explicit RecordingTaskRunner(bool* destructed) : destructed_(destructed) {}

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       TimeDelta delay) override {
    last_file = from_here.file_name();
    last_delay = delay;
    last_task = std::move(task);
    return accept;
  }
  bool RunsTasksInCurrentSequence() const override { return true; }

  const char* last_file = nullptr;
  TimeDelta last_delay = TimeDelta::FromSeconds(1);
  OnceClosure last_task;
  bool accept = true;

 protected:
  ~RecordingTaskRunner() override { *destructed_ = true; }

 private:
  bool* destructed_;
};

TEST(TaskRunnerTest, PostTaskIsAZeroDelayPost) {
  bool destructed = false;
  auto runner = MakeRefCounted<RecordingTaskRunner>(&destructed);
  int runs = 0;
  EXPECT_TRUE(
      runner->PostTask(FROM_HERE, BindOnce([](int* r) { ++*r; }, &runs)));
  EXPECT_TRUE(runner->last_delay.is_zero());
  EXPECT_STREQ(runner->last_file, __FILE__);
  std::move(runner->last_task).Run();
  EXPECT_EQ(runs, 1);

  runner->accept = false;
  EXPECT_FALSE(runner->PostTask(FROM_HERE, OnceClosure()));
}

TEST(TaskRunnerTest, LastReleaseDeletesByDefault) {
  bool destructed = false;
  ScopedRefPtr<TaskRunner> runner =
      MakeRefCounted<RecordingTaskRunner>(&destructed);
  ScopedRefPtr<TaskRunner> second = runner;
  runner.reset();
  EXPECT_FALSE(destructed);
  second.reset();
  EXPECT_TRUE(destructed);
}

// A runner that keeps itself alive at the last release instead of deleting.
class ParkingTaskRunner : public RecordingTaskRunner {
 public:
  using RecordingTaskRunner::RecordingTaskRunner;
  mutable int on_destruct_calls = 0;

 protected:
  void OnDestruct() const override { ++on_destruct_calls; }
};

TEST(TaskRunnerTest, LastReleaseCallsAnOverriddenOnDestruct) {
  bool destructed = false;
  auto* raw = new ParkingTaskRunner(&destructed);
  { ScopedRefPtr<TaskRunner> runner(raw); }
  EXPECT_EQ(raw->on_destruct_calls, 1);
  EXPECT_FALSE(destructed);
  delete raw;
  EXPECT_TRUE(destructed);
}

TEST(TaskRunnerTest, TasksPostedFromManyThreadsRunOnTheRunnersThread) {
  auto runner = MakeRefCounted<WorkerTaskRunner>();
  constexpr int kPosters = 4;
  constexpr int kTasksEach = 200;
  std::atomic<int> ran_on_runner{0};
  std::atomic<int> ran_elsewhere{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kTasksEach; ++i) {
        runner->PostTask(FROM_HERE,
                         BindOnce(
                             [](WorkerTaskRunner* r, std::atomic<int>* on,
                                std::atomic<int>* off) {
                               if (r->BelongsToCurrentThread())
                                 ++*on;
                               else
                                 ++*off;
                             },
                             runner.get(), &ran_on_runner, &ran_elsewhere));
      }
    });
  }
  for (std::thread& t : posters) t.join();
  Latch done;
  runner->PostTask(FROM_HERE, BindOnce(&Latch::Signal, Unretained(&done)));
  done.Wait();
  runner->Stop();
  EXPECT_EQ(ran_on_runner.load(), kPosters * kTasksEach);
  EXPECT_EQ(ran_elsewhere.load(), 0);
}

TEST(TaskRunnerTest, DelayedTaskRunsAfterItsDelayAndAfterEarlierTasks) {
  // Far beyond the gap between two posts, even on a loaded machine.
  const TimeDelta kDelay = TimeDelta::FromMilliseconds(200);
  auto runner = MakeRefCounted<WorkerTaskRunner>();
  std::vector<int> order;
  Latch done;
  const TimeTicks start = TimeTicks::Now();
  TimeTicks delayed_ran;
  runner->PostDelayedTask(FROM_HERE,
                          BindOnce(
                              [](std::vector<int>* o, TimeTicks* at, Latch* l) {
                                o->push_back(2);
                                *at = TimeTicks::Now();
                                l->Signal();
                              },
                              &order, &delayed_ran, &done),
                          kDelay);
  runner->PostTask(
      FROM_HERE,
      BindOnce([](std::vector<int>* o) { o->push_back(1); }, &order));
  const TimeDelta posted = TimeTicks::Now() - start;
  done.Wait();
  runner->Stop();
  // A test thread held up past the delay between the two posts has made
  // the delayed task due first; only then may it run first.
  if (posted < kDelay) EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(delayed_ran - start, kDelay);
}

// The pattern every asynchronous completion follows: post a callback bound
// to a weak pointer; if its object is gone by the time it runs, nothing
// happens.
class Client {
 public:
  void OnDone() { ++done_calls; }
  int done_calls = 0;
  WeakPtrFactory<Client> weak_factory{this};
};

TEST(TaskRunnerTest, CompletionForAGoneObjectDoesNothing) {
  auto runner = MakeRefCounted<WorkerTaskRunner>();
  Latch gate;
  Latch done;
  // Hold the runner's thread so that the completion waits in the queue.
  runner->PostTask(FROM_HERE, BindOnce(&Latch::Wait, Unretained(&gate)));

  auto live = std::make_unique<Client>();
  auto gone = std::make_unique<Client>();
  // Weak pointers are made here and handed over with the tasks; the clients
  // are touched on the runner's thread only from here on.
  OnceClosure live_done =
      BindOnce(&Client::OnDone, live->weak_factory.GetWeakPtr());
  OnceClosure gone_done =
      BindOnce(&Client::OnDone, gone->weak_factory.GetWeakPtr());
  // One owner is destroyed on the runner's thread, as the io thread destroys
  // its objects, before the completions arrive.
  runner->PostTask(FROM_HERE,
                   BindOnce([](Client* c) { delete c; }, gone.release()));
  std::thread poster([&] {
    runner->PostTask(FROM_HERE, std::move(live_done));
    runner->PostTask(FROM_HERE, std::move(gone_done));
    runner->PostTask(FROM_HERE, BindOnce(&Latch::Signal, Unretained(&done)));
  });
  poster.join();
  gate.Signal();
  done.Wait();
  runner->Stop();
  EXPECT_EQ(live->done_calls, 1);
}

}  // namespace
}  // namespace base
