#include "server/storage/configuration/file_password_storage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/files/file_util.h"
#include "base/strings/stringprintf.h"
#include "base/strings/sys_string_conversions.h"

namespace {

constexpr uint8_t kPasswordFileVersion = 1;
constexpr size_t kMaxPasswordLength = 255;

// Reads the whole file; nothing when it does not exist. A file that exists
// but cannot be read must not let every user in. Throws the reason, without
// the path.
std::optional<std::string> ReadPasswordFile(const base::FilePath& path) {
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
  std::string contents;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::system_category().message(errno));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (contents.size() > FilePasswordStorage::kMaxReadSize) throw too_large();
  }
  return contents;
}

// Whether `contents` is a version byte of 1 and whole records.
bool IsWellFormed(std::string_view contents) {
  if (contents.empty() ||
      static_cast<uint8_t>(contents[0]) != kPasswordFileVersion)
    return false;
  size_t offset = 1;
  while (offset < contents.size() && contents.size() - offset >= 5)
    offset += 5 + static_cast<uint8_t>(contents[offset + 4]);
  return offset == contents.size();
}

// "at byte 12, <what> expected, <found>", and a guess at the usual mistakes:
// a newline that `echo` appended, or the version byte left out.
[[noreturn]] void FailAt(std::string_view contents, size_t offset,
                         const std::string& expected,
                         const std::string& found) {
  std::string message = "at byte " + std::to_string(offset) + ", " + expected +
                        " expected, " + found;
  const std::string_view rest = contents.substr(offset);
  if (!rest.empty() &&
      rest.find_first_not_of("\r\n") == std::string_view::npos) {
    message += ": a trailing newline?";
  } else if (IsWellFormed(
                 std::string(1, static_cast<char>(kPasswordFileVersion)) +
                 std::string(contents))) {
    message += ": the leading version byte 0x01 is missing?";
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
  try {
    // Only a missing file holds no passwords.
    if (const std::optional<std::string> contents = ReadPasswordFile(path_))
      passwords_ = Parse(*contents);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("Can't read the password file " + path_.value() +
                             ": " + e.what());
  }
}

FilePasswordStorage::~FilePasswordStorage() {
  BOOST_LOG_SEV(logger_, kLogInfo) << "Destroying";
}

// static
FilePasswordStorage::Passwords FilePasswordStorage::Parse(
    std::string_view contents) {
  Passwords passwords;
  // Even a file of no passwords holds its version byte: an empty one was
  // cut short, and must not let every user in.
  if (contents.empty()) {
    throw std::runtime_error(
        "at byte 0, the format version 0x01 expected, found the end of the "
        "file: an empty file, cut short?");
  }
  if (static_cast<uint8_t>(contents[0]) != kPasswordFileVersion) {
    FailAt(contents, 0, "the format version 0x01",
           "found " + DescribeByte(static_cast<uint8_t>(contents[0])));
  }
  size_t offset = 1;
  while (offset < contents.size()) {
    const size_t remaining = contents.size() - offset;
    if (remaining < 5) {
      FailAt(contents, offset, "a record (a 4-byte user key and a length byte)",
             "found the end of the file after " + std::to_string(remaining) +
                 (remaining == 1 ? " byte" : " bytes"));
    }
    const auto* p = reinterpret_cast<const uint8_t*>(contents.data() + offset);
    const uint32_t key =
        static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    const size_t length = p[4];
    if (remaining - 5 < length) {
      FailAt(contents, offset + 4,
             "a length byte of at most " + std::to_string(remaining - 5) +
                 " (the bytes left)",
             "found " + std::to_string(length));
    }
    passwords[key] = std::string(contents.substr(offset + 5, length));
    offset += 5 + length;
  }
  return passwords;
}

// static
std::string FilePasswordStorage::Serialize(const Passwords& passwords) {
  std::string image(1, static_cast<char>(kPasswordFileVersion));
  for (const auto& [key, password] : passwords) {
    if (image.size() + 4 > kMaxFileSize)
      throw std::runtime_error("Write error");
    if (password.size() > kMaxPasswordLength)
      throw std::runtime_error("Too long string");
    if (image.size() + 5 + password.size() > kMaxFileSize)
      throw std::runtime_error("Write error");
    for (int shift = 0; shift < 32; shift += 8)
      image.push_back(static_cast<char>((key >> shift) & 0xFF));
    image.push_back(static_cast<char>(password.size()));
    image.append(password);
  }
  return image;
}

void FilePasswordStorage::SetPassword(uint32_t user_key,
                                      const base::string16& password) {
  Passwords updated = passwords_;
  updated[user_key] = base::SysWideToNativeMB(password);
  const std::string image = Serialize(updated);
  // Plain-text passwords: a new file is readable by the server's user only.
  if (base::WriteFile(path_, image.data(), static_cast<int>(image.size()),
                      0600) != static_cast<int>(image.size())) {
    throw std::runtime_error("Write error");
  }
  passwords_ = std::move(updated);
}

bool FilePasswordStorage::HasPassword(uint32_t user_key) const {
  return passwords_.count(user_key) != 0;
}

std::vector<uint32_t> FilePasswordStorage::StoredUserKeys() const {
  std::vector<uint32_t> keys;
  keys.reserve(passwords_.size());
  for (const auto& [key, password] : passwords_) keys.push_back(key);
  return keys;
}

bool FilePasswordStorage::CheckPassword(uint32_t user_key,
                                        const base::string16& password) const {
  auto i = passwords_.find(user_key);
  if (i == passwords_.end()) return true;
  return i->second == base::SysWideToNativeMB(password);
}
