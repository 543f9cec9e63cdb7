#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/strings/string_util.h"

namespace base {

namespace {

constexpr size_t kDefaultChunkSize = 65535;
constexpr size_t kLaterChunkSize = 65536;
// Of a temporary file's name, before the 7 characters of its unique suffix:
// a name of up to 255 bytes still fits with them.
constexpr size_t kMaxTempBaseLength = 248;

Time TimeFromStatx(const struct statx_timestamp& ts) {
  struct timespec time_spec;
  time_spec.tv_sec = ts.tv_sec;
  time_spec.tv_nsec = ts.tv_nsec;
  return Time::FromTimeSpec(time_spec);
}

bool StatPath(const FilePath& path, struct stat* st) {
  return !path.empty() && stat(path.value().c_str(), st) == 0;
}

// The mode a new file gets from open(0666) under the process umask. The
// umask is read from /proc rather than set and restored, which would race
// with other threads creating files.
mode_t NewFileMode() {
  FILE* file = fopen("/proc/self/status", "re");
  if (file) {
    char line[256];
    while (fgets(line, sizeof(line), file)) {
      unsigned mask = 0;
      if (sscanf(line, "Umask: %o", &mask) == 1) {
        fclose(file);
        return 0666 & ~static_cast<mode_t>(mask);
      }
    }
    fclose(file);
  }
  return 0644;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Makes the rename itself durable. Best effort: some file systems refuse
// fsync on a directory, and the data is already safe in the new file.
void SyncDirectory(const FilePath& dir) {
  const int fd = open(dir.value().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

bool ReadFileToString(const FilePath& path, std::string* contents) {
  return ReadFileToStringWithMaxSize(path, contents,
                                     std::numeric_limits<uint32_t>::max());
}

bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents,
                                 uint32_t max_size) {
  if (contents) contents->clear();
  if (path.ReferencesParent()) return false;
  FILE* file = OpenFile(path, "rb");
  if (!file) return false;

  // Sized from the file so that a file whose size is right is read with one
  // read plus one that meets end-of-file; the extra byte makes that happen.
  size_t chunk_size = kDefaultChunkSize;
  int64_t file_size = 0;
  if (GetFileSize(path, &file_size) && file_size > 0)
    chunk_size = static_cast<size_t>(file_size);
  chunk_size = std::min<size_t>(chunk_size, max_size) + 1;

  std::string buffer;
  size_t bytes_read_so_far = 0;
  bool read_status = true;
  for (;;) {
    buffer.resize(bytes_read_so_far + chunk_size);
    const size_t bytes_read_this_pass =
        fread(&buffer[bytes_read_so_far], 1, chunk_size, file);
    if (bytes_read_this_pass == 0) break;
    if (bytes_read_so_far + bytes_read_this_pass > max_size) {
      bytes_read_so_far = max_size;
      read_status = false;
      break;
    }
    bytes_read_so_far += bytes_read_this_pass;
    chunk_size = kLaterChunkSize;
    if (feof(file)) break;
  }
  read_status = read_status && !ferror(file);
  CloseFile(file);
  if (contents) {
    buffer.resize(bytes_read_so_far);
    contents->swap(buffer);
  }
  return read_status;
}

int WriteFile(const FilePath& path, const char* data, int size,
              int new_file_mode) {
  if (size < 0 || (size > 0 && !data) || path.empty()) return -1;

  // A symbolic link is written through, as an in-place write would: the
  // file it names is replaced and the link stays.
  FilePath target = path;
  struct stat link_stat;
  if (lstat(path.value().c_str(), &link_stat) == 0 &&
      S_ISLNK(link_stat.st_mode)) {
    char* resolved = realpath(path.value().c_str(), nullptr);
    if (!resolved) return -1;  // A dangling or looping link.
    target = FilePath(resolved);
    free(resolved);
  }

  struct stat target_stat;
  const bool exists = stat(target.value().c_str(), &target_stat) == 0;
  // A file that may not be opened for writing is not replaced either.
  if (exists &&
      faccessat(AT_FDCWD, target.value().c_str(), W_OK, AT_EACCESS) != 0) {
    return -1;
  }

  // The target is replaced only once the new contents are complete and on
  // disk, so a crash or a full disk never leaves a truncated file behind.
  const FilePath dir = target.DirName();
  std::string temp_base = "." + target.BaseName().value();
  // Keep the temporary name within the file-name limit of the target's.
  if (temp_base.size() > kMaxTempBaseLength)
    temp_base.resize(kMaxTempBaseLength);
  std::string temp_name = dir.Append(temp_base + ".XXXXXX").value();
  const int fd = mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) return -1;

  bool ok;
  if (exists) {
    ok = fchmod(fd, target_stat.st_mode & 07777) == 0;
    // Root rewriting another user's file keeps that user's ownership; for
    // anyone else the file is already theirs or this is not permitted.
    if (ok &&
        (target_stat.st_uid != geteuid() || target_stat.st_gid != getegid())) {
      [[maybe_unused]] const int owned =
          fchown(fd, target_stat.st_uid, target_stat.st_gid);
    }
  } else {
    ok = fchmod(fd, new_file_mode >= 0
                        ? static_cast<mode_t>(new_file_mode) & 07777
                        : NewFileMode()) == 0;
  }
  ok = ok && WriteAll(fd, data, static_cast<size_t>(size)) && fsync(fd) == 0;
  // close() failing with EINTR has still released the descriptor; any other
  // failure may mean lost data.
  if (close(fd) != 0 && errno != EINTR) ok = false;
  if (ok && rename(temp_name.c_str(), target.value().c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temp_name.c_str());
    return -1;
  }
  SyncDirectory(dir);
  return size;
}

bool CreateDirectory(const FilePath& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.value().c_str(), &st) == 0) return S_ISDIR(st.st_mode);

