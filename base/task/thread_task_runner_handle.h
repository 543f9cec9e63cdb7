// Registers a single-thread runner for the calling thread, in thread-local
// storage, for the lifetime of the handle; Get looks it up. The server
// registers none and hands runners to components explicitly, so Get is only
// reached by a component started without one. A handle is made and
// destroyed on the thread it registers for.

#ifndef BASE_TASK_THREAD_TASK_RUNNER_HANDLE_H_
#define BASE_TASK_THREAD_TASK_RUNNER_HANDLE_H_

#include "base/memory/scoped_refptr.h"
#include "base/task/single_thread_task_runner.h"

namespace base {

class ThreadTaskRunnerHandle {
 public:
  // The runner registered for the calling thread, with a reference added.
  // Without one, a fatal check failure.
  static ScopedRefPtr<SingleThreadTaskRunner> Get();

  // Whether the calling thread has registered a runner.
  static bool IsSet();

  // Registers `task_runner` for the calling thread, which must have none.
  explicit ThreadTaskRunnerHandle(
      ScopedRefPtr<SingleThreadTaskRunner> task_runner);
  ThreadTaskRunnerHandle(const ThreadTaskRunnerHandle&) = delete;
  ThreadTaskRunnerHandle& operator=(const ThreadTaskRunnerHandle&) = delete;
  ~ThreadTaskRunnerHandle();

 private:
  ScopedRefPtr<SingleThreadTaskRunner> task_runner_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_TASK_RUNNER_HANDLE_H_
