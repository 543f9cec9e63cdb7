#include "base/win/object_watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/location.h"
#include "base/task/sequenced_task_runner_handle.h"
#include "base/threading/platform_thread.h"

namespace base::win {

namespace {

// One thread that polls every registered descriptor, woken through an
// eventfd whenever the set changes. Each wait fires once: at its first
// readiness the descriptor leaves the poll set, and the registration stays
// until its owner removes it. Made on first use and never destroyed, so that
// watchers destroyed during process exit still find it.
class WaitThread {
 public:
  static WaitThread* Get() {
    static WaitThread* const instance = new WaitThread;
    return instance;
  }

  // Returns the registration's id, or 0 when the wait cannot be made.
  uint64_t Register(int fd, std::function<void()> on_ready) {
    if (fd < 0 || fcntl(fd, F_GETFD) == -1 || wake_fd_ == -1) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_id_++;
    waits_.emplace(id, Wait{fd, std::move(on_ready), true});
    Wake();
    return id;
  }

  // Removes a registration. Unless called from the poll thread itself,
  // blocks until its callback, if running, has returned.
  bool Unregister(uint64_t id) {
    std::function<void()> on_ready;  // Destroyed outside the lock.
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = waits_.find(id);
    if (it == waits_.end()) return false;
    on_ready = std::move(it->second.on_ready);
    waits_.erase(it);
    // Rebuild the poll set, so the poll thread holds no reference to a
    // descriptor the owner is about to close.
    Wake();
    if (std::this_thread::get_id() != thread_id_)
      idle_cv_.wait(lock, [&] { return running_id_ != id; });
    return true;
  }

 private:
  struct Wait {
    int fd;
    std::function<void()> on_ready;
    bool armed;
  };

  WaitThread() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ == -1) {
      LOG(ERROR) << "Cannot create the object watcher's eventfd: errno "
                 << errno;
      return;
    }
    std::thread thread([this] { Run(); });
    thread_id_ = thread.get_id();
    thread.detach();
  }

  // Called with `mutex_` held.
  void Wake() {
    const uint64_t one = 1;
    // A full counter (EAGAIN) already means a pending wake-up.
    ssize_t written = write(wake_fd_, &one, sizeof(one));
    (void)written;
  }

  void Run() {
    base::PlatformThread::SetName("ObjectWatcher");
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      ids.clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, wait] : waits_) {
          if (!wait.armed) continue;
          fds.push_back(pollfd{wait.fd, POLLIN, 0});
          ids.push_back(id);
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0)
        continue;  // EINTR; nothing else is expected with valid arguments.
      if (fds[0].revents) {
        uint64_t count;
        ssize_t read_bytes = read(wake_fd_, &count, sizeof(count));
        (void)read_bytes;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        // POLLERR, POLLHUP and POLLNVAL count as ready too: the owner learns
        // of them when it reads the descriptor.
        if (fds[i].revents) Fire(ids[i - 1]);
      }
    }
  }

  void Fire(uint64_t id) {
    std::function<void()> on_ready;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = waits_.find(id);
      if (it == waits_.end() || !it->second.armed)
        return;  // Removed meanwhile.
      it->second.armed = false;
      on_ready = it->second.on_ready;
      running_id_ = id;
    }
    on_ready();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_id_ = 0;
    }
    idle_cv_.notify_all();
  }

  const int wake_fd_;
  std::thread::id thread_id_;
  std::mutex mutex_;
  std::condition_variable idle_cv_;
  std::map<uint64_t, Wait> waits_;
  uint64_t next_id_ = 1;
  uint64_t running_id_ = 0;
};

}  // namespace

ObjectWatcher::ObjectWatcher() = default;

ObjectWatcher::~ObjectWatcher() { StopWatching(); }

bool ObjectWatcher::StartWatchingOnce(int object, Delegate* delegate) {
  // Two registrations would each post a signal: keep only the new one, with
  // the runner the caller has set for it.
  if (IsWatching()) {
    ScopedRefPtr<SequencedTaskRunner> task_runner = task_runner_;
    StopWatching();
    task_runner_ = std::move(task_runner);
  }
  if (!delegate) return false;
  if (!task_runner_) task_runner_ = SequencedTaskRunnerHandle::Get();
  run_once_ = true;
  callback_ = BindRepeating(&ObjectWatcher::Signal, weak_factory_.GetWeakPtr(),
                            delegate);
  object_ = object;
  // The poll thread touches only the callback (between this registration
  // and its removal in StopWatching, both under the poll thread's lock) and
  // its own reference to the runner, so the owner may set the runner field
  // for the next watch at any time.
  wait_id_ = WaitThread::Get()->Register(
      object, [this, task_runner = task_runner_] { OnWaitReady(task_runner); });
  if (wait_id_ == 0) {
    Reset();
    return false;
  }
  return true;
}

bool ObjectWatcher::StopWatching() {
  if (wait_id_ == 0) return false;
  if (!WaitThread::Get()->Unregister(wait_id_)) return false;
  Reset();
  return true;
}

void ObjectWatcher::OnWaitReady(
    const ScopedRefPtr<SequencedTaskRunner>& task_runner) {
  RepeatingClosure signal = callback_;
  task_runner->PostTask(FROM_HERE, std::move(signal));
  if (run_once_) callback_.Reset();
}

void ObjectWatcher::Signal(Delegate* delegate) {
  const int object = object_;
  if (run_once_) StopWatching();
  delegate->OnObjectSignaled(object);
}

void ObjectWatcher::Reset() {
  callback_.Reset();
  object_ = -1;
  wait_id_ = 0;
  task_runner_ = nullptr;
  run_once_ = true;
  weak_factory_.InvalidateWeakPtrs();
}

}  // namespace base::win
