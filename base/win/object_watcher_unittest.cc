/*
 * Exercises the one-shot descriptor watcher with a pipe as the watched object and a hand-driven
 * task runner. The process-wide poll thread notices readiness and queues a task on the runner; the
 * delegate hears of it when the test thread runs the queue. Splitting the two steps lets a test
 * stop, destroy or inspect a watcher between the posting of a signal and its delivery. Checks that
 * nothing was posted have to wait out a fixed time, while checks that something was posted return
 * as soon as the task arrives.
 */
#include "base/win/object_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner_handle.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

using namespace std::chrono_literals;

// Long enough for a wrongly posted signal to have arrived, even when the
// poll thread waits for a core on a loaded machine.
constexpr auto kSettle = 500ms;

// Queues posted tasks; the test thread runs them. Posting may be made to
// block, to hold the poll thread inside the watcher's wait callback.
class TestTaskRunner : public SequencedTaskRunner {
 public:
  // Called on the poll thread when a descriptor becomes ready. The delay is ignored: every task is
  // queued at once, in posting order.
  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       TimeDelta delay) override {
    // Blocks before taking the mutex, so that the queue stays usable by the test thread meanwhile.
    // The single poll thread is held here, so no other watch in the process can fire until the
    // release.
    if (block_posts_) {
      post_entered_.Signal();
      post_release_.Wait();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
    return true;
  }
  // Tasks run just from RunPendingTasks(), so the non-nestable kind needs no queue of its own.
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override {
    return std::this_thread::get_id() == owner_;
  }

  // Waits (at most `timeout`) for a task to be queued.
  bool WaitForTask(std::chrono::milliseconds timeout = 30s) {
    // The condition is tested before sleeping, so a task queued earlier is found at once. The task
    // stays in the queue.
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, timeout, [this] { return !tasks_.empty(); });
  }

  // Returns how many tasks were run, including those whose weak pointer had gone and which
  // therefore did nothing.
  size_t RunPendingTasks() {
    std::deque<OnceClosure> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The queue is taken out whole and run without the lock, because a task may start a new
      // watch and the poll thread may post again meanwhile. Such a later task waits for the next
      // call.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) std::move(task).Run();
    return tasks.size();
  }

  // Call before starting the watch, since the poll thread reads the flag as it posts. There is no
  // way to switch it off again; each blocked post needs a signal on post_release().
  void BlockPosts() { block_posts_ = true; }
  WaitableEvent& post_entered() { return post_entered_; }
  WaitableEvent& post_release() { return post_release_; }

 private:
  // Private, so that the runner's life is left to its references: the poll thread's callback holds
  // one of its own beside the test's.
  ~TestTaskRunner() override = default;

  // The thread that creates the runner counts as its sequence, so it must be the one that runs the
  // tasks.
  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<OnceClosure> tasks_;
  // Atomic because the test thread sets it while the poll thread reads it outside the mutex.
  std::atomic<bool> block_posts_{false};
  WaitableEvent post_entered_;
  WaitableEvent post_release_;
};

// Has no lock: it is called from RunPendingTasks() on the test thread, the same thread that reads
// the fields.
class RecordingDelegate : public ObjectWatcher::Delegate {
 public:
  void OnObjectSignaled(int object) override {
    ++calls;
    last_object = object;
    on_thread = std::this_thread::get_id();
    if (on_signal) on_signal(object);
  }

  int calls = 0;
  int last_object = -1;
  std::thread::id on_thread;
  // Optional; runs after the fields are recorded, so it may itself start a new watch.
  std::function<void(int)> on_signal;
};

class ObjectWatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, so that Drain() ends with an error on an empty pipe instead of hanging.
    ASSERT_EQ(0, pipe2(fds_, O_CLOEXEC | O_NONBLOCK));
    runner_ = new TestTaskRunner;
  }
  // Runs after the test body, when its local watchers have been destroyed and their waits removed,
  // so no descriptor is closed while still being watched. A test that closes an end itself must
  // set it to -1 to avoid a second close.
  void TearDown() override {
    for (int fd : fds_) {
      if (fd != -1) close(fd);
    }
  }

  int read_end() const { return fds_[0]; }
  void MakeReadable() { ASSERT_EQ(1, write(fds_[1], "x", 1)); }
  void Drain() {
    char buffer[16];
    // Stops at -1 when the pipe is empty, or at 0 when it is empty and the writer has gone.
    while (read(fds_[0], buffer, sizeof(buffer)) > 0) {
    }
  }

  int fds_[2] = {-1, -1};
  ScopedRefPtr<TestTaskRunner> runner_;
  RecordingDelegate delegate_;
};

