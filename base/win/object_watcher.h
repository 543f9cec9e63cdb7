// Waits for a file descriptor to become ready and then calls a delegate back
// through a task runner. (POSIX implementation: the watched object is a file
// descriptor's readiness to read, or its error or hang-up state.) The
// directory watcher uses it for its change notifications.
//
// The watcher is started, stopped and destroyed on its owner's thread, and
// the delegate is always called on the task runner's thread (in the server,
// the io thread, which is also the owner's). The wait itself runs on one
// process-wide poll thread, which only posts the signal to the runner.

#ifndef BASE_WIN_OBJECT_WATCHER_H_
#define BASE_WIN_OBJECT_WATCHER_H_

#include <stdint.h>

#include <utility>

#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"

namespace base::win {

class ObjectWatcher {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Called on the task runner's thread with the descriptor that became
    // ready. The watcher is idle by then; the delegate may start a new watch
    // from inside this call (after setting the runner again).
    virtual void OnObjectSignaled(int object) = 0;
  };

  ObjectWatcher();
  ObjectWatcher(const ObjectWatcher&) = delete;
  ObjectWatcher& operator=(const ObjectWatcher&) = delete;
  // Stops any watch first; a signal already posted then does nothing.
  ~ObjectWatcher();

  // The runner that the next watch delivers its signal through. Set it
  // before every start: stopping releases it.
  void set_task_runner(ScopedRefPtr<SequencedTaskRunner> task_runner) {
    task_runner_ = std::move(task_runner);
  }

  // Waits for `object` to become ready, once: at the first readiness the
  // descriptor is dropped from the wait and `delegate` is called through the
  // task runner, which leaves the watcher idle. Without a runner set, the
  // current sequence's runner is taken (a fatal check when there is none).
  // A watch already running is stopped first (its runner is kept). Returns
  // false, leaving the watcher idle, when `object` is not an open descriptor or
  // `delegate` is null.
  bool StartWatchingOnce(int object, Delegate* delegate);

  // Ends the watch. Blocks until a wait callback that is running has
  // returned, so no signal is posted after this returns, and one already
  // posted does nothing. False when nothing was watched.
  bool StopWatching();

  bool IsWatching() const { return wait_id_ != 0; }
  // The descriptor being watched, or -1.
  int GetWatchedObject() const { return object_; }

 private:
  // On the poll thread, at the descriptor's readiness: posts the callback to
  // the runner the watch was started with.
  void OnWaitReady(const ScopedRefPtr<SequencedTaskRunner>& task_runner);
  // On the task runner, through a weak pointer.
  void Signal(Delegate* delegate);
  void Reset();

  // The closure posted at readiness; empty when idle.
  RepeatingClosure callback_;
  int object_ = -1;
  // The registration on the poll thread; 0 when idle.
  uint64_t wait_id_ = 0;
  ScopedRefPtr<SequencedTaskRunner> task_runner_;
  bool run_once_ = true;
  WeakPtrFactory<ObjectWatcher> weak_factory_{this};
};

}  // namespace base::win

#endif  // BASE_WIN_OBJECT_WATCHER_H_
