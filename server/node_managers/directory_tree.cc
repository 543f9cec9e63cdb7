#include "server/node_managers/directory_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/functional/bind.h"
#include "base/strings/utf_string_conversions.h"
#include "server/logging/log.h"

namespace directory_tree_detail {

// 100-ns ticks from 1601-01-01 to 1970-01-01 (UTC).
constexpr int64_t kUnixEpochTicks = 116444736000000000;

int64_t FileTimeTicks(const struct timespec& time) {
  int64_t ticks = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(time.tv_sec), 10000000,
                             &ticks) ||
      __builtin_add_overflow(ticks, time.tv_nsec / 100, &ticks) ||
      __builtin_add_overflow(ticks, kUnixEpochTicks, &ticks)) {
    return std::numeric_limits<int64_t>::min();
  }
  return ticks;
}

struct FdCloser {
  explicit FdCloser(int fd) : fd(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens `name` below `parent_fd` (AT_FDCWD: a path) as a directory stream;
// null when it cannot be opened. Never blocks: something that is no longer
// a directory is refused.
DirPtr OpenDirectory(int parent_fd, const char* name) {
  const int fd = openat(parent_fd, name,
                        O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (!dir) close(fd);
  return DirPtr(dir);
}

// The real path of what the descriptor has open; empty when unknown.
std::string FdRealPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = readlink(link.c_str(), path.data(), path.size());
    if (length < 0) return {};
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string RealPath(const base::FilePath& path) {
  char* real = realpath(path.value().c_str(), nullptr);
  if (!real) return {};
  std::string result(real);
  free(real);
  return result;
}

bool IsPathSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

base::string16 JoinRelativePath(const base::string16& parent,
                                const base::string16& name) {
  if (parent.empty()) return name;
  base::string16 path;
  path.reserve(parent.size() + 1 + name.size());
  path.append(parent).append(1, u'\\').append(name);
  return path;
}

}  // namespace directory_tree_detail

namespace dtd = directory_tree_detail;

// AsioTaskRunner -------------------------------------------------------------

base::ScopedRefPtr<AsioTaskRunner> AsioTaskRunner::Create(
    boost::asio::io_context& io_context) {
  return base::ScopedRefPtr<AsioTaskRunner>(new AsioTaskRunner(io_context));
}

bool AsioTaskRunner::PostDelayedTask(const base::Location& from_here,
                                     base::OnceClosure task,
                                     base::TimeDelta delay) {
  // Asio copies handlers in places; the closure can only move.
  auto holder = std::make_shared<base::OnceClosure>(std::move(task));
  if (delay.is_zero()) {
    boost::asio::post(io_context_, [holder] { std::move(*holder).Run(); });
    return true;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(
      io_context_, std::chrono::nanoseconds(delay.InNanoseconds()));
  timer->async_wait([timer, holder](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    std::move(*holder).Run();
  });
  return true;
}

bool AsioTaskRunner::PostNonNestableDelayedTask(const base::Location& from_here,
                                                base::OnceClosure task,
                                                base::TimeDelta delay) {
  return PostDelayedTask(from_here, std::move(task), delay);
}

// DirectoryTree --------------------------------------------------------------

// One enumerated item that may be listed.
struct DirectoryTree::Item {
  std::string disk_name;
  DirectoryEntryInfo info;
};

// The directories (device and inode) that a scan is inside, from the root
// down: a linked directory among them is never entered again.
class DirectoryTree::ScanPath {
 public:
  bool Contains(const struct stat& status) const {
    for (const auto& [dev, ino] : dirs_) {
      if (dev == status.st_dev && ino == status.st_ino) return true;
    }
    return false;
  }
  void Push(const struct stat& status) {
    dirs_.emplace_back(status.st_dev, status.st_ino);
  }
  void Pop() { dirs_.pop_back(); }

 private:
  std::vector<std::pair<dev_t, ino_t>> dirs_;
};

DirectoryTree::DirectoryTree(boost::asio::io_context& io_context,
                             base::FilePath directory)
    : io_context_(io_context), directory_(std::move(directory)) {
  root_.info.is_directory = true;
  if (directory_.empty()) return;
  // A failing first scan leaves the constructor.
  Rescan(root_, {}, base::string16(), /*notify=*/false);
  // Whether the watch starts is not checked: without it the tree keeps its
  // first scan.
  watcher_.SetTaskRunner(AsioTaskRunner::Create(io_context_));
  watcher_.Watch(directory_, /*recursive=*/true,
                 base::BindRepeating(&DirectoryTree::OnPathChanged,
                                     base::Unretained(this)));
}

DirectoryTree::~DirectoryTree() = default;

void DirectoryTree::AddObserver(FileObserver& observer) {
  observers_.AddObserver(&observer);
}

void DirectoryTree::RemoveObserver(FileObserver& observer) {
  observers_.RemoveObserver(&observer);
}

DirectoryEntry* DirectoryTree::FindChain(
    base::StringPiece16 relative_path, std::vector<DirectoryEntry*>* chain,
    base::string16* matched_path) const {
  auto* entry = const_cast<DirectoryEntry*>(&root_);
  if (matched_path) matched_path->clear();
  if (relative_path.empty()) return entry;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < relative_path.size() &&
           !dtd::IsPathSeparator(relative_path[end]))
      ++end;
    // An empty component ("a\\b", a leading or trailing separator) matches
    // no child, and neither do "." and "..": no child has such a name.
    const base::StringPiece16 name = relative_path.substr(start, end - start);
    DirectoryEntry* child =
        FindChild(*entry, std::u16string_view(name.data(), name.size()));
    if (!child) return nullptr;
    entry = child;
    if (chain) chain->push_back(entry);
    if (matched_path) {
      if (!matched_path->empty()) matched_path->push_back(u'\\');
      matched_path->append(entry->name);
    }
    if (end == relative_path.size()) return entry;
    if (!entry->info.is_directory) return nullptr;
    start = end + 1;
  }
}

DirectoryEntry* DirectoryTree::FindChild(DirectoryEntry& entry,
                                         std::u16string_view name) const {
  // A short list is walked; a long one gets an index at its first lookup.
  constexpr size_t kIndexedSize = 32;
  if (entry.children.size() < kIndexedSize) {
    for (DirectoryEntry& child : entry.children) {
      if (child.name == name) return &child;
    }
    return nullptr;
  }
  auto [index, made] = child_indices_.try_emplace(&entry);
  if (made) {
    index->second.reserve(entry.children.size());
    // The first of equal names wins, as in the walk above.
    for (size_t i = 0; i < entry.children.size(); ++i)
      index->second.try_emplace(entry.children[i].name, i);
  }
  auto found = index->second.find(name);
  return found == index->second.end() ? nullptr
                                      : &entry.children[found->second];
}

const DirectoryEntry* DirectoryTree::FindEntry(
    base::StringPiece16 relative_path, base::string16* matched_path) const {
  return FindChain(relative_path, nullptr, matched_path);
}

const DirectoryEntryInfo* DirectoryTree::GetEntryInfo(
    base::StringPiece16 relative_path) const {
  const DirectoryEntry* entry = FindEntry(relative_path);
  return entry ? &entry->info : nullptr;
}

std::vector<base::string16> DirectoryTree::ListChildren(
    base::StringPiece16 relative_path) const {
  base::string16 matched_path;
  const DirectoryEntry* entry = FindEntry(relative_path, &matched_path);
  std::vector<base::string16> paths;
  if (!entry) return paths;
  paths.reserve(entry->children.size());
  for (const DirectoryEntry& child : entry->children)
    paths.push_back(dtd::JoinRelativePath(matched_path, child.name));
  return paths;
}

std::optional<std::vector<char>> DirectoryTree::ReadFile(
    base::StringPiece16 relative_path, uint64_t max_size) const {
  std::vector<DirectoryEntry*> chain;
  const DirectoryEntry* entry = FindChain(relative_path, &chain, nullptr);
  if (!entry || entry->info.is_directory || chain.empty()) return std::nullopt;

  // The path of the matched entries, by their names on disk: never the
  // client's text.
  std::string path = directory_.value();
  for (const DirectoryEntry* component : chain)
    path.append(1, '/').append(component->disk_name);

  // Checked before the open, so that a FIFO or a device is never opened,
  // and again on the open file, which may have been swapped meanwhile.
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  const dtd::FdCloser file(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0 || fstat(file.fd, &status) != 0 ||
      !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) > max_size ||
      !IsInsidePath(dtd::FdRealPath(file.fd))) {
    return std::nullopt;
  }

