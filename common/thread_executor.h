// An `Executor` with one worker thread of its own, on which its tasks run one
// at a time: those posted without delay in posting order, delayed ones in
// due-time order (posting order among equal due times), behind the ready
// tasks queued before they became due.
//
// Owned by one object (a historical database keeps one for all its SQLite
// work). Posting and counting are safe from any thread. Destruction stops the
// worker: the running task finishes, every other queued task is destroyed
// unrun (also a delayed one that is already due), later posts are dropped,
// and the thread is joined. It must not be destroyed by one of its own tasks.

#ifndef COMMON_THREAD_EXECUTOR_H_
#define COMMON_THREAD_EXECUTOR_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/executor.h"

class ThreadExecutor : public Executor {
 public:
  // Starts the worker. Throws std::system_error when no thread can be made.
  ThreadExecutor();
  ~ThreadExecutor() override;

  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  // Executor:
  void PostDelayedTask(int64_t delay_ns, std::function<void()> task) override;
  int32_t GetPendingTaskCount() const override;

  // True once destruction has begun, so that a test can let a running task
  // finish only after the stop.
  bool IsStoppingForTesting() const { return stopping_.load(); }

 private:
  struct DelayedTask {
    std::function<void()> task;
    int64_t due_time_ns;  // Steady clock.
    uint32_t sequence_number;
  };

  // Heap order that puts the earliest due time first and, among equal due
  // times, the earlier post; sequence numbers compare by the sign of their
  // difference so that the order survives the counter's wrap.
  struct LaterFirst {
    bool operator()(const DelayedTask& a, const DelayedTask& b) const;
  };

  void RunWorker();
  // Blocks until a task is ready or the executor stops (then empty).
  std::optional<std::function<void()>> TakeNextTask();

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::function<void()>> ready_tasks_;
  std::vector<DelayedTask> delayed_tasks_;  // A heap ordered by LaterFirst.
  uint32_t next_sequence_number_ = 0;
  std::atomic<bool> stopping_{false};
  // Last, so that the worker starts after everything it uses exists.
  std::thread worker_;
};

#endif  // COMMON_THREAD_EXECUTOR_H_