TEST_F(ObjectWatcherTest, IdleWatcherAndRefusedStarts) {
  ObjectWatcher watcher;
  EXPECT_FALSE(watcher.StopWatching());
  EXPECT_FALSE(watcher.IsWatching());

  // Not a descriptor, or no delegate: nothing is watched.
  const struct {
    int object;
    bool with_delegate;
  } kRefused[] = {{-1, true}, {1000, true}, {read_end(), false}};
  for (const auto& c : kRefused) {
    // Needed in every round: a start refused for its descriptor resets the watcher, which releases
    // the runner. The next start would then look for the sequence's runner, and none is set up
    // here.
    watcher.set_task_runner(runner_);
    EXPECT_FALSE(watcher.StartWatchingOnce(
        c.object, c.with_delegate ? &delegate_ : nullptr))
        << c.object;
    EXPECT_FALSE(watcher.IsWatching());
    EXPECT_FALSE(watcher.StopWatching());
  }
}

TEST_F(ObjectWatcherTest, OnceWatchSignalsExactlyOnceOnTheRunnersThread) {
  // Data to read, and a writer that hung up, both count as ready.
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hang-up" : "data");
    // The delegate belongs to the fixture and keeps its count from the previous round.
    delegate_.calls = 0;
    ObjectWatcher watcher;
    watcher.set_task_runner(runner_);
    ASSERT_TRUE(watcher.StartWatchingOnce(read_end(), &delegate_));
    // Holds even if the poll thread has already posted, since the watch ends when the signal runs
    // on the runner.
    EXPECT_TRUE(watcher.IsWatching());
    EXPECT_EQ(read_end(), watcher.GetWatchedObject());

    if (hang_up) {
      close(fds_[1]);
      fds_[1] = -1;
    } else {
      MakeReadable();
    }
    ASSERT_TRUE(runner_->WaitForTask());
    EXPECT_EQ(0, delegate_.calls);  // Only ever through the runner.
    runner_->RunPendingTasks();
    EXPECT_EQ(1, delegate_.calls);
    EXPECT_EQ(read_end(), delegate_.last_object);
    EXPECT_EQ(std::this_thread::get_id(), delegate_.on_thread);
    // The signal stops the watch before it calls the delegate.
    EXPECT_FALSE(watcher.IsWatching());

    // Still readable, but the once-watch dropped the descriptor.
    EXPECT_FALSE(runner_->WaitForTask(kSettle));
    EXPECT_EQ(1, delegate_.calls);
  }
}

TEST_F(ObjectWatcherTest, StoppedBeforeTheSignalNeverCallsTheDelegate) {
  ObjectWatcher watcher;
  watcher.set_task_runner(runner_);
  ASSERT_TRUE(watcher.StartWatchingOnce(read_end(), &delegate_));
  EXPECT_TRUE(watcher.StopWatching());
  EXPECT_FALSE(watcher.IsWatching());
  EXPECT_FALSE(watcher.StopWatching());

  // Written after the stop, while the descriptor is no longer registered, so there should be
  // nothing to post.
  MakeReadable();
  EXPECT_FALSE(runner_->WaitForTask(kSettle));
  EXPECT_EQ(0, delegate_.calls);
}

// The watcher is on the heap so that it can be destroyed while its signal is still queued.
TEST_F(ObjectWatcherTest, SignalPostedBeforeDestructionIsDropped) {
  auto watcher = std::make_unique<ObjectWatcher>();
  watcher->set_task_runner(runner_);
  ASSERT_TRUE(watcher->StartWatchingOnce(read_end(), &delegate_));
  MakeReadable();
  ASSERT_TRUE(runner_->WaitForTask());
  watcher.reset();
  // The task is still there and is run, but it was bound to a weak pointer that the destructor
  // invalidated, so it does not reach the delegate.
  EXPECT_EQ(1u, runner_->RunPendingTasks());
  EXPECT_EQ(0, delegate_.calls);
}

TEST_F(ObjectWatcherTest, DelegateMayRestartTheWatch) {
  ObjectWatcher watcher;
  delegate_.on_signal = [&](int object) {
    // Readiness is a state, not an event: with the byte left in the pipe, the new watch would fire
    // at once and upset the count of one call per round.
    Drain();
    // The watcher released its runner when it stopped just before this call.
    watcher.set_task_runner(runner_);
    EXPECT_TRUE(watcher.StartWatchingOnce(object, &delegate_));
  };
  watcher.set_task_runner(runner_);
  ASSERT_TRUE(watcher.StartWatchingOnce(read_end(), &delegate_));
  for (int round = 1; round <= 3; ++round) {
    MakeReadable();
    ASSERT_TRUE(runner_->WaitForTask());
    runner_->RunPendingTasks();
    EXPECT_EQ(round, delegate_.calls);
    EXPECT_TRUE(watcher.IsWatching());
  }
  // The third call restarted the watch as well, so there is still one to stop.
  EXPECT_TRUE(watcher.StopWatching());
}

