#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#include "base/files/file_path_watcher.h"
#include "base/files/file_util.h"
#include "base/time/time.h"
#include "base/win/object_watcher.h"
#include "base/win/scoped_handle.h"

namespace base {

namespace {

// Everything that may change what a directory holds or what its entries
// are: names, attributes, sizes and contents.
constexpr uint32_t kWatchMask =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY |
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A second without a newer time stamp ends the reports for a target whose
// time stayed the same (its changes may fall within one time stamp tick).
constexpr TimeDelta kReportWindow = TimeDelta::FromSeconds(1);

// Errors after which the watch climbs to the parent: the directory is gone,
// is not a directory, or may not be read.
bool IsClimbableError(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES ||
         error == EPERM;
}

bool IsUnder(const FilePath& path, const FilePath& dir) {
  const std::string& p = path.value();
  const std::string& d = dir.value();
  if (p.size() < d.size() || p.compare(0, d.size(), d) != 0) return false;
  return p.size() == d.size() || p[d.size()] == '/' ||
         (!d.empty() && d.back() == '/');
}

class FilePathWatcherImpl : public FilePathWatcher::PlatformDelegate,
                            public win::ObjectWatcher::Delegate {
 public:
  FilePathWatcherImpl() = default;
  ~FilePathWatcherImpl() override {
    if (deleted_flag_) *deleted_flag_ = true;
  }

  bool Watch(const FilePath& path, bool recursive,
             const FilePathWatcher::Callback& callback) override;
  void Cancel() override;

  // win::ObjectWatcher::Delegate:
  void OnObjectSignaled(int object) override;

 private:
  // Points the watches at the target, or at its nearest existing ancestor
  // directory, adding the subtree of a recursive target. False when nothing
  // up to the root can be watched or the system refuses a watch.
  bool UpdateWatch();
  // Adds a watch for `dir`, giving its descriptor in `wd` (if not null);
  // the errno on failure.
  int AddWatch(const FilePath& dir, int* wd = nullptr);
  // Adds watches for `root` and every directory below it (symbolic links
  // are not followed). False when the system refuses for lack of room.
  bool AddSubtreeWatches(const FilePath& root);
  void RemoveWatchesUnder(const FilePath& dir);
  void RemoveAllWatches();
  // Reads every pending event and adjusts the watches to them. False when
  // the descriptor cannot be read.
  bool ReadEvents();
  void ReportError();
  bool StartWait();

  FilePathWatcher::Callback callback_;
  FilePath target_;
  // Set only while a signal is handled: lets a callback destroy us.
  bool* deleted_flag_ = nullptr;
  win::ScopedHandle inotify_;
  // Declared after the descriptor so that the wait ends before it closes.
  win::ObjectWatcher watcher_;
  bool recursive_ = false;
  Time last_modified_;
  Time first_notification_;
  // The directory watched for the target: the target itself, or its nearest
  // existing ancestor. Empty when the watches must be set up again.
  FilePath anchor_;
  int anchor_wd_ = -1;
  std::unordered_map<int, FilePath> watches_;
};

bool FilePathWatcherImpl::Watch(const FilePath& path, bool recursive,
                                const FilePathWatcher::Callback& callback) {
  callback_ = callback;
  target_ = path;
  recursive_ = recursive;

  File::Info info;
  if (GetFileInfo(target_, &info)) {
    last_modified_ = info.last_modified;
    first_notification_ = Time::Now();
  }

  inotify_.Set(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_.IsValid()) return false;
  if (!UpdateWatch()) return false;
  return StartWait();
}

bool FilePathWatcherImpl::StartWait() {
  watcher_.set_task_runner(task_runner());
  return watcher_.StartWatchingOnce(inotify_.Get(), this);
}

void FilePathWatcherImpl::Cancel() {
  set_cancelled();
  if (callback_.is_null()) return;
  watcher_.StopWatching();
  RemoveAllWatches();
  inotify_.Close();
  callback_ = FilePathWatcher::Callback();
}

int FilePathWatcherImpl::AddWatch(const FilePath& dir, int* wd) {
  const int added =
      inotify_add_watch(inotify_.Get(), dir.value().c_str(), kWatchMask);
  if (added < 0) return errno;
  watches_[added] = dir;
  if (wd) *wd = added;
  return 0;
}

bool FilePathWatcherImpl::AddSubtreeWatches(const FilePath& root) {
  std::vector<FilePath> pending{root};
  while (!pending.empty()) {
    const FilePath dir = std::move(pending.back());
    pending.pop_back();
    const int error = AddWatch(dir);
    if (error == ENOSPC || error == ENOMEM) return false;
    if (error != 0)
      continue;  // Gone or unreadable meanwhile: nothing to watch.
    DIR* stream = opendir(dir.value().c_str());
    if (!stream) continue;
    while (const dirent* entry = readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = lstat(dir.Append(name).value().c_str(), &st) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (is_dir) pending.push_back(dir.Append(name));
    }
    closedir(stream);
  }
  return true;
}

void FilePathWatcherImpl::RemoveWatchesUnder(const FilePath& dir) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (IsUnder(it->second, dir) && it->first != anchor_wd_) {
      inotify_rm_watch(inotify_.Get(), it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void FilePathWatcherImpl::RemoveAllWatches() {
  for (const auto& [wd, dir] : watches_) inotify_rm_watch(inotify_.Get(), wd);
  watches_.clear();
  anchor_ = FilePath();
  anchor_wd_ = -1;
}

bool FilePathWatcherImpl::UpdateWatch() {
  // A few rounds: a directory on the way down to the target may appear
  // between finding the anchor and watching it, before its creation could
  // be reported.
  for (int round = 0; round < 8; ++round) {
    FilePath anchor = target_;
    for (;;) {
      if (DirectoryExists(anchor)) {
        if (anchor == anchor_) break;
        RemoveAllWatches();
        const int error = AddWatch(anchor, &anchor_wd_);
        if (error == 0) {
          anchor_ = anchor;
          if (anchor_ == target_ && recursive_ && !AddSubtreeWatches(target_)) {
            return false;
          }
          break;
        }
        if (!IsClimbableError(error)) return false;
      }
      const FilePath parent = anchor.DirName();
      if (parent == anchor)
        return false;  // Nothing up to the root can be watched.
      anchor = parent;
    }

    if (anchor_ == target_) return true;
    // The next directory down toward the target.
    FilePath child = target_;
    while (child.DirName() != anchor_ && child.DirName() != child)
      child = child.DirName();
    if (!DirectoryExists(child)) return true;
  }
  return true;
}

bool FilePathWatcherImpl::ReadEvents() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t length = read(inotify_.Get(), buffer, sizeof(buffer));
    if (length < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    if (length == 0) return false;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event =
          reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += sizeof(inotify_event) + event->len;

      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost: set every watch up afresh.
        RemoveAllWatches();
        continue;
      }
      const auto it = watches_.find(event->wd);
      if (it == watches_.end()) continue;
      const FilePath dir = it->second;
      if (event->mask & IN_IGNORED) {
        watches_.erase(it);
        if (event->wd == anchor_wd_) {
          anchor_ = FilePath();
          anchor_wd_ = -1;
        }
        continue;
      }
      if (event->wd == anchor_wd_ && (event->mask & IN_MOVE_SELF)) {
        // The watched directory now lives elsewhere.
        RemoveAllWatches();
        continue;
      }
      if (!recursive_ || anchor_ != target_ || !(event->mask & IN_ISDIR) ||
          event->len == 0) {
        continue;
      }
      const FilePath child = dir.Append(std::string_view(event->name));
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
        if (!AddSubtreeWatches(child)) return false;
      } else if (event->mask & IN_MOVED_FROM) {
        RemoveWatchesUnder(child);
      }
    }
  }
}

