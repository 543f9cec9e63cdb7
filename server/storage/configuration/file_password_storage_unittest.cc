#include "server/storage/configuration/file_password_storage.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/files/file_util.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/logging/test_log_sink.h"

namespace {

using scada::NodeId;

// Root and the configured user of the same number.
const NodeId kRoot = scada::id::RootUser;
const NodeId kRow234(234, 5);

class FilePasswordStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "password_XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = base::FilePath(pattern);
    path_ = dir_.Append("password.dat");
  }
  void TearDown() override {
    chmod(dir_.value().c_str(), 0700);
    std::filesystem::remove_all(dir_.value());
  }

  void WriteRaw(const std::string& bytes) {
    ASSERT_EQ(
        static_cast<int>(bytes.size()),
        base::WriteFile(path_, bytes.data(), static_cast<int>(bytes.size())));
  }
  std::string ReadRaw() {
    std::string contents;
    EXPECT_TRUE(base::ReadFileToString(path_, &contents));
    return contents;
  }
  // The text of the construction's exception, or "" when it succeeded.
  std::string LoadError() {
    try {
      FilePasswordStorage storage(path_);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  base::FilePath dir_;
  base::FilePath path_;
};

// A record of the current version.
std::string Record(const NodeId& user_id, const std::string& password) {
  std::string r;
  r.push_back(static_cast<char>(user_id.namespace_index() & 0xFF));
  r.push_back(static_cast<char>(user_id.namespace_index() >> 8));
  for (int shift = 0; shift < 32; shift += 8)
    r.push_back(static_cast<char>((user_id.GetNumericId() >> shift) & 0xFF));
  r.push_back(static_cast<char>(password.size()));
  return r + password;
}

// A record of version 1, which named the user by number alone.
std::string NumberRecord(uint32_t key, const std::string& password) {
  std::string r;
  for (int shift = 0; shift < 32; shift += 8)
    r.push_back(static_cast<char>((key >> shift) & 0xFF));
  r.push_back(static_cast<char>(password.size()));
  return r + password;
}

// A refused file is named, with the byte where it stops being the format,
// what was expected there and what was found.
TEST_F(FilePasswordStorageTest, LoadsOrRefusesFileContents) {
  const std::string kVersions = "the format version 0x01 or 0x02";
  const std::string kRecord1 = "a record (a 4-byte user key and a length byte)";
  const std::string kRecord2 =
      "a record (a 2-byte namespace index, a 4-byte user number and a length "
      "byte)";
  const struct {
    const char* name;
    std::string bytes;
    std::string error;  // after "Can't read the password file <path>: "
  } kCases[] = {
      // Never written so: a file cut short must not let every user in.
      {"empty", "",
       "at byte 0, " + kVersions +
           " expected, found the end of the file: an empty file, cut short?"},
      {"version 1 only", "\x01", ""},
      {"version 2 only", "\x02", ""},
      {"records of version 1",
       "\x01" + NumberRecord(7, "a") + NumberRecord(3, ""), ""},
      {"records of version 2",
       "\x02" + Record(kRow234, "a") + Record(kRoot, "") +
           Record(NodeId(0xFFFFFFFF, 0xFFFF), "b"),
       ""},
      {"other version", "\x03",
       "at byte 0, " + kVersions + " expected, found 0x03"},
      // `echo` ends what it writes with a newline.
      {"trailing newline", "\x01" + NumberRecord(1, "abc") + "\n",
       "at byte 9, " + kRecord1 +
           " expected, found the end of the file after 1 byte: a trailing "
           "newline?"},
      {"trailing CR LF", "\x02" + Record(kRoot, "") + "\r\n",
       "at byte 8, " + kRecord2 +
           " expected, found the end of the file after 2 bytes: a trailing "
           "newline?"},
      {"missing version byte 1", NumberRecord(5, "secret"),
       "at byte 0, " + kVersions +
           " expected, found 0x05: the leading version byte 0x01 is missing?"},
      {"missing version byte 2", Record(kRow234, "secret"),
       "at byte 0, " + kVersions +
           " expected, found 0x05: the leading version byte 0x02 is missing?"},
      // The key's first byte reads as the version.
      {"missing version byte before key 1", NumberRecord(1, "secret"),
       "at byte 5, a length byte of at most 5 (the bytes left) expected, "
       "found 115: the leading version byte 0x01 is missing?"},
      {"zero version", std::string(1, '\0') + NumberRecord(1, "x") + "yz",
       "at byte 0, " + kVersions + " expected, found 0x00"},
      {"truncated key", "\x01\x01\x02\x03",
       "at byte 1, " + kRecord1 +
           " expected, found the end of the file after 3 bytes"},
      {"truncated user", "\x02" + Record(kRoot, "").substr(0, 3),
       "at byte 1, " + kRecord2 +
           " expected, found the end of the file after 3 bytes"},
      {"length byte too large", "\x01" + NumberRecord(1, "abc").substr(0, 7),
       "at byte 5, a length byte of at most 2 (the bytes left) expected, "
       "found 3"},
      {"length byte too large in version 2",
       "\x02" + Record(kRoot, "abc").substr(0, 9),
       "at byte 7, a length byte of at most 2 (the bytes left) expected, "
       "found 3"},
      {"length byte too small",
       "\x01" + NumberRecord(1, "abc").substr(0, 4) + "\x02" + "abc",
       "at byte 8, " + kRecord1 +
           " expected, found the end of the file after 1 byte"},
      // A file of the old form, then a record of the new one appended by
      // hand, and the other way round.
      {"version 2 appended to version 1",
       "\x01" + NumberRecord(234, "secret") + Record(NodeId(1, 5), "opsword"),
       "at byte 21, a length byte of at most 4 (the bytes left) expected, "
       "found 115: records of version 2 appended to a file of version 1?"},
      {"version 1 appended to version 2",
       "\x02" + Record(kRoot, "secret") + NumberRecord(1, "opsword"),
       "at byte 20, a length byte of at most 5 (the bytes left) expected, "
       "found 112: records of version 1 appended to a file of version 2?"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteRaw(c.bytes);
    EXPECT_EQ(c.error.empty() ? std::string()
                              : "Can't read the password file " +
                                    path_.value() + ": " + c.error,
              LoadError());
  }
}

TEST_F(FilePasswordStorageTest, MissingFileLetsEveryoneInUntilAPasswordIsSet) {
  const NodeId user(5, 5);
  FilePasswordStorage storage(path_);
  EXPECT_TRUE(storage.CheckPassword(user, u"anything"));
  EXPECT_FALSE(storage.HasPassword(user));
  EXPECT_FALSE(storage.ReadNumbersOnly());
  storage.SetPassword(user, u"secret");
  EXPECT_TRUE(storage.HasPassword(user));
  EXPECT_FALSE(storage.HasPassword(NodeId(6, 5)));
  EXPECT_FALSE(storage.CheckPassword(user, u"anything"));
  EXPECT_TRUE(storage.CheckPassword(user, u"secret"));
  EXPECT_TRUE(storage.CheckPassword(NodeId(6, 5), u"anything"));
  EXPECT_EQ("\x02" + Record(user, "secret"), ReadRaw());

  // A user id the file cannot hold is refused, and nothing changes.
  try {
    storage.SetPassword(NodeId("named", 5), u"x");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("Not a numeric user id"), e.what());
  }
  EXPECT_EQ("\x02" + Record(user, "secret"), ReadRaw());
}

// A user is its whole node id: root and the configured user of row 234,
// and users of one number in any two namespaces, each keep their own
// password, through a change of the other's and a reload.
TEST_F(FilePasswordStorageTest, UsersOfOneNumberKeepTheirOwnPasswords) {
  const NodeId kOtherTable(234, 14);
  {
    FilePasswordStorage storage(path_);
    storage.SetPassword(kRoot, u"root's");
    EXPECT_TRUE(storage.CheckPassword(kRow234, u"anything"));
    EXPECT_FALSE(storage.HasPassword(kRow234));
    storage.SetPassword(kRow234, u"row's");
    storage.SetPassword(kOtherTable, u"other");
    storage.SetPassword(kRoot, u"root's new");
  }
  FilePasswordStorage storage(path_);
  const struct {
    NodeId user;
    const char16_t* own;
  } kUsers[] = {
      {kRoot, u"root's new"}, {kRow234, u"row's"}, {kOtherTable, u"other"}};
  for (const auto& user : kUsers) {
    SCOPED_TRACE(user.user.ToString());
    for (const auto& other : kUsers) {
      EXPECT_EQ(storage.CheckPassword(user.user, other.own),
                user.user == other.user);
    }
    EXPECT_FALSE(storage.CheckPassword(user.user, u"root's"));
  }
  // Ascending by namespace, then number.
  EXPECT_EQ("\x02" + Record(kRow234, "row's") + Record(kRoot, "root's new") +
                Record(kOtherTable, "other"),
            ReadRaw());
}

// A file of version 1 keeps every user it could tell apart: a record of a
// built-in user's number is that user's, any other number the UserType row
// of that ID. The configured user of a built-in number is left without a
// password, and once one is set the file is written in version 2.
TEST_F(FilePasswordStorageTest, NumberOnlyFilesKeepTheUsersTheyToldApart) {
  const struct {
    uint32_t number;
    NodeId user;
  } kNumbers[] = {
      {234, kRoot},
      {1, NodeId(1, 5)},
      // The built-in historical database's number is no user's.
      {233, NodeId(233, 5)},
      {235, NodeId(235, 5)},
      {0xFFFFFFFF, NodeId(0xFFFFFFFF, 5)},
  };
  for (const auto& n : kNumbers) {
    SCOPED_TRACE(n.number);
    EXPECT_EQ(FilePasswordStorage::NumberOnlyUserId(n.number), n.user);
  }

  WriteRaw("\x01" + NumberRecord(1, "one") + NumberRecord(234, "secret"));
  FilePasswordStorage storage(path_);
  EXPECT_TRUE(storage.ReadNumbersOnly());
  EXPECT_EQ(storage.StoredUserIds(),
            (std::vector<NodeId>{NodeId(1, 5), kRoot}));
  EXPECT_TRUE(storage.CheckPassword(kRoot, u"secret"));
  EXPECT_FALSE(storage.CheckPassword(kRoot, u"one"));
  EXPECT_TRUE(storage.CheckPassword(NodeId(1, 5), u"one"));
  EXPECT_FALSE(storage.HasPassword(kRow234));

  storage.SetPassword(kRow234, u"mine");
  EXPECT_TRUE(storage.CheckPassword(kRoot, u"secret"));
  EXPECT_EQ("\x02" + Record(NodeId(1, 5), "one") + Record(kRow234, "mine") +
                Record(kRoot, "secret"),
            ReadRaw());
  FilePasswordStorage reloaded(path_);
  EXPECT_FALSE(reloaded.ReadNumbersOnly());
  EXPECT_TRUE(reloaded.CheckPassword(kRoot, u"secret"));
  EXPECT_TRUE(reloaded.CheckPassword(kRow234, u"mine"));
  EXPECT_FALSE(reloaded.CheckPassword(kRow234, u"secret"));
}

TEST_F(FilePasswordStorageTest, LaterRecordOfAUserWinsAndRewriteIsSorted) {
  WriteRaw("\x02" + Record(NodeId(9, 5), "old") + Record(NodeId(2, 5), "b") +
           Record(NodeId(9, 5), "new"));
  FilePasswordStorage storage(path_);
  EXPECT_FALSE(storage.CheckPassword(NodeId(9, 5), u"old"));
  EXPECT_TRUE(storage.CheckPassword(NodeId(9, 5), u"new"));
  storage.SetPassword(NodeId(4, 5), u"");
  EXPECT_EQ("\x02" + Record(NodeId(2, 5), "b") + Record(NodeId(4, 5), "") +
                Record(NodeId(9, 5), "new"),
            ReadRaw());
  // An empty password admits only the empty password.
  EXPECT_TRUE(storage.HasPassword(NodeId(4, 5)));
  EXPECT_TRUE(storage.CheckPassword(NodeId(4, 5), u""));
  EXPECT_FALSE(storage.CheckPassword(NodeId(4, 5), u"x"));
}

TEST_F(FilePasswordStorageTest, ComparesIn1251) {
  FilePasswordStorage storage(path_);
  storage.SetPassword(kRoot,
                      u"\u041f\u0430\u0440\u043e\u043b\u044c");  // Пароль
  EXPECT_EQ("\x02" + Record(kRoot, "\xCF\xE0\xF0\xEE\xEB\xFC"), ReadRaw());
  FilePasswordStorage reloaded(path_);
  EXPECT_TRUE(
      reloaded.CheckPassword(kRoot, u"\u041f\u0430\u0440\u043e\u043b\u044c"));
  EXPECT_FALSE(
      reloaded.CheckPassword(kRoot, u"\u043f\u0430\u0440\u043e\u043b\u044c"));
  // Characters 1251 lacks become '?', as stored.
  storage.SetPassword(kRow234, u"\u4e2d");
  EXPECT_TRUE(storage.CheckPassword(kRow234, u"?"));
}

// The passwords are plain text: a file that others may read is named at
// load with its mode, and every write leaves the file the owner's only,
// whatever its mode was, through a symbolic link too.
TEST_F(FilePasswordStorageTest, FileIsWrittenForItsOwnerOnly) {
  const auto mode_of = [](const base::FilePath& path) {
    struct stat st;
    EXPECT_EQ(0, stat(path.value().c_str(), &st));
    return st.st_mode & 07777;
  };
  const base::FilePath target = dir_.Append("kept-elsewhere.dat");
  const struct {
    const char* name;
    mode_t mode;
    bool linked;
    const char* warned;  // the Mode named, or null
  } kCases[] = {
      {"owner only", 0600, false, nullptr},
      {"read-only for the owner", 0400, false, nullptr},
      {"readable by all", 0644, false, "0644"},
      {"writable by the group", 0620, false, "0620"},
      {"through a link", 0664, true, "0664"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_.value());
    std::filesystem::remove(target.value());
    const base::FilePath file = c.linked ? target : path_;
    const std::string before = "\x02" + Record(kRoot, "secret");
    ASSERT_EQ(
        static_cast<int>(before.size()),
        base::WriteFile(file, before.data(), static_cast<int>(before.size())));
    ASSERT_EQ(0, chmod(file.value().c_str(), c.mode));
    if (c.linked) {
      ASSERT_EQ(0, symlink(target.value().c_str(), path_.value().c_str()));
    }

    TestLogSink log;
    FilePasswordStorage storage(path_);
    const auto warnings = log.Find(
        "The password file is open to users other than its owner, and its "
        "passwords are plain text: chmod 600 it (the server writes it so at "
        "the next password change)");
    if (c.warned) {
      ASSERT_EQ(1u, warnings.size());
      EXPECT_EQ(kLogWarning, warnings[0].severity);
      EXPECT_EQ(c.warned, warnings[0].attributes.at("Mode"));
      EXPECT_EQ(path_.value(), warnings[0].attributes.at("Path"));
    } else {
      EXPECT_TRUE(warnings.empty());
    }

    // Root writes any file; the owner's read-only one stays as it is.
    if (c.mode == 0400 && geteuid() != 0) {
      EXPECT_THROW(storage.SetPassword(kRow234, u"mine"), std::runtime_error);
      EXPECT_EQ(0400u, mode_of(file));
      continue;
    }
    storage.SetPassword(kRow234, u"mine");
    EXPECT_EQ(0600u, mode_of(file));
    EXPECT_EQ(c.linked, std::filesystem::is_symlink(path_.value()));
    FilePasswordStorage reloaded(path_);
    EXPECT_TRUE(reloaded.CheckPassword(kRow234, u"mine"));
    EXPECT_TRUE(reloaded.CheckPassword(kRoot, u"secret"));
  }
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.value()))
    EXPECT_EQ(entry.path().filename().string()[0] == '.', false)
        << entry.path();
}

