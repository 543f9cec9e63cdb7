#include "common/thread_executor.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/threading/platform_thread.h"

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

}  // namespace

bool ThreadExecutor::LaterFirst::operator()(const DelayedTask& a,
                                            const DelayedTask& b) const {
  // std::push_heap keeps the "largest" element in front, so "a < b" means
  // a runs after b.
  if (a.due_time_ns != b.due_time_ns) return a.due_time_ns > b.due_time_ns;
  return static_cast<int32_t>(a.sequence_number - b.sequence_number) > 0;
}

ThreadExecutor::ThreadExecutor() : worker_([this] { RunWorker(); }) {}

ThreadExecutor::~ThreadExecutor() {
  // The worker cannot join itself.
  CHECK(std::this_thread::get_id() != worker_.get_id())
      << "ThreadExecutor destroyed by one of its own tasks";
  {
    // Under the mutex, so that a worker that has just found both queues
    // empty cannot miss the flag before it waits.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  condition_.notify_all();
  worker_.join();

  // Destroy the unrun tasks outside the mutex: their destructors may post
  // to this executor, and those posts are dropped with the rest.
  std::deque<std::function<void()>> ready_tasks;
  std::vector<DelayedTask> delayed_tasks;
  {
    std::lock_guard lock(mutex_);
    ready_tasks.swap(ready_tasks_);
    delayed_tasks.swap(delayed_tasks_);
  }
}

void ThreadExecutor::PostDelayedTask(int64_t delay_ns,
                                     std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (delay_ns == 0) {
      ready_tasks_.push_back(std::move(task));
    } else {
      // A huge delay must not wrap into the past.
      delayed_tasks_.push_back(DelayedTask{std::move(task),
                                           SaturatedAdd(NowNs(), delay_ns),
                                           next_sequence_number_++});
      std::push_heap(delayed_tasks_.begin(), delayed_tasks_.end(),
                     LaterFirst());
    }
  }
  condition_.notify_one();
}

int32_t ThreadExecutor::GetPendingTaskCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(std::min<size_t>(
      delayed_tasks_.size(), std::numeric_limits<int32_t>::max()));
}

void ThreadExecutor::RunWorker() {
  base::PlatformThread::SetName("ThreadExecutor");
  while (!stopping_.load()) {
    if (auto task = TakeNextTask()) {
      (*task)();
      // Destroyed here, on the worker, before the next take.
    }
  }
}

std::optional<std::function<void()>> ThreadExecutor::TakeNextTask() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_.load()) return std::nullopt;

    // Move every due delayed task behind the ready ones, in due order.
    while (!delayed_tasks_.empty()) {
      if (NowNs() < delayed_tasks_.front().due_time_ns) break;
      std::pop_heap(delayed_tasks_.begin(), delayed_tasks_.end(), LaterFirst());
      ready_tasks_.push_back(std::move(delayed_tasks_.back().task));
      delayed_tasks_.pop_back();
    }

    if (!ready_tasks_.empty()) {
      std::function<void()> task = std::move(ready_tasks_.front());
      ready_tasks_.pop_front();
      return task;
    }

    if (delayed_tasks_.empty()) {
      condition_.wait(lock);
    } else {
      // Capped: the library adds the wait to the clock, and a far due time
      // would overflow there. An early wake-up just takes another turn.
      constexpr int64_t kMaxWaitNs = 3600LL * 1000 * 1000 * 1000;
      const int64_t left = delayed_tasks_.front().due_time_ns - NowNs();
      if (left > 0) {
        condition_.wait_for(
            lock, std::chrono::nanoseconds(std::min(left, kMaxWaitNs)));
      }
    }
  }
}
