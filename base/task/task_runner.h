// The abstract task runner: accepts closures to run later on some thread.
// The directory watcher and the object watcher hand work to the server
// through one; the server's own runner posts onto the io thread. Runners are
// reference counted (the count starts at zero; a ScopedRefPtr keeps one
// alive) and are destroyed through OnDestruct when the last reference goes.
// PostTask and PostDelayedTask may be called from any thread.

#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/location.h"
#include "base/time/time.h"

namespace base {

class TaskRunner;

// Sends the last release of a runner to its OnDestruct.
struct TaskRunnerTraits {
  static void Destruct(const TaskRunner* task_runner);
};

class TaskRunner : public RefCountedThreadSafe<TaskRunner, TaskRunnerTraits> {
 public:
  // Queues `task` to run once `delay` has passed. Returns true when the task
  // was accepted; a rejected task is destroyed unrun.
  virtual bool PostDelayedTask(const Location& from_here, OnceClosure task,
                               TimeDelta delay) = 0;

  // True when the calling code runs in this runner's sequence.
  virtual bool RunsTasksInCurrentSequence() const = 0;

  // PostDelayedTask with a zero delay.
  bool PostTask(const Location& from_here, OnceClosure task);

 protected:
  friend struct TaskRunnerTraits;

  TaskRunner();
  virtual ~TaskRunner();

  // Called when the last reference is released. The default deletes the
  // runner; a runner may override it to be destroyed elsewhere.
  virtual void OnDestruct() const;
};

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
