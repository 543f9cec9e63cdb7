#include "server/storage/configuration/file_password_storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/strings/stringprintf.h"
#include "base/strings/sys_string_conversions.h"
#include "core/scada_node_ids.h"
#include "server/storage/configuration/table_model.h"

namespace {

constexpr uint8_t kNumbersOnlyVersion = 1;
constexpr size_t kMaxPasswordLength = 255;

// The bytes before a record's password: its user, then the length byte.
size_t RecordHeaderSize(int version) {
  return version == kNumbersOnlyVersion ? 5 : 7;
}

const char* RecordDescription(int version) {
  return version == kNumbersOnlyVersion
             ? "a record (a 4-byte user key and a length byte)"
             : "a record (a 2-byte namespace index, a 4-byte user number and "
               "a length byte)";
}

struct PasswordFile {
  std::string contents;
  mode_t mode = 0;
};

// Reads the whole file; nothing when it does not exist. A file that exists
// but cannot be read must not let every user in. Throws the reason, without
// the path.
std::optional<PasswordFile> ReadPasswordFile(const base::FilePath& path) {
  const int fd = open(path.value().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error(std::system_category().message(errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0)
    throw std::runtime_error(std::system_category().message(errno));
  if (S_ISDIR(st.st_mode))
    throw std::runtime_error("a folder, where a file is expected");
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
  const auto too_large = [] {
    return std::runtime_error(
        "larger than " + std::to_string(FilePasswordStorage::kMaxReadSize) +
        " bytes, where at most " +
        std::to_string(FilePasswordStorage::kMaxFileSize) + " are expected");
  };
  if (static_cast<uint64_t>(st.st_size) > FilePasswordStorage::kMaxReadSize)
    throw too_large();
  PasswordFile file;
  file.mode = st.st_mode & 07777;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::system_category().message(errno));
    }
    if (n == 0) break;
    file.contents.append(buffer, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (file.contents.size() > FilePasswordStorage::kMaxReadSize)
      throw too_large();
  }
  return file;
}

bool WriteWhole(int fd, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

int (*g_failure_hook)(std::string_view step) = nullptr;

// The errno a test makes `step` fail with, else 0.
int InjectedFailure(std::string_view step) {
  return g_failure_hook ? g_failure_hook(step) : 0;
}

// The file a write of `path` replaces: a symbolic link is written through.
// Empty when the link leads nowhere.
std::string WriteTarget(const base::FilePath& path) {
  std::string target = path.value();
  struct stat link_stat;
  if (lstat(target.c_str(), &link_stat) == 0 && S_ISLNK(link_stat.st_mode)) {
    char* resolved = realpath(target.c_str(), nullptr);
    if (!resolved) return std::string();
    target = resolved;
    free(resolved);
  }
  return target;
}

// The start of the temporary files' names in the file's folder, within
// the file-name limit whatever the name a link leads to.
std::string TempPrefix(const std::string& target) {
  std::string temp_base = "." + base::FilePath(target).BaseName().value();
  if (temp_base.size() > 200) temp_base.resize(200);
  return temp_base + ".";
}

// Whether `name` is one of the temporary files of `prefix`: mkostemp's six
// letters and digits after it.
bool IsTempName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 ||
      name.compare(0, prefix.size(), prefix))
    return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
          (c >= 'A' && c <= 'Z')))
      return false;
  }
  return true;
}

enum class WriteResult { kFailed, kReplaced, kInPlace };