  std::vector<char> content(static_cast<size_t>(status.st_size));
  size_t length = 0;
  for (;;) {
    if (length == content.size()) {
      // The file grew since fstat: read on, up to one byte past the limit.
      if (length > max_size) return std::nullopt;
      content.resize(std::min<uint64_t>(
          std::max<size_t>(length * 2, 4096), max_size + 1));
    }
    const ssize_t count =
        read(file.fd, content.data() + length, content.size() - length);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    length += static_cast<size_t>(count);
  }
  if (length > max_size) return std::nullopt;
  content.resize(length);
  return content;
}

void DirectoryTree::OnPathChanged(const base::FilePath& path, bool error) {
  try {
    base::string16 relative_path;
    std::error_code ec;
    const std::filesystem::path changed =
        std::filesystem::weakly_canonical(path.value(), ec);
    if (!ec) {
      const std::filesystem::path directory =
          std::filesystem::weakly_canonical(directory_.value(), ec);
      if (!ec) {
        relative_path = base::UTF8ToUTF16(
            changed.lexically_relative(directory).generic_string());
        if (relative_path == u".") relative_path.clear();
      }
    }
    std::vector<DirectoryEntry*> chain;
    base::string16 matched_path;
    DirectoryEntry* entry = FindChain(relative_path, &chain, &matched_path);
    if (entry && entry->info.is_directory)
      Rescan(*entry, chain, matched_path, /*notify=*/true);
  } catch (const std::exception& e) {
    // The previous entries stay; the next change tries again.
    BoostLogger logger = MakeBoostLogger("NodeManager");
    BOOST_LOG_SEV(logger, kLogError)
        << boost::log::add_value("Path", path.value())
        << boost::log::add_value("ErrorString", std::string(e.what()))
        << "Can't read directory";
  }
}

