// `DirectoryTree`: the in-memory model of the directory whose files the
// FileSystem folder shows (names, kinds, sizes and last-write times), read
// recursively at construction and brought up to date when the directory
// watcher reports a change. `FileObserver`s learn which directories gained
// or lost entries and which files changed. The tree reads file contents on
// request and never writes to the disk.
//
// Only regular files and directories are listed. A symbolic link is
// followed only when its target is inside the directory, and a linked
// directory only when it is not one that the scan is already inside (so a
// link to "." or to an ancestor never recurses). Names are kept as UTF-16
// (`base::string16`, from the UTF-8 that the file system gives) together
// with their bytes on disk, through which the disk is reached.
//
// Owned by the server node manager; io thread only: construction (before
// the io_context runs), lookups, and the watcher's callbacks, which an
// `AsioTaskRunner` delivers there. No lock.
//
// `AsioTaskRunner` is the task runner whose tasks run on the server's
// io_context; any thread may post to it.

#ifndef SERVER_NODE_MANAGERS_DIRECTORY_TREE_H_
#define SERVER_NODE_MANAGERS_DIRECTORY_TREE_H_

#include <dirent.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_path_watcher.h"
#include "base/memory/scoped_refptr.h"
#include "base/observer_list.h"
#include "base/strings/string16.h"
#include "base/strings/string_piece.h"
#include "base/task/sequenced_task_runner.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

class AsioTaskRunner : public base::SequencedTaskRunner {
 public:
  static base::ScopedRefPtr<AsioTaskRunner> Create(
      boost::asio::io_context& io_context);

  // A zero delay posts the task behind the work already queued; otherwise a
  // timer runs it. A timer cancelled by the io_context's end drops the task.
  // Always true.
  bool PostDelayedTask(const base::Location& from_here, base::OnceClosure task,
                       base::TimeDelta delay) override;
  bool RunsTasksInCurrentSequence() const override { return true; }
  bool PostNonNestableDelayedTask(const base::Location& from_here,
                                  base::OnceClosure task,
                                  base::TimeDelta delay) override;

 private:
  explicit AsioTaskRunner(boost::asio::io_context& io_context)
      : io_context_(io_context) {}
  ~AsioTaskRunner() override = default;

  boost::asio::io_context& io_context_;
};

class FileObserver {
 public:
  virtual ~FileObserver() = default;
  // Entries were added to or removed from the directory at that relative
  // path (empty for the root).
  virtual void OnDirectoryChanged(const base::string16& relative_path) = 0;
  // The last-write time of the file at that relative path changed.
  virtual void OnFileChanged(const base::string16& relative_path) = 0;
};

struct DirectoryEntryInfo {
  bool is_directory = false;
  // 100-ns ticks since 1601-01-01 UTC; 0 for directories; the minimum when
  // it could not be read.
  int64_t last_write_time = 0;
  // Bytes; 0 for directories; the maximum when it could not be read.
  uint64_t size = 0;
};

struct DirectoryEntry {
  // As enumerated; empty for the root.
  base::string16 name;
  DirectoryEntryInfo info;
  // First-scan order; later additions at the end.
  std::vector<DirectoryEntry> children;
  // The name's bytes on disk. Two names that are not UTF-8 may read alike
  // as UTF-16; the disk and a rescan go by these.
  std::string disk_name;
};

class DirectoryTree {
 public:
  // The largest file that ReadFile gives.
  static constexpr uint64_t kMaxFileSize = 104857600;

  // An empty `directory` gives an empty root, with no scan and no watch.
  // Otherwise the whole tree is read, then watched; a failing scan throws
  // std::system_error ("directory_entry::status",
  // "directory_iterator::operator++"). A directory that cannot be opened
  // reads as empty.
  DirectoryTree(boost::asio::io_context& io_context, base::FilePath directory);
  // Observers must have removed themselves.
  ~DirectoryTree();

  DirectoryTree(const DirectoryTree&) = delete;
  DirectoryTree& operator=(const DirectoryTree&) = delete;

  void AddObserver(FileObserver& observer);
  void RemoveObserver(FileObserver& observer);

  // The entry at `relative_path` (names separated by "\" or "/", compared
  // exactly; empty for the root), or null. `matched_path` receives the
  // matched names joined with "\".
  const DirectoryEntry* FindEntry(base::StringPiece16 relative_path,
                                  base::string16* matched_path = nullptr) const;
  const DirectoryEntryInfo* GetEntryInfo(
      base::StringPiece16 relative_path) const;
  // The relative paths of the children, in children order; empty for a
  // file or a path without entry.
  std::vector<base::string16> ListChildren(
      base::StringPiece16 relative_path) const;

  // The content of the file entry at `relative_path`: only a regular file
  // that is still inside the directory and at most `max_size` bytes long.
  // Opened without blocking (a file turned into a FIFO since the last scan
  // is refused, not waited for).
  std::optional<std::vector<char>> ReadFile(
      base::StringPiece16 relative_path,
      uint64_t max_size = kMaxFileSize) const;

  const DirectoryEntry& root() const { return root_; }

  // The watcher's callback, public for tests: rescans the directory that
  // `path` names (the watcher names the root). A failing rescan is logged
  // with the path and leaves the entries as they were.
  void OnPathChanged(const base::FilePath& path, bool error);

 private:
  struct Item;
  class ScanPath;

  // The entry at `relative_path` (see FindEntry), with the entries below the
  // root that lead to it in `chain` (if given).
  DirectoryEntry* FindChain(base::StringPiece16 relative_path,
                            std::vector<DirectoryEntry*>* chain,
                            base::string16* matched_path) const;
  // Opens the directory of `entry` (reached from the root through `chain`)
  // and scans it.
  void Rescan(DirectoryEntry& entry, const std::vector<DirectoryEntry*>& chain,
              const base::string16& relative_path, bool notify);
  // Brings `entry` (the directory open as `dir`, null when it cannot be
  // opened) up to date. Nothing of `entry` changes before the whole
  // directory and every new subdirectory was read, so a throw leaves it as
  // it was.
  void Scan(DirectoryEntry& entry, DIR* dir,
            const base::string16& relative_path, ScanPath& scan_path,
            bool notify);
  // The directory's regular files and directories that may be listed.
  std::vector<Item> ReadItems(DIR* dir, const ScanPath& scan_path) const;
  // The child of `entry` named `name`, or null.
  DirectoryEntry* FindChild(DirectoryEntry& entry, std::u16string_view name) const;
  // Whether the target of the link `name` in `dir_fd` is inside.
  bool IsLinkInside(int dir_fd, const char* name) const;
  bool IsInsidePath(const std::string& canonical_path) const;

  boost::asio::io_context& io_context_;
  const base::FilePath directory_;
  // The directory's real path, against which link targets and opened
  // files are checked; empty when it has none.
  std::string canonical_directory_;
  base::ObserverList<FileObserver> observers_;
  DirectoryEntry root_;
  // Name indices of large directories, made by lookups and dropped by any
  // scan (which may move entries): a client reading every file of a large
  // directory must not cost a walk of its children per file.
  mutable std::unordered_map<const DirectoryEntry*,
                             std::unordered_map<std::u16string_view, size_t>>
      child_indices_;
  // Last: destroyed first, so that no callback reaches the entries.
  base::FilePathWatcher watcher_;
};

#endif  // SERVER_NODE_MANAGERS_DIRECTORY_TREE_H_