// Writes `image` over the file itself: truncated, written, synced, mode
// 0600. For a file that cannot be replaced by a rename; a crash while it is
// written leaves it cut short, which the next start refuses.
bool WritePasswordFileInPlace(const std::string& target,
                              const std::string& image) {
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A file mounted from elsewhere may refuse a change of its mode; one that
  // others may not read does without it.
  if (ok && (st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)
    ok = (st.st_mode & 077) == 0;
  ok = ok && ftruncate(fd, 0) == 0 && WriteWhole(fd, image) && fsync(fd) == 0;
  // close() failing with EINTR has still released the descriptor.
  if (close(fd) != 0 && errno != EINTR) ok = false;
  return ok;
}

// Replaces the file with `image` through a temporary file of mode 0600 in
// its folder, synced and renamed over it: the passwords are never readable
// by anyone else, whatever mode the old file had, and a crash leaves the
// old file or the new one whole. A symbolic link is written through; a
// file that may not be opened for writing is not replaced. Where no rename
// can replace the file (a mount point of its own, as a container's secret
// is, or a folder the server may not write), it is written in place;
// `*reason` then tells why.
WriteResult ReplacePasswordFile(const base::FilePath& path,
                                const std::string& image, std::string* reason) {
  const std::string target = WriteTarget(path);
  if (target.empty()) return WriteResult::kFailed;
  struct stat old_stat;
  const bool exists = stat(target.c_str(), &old_stat) == 0;
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return WriteResult::kFailed;
  const auto in_place = [&](int error) {
    *reason = std::system_category().message(error);
    return exists && WritePasswordFileInPlace(target, image)
               ? WriteResult::kInPlace
               : WriteResult::kFailed;
  };

  const base::FilePath dir = base::FilePath(target).DirName();
  std::string temp_name = dir.Append(TempPrefix(target) + "XXXXXX").value();
  int fd = -1;
  if (const int injected = InjectedFailure("temp")) {
    errno = injected;
  } else {
    fd = mkostemp(temp_name.data(), O_CLOEXEC);
  }
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EROFS || error == EPERM)
      return in_place(error);
    return WriteResult::kFailed;
  }
  bool ok = fchmod(fd, 0600) == 0;
  // Root rewriting the service user's file leaves it that user's.
  if (ok && exists &&
      (old_stat.st_uid != geteuid() || old_stat.st_gid != getegid())) {
    [[maybe_unused]] const int owned =
        fchown(fd, old_stat.st_uid, old_stat.st_gid);
  }
  ok = ok && WriteWhole(fd, image) && fsync(fd) == 0;
  if (close(fd) != 0 && errno != EINTR) ok = false;
  int rename_error = 0;
  if (ok) {
    rename_error = InjectedFailure("rename");
    if (rename_error == 0 && rename(temp_name.c_str(), target.c_str()) != 0)
      rename_error = errno;
  }
  if (!ok || rename_error != 0) {
    unlink(temp_name.c_str());
    if (rename_error == EBUSY || rename_error == EXDEV)
      return in_place(rename_error);
    return WriteResult::kFailed;
  }
  // The rename itself survives a crash once the folder is synced.
  const int dir_fd =
      open(dir.value().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return WriteResult::kReplaced;
}

uint32_t ReadUint32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Whether the bytes from `offset` are whole records of `version`.
bool ReadWholeAsRecords(std::string_view contents, size_t offset, int version) {
  const size_t header = RecordHeaderSize(version);
  while (offset < contents.size() && contents.size() - offset >= header)
    offset += header + static_cast<uint8_t>(contents[offset + header - 1]);
  return offset == contents.size();
}

// "at byte 12, <what> expected, <found>", and a guess at the usual mistakes:
// a newline that `echo` appended, the version byte left out, or records of
// the other version appended. `version` is that of the file (0 when its
// version byte is the fault); `record` is where the failing record starts.
[[noreturn]] void FailAt(std::string_view contents, int version, size_t record,
                         size_t offset, const std::string& expected,
                         const std::string& found) {
  std::string message = "at byte " + std::to_string(offset) + ", " + expected +
                        " expected, " + found;
  const std::string_view rest = contents.substr(offset);
  if (!rest.empty() &&
      rest.find_first_not_of("\r\n") == std::string_view::npos) {
    message += ": a trailing newline?";
  } else if (ReadWholeAsRecords(contents, 0, FilePasswordStorage::kVersion)) {
    message +=
        base::StringPrintf(": the leading version byte 0x%02X is missing?",
                           FilePasswordStorage::kVersion);
  } else if (ReadWholeAsRecords(contents, 0, kNumbersOnlyVersion)) {
    message += base::StringPrintf(
        ": the leading version byte 0x%02X is missing?", kNumbersOnlyVersion);
  } else if (version != 0) {
    // Any record up to the failing one may be the first appended.
    const int other = version == kNumbersOnlyVersion
                          ? FilePasswordStorage::kVersion
                          : kNumbersOnlyVersion;
    const size_t header = RecordHeaderSize(version);
    for (size_t start = 1; start <= record;
         start += header + static_cast<uint8_t>(contents[start + header - 1])) {
      if (ReadWholeAsRecords(contents, start, other)) {
        message += ": records of version " + std::to_string(other) +
                   " appended to a file of version " + std::to_string(version) +
                   "?";
        break;
      }
      if (start == record) break;
    }
  }
  throw std::runtime_error(message);
}