void DirectoryTree::Rescan(DirectoryEntry& entry,
                           const std::vector<DirectoryEntry*>& chain,
                           const base::string16& relative_path, bool notify) {
  // Refreshed at each rescan: the directory may have appeared since.
  canonical_directory_ = dtd::RealPath(directory_);
  ScanPath scan_path;
  dtd::DirPtr dir = dtd::OpenDirectory(AT_FDCWD, directory_.value().c_str());
  struct stat status;
  if (dir && fstat(dirfd(dir.get()), &status) == 0) scan_path.Push(status);
  for (const DirectoryEntry* component : chain) {
    if (!dir) break;
    dir = dtd::OpenDirectory(dirfd(dir.get()), component->disk_name.c_str());
    if (dir && fstat(dirfd(dir.get()), &status) == 0) {
      if (scan_path.Contains(status)) dir.reset();
      else scan_path.Push(status);
    }
  }
  Scan(entry, dir.get(), relative_path, scan_path, notify);
}

std::vector<DirectoryTree::Item> DirectoryTree::ReadItems(
    DIR* dir, const ScanPath& scan_path) const {
  std::vector<Item> items;
  if (!dir) return items;
  const int dir_fd = dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* d = readdir(dir);
    if (!d) {
      if (errno != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "directory_iterator::operator++");
      }
      return items;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_link = d->d_type == DT_LNK;
    if (d->d_type == DT_UNKNOWN) {
      struct stat link_status;
      if (fstatat(dir_fd, d->d_name, &link_status, AT_SYMLINK_NOFOLLOW) != 0)
        continue;  // Gone meanwhile.
      is_link = S_ISLNK(link_status.st_mode);
    } else if (d->d_type != DT_REG && d->d_type != DT_DIR && !is_link) {
      continue;  // FIFOs, sockets and devices are never listed.
    }
    struct stat status;
    if (fstatat(dir_fd, d->d_name, &status, 0) != 0) {
      // Gone meanwhile, or a link that leads nowhere or into a loop.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      throw std::system_error(errno, std::generic_category(),
                              "directory_entry::status");
    }
    Item item;
    if (S_ISDIR(status.st_mode)) {
      if (scan_path.Contains(status)) continue;
      item.info.is_directory = true;
    } else if (S_ISREG(status.st_mode)) {
      item.info.size = static_cast<uint64_t>(status.st_size);
      item.info.last_write_time = dtd::FileTimeTicks(status.st_mtim);
    } else {
      continue;
    }
    if (is_link && !IsLinkInside(dir_fd, d->d_name)) continue;
    item.disk_name.assign(name);
    items.push_back(std::move(item));
  }
}

