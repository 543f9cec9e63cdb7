/*
 * Writers may call `Schedule` freely: while a commit is queued, further calls return at once, so
 * one delayed task serves them together.
 */
#include "server/storage/history/commit_scheduler.h"

#include <utility>

#include "common/executor.h"

namespace history {

CommitScheduler::CommitScheduler(Executor& executor, int64_t delay_ns,
                                 Commit commit, ErrorHandler error_handler,
                                 bool retry_failed)
    : executor_(executor),
      delay_ns_(delay_ns),
      commit_(std::move(commit)),
      error_handler_(std::move(error_handler)),
      retry_failed_(retry_failed) {}

void CommitScheduler::Schedule() {
  if (pending_) return;
  pending_ = true;
  std::weak_ptr<bool> alive = alive_;
  executor_.PostDelayedTask(delay_ns_, [this, alive] {
    if (alive.expired()) return;
    // Cleared before the commit runs, so that a `Schedule` made by the error handler or the retry
    // below queues a new task instead of being ignored.
    pending_ = false;
    const std::string error = commit_();
    if (error.empty()) return;
    if (error_handler_) error_handler_(error);
    if (retry_failed_) Schedule();
  });
}

}  // namespace history
