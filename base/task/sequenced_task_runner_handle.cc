/*
 * Keeps one pointer per thread to the live handle, set by its constructor and cleared by its
 * destructor. Get reads that slot first and turns to the thread's single-thread runner only when
 * it is empty.
 */
#include "base/task/sequenced_task_runner_handle.h"

#include <utility>

#include "base/logging.h"
#include "base/task/thread_task_runner_handle.h"
#include "base/threading/lazy_instance.h"
#include "base/threading/thread_local.h"

namespace base {

namespace {

LazyInstance<ThreadLocalPointer<SequencedTaskRunnerHandle>>::Leaky
    g_sequenced_task_runner_tls = LAZY_INSTANCE_INITIALIZER;

}  // namespace

// static
ScopedRefPtr<SequencedTaskRunner> SequencedTaskRunnerHandle::Get() {
  if (SequencedTaskRunnerHandle* current =
          g_sequenced_task_runner_tls.Get().Get()) {
    return current->task_runner_;
  }
  CHECK(ThreadTaskRunnerHandle::IsSet())
      << "Error: This caller requires a sequenced context (i.e. the current "
         "task needs to run from a SequencedTaskRunner).";
  return ThreadTaskRunnerHandle::Get();
}

// static
bool SequencedTaskRunnerHandle::IsSet() {
  return g_sequenced_task_runner_tls.Get().Get() != nullptr ||
         ThreadTaskRunnerHandle::IsSet();
}

SequencedTaskRunnerHandle::SequencedTaskRunnerHandle(
    ScopedRefPtr<SequencedTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)) {
  DCHECK(task_runner_);
  DCHECK(task_runner_->RunsTasksInCurrentSequence());
  // There is one slot and no saved predecessor, so handles cannot nest, not even for the same
  // runner.
  CHECK(!g_sequenced_task_runner_tls.Get().Get())
      << "a runner is already registered for this sequence";
  g_sequenced_task_runner_tls.Get().Set(this);
}

SequencedTaskRunnerHandle::~SequencedTaskRunnerHandle() {
  // Destroyed on another thread, the handle would clear that thread's slot and leave a dangling
  // pointer in its own.
  DCHECK_EQ(g_sequenced_task_runner_tls.Get().Get(), this);
  g_sequenced_task_runner_tls.Get().Set(nullptr);
}

}  // namespace base