bool DirectoryTree::IsLinkInside(int dir_fd, const char* name) const {
  // O_PATH follows the link without opening its target for reading.
  const dtd::FdCloser target(openat(dir_fd, name, O_PATH | O_CLOEXEC));
  return target.fd >= 0 && IsInsidePath(dtd::FdRealPath(target.fd));
}

bool DirectoryTree::IsInsidePath(const std::string& canonical_path) const {
  const std::string& root = canonical_directory_;
  if (root.empty() || canonical_path.empty()) return false;
  if (root == "/") return true;
  return canonical_path.size() >= root.size() &&
         canonical_path.compare(0, root.size(), root) == 0 &&
         (canonical_path.size() == root.size() ||
          canonical_path[root.size()] == '/');
}

void DirectoryTree::Scan(DirectoryEntry& entry, DIR* dir,
                         const base::string16& relative_path,
                         ScanPath& scan_path, bool notify) {
  std::vector<Item> items = ReadItems(dir, scan_path);

  // The children by disk name. Each slot says what this scan found of the
  // child: 0 nothing (it goes), 1 the same kind (it stays), 2 the other
  // kind (it goes and its item comes as new).
  std::unordered_map<std::string_view, size_t> children;
  children.reserve(entry.children.size());
  for (size_t i = 0; i < entry.children.size(); ++i)
    children.emplace(entry.children[i].disk_name, i);
  std::vector<char> found(entry.children.size(), 0);

  // Everything that may fail is read before `entry` changes: the new
  // children, with their subtrees, and the changed times.
  std::vector<DirectoryEntry> added;
  std::vector<std::pair<size_t, const Item*>> retimed;
  // A name that the enumeration gives twice (renamed while read) counts
  // once.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (const Item& item : items) {
    if (!seen.insert(item.disk_name).second) continue;
    auto child = children.find(item.disk_name);
    if (child != children.end()) {
      const DirectoryEntry& existing = entry.children[child->second];
      if (existing.info.is_directory == item.info.is_directory) {
        found[child->second] = 1;
        if (existing.info.last_write_time != item.info.last_write_time)
          retimed.emplace_back(child->second, &item);
        continue;
      }
      found[child->second] = 2;
    }
    DirectoryEntry& added_entry = added.emplace_back();
    added_entry.name = base::UTF8ToUTF16(item.disk_name);
    added_entry.info = item.info;
    added_entry.disk_name = item.disk_name;
    if (!item.info.is_directory) continue;
    dtd::DirPtr child_dir = dtd::OpenDirectory(dirfd(dir), item.disk_name.c_str());
    struct stat status;
    if (!child_dir || fstat(dirfd(child_dir.get()), &status) != 0 ||
        scan_path.Contains(status)) {
      continue;  // Cannot be opened: reads as empty.
    }
    scan_path.Push(status);
    Scan(added_entry, child_dir.get(),
         dtd::JoinRelativePath(relative_path, added_entry.name), scan_path,
         /*notify=*/false);
    scan_path.Pop();
  }

  std::vector<base::string16> retimed_paths;
  for (const auto& [index, item] : retimed) {
    DirectoryEntry& child = entry.children[index];
    child.info = item->info;
    if (notify)
      retimed_paths.push_back(dtd::JoinRelativePath(relative_path, child.name));
  }

  // The children that stay keep their order; the new ones follow.
  bool changed = !added.empty();
  size_t kept = 0;
  for (size_t i = 0; i < entry.children.size(); ++i) {
    if (found[i] != 1) continue;
    if (kept != i) entry.children[kept] = std::move(entry.children[i]);
    ++kept;
  }
  if (kept != entry.children.size()) changed = true;
  entry.children.resize(kept);
  entry.children.reserve(entry.children.size() + added.size());
  for (DirectoryEntry& added_entry : added)
    entry.children.push_back(std::move(added_entry));
  // Observers may look entries up: only once everything is in place.
  child_indices_.clear();

  for (const base::string16& path : retimed_paths) {
    observers_.ForEach(
        [&](FileObserver& observer) { observer.OnFileChanged(path); });
  }
  if (changed && notify) {
    observers_.ForEach([&](FileObserver& observer) {
      observer.OnDirectoryChanged(relative_path);
    });
  }
}