TEST_F(FilePasswordStorageTest, UnreadableFilesAreNamedWithTheReason) {
  const std::string prefix =
      "Can't read the password file " + path_.value() + ": ";
  // A directory in the file's place.
  ASSERT_TRUE(base::CreateDirectory(path_));
  EXPECT_EQ(prefix + "a folder, where a file is expected", LoadError());
  std::filesystem::remove(path_.value());

  // Oversized.
  WriteRaw("\x01" + std::string(FilePasswordStorage::kMaxReadSize, 'x'));
  EXPECT_EQ(prefix +
                "larger than 1048576 bytes, where at most 4096 are "
                "expected",
            LoadError());

  // Unreadable by the server's user; root reads everything, so the check
  // runs as nobody then.
  WriteRaw("\x02");
  ASSERT_EQ(0, chmod(path_.value().c_str(), 0));
  ASSERT_EQ(0, chmod(dir_.value().c_str(), 0711));
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string error;
    try {
      FilePasswordStorage storage(path_);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    _exit(error == prefix + "Permission denied" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(FilePasswordStorageTest, RefusedChangesKeepMemoryAndFile) {
  FilePasswordStorage storage(path_);
  storage.SetPassword(NodeId(1, 5), u"one");
  const std::string before = ReadRaw();

  auto expect_refused = [&](const NodeId& key, const base::string16& password,
                            const char* error) {
    try {
      storage.SetPassword(key, password);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(error, std::string(e.what()));
    }
    EXPECT_TRUE(storage.CheckPassword(NodeId(1, 5), u"one"));
    EXPECT_TRUE(storage.CheckPassword(key, u"unset")) << key.ToString();
    EXPECT_EQ(before, ReadRaw());
  };

  // 255 bytes fit, 256 do not, nor far more.
  FilePasswordStorage other(dir_.Append("other.dat"));
  other.SetPassword(NodeId(1, 5), base::string16(255, u'a'));
  EXPECT_TRUE(other.CheckPassword(NodeId(1, 5), base::string16(255, u'a')));
  expect_refused(NodeId(2, 5), base::string16(256, u'a'), "Too long string");
  expect_refused(NodeId(2, 5), base::string16(100000, u'a'), "Too long string");

  // The image would pass 4096 bytes.
  FilePasswordStorage full(dir_.Append("full.dat"));
  for (uint32_t key = 10; key < 25; ++key)
    full.SetPassword(NodeId(key, 5), base::string16(255, u'p'));
  try {
    full.SetPassword(NodeId(30, 5), base::string16(255, u'q'));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("Write error"), e.what());
  }
  EXPECT_TRUE(full.CheckPassword(NodeId(30, 5), u"anything"));
  EXPECT_FALSE(full.CheckPassword(NodeId(10, 5), u"anything"));

  // The file cannot be written: a read-only folder (as nobody under root,
  // who may write anywhere) and a file-size limit.
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    chmod(dir_.value().c_str(), 0555);
    chmod(path_.value().c_str(), 0666);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    try {
      storage.SetPassword(NodeId(3, 5), u"three");
      _exit(3);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "Write error") _exit(4);
    }
    _exit(storage.CheckPassword(NodeId(3, 5), u"unset") ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  ASSERT_EQ(0, chmod(dir_.value().c_str(), 0700));
  EXPECT_EQ(before, ReadRaw());

  struct rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  std::string error;
  try {
    storage.SetPassword(NodeId(3, 5), u"three");
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ("Write error", error);
  EXPECT_TRUE(storage.CheckPassword(NodeId(3, 5), u"unset"));
  EXPECT_EQ(before, ReadRaw());
}

// Forgetting users' passwords writes the file without their records in
// one write and leaves the others; a user without a record changes nothing,
// and a failed write keeps them all.
TEST_F(FilePasswordStorageTest, RemovedPasswordsLeaveMemoryAndFile) {
  const NodeId kGone(63, 5);
  {
    FilePasswordStorage storage(path_);
    storage.SetPassword(kRoot, u"root's");
    storage.SetPassword(kGone, u"contractor's");
    storage.SetPassword(kRow234, u"row's");
    storage.RemovePasswords({kGone, NodeId(64, 5), kRow234});
    EXPECT_FALSE(storage.HasPassword(kGone));
    EXPECT_TRUE(storage.CheckPassword(kGone, u"anything"));
    EXPECT_FALSE(storage.HasPassword(kRow234));
    EXPECT_TRUE(storage.CheckPassword(kRoot, u"root's"));
    EXPECT_EQ("\x02" + Record(kRoot, "root's"), ReadRaw());

    // Nothing stored for them: the file is not written again.
    ASSERT_EQ(0, chmod(path_.value().c_str(), 0640));
    storage.RemovePasswords({kGone, NodeId(1, 5)});
    struct stat st;
    ASSERT_EQ(0, stat(path_.value().c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);

    storage.SetPassword(kGone, u"again");
    FilePasswordStorage::SetFailureHookForTesting(
        [](std::string_view step) { return step == "temp" ? ENOSPC : 0; });
    EXPECT_THROW(storage.RemovePasswords({kGone}), std::runtime_error);
    FilePasswordStorage::SetFailureHookForTesting(nullptr);
    EXPECT_TRUE(storage.CheckPassword(kGone, u"again"));
    EXPECT_FALSE(storage.CheckPassword(kGone, u"anything"));
  }
  FilePasswordStorage reloaded(path_);
  EXPECT_EQ(reloaded.StoredUserIds(), (std::vector<NodeId>{kGone, kRoot}));
}

// Where no rename can replace the file (a mount point of its own) or no
// temporary file can be made beside it (a folder the server may not
// write), the file is written in place, mode 0600, with a Warning; other
// failures of those steps are write errors, and nothing changes.
TEST_F(FilePasswordStorageTest, FileThatCannotBeReplacedIsWrittenInPlace) {
  static int failure = 0;
  static std::string failing_step;
  FilePasswordStorage::SetFailureHookForTesting(
      [](std::string_view step) { return step == failing_step ? failure : 0; });
  struct HookReset {
    ~HookReset() { FilePasswordStorage::SetFailureHookForTesting(nullptr); }
  } reset;
  const struct {
    const char* step;
    int error;
    bool in_place;
  } kCases[] = {
      {"rename", EBUSY, true}, {"rename", EXDEV, true}, {"temp", EACCES, true},
      {"temp", EROFS, true},   {"temp", EPERM, true},   {"rename", EIO, false},
      {"temp", ENOSPC, false},
  };
  const std::string kWarning =
      "The password file cannot be replaced (a mount point of its own, or a "
      "folder the server may not write): it is written in place, and a "
      "crash while it is written leaves it cut short";
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.step) + " " + strerror(c.error));
    std::filesystem::remove(path_.value());
    WriteRaw("\x02" + Record(kRoot, "old and longer"));
    ASSERT_EQ(0, chmod(path_.value().c_str(), 0644));
    struct stat before;
    ASSERT_EQ(0, stat(path_.value().c_str(), &before));
    FilePasswordStorage storage(path_);
    TestLogSink log;
    failing_step = c.step;
    failure = c.error;
    const std::u16string password = u"new" + std::u16string(++round, u'!');
    if (c.in_place) {
      storage.SetPassword(kRoot, password);
      EXPECT_EQ("\x02" + Record(kRoot, "new" + std::string(round, '!')),
                ReadRaw());
      struct stat after;
      ASSERT_EQ(0, stat(path_.value().c_str(), &after));
      // The same file, as a mount point stays.
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(0600u, after.st_mode & 07777);
      const auto warnings = log.Find(kWarning);
      ASSERT_EQ(1u, warnings.size());
      EXPECT_EQ(kLogWarning, warnings[0].severity);
      EXPECT_EQ(strerror(c.error), warnings[0].attributes.at("ErrorString"));
      EXPECT_EQ(path_.value(), warnings[0].attributes.at("Path"));
    } else {
      EXPECT_THROW(storage.SetPassword(kRoot, password), std::runtime_error);
      EXPECT_EQ("\x02" + Record(kRoot, "old and longer"), ReadRaw());
      EXPECT_TRUE(storage.CheckPassword(kRoot, u"old and longer"));
      EXPECT_TRUE(log.Find(kWarning).empty());
    }
    failure = 0;
    FilePasswordStorage reloaded(path_);
    EXPECT_EQ(reloaded.CheckPassword(kRoot, password), c.in_place);
  }
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.value()))
    EXPECT_EQ(entry.path().filename().string(), "password.dat");
}

