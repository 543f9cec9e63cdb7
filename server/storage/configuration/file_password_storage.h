// `FilePasswordStorage`: the passwords of the server's users, in memory and
// in "password.dat" (plain text in code page 1251, so the file is created
// with mode 0600). Owned by the `Server` and shared with the server node
// manager; every call runs on the io thread.
//
// File layout: one byte of format version (1), then records to the end of
// the file, each a uint32 little-endian user key, one byte of length n and n
// bytes of password, in ascending key order. The whole file is at most 4096
// bytes; a later record of the same key replaces an earlier one.

#ifndef SERVER_STORAGE_CONFIGURATION_FILE_PASSWORD_STORAGE_H_
#define SERVER_STORAGE_CONFIGURATION_FILE_PASSWORD_STORAGE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/files/file_path.h"
#include "server/logging/log.h"
#include "server/storage/configuration/password_storage.h"

class FilePasswordStorage : public PasswordStorage {
 public:
  using Passwords = std::map<uint32_t, std::string>;

  // The largest image that is written.
  static constexpr size_t kMaxFileSize = 4096;
  // Larger files are not read at all: they cannot be ours.
  static constexpr size_t kMaxReadSize = 1024 * 1024;

  // Loads the file. A missing file holds no passwords; an empty one, or
  // any other failure to read it, throws std::runtime_error "Can't read the
  // password file <path>: <reason>", the reason being the system's text, "a
  // folder, where a file is expected", or Parse's text.
  explicit FilePasswordStorage(const base::FilePath& path);
  ~FilePasswordStorage() override;

  FilePasswordStorage(const FilePasswordStorage&) = delete;
  FilePasswordStorage& operator=(const FilePasswordStorage&) = delete;

  // PasswordStorage. SetPassword writes the whole file first and changes
  // the password in memory only once the file is written; it throws
  // std::runtime_error "Too long string" (over 255 bytes in 1251), or
  // "Write error" (the image would pass 4096 bytes, or the file cannot be
  // written).
  void SetPassword(uint32_t user_key, const base::string16& password) override;
  bool CheckPassword(uint32_t user_key,
                     const base::string16& password) const override;
  bool HasPassword(uint32_t user_key) const override;
  std::vector<uint32_t> StoredUserKeys() const override;

  // The passwords of a file's contents. Contents that are not the format
  // throw std::runtime_error naming the byte offset, what was expected
  // there and what was found ("at byte 0, the format version 0x01
  // expected, found 0x02"), with a guess when the rest is a newline (": a
  // trailing newline?") or the records read whole behind a version byte
  // (": the leading version byte 0x01 is missing?"). Empty contents are no
  // file of the format (": an empty file, cut short?").
  static Passwords Parse(std::string_view contents);
  // The file image of the passwords; throws as SetPassword does.
  static std::string Serialize(const Passwords& passwords);

 private:
  BoostLogger logger_;
  const base::FilePath path_;
  Passwords passwords_;
};

#endif  // SERVER_STORAGE_CONFIGURATION_FILE_PASSWORD_STORAGE_H_
