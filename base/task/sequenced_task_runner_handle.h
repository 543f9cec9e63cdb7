// Registers a sequenced runner for the current sequence (the calling
// thread), in thread-local storage, for the lifetime of the handle; Get looks
// it up and falls back on the thread's single-thread runner. The server
// registers none (see thread_task_runner_handle.h). A handle is made and
// destroyed on the thread it registers for.

#ifndef BASE_TASK_SEQUENCED_TASK_RUNNER_HANDLE_H_
#define BASE_TASK_SEQUENCED_TASK_RUNNER_HANDLE_H_

#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

class SequencedTaskRunnerHandle {
 public:
  // The runner registered for the current sequence, else the thread's
  // single-thread runner, with a reference added. With neither, a fatal
  // check failure.
  static ScopedRefPtr<SequencedTaskRunner> Get();

  // Whether a sequenced or single-thread runner is registered.
  static bool IsSet();

  // Registers `task_runner` for the current sequence, which must have none.
  explicit SequencedTaskRunnerHandle(
      ScopedRefPtr<SequencedTaskRunner> task_runner);
  SequencedTaskRunnerHandle(const SequencedTaskRunnerHandle&) = delete;
  SequencedTaskRunnerHandle& operator=(const SequencedTaskRunnerHandle&) =
      delete;
  ~SequencedTaskRunnerHandle();

 private:
  ScopedRefPtr<SequencedTaskRunner> task_runner_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCED_TASK_RUNNER_HANDLE_H_