// The file bind-mounted from elsewhere, as a container's secret is: the
// rename over it fails with EBUSY, and the mounted file itself is written.
// Needs a mount namespace of its own (root, or a user namespace); skipped
// where the system gives none.
TEST_F(FilePasswordStorageTest, BindMountedFileIsWrittenInPlace) {
  const base::FilePath source = dir_.Append("secret-volume.dat");
  const std::string before = "\x02" + Record(kRoot, "old");
  ASSERT_EQ(
      static_cast<int>(before.size()),
      base::WriteFile(source, before.data(), static_cast<int>(before.size())));
  ASSERT_EQ(0, chmod(source.value().c_str(), 0644));
  WriteRaw("\x02");
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.value().c_str(), path_.value().c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
      _exit(77);
    }
    try {
      FilePasswordStorage storage(path_);
      if (!storage.CheckPassword(kRoot, u"old")) _exit(2);
      storage.SetPassword(kRoot, u"new");
    } catch (const std::exception&) {
      _exit(3);
    }
    umount(path_.value().c_str());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::string written;
  ASSERT_TRUE(base::ReadFileToString(source, &written));
  EXPECT_EQ("\x02" + Record(kRoot, "new"), written);
  struct stat st;
  ASSERT_EQ(0, stat(source.value().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // The folder's own file stayed as it was under the mount.
  EXPECT_EQ("\x02", ReadRaw());
}

// A crash between the temporary file and its rename leaves the temporary
// file, passwords and all: the next load removes it, and only it.
TEST_F(FilePasswordStorageTest, LeftoverTemporaryFilesAreRemovedAtLoad) {
  WriteRaw("\x02" + Record(kRoot, "secret"));
  const std::string kLeftover = ".password.dat.a1B2c3";
  const std::string kKept[] = {// Not of mkostemp's form, or not this file's.
                               ".password.dat.a1B2c", ".password.dat.a1B2c3d",
                               ".password.dat.a1-2c3", "password.dat.a1B2c3",
                               ".other.dat.a1B2c3"};
  for (const std::string& name :
       {kLeftover, std::string(".password.dat.zzzzzz")})
    ASSERT_EQ(3, base::WriteFile(dir_.Append(name), "\x02" "ab", 3));
  for (const std::string& name : kKept)
    ASSERT_EQ(3, base::WriteFile(dir_.Append(name), "\x02" "ab", 3));
  // A folder of that name is no write of ours.
  ASSERT_TRUE(base::CreateDirectory(dir_.Append(".password.dat.Folder")));

  TestLogSink log;
  FilePasswordStorage storage(path_);
  EXPECT_TRUE(storage.CheckPassword(kRoot, u"secret"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Append(kLeftover).value()));
  EXPECT_FALSE(
      std::filesystem::exists(dir_.Append(".password.dat.zzzzzz").value()));
  for (const std::string& name : kKept)
    EXPECT_TRUE(std::filesystem::exists(dir_.Append(name).value())) << name;
  EXPECT_TRUE(std::filesystem::is_directory(
      dir_.Append(".password.dat.Folder").value()));
  const auto warnings = log.Find(
      "Temporary files of the password file, left by a write that "
      "did not finish, held passwords: they are removed");
  ASSERT_EQ(1u, warnings.size());
  EXPECT_EQ(kLogWarning, warnings[0].severity);
  EXPECT_NE(std::string::npos,
            warnings[0].attributes.at("Files").find(kLeftover));

  // None the next time: no Warning.
  TestLogSink quiet;
  FilePasswordStorage again(path_);
  EXPECT_TRUE(quiet
                  .Find("Temporary files of the password file, left by a "
                        "write that did not finish, held passwords: they "
                        "are removed")
                  .empty());
}

}  // namespace
