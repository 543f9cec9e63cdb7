/*
 * Forwards file watching to a platform delegate, which gets a task runner before its watch starts
 * and is cancelled on destruction.
 */
#include "base/files/file_path_watcher.h"

#include "base/task/sequenced_task_runner_handle.h"

namespace base {

std::unique_ptr<FilePathWatcher::PlatformDelegate> CreateFilePathWatcherImpl();

FilePathWatcher::PlatformDelegate::PlatformDelegate() = default;
FilePathWatcher::PlatformDelegate::~PlatformDelegate() = default;

FilePathWatcher::FilePathWatcher() : impl_(CreateFilePathWatcherImpl()) {}

// Cancel runs even if Watch was never called; impl_ is released only afterwards.
FilePathWatcher::~FilePathWatcher() { impl_->Cancel(); }

void FilePathWatcher::SetTaskRunner(
    ScopedRefPtr<SequencedTaskRunner> task_runner) {
  impl_->set_task_runner(std::move(task_runner));
}

bool FilePathWatcher::Watch(const FilePath& path, bool recursive,
                            const Callback& callback) {
  // A runner set earlier wins over the calling sequence's own.
  if (!impl_->task_runner())
    impl_->set_task_runner(SequencedTaskRunnerHandle::Get());
  return impl_->Watch(path, recursive, callback);
}

}  // namespace base