void FilePathWatcherImpl::ReportError() {
  // The callback may destroy this object: run copies.
  const FilePathWatcher::Callback callback = callback_;
  const FilePath target = target_;
  callback.Run(target, true);
}

void FilePathWatcherImpl::OnObjectSignaled(int object) {
  if (is_cancelled() || callback_.is_null()) return;

  bool deleted = false;
  deleted_flag_ = &deleted;

  if (!ReadEvents() || !UpdateWatch()) {
    // Broken for good: nothing is rearmed.
    deleted_flag_ = nullptr;
    ReportError();
    return;
  }

  File::Info info;
  const bool exists = GetFileInfo(target_, &info);
  bool notify = false;
  if (recursive_) {
    notify = true;
  } else if (exists) {
    if (last_modified_.is_null() || last_modified_ != info.last_modified) {
      last_modified_ = info.last_modified;
      first_notification_ = Time::Now();
      notify = true;
    } else if (!first_notification_.is_null()) {
      if (Time::Now() - first_notification_ > kReportWindow)
        first_notification_ = Time();
      notify = true;
    }
  } else if (!last_modified_.is_null()) {
    last_modified_ = Time();
    notify = true;
  }

  if (notify) {
    const FilePathWatcher::Callback callback = callback_;
    const FilePath target = target_;
    callback.Run(target, false);
    if (deleted) return;  // The callback destroyed this object.
  }
  deleted_flag_ = nullptr;

  if (is_cancelled() || callback_.is_null()) return;
  if (!StartWait()) ReportError();
}

}  // namespace

std::unique_ptr<FilePathWatcher::PlatformDelegate> CreateFilePathWatcherImpl() {
  return std::make_unique<FilePathWatcherImpl>();
}

}  // namespace base
