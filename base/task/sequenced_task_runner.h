// A task runner whose tasks run one at a time, in posting order. May be
// posted to from any thread.

#ifndef BASE_TASK_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCED_TASK_RUNNER_H_

#include "base/task/task_runner.h"

namespace base {

class SequencedTaskRunner : public TaskRunner {
 public:
  // Like PostDelayedTask, but the task never runs nested inside another
  // task of this runner.
  virtual bool PostNonNestableDelayedTask(const Location& from_here,
                                          OnceClosure task,
                                          TimeDelta delay) = 0;

 protected:
  ~SequencedTaskRunner() override = default;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCED_TASK_RUNNER_H_