std::string DescribeByte(uint8_t byte) {
  return base::StringPrintf("0x%02X", byte);
}

}  // namespace

FilePasswordStorage::FilePasswordStorage(const base::FilePath& path)
    : logger_(MakeBoostLogger("PasswordStorage")), path_(path) {
  BOOST_LOG_SEV(logger_, kLogInfo) << "Initialization";
  std::optional<PasswordFile> file;
  try {
    // Only a missing file holds no passwords.
    file = ReadPasswordFile(path_);
    if (file) {
      Contents contents = Parse(file->contents);
      passwords_ = std::move(contents.passwords);
      read_version_ = contents.version;
    }
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("Can't read the password file " + path_.value() +
                             ": " + e.what());
  }
  RemoveLeftoverTempFiles();
  if (file && (file->mode & 077) != 0) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << boost::log::add_value("Path", path_.value())
        << boost::log::add_value("Mode",
                                 base::StringPrintf("0%03o", file->mode))
        << "The password file is open to users other than its owner, and "
           "its passwords are plain text: chmod 600 it (the server writes "
           "it so at the next password change)";
  }
}

FilePasswordStorage::~FilePasswordStorage() {
  BOOST_LOG_SEV(logger_, kLogInfo) << "Destroying";
}

// static
scada::NodeId FilePasswordStorage::NumberOnlyUserId(uint32_t number) {
  // The users of the type model itself keep the records of their numbers,
  // as logins read them before; every other user is a configured row.
  for (const scada::NodeId& built_in : {scada::id::RootUser}) {
    if (built_in.GetNumericId() == number) return built_in;
  }
  static const scada::NamespaceIndex users_namespace =
      FindTypeMappingByType(scada::id::UserType)->table_id;
  return scada::NodeId(number, users_namespace);
}

// static
FilePasswordStorage::Contents FilePasswordStorage::Parse(
    std::string_view contents) {
  // Even a file of no passwords holds its version byte: an empty one was
  // cut short, and must not let every user in.
  const std::string version_expected = base::StringPrintf(
      "the format version 0x%02X or 0x%02X", kNumbersOnlyVersion, kVersion);
  if (contents.empty()) {
    throw std::runtime_error("at byte 0, " + version_expected +
                             " expected, found the end of the file: an empty "
                             "file, cut short?");
  }
  Contents result;
  result.version = static_cast<uint8_t>(contents[0]);
  if (result.version != kNumbersOnlyVersion && result.version != kVersion) {
    FailAt(contents, 0, 0, 0, version_expected,
           "found " + DescribeByte(static_cast<uint8_t>(contents[0])));
  }
  const size_t header = RecordHeaderSize(result.version);
  size_t offset = 1;
  while (offset < contents.size()) {
    const size_t remaining = contents.size() - offset;
    if (remaining < header) {
      FailAt(contents, result.version, offset, offset,
             RecordDescription(result.version),
             "found the end of the file after " + std::to_string(remaining) +
                 (remaining == 1 ? " byte" : " bytes"));
    }
    const auto* p = reinterpret_cast<const uint8_t*>(contents.data() + offset);
    const size_t length = p[header - 1];
    if (remaining - header < length) {
      FailAt(contents, result.version, offset, offset + header - 1,
             "a length byte of at most " + std::to_string(remaining - header) +
                 " (the bytes left)",
             "found " + std::to_string(length));
    }
    const scada::NodeId user_id =
        result.version == kNumbersOnlyVersion
            ? NumberOnlyUserId(ReadUint32(p))
            : scada::NodeId(ReadUint32(p + 2),
                            static_cast<scada::NamespaceIndex>(
                                p[0] | static_cast<unsigned>(p[1]) << 8));
    result.passwords[user_id] =
        std::string(contents.substr(offset + header, length));
    offset += header + length;
  }
  return result;
}

