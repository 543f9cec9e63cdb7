// The server's interface for handing work to another thread, with an
// optional delay. Implementations accept posts from any thread; the owner of
// an executor decides on which thread its tasks run.

#ifndef COMMON_EXECUTOR_H_
#define COMMON_EXECUTOR_H_

#include <cstdint>
#include <functional>
#include <utility>

class Executor {
 public:
  virtual ~Executor() = default;

  // Queues `task` to run once `delay_ns` nanoseconds of the steady clock have
  // passed; 0 means as soon as possible, after the tasks queued before it.
  // Never fails; a task posted while the executor stops is never run.
  virtual void PostDelayedTask(int64_t delay_ns,
                               std::function<void()> task) = 0;

  // Number of delayed tasks still waiting for their due time. Ready tasks and
  // the running one are not counted.
  virtual int32_t GetPendingTaskCount() const = 0;

  // The same as `PostDelayedTask` with a delay of 0.
  void PostTask(std::function<void()> task) {
    PostDelayedTask(0, std::move(task));
  }
};

#endif  // COMMON_EXECUTOR_H_
