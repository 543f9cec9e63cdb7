// `CommitScheduler`: groups a history store's writes into one commit per
// period. The first write after a commit queues the next one on the store's
// executor; a failed commit goes to the error handler and, when the store
// asks for it, is tried again a period later. A commit still queued when
// the scheduler is destroyed does nothing. Executor thread only.

#ifndef SERVER_STORAGE_HISTORY_COMMIT_SCHEDULER_H_
#define SERVER_STORAGE_HISTORY_COMMIT_SCHEDULER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Executor;

namespace history {

class CommitScheduler {
 public:
  // Commits what is pending; the failure's text, empty on success.
  using Commit = std::function<std::string()>;
  using ErrorHandler = std::function<void(const std::string& error)>;

  CommitScheduler(Executor& executor, int64_t delay_ns, Commit commit,
                  ErrorHandler error_handler, bool retry_failed);

  CommitScheduler(const CommitScheduler&) = delete;
  CommitScheduler& operator=(const CommitScheduler&) = delete;

  // Queues a commit unless one is queued already.
  void Schedule();

  // Whether a commit task is queued.
  bool pending() const { return pending_; }

 private:
  Executor& executor_;
  const int64_t delay_ns_;
  const Commit commit_;
  const ErrorHandler error_handler_;
  const bool retry_failed_;
  bool pending_ = false;
  // The queued task holds a weak reference: it does nothing once the
  // scheduler is gone.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace history

#endif  // SERVER_STORAGE_HISTORY_COMMIT_SCHEDULER_H_