  const FilePath parent = path.DirName();
  if (parent == path) return false;  // A root that does not exist.
  if (!CreateDirectory(parent)) return false;

  if (mkdir(path.value().c_str(), 0777) == 0) return true;
  // Another process may have created it meanwhile.
  return errno == EEXIST && DirectoryExists(path);
}

bool DirectoryExists(const FilePath& path) {
  struct stat st;
  return StatPath(path, &st) && S_ISDIR(st.st_mode);
}

bool PathExists(const FilePath& path) {
  return !path.empty() && access(path.value().c_str(), F_OK) == 0;
}

bool GetFileInfo(const FilePath& path, File::Info* info) {
  if (path.empty()) return false;
  struct statx stx;
  if (statx(AT_FDCWD, path.value().c_str(), 0, STATX_BASIC_STATS | STATX_BTIME,
            &stx) != 0) {
    return false;
  }
  info->size = static_cast<int64_t>(stx.stx_size);
  info->is_directory = S_ISDIR(stx.stx_mode);
  info->is_symbolic_link = false;
  info->last_modified = TimeFromStatx(stx.stx_mtime);
  info->last_accessed = TimeFromStatx(stx.stx_atime);
  info->creation_time =
      (stx.stx_mask & STATX_BTIME) ? TimeFromStatx(stx.stx_btime) : Time();
  return true;
}

bool GetFileSize(const FilePath& path, int64_t* file_size) {
  File::Info info;
  if (!GetFileInfo(path, &info)) return false;
  *file_size = info.size;
  return true;
}

FilePath MakeAbsoluteFilePath(const FilePath& path) {
  if (path.empty()) return FilePath();
  std::string text = path.value();
  if (!path.IsAbsolute()) {
    FilePath current;
    if (!GetCurrentDirectory(&current)) return FilePath();
    text = current.value();
    text.push_back('/');
    text.append(path.value());
  }

  // Resolve "." and ".." by text; ".." at the root stays at the root.
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view()
                                           : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  for (std::string_view part : parts) {
    result.push_back('/');
    result.append(part);
  }
  if (result.empty()) result.push_back('/');
  return FilePath(result);
}

bool GetCurrentDirectory(FilePath* path) {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) {
      *path = FilePath(buffer.data()).StripTrailingSeparators();
      return true;
    }
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

bool GetTempDir(FilePath* path) {
  const char* tmp = getenv("TMPDIR");
  *path = FilePath(tmp && *tmp ? tmp : "/tmp").StripTrailingSeparators();
  return true;
}

FILE* OpenFile(const FilePath& path, const char* mode) {
  std::string mode_text(mode);
  AppendModeCharacter('e', &mode_text);
  return fopen(path.value().c_str(), mode_text.c_str());
}

bool CloseFile(FILE* file) { return !file || fclose(file) == 0; }

}  // namespace base