TEST_F(ObjectWatcherTest, RestartReplacesTheRunningWatch) {
  int other[2];
  ASSERT_EQ(0, pipe2(other, O_CLOEXEC));
  ObjectWatcher watcher;
  watcher.set_task_runner(runner_);
  ASSERT_TRUE(watcher.StartWatchingOnce(other[0], &delegate_));
  // Starting anew stops the old watch but keeps the runner it was given.
  ASSERT_TRUE(watcher.StartWatchingOnce(read_end(), &delegate_));
  // Makes the replaced descriptor ready; a leftover registration would show up as a posted task.
  ASSERT_EQ(1, write(other[1], "x", 1));
  EXPECT_FALSE(runner_->WaitForTask(kSettle));
  MakeReadable();
  ASSERT_TRUE(runner_->WaitForTask());
  runner_->RunPendingTasks();
  EXPECT_EQ(1, delegate_.calls);
  // The count alone could not tell which of the two pipes had caused the call.
  EXPECT_EQ(read_end(), delegate_.last_object);
  close(other[0]);
  close(other[1]);
}

TEST_F(ObjectWatcherTest, TakesTheSequencesRunnerWhenNoneIsSet) {
  // Must exist when the watch starts, because that is when the watcher looks up the current
  // sequence's runner and keeps a reference to it.
  SequencedTaskRunnerHandle handle(runner_);
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.StartWatchingOnce(read_end(), &delegate_));
  MakeReadable();
  ASSERT_TRUE(runner_->WaitForTask());
  runner_->RunPendingTasks();
  EXPECT_EQ(1, delegate_.calls);
}

TEST_F(ObjectWatcherTest, StopWatchingWaitsForARunningWaitCallback) {
  ObjectWatcher watcher;
  watcher.set_task_runner(runner_);
  // Set before the watch starts, so that the first post is certain to block.
  runner_->BlockPosts();
  ASSERT_TRUE(watcher.StartWatchingOnce(read_end(), &delegate_));
  MakeReadable();
  // The poll thread is now inside the wait callback, blocked in PostTask.
  runner_->post_entered().Wait();

  std::atomic<bool> released{false};
  // A second thread has to do the release, since the test thread will be blocked in
  // StopWatching(). The flag is set before the signal, so it is already true by the time the
  // callback can return.
  std::thread releaser([&] {
    std::this_thread::sleep_for(kSettle);
    released = true;
    runner_->post_release().Signal();
  });
  EXPECT_TRUE(watcher.StopWatching());
  EXPECT_TRUE(released);  // StopWatching did not return before the callback.
  releaser.join();

  // The signal it posted belongs to a stopped watch.
  EXPECT_EQ(1u, runner_->RunPendingTasks());
  EXPECT_EQ(0, delegate_.calls);
}

TEST_F(ObjectWatcherTest, WatchersOfDifferentDescriptorsAreIndependent) {
  int other[2];
  ASSERT_EQ(0, pipe2(other, O_CLOEXEC));
  RecordingDelegate other_delegate;
  ObjectWatcher watcher;
  ObjectWatcher other_watcher;
  watcher.set_task_runner(runner_);
  other_watcher.set_task_runner(runner_);
  ASSERT_TRUE(watcher.StartWatchingOnce(read_end(), &delegate_));
  ASSERT_TRUE(other_watcher.StartWatchingOnce(other[0], &other_delegate));

  // Just one of the two pipes becomes readable, so the single task that arrives must belong to its
  // watcher.
  ASSERT_EQ(1, write(other[1], "x", 1));
  ASSERT_TRUE(runner_->WaitForTask());
  runner_->RunPendingTasks();
  EXPECT_EQ(0, delegate_.calls);
  EXPECT_EQ(1, other_delegate.calls);
  EXPECT_TRUE(watcher.IsWatching());
  EXPECT_FALSE(other_watcher.IsWatching());

  // Returns true because the first watch is still registered: the poll thread dropped the other
  // descriptor alone when it fired.
  EXPECT_TRUE(watcher.StopWatching());
  close(other[0]);
  close(other[1]);
}

}  // namespace
}  // namespace base::win
