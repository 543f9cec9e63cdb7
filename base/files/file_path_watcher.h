// Watches one file or directory and calls a callback when something under it
// may have changed. The file-system folder nodes use it: their directory tree
// watches its root recursively and rebuilds its view on every call.
//
// On Linux the changes come from inotify. inotify is not recursive, so a
// recursive watch holds one watch per directory of the tree, adding watches
// for directories created (or moved in) after Watch. A target that does not
// exist, or a file, is watched through its nearest existing ancestor
// directory; when the target appears the watch moves onto it, and when it
// goes the watch moves up again.
//
// Owned by one component and used on one sequence: SetTaskRunner, Watch,
// the callback and destruction all run on the task runner's thread (the io
// thread in the server). The inotify descriptor is waited for by a
// base::win::ObjectWatcher, which posts its readiness to that runner.

#ifndef BASE_FILES_FILE_PATH_WATCHER_H_
#define BASE_FILES_FILE_PATH_WATCHER_H_

#include <memory>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

class FilePathWatcher {
 public:
  // Receives the watched path and an error flag: false for a change, true
  // when the watch broke and no further calls will come.
  using Callback = RepeatingCallback<void(const FilePath& path, bool error)>;

  // The platform half; one per watcher.
  class PlatformDelegate {
   public:
    PlatformDelegate();
    PlatformDelegate(const PlatformDelegate&) = delete;
    PlatformDelegate& operator=(const PlatformDelegate&) = delete;
    virtual ~PlatformDelegate();

    virtual bool Watch(const FilePath& path, bool recursive,
                       const Callback& callback) = 0;
    // Stops the watch; no callback runs afterwards.
    virtual void Cancel() = 0;

    void set_task_runner(ScopedRefPtr<SequencedTaskRunner> runner) {
      task_runner_ = std::move(runner);
    }
    const ScopedRefPtr<SequencedTaskRunner>& task_runner() const {
      return task_runner_;
    }
    bool is_cancelled() const { return cancelled_; }

   protected:
    void set_cancelled() { cancelled_ = true; }

   private:
    ScopedRefPtr<SequencedTaskRunner> task_runner_;
    bool cancelled_ = false;
  };

  // Not watching.
  FilePathWatcher();
  FilePathWatcher(const FilePathWatcher&) = delete;
  FilePathWatcher& operator=(const FilePathWatcher&) = delete;
  // Cancels the watch: no callback runs afterwards. Safe from inside the
  // callback.
  ~FilePathWatcher();

  // The runner on which notifications are delivered. Call before Watch.
  void SetTaskRunner(ScopedRefPtr<SequencedTaskRunner> task_runner);

  // Starts watching `path` (its whole subtree when `recursive`). Without a
  // runner set, the current sequence's runner is taken (a fatal check when
  // there is none). False when no ancestor of the path can be watched or the
  // watch cannot be started. Call once per watcher.
  bool Watch(const FilePath& path, bool recursive, const Callback& callback);

 private:
  std::unique_ptr<PlatformDelegate> impl_;
};

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_WATCHER_H_