// static
std::string FilePasswordStorage::Serialize(const Passwords& passwords) {
  std::string image(1, static_cast<char>(kVersion));
  // Ascending by namespace, then number: the map's order.
  for (const auto& [user_id, password] : passwords) {
    if (!user_id.is_numeric())
      throw std::runtime_error("Not a numeric user id");
    if (image.size() + 6 > kMaxFileSize)
      throw std::runtime_error("Write error");
    if (password.size() > kMaxPasswordLength)
      throw std::runtime_error("Too long string");
    if (image.size() + 7 + password.size() > kMaxFileSize)
      throw std::runtime_error("Write error");
    const uint16_t ns = user_id.namespace_index();
    image.push_back(static_cast<char>(ns & 0xFF));
    image.push_back(static_cast<char>(ns >> 8));
    const uint32_t number = user_id.GetNumericId();
    for (int shift = 0; shift < 32; shift += 8)
      image.push_back(static_cast<char>((number >> shift) & 0xFF));
    image.push_back(static_cast<char>(password.size()));
    image.append(password);
  }
  return image;
}

void FilePasswordStorage::Store(Passwords updated) {
  const std::string image = Serialize(updated);
  std::string reason;
  switch (ReplacePasswordFile(path_, image, &reason)) {
    case WriteResult::kFailed:
      throw std::runtime_error("Write error");
    case WriteResult::kInPlace:
      BOOST_LOG_SEV(logger_, kLogWarning)
          << boost::log::add_value("Path", path_.value())
          << boost::log::add_value("ErrorString", reason)
          << "The password file cannot be replaced (a mount point of its "
             "own, or a folder the server may not write): it is written in "
             "place, and a crash while it is written leaves it cut short";
      break;
    case WriteResult::kReplaced:
      break;
  }
  passwords_ = std::move(updated);
}

void FilePasswordStorage::SetPassword(const scada::NodeId& user_id,
                                      const base::string16& password) {
  Passwords updated = passwords_;
  updated[user_id] = base::SysWideToNativeMB(password);
  Store(std::move(updated));
}

void FilePasswordStorage::CopyPassword(const scada::NodeId& from,
                                       const scada::NodeId& to) {
  auto i = passwords_.find(from);
  if (i == passwords_.end()) return;
  Passwords updated = passwords_;
  updated[to] = i->second;
  Store(std::move(updated));
}

void FilePasswordStorage::RemovePasswords(
    const std::vector<scada::NodeId>& user_ids) {
  Passwords updated = passwords_;
  for (const scada::NodeId& user_id : user_ids) updated.erase(user_id);
  if (updated.size() == passwords_.size()) return;
  Store(std::move(updated));
}

// static
void FilePasswordStorage::SetFailureHookForTesting(
    int (*hook)(std::string_view step)) {
  g_failure_hook = hook;
}

void FilePasswordStorage::RemoveLeftoverTempFiles() {
  const std::string target = WriteTarget(path_);
  if (target.empty()) return;
  const std::string prefix = TempPrefix(target);
  const std::string dir = base::FilePath(target).DirName().value();
  DIR* folder = opendir(dir.c_str());
  if (!folder) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(folder)) {
    if (IsTempName(entry->d_name, prefix)) leftovers.push_back(entry->d_name);
  }
  closedir(folder);
  std::string removed;
  for (const std::string& name : leftovers) {
    const std::string file = base::FilePath(dir).Append(name).value();
    struct stat st;
    // Only files: a folder or link of that name is no write of ours.
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        unlink(file.c_str()) != 0)
      continue;
    if (!removed.empty()) removed += ", ";
    removed += file;
  }
  if (removed.empty()) return;
  BOOST_LOG_SEV(logger_, kLogWarning)
      << boost::log::add_value("Files", removed)
      << "Temporary files of the password file, left by a write that did "
         "not finish, held passwords: they are removed";
}

bool FilePasswordStorage::HasPassword(const scada::NodeId& user_id) const {
  return passwords_.count(user_id) != 0;
}

std::vector<scada::NodeId> FilePasswordStorage::StoredUserIds() const {
  std::vector<scada::NodeId> user_ids;
  user_ids.reserve(passwords_.size());
  for (const auto& [user_id, password] : passwords_)
    user_ids.push_back(user_id);
  return user_ids;
}

bool FilePasswordStorage::CheckPassword(const scada::NodeId& user_id,
                                        const base::string16& password) const {
  auto i = passwords_.find(user_id);
  if (i == passwords_.end()) return true;
  return i->second == base::SysWideToNativeMB(password);
}
