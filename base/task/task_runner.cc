/*
 * Routes the last release of a runner to its virtual OnDestruct, and undelayed posts to
 * PostDelayedTask.
 */
#include "base/task/task_runner.h"

#include <utility>

namespace base {

void TaskRunnerTraits::Destruct(const TaskRunner* task_runner) {
  task_runner->OnDestruct();
}

TaskRunner::TaskRunner() = default;
TaskRunner::~TaskRunner() = default;

bool TaskRunner::PostTask(const Location& from_here, OnceClosure task) {
  return PostDelayedTask(from_here, std::move(task), TimeDelta());
}

// The virtual destructor makes this destroy the whole derived runner.
void TaskRunner::OnDestruct() const { delete this; }

}  // namespace base
