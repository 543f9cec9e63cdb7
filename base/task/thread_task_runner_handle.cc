/*
 * Gives each thread one slot holding a pointer to its live handle: the constructor fills it, the
 * destructor empties it, and the static lookups read the slot of whichever thread calls them.
 */
#include "base/task/thread_task_runner_handle.h"

#include <utility>

#include "base/logging.h"
#include "base/threading/lazy_instance.h"
#include "base/threading/thread_local.h"

namespace base {

namespace {

LazyInstance<ThreadLocalPointer<ThreadTaskRunnerHandle>>::Leaky
    g_thread_task_runner_tls = LAZY_INSTANCE_INITIALIZER;

}  // namespace

// static
ScopedRefPtr<SingleThreadTaskRunner> ThreadTaskRunnerHandle::Get() {
  ThreadTaskRunnerHandle* current = g_thread_task_runner_tls.Get().Get();
  CHECK(current) << "Error: This caller requires a single-threaded context "
                    "(i.e. the current task needs to run from a "
                    "SingleThreadTaskRunner).";
  return current->task_runner_;
}

// static
bool ThreadTaskRunnerHandle::IsSet() {
  return g_thread_task_runner_tls.Get().Get() != nullptr;
}

ThreadTaskRunnerHandle::ThreadTaskRunnerHandle(
    ScopedRefPtr<SingleThreadTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)) {
  // The argument has already been moved from, so the checks read the member.
  DCHECK(task_runner_);
  DCHECK(task_runner_->BelongsToCurrentThread());
  // Handles cannot nest on a thread: the destructor writes null instead of restoring an earlier
  // handle.
  CHECK(!IsSet()) << "a runner is already registered for this thread";
  g_thread_task_runner_tls.Get().Set(this);
}

ThreadTaskRunnerHandle::~ThreadTaskRunnerHandle() {
  // Destroyed on another thread, the handle would find that thread's slot here, not its own.
  DCHECK_EQ(g_thread_task_runner_tls.Get().Get(), this);
  g_thread_task_runner_tls.Get().Set(nullptr);
}

}  // namespace base
