// `FilePasswordStorage`: the passwords of the server's users, in memory and
// in "password.dat" (plain text in code page 1251, so the file is always
// written with mode 0600). Owned by the `Server` and shared with the server
// node manager; every call runs on the io thread.
//
// File layout: one byte of format version, then records to the end of the
// file, in ascending order of user, at most 4096 bytes in all; a later
// record of the same user replaces an earlier one. A record of version 2
// names the user by its whole node id: a uint16 little-endian namespace
// index, a uint32 little-endian numeric identifier, one byte of length n
// and n bytes of password. Version 1, which is read but never written, had
// only the uint32 number before the length: it cannot tell a built-in user
// from the configured user of the same number, so its record of a built-in
// user's number (root's 234) is the built-in user's, and any other number
// is the `UserType` row of that ID.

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
  // Numeric node ids only.
  using Passwords = std::map<scada::NodeId, std::string>;

  // What a file's contents hold.
  struct Contents {
    Passwords passwords;
    // The format version read: 1 or 2.
    int version = 0;
  };

  // The format version that is written.
  static constexpr uint8_t kVersion = 2;
  // The largest image that is written.
  static constexpr size_t kMaxFileSize = 4096;
  // Larger files are not read at all: they cannot be ours.
  static constexpr size_t kMaxReadSize = 1024 * 1024;

  // Loads the file. A missing file holds no passwords; an empty one, or
  // any other failure to read it, throws std::runtime_error "Can't read the
  // password file <path>: <reason>", the reason being the system's text, "a
  // folder, where a file is expected", or Parse's text. A file that users
  // other than its owner may read or write is named in a Warning with its
  // mode: the passwords in it are plain text.
  // Temporary files of the file (".password.dat.XXXXXX" beside it) that a
  // write cut short by a crash left hold passwords: they are removed, with
  // a Warning naming them.
  explicit FilePasswordStorage(const base::FilePath& path);
  ~FilePasswordStorage() override;

  FilePasswordStorage(const FilePasswordStorage&) = delete;
  FilePasswordStorage& operator=(const FilePasswordStorage&) = delete;

  // PasswordStorage. SetPassword writes the whole file first (a temporary
  // file of mode 0600, synced, then renamed over the old one, whatever mode
  // that had) and changes the password in memory only once the file is
  // written; it throws std::runtime_error "Too long string" (over 255 bytes
  // in 1251), "Write error" (the image would pass 4096 bytes, or the file
  // cannot be written), or "Not a numeric user id". Where the rename cannot
  // replace the file (it is a mount point: EBUSY, EXDEV) or the temporary
  // file cannot be made in its folder (EACCES, EROFS, EPERM), the file is
  // written in place (truncated, written, synced, mode 0600) with a
  // Warning. CopyPassword and RemovePasswords write as SetPassword does.
  void SetPassword(const scada::NodeId& user_id,
                   const base::string16& password) override;
  bool CheckPassword(const scada::NodeId& user_id,
                     const base::string16& password) const override;
  bool HasPassword(const scada::NodeId& user_id) const override;
  std::vector<scada::NodeId> StoredUserIds() const override;
  bool ReadNumbersOnly() const override { return read_version_ == 1; }
  void CopyPassword(const scada::NodeId& from,
                    const scada::NodeId& to) override;
  void RemovePasswords(const std::vector<scada::NodeId>& user_ids) override;

  // A test's way to make a step of a write fail as the system would: when
  // set, `hook` is asked before the temporary file is made ("temp") and
  // before it is renamed over the file ("rename"), and an errno it returns
  // fails that step. Null restores the system's steps.
  static void SetFailureHookForTesting(int (*hook)(std::string_view step));

  // The user a version-1 record of `number` names.
  static scada::NodeId NumberOnlyUserId(uint32_t number);

  // The passwords of a file's contents. Contents that are not the format
  // throw std::runtime_error naming the byte offset, what was expected
  // there and what was found ("at byte 0, the format version 0x01 or 0x02
  // expected, found 0x03"), with a guess when the rest is a newline (": a
  // trailing newline?"), when the records read whole behind a version byte
  // (": the leading version byte 0x02 is missing?"), or when the records
  // from the one that fails read whole in the other version (": records of
  // version 2 appended to a file of version 1?"). Empty contents are no
  // file of the format (": an empty file, cut short?").
  static Contents Parse(std::string_view contents);
  // The file image of the passwords, in version 2; throws as SetPassword
  // does.
  static std::string Serialize(const Passwords& passwords);

 private:
  // Writes the file of `updated`, then keeps it in memory; throws "Write
  // error" when the file cannot be written, and nothing changes.
  void Store(Passwords updated);
  void RemoveLeftoverTempFiles();

  BoostLogger logger_;
  const base::FilePath path_;
  Passwords passwords_;
  // The version of the file read at construction; 0 when there was none.
  int read_version_ = 0;
};

#endif  // SERVER_STORAGE_CONFIGURATION_FILE_PASSWORD_STORAGE_H_
