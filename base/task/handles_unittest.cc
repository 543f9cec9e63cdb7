/*
 * Exercises the two thread-local runner registrations together: what a lookup finds inside a
 * handle's scope, on another thread and after the scope ends, which registration wins when both
 * exist, and how a lookup with neither dies. The fake runner refuses tasks, since only
 * registration and identity matter here.
 */
#include <thread>

#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner_handle.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_task_runner_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Belongs to the thread that made it; runs nothing.
class FakeRunner : public SingleThreadTaskRunner {
 public:
  bool PostDelayedTask(const Location&, OnceClosure, TimeDelta) override {
    return false;
  }
  bool PostNonNestableDelayedTask(const Location&, OnceClosure,
                                  TimeDelta) override {
    return false;
  }
  bool RunsTasksInCurrentSequence() const override {
    return owner_ == std::this_thread::get_id();
  }

 private:
  // Private, so a runner cannot live on the stack; releasing the last reference deletes it through
  // the virtual base destructor.
  ~FakeRunner() override = default;
  // Captured at construction, so the sequence check in the SequencedTaskRunnerHandle constructor
  // passes only on the creating thread.
  std::thread::id owner_ = std::this_thread::get_id();
};

TEST(TaskRunnerHandleTest, RegisteredRunnerIsFoundOnItsThreadOnly) {
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  EXPECT_FALSE(SequencedTaskRunnerHandle::IsSet());
  auto runner = MakeRefCounted<FakeRunner>();
  {
    ThreadTaskRunnerHandle handle(runner);
    EXPECT_TRUE(ThreadTaskRunnerHandle::IsSet());
    EXPECT_EQ(ThreadTaskRunnerHandle::Get(), runner);
    // The sequenced lookup falls back on the thread's runner.
    EXPECT_EQ(SequencedTaskRunnerHandle::Get().get(), runner.get());
    // Starts as true so that the expectation below fails unless the thread really stored false.
    bool set_elsewhere = true;
    std::thread([&] {
      set_elsewhere = ThreadTaskRunnerHandle::IsSet();
    }).join();
    EXPECT_FALSE(set_elsewhere);
  }
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  // Get added a reference; it was released with the returned pointer.
  EXPECT_TRUE(runner->HasOneRef());
}

TEST(TaskRunnerHandleTest, SequencedRunnerWinsOverTheThreadRunner) {
  auto thread_runner = MakeRefCounted<FakeRunner>();
  auto sequenced_runner = MakeRefCounted<FakeRunner>();
  ThreadTaskRunnerHandle thread_handle(thread_runner);
  SequencedTaskRunnerHandle sequenced_handle(sequenced_runner);
  EXPECT_EQ(SequencedTaskRunnerHandle::Get().get(), sequenced_runner.get());
  EXPECT_EQ(ThreadTaskRunnerHandle::Get(), thread_runner);
}

TEST(TaskRunnerHandleDeathTest, LookupWithoutARunnerIsFatal) {
  // No handle is alive here, so the lookup finds its own slot empty and dies on the check for a
  // thread runner.
  EXPECT_DEATH(SequencedTaskRunnerHandle::Get(),
               "ThreadTaskRunnerHandle::IsSet\\(\\).*Error: This caller "
               "requires a sequenced context");
  EXPECT_DEATH(ThreadTaskRunnerHandle::Get(),
               "current.*Error: This caller requires a single-threaded "
               "context");
}

}  // namespace
}  // namespace base
