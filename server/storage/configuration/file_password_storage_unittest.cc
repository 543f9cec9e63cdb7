#include "server/storage/configuration/file_password_storage.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/files/file_util.h"
#include "gtest/gtest.h"

namespace {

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

std::string Record(uint32_t key, const std::string& password) {
  std::string r;
  for (int shift = 0; shift < 32; shift += 8)
    r.push_back(static_cast<char>((key >> shift) & 0xFF));
  r.push_back(static_cast<char>(password.size()));
  return r + password;
}

// A refused file is named, with the byte where it stops being the format,
// what was expected there and what was found.
TEST_F(FilePasswordStorageTest, LoadsOrRefusesFileContents) {
  const std::string kRecord = "a record (a 4-byte user key and a length byte)";
  const struct {
    const char* name;
    std::string bytes;
    std::string error;  // after "Can't read the password file <path>: "
  } kCases[] = {
      // Never written so: a file cut short must not let every user in.
      {"empty", "",
       "at byte 0, the format version 0x01 expected, found the end of the "
       "file: an empty file, cut short?"},
      {"version only", "\x01", ""},
      {"records", "\x01" + Record(7, "a") + Record(3, ""), ""},
      {"other version", "\x02",
       "at byte 0, the format version 0x01 expected, found 0x02"},
      // `echo` ends what it writes with a newline.
      {"trailing newline", "\x01" + Record(1, "abc") + "\n",
       "at byte 9, " + kRecord +
           " expected, found the end of the file after 1 byte: a trailing "
           "newline?"},
      {"trailing CR LF", "\x01\r\n",
       "at byte 1, " + kRecord +
           " expected, found the end of the file after 2 bytes: a trailing "
           "newline?"},
      {"missing version byte", Record(5, "secret"),
       "at byte 0, the format version 0x01 expected, found 0x05: the leading "
       "version byte 0x01 is missing?"},
      // The key's first byte reads as the version.
      {"missing version byte before key 1", Record(1, "secret"),
       "at byte 5, a length byte of at most 5 (the bytes left) expected, "
       "found 115: the leading version byte 0x01 is missing?"},
      {"zero version", std::string(1, '\0') + Record(1, "x") + "yz",
       "at byte 0, the format version 0x01 expected, found 0x00"},
      {"truncated key", "\x01\x01\x02\x03",
       "at byte 1, " + kRecord +
           " expected, found the end of the file after 3 bytes"},
      {"length byte too large", "\x01" + Record(1, "abc").substr(0, 7),
       "at byte 5, a length byte of at most 2 (the bytes left) expected, "
       "found 3"},
      {"length byte too small",
       "\x01" + Record(1, "abc").substr(0, 4) + "\x02" + "abc",
       "at byte 8, " + kRecord +
           " expected, found the end of the file after 1 byte"},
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
  FilePasswordStorage storage(path_);
  EXPECT_TRUE(storage.CheckPassword(5, u"anything"));
  EXPECT_FALSE(storage.HasPassword(5));
  storage.SetPassword(5, u"secret");
  EXPECT_TRUE(storage.HasPassword(5));
  EXPECT_FALSE(storage.HasPassword(6));
  EXPECT_FALSE(storage.CheckPassword(5, u"anything"));
  EXPECT_TRUE(storage.CheckPassword(5, u"secret"));
  EXPECT_TRUE(storage.CheckPassword(6, u"anything"));
  EXPECT_EQ("\x01" + Record(5, "secret"), ReadRaw());

  // Plain-text passwords: the new file is the owner's only.
  struct stat st;
  ASSERT_EQ(0, stat(path_.value().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(FilePasswordStorageTest, LaterRecordOfAKeyWinsAndRewriteIsSorted) {
  WriteRaw("\x01" + Record(9, "old") + Record(2, "b") + Record(9, "new"));
  FilePasswordStorage storage(path_);
  EXPECT_FALSE(storage.CheckPassword(9, u"old"));
  EXPECT_TRUE(storage.CheckPassword(9, u"new"));
  storage.SetPassword(4, u"");
  EXPECT_EQ("\x01" + Record(2, "b") + Record(4, "") + Record(9, "new"),
            ReadRaw());
  // An empty password admits only the empty password.
  EXPECT_TRUE(storage.HasPassword(4));
  EXPECT_TRUE(storage.CheckPassword(4, u""));
  EXPECT_FALSE(storage.CheckPassword(4, u"x"));
}

TEST_F(FilePasswordStorageTest, ComparesIn1251) {
  FilePasswordStorage storage(path_);
  storage.SetPassword(1, u"\u041f\u0430\u0440\u043e\u043b\u044c");  // Пароль
  EXPECT_EQ("\x01" + Record(1, "\xCF\xE0\xF0\xEE\xEB\xFC"), ReadRaw());
  FilePasswordStorage reloaded(path_);
  EXPECT_TRUE(
      reloaded.CheckPassword(1, u"\u041f\u0430\u0440\u043e\u043b\u044c"));
  EXPECT_FALSE(
      reloaded.CheckPassword(1, u"\u043f\u0430\u0440\u043e\u043b\u044c"));
  // Characters 1251 lacks become '?', as stored.
  storage.SetPassword(2, u"\u4e2d");
  EXPECT_TRUE(storage.CheckPassword(2, u"?"));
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
  WriteRaw("\x01");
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
  storage.SetPassword(1, u"one");
  const std::string before = ReadRaw();

  auto expect_refused = [&](uint32_t key, const base::string16& password,
                            const char* error) {
    try {
      storage.SetPassword(key, password);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(error, std::string(e.what()));
    }
    EXPECT_TRUE(storage.CheckPassword(1, u"one"));
    EXPECT_TRUE(storage.CheckPassword(key, u"unset")) << key;
    EXPECT_EQ(before, ReadRaw());
  };

  // 255 bytes fit, 256 do not, nor far more.
  FilePasswordStorage other(dir_.Append("other.dat"));
  other.SetPassword(1, base::string16(255, u'a'));
  EXPECT_TRUE(other.CheckPassword(1, base::string16(255, u'a')));
  expect_refused(2, base::string16(256, u'a'), "Too long string");
  expect_refused(2, base::string16(100000, u'a'), "Too long string");

  // The image would pass 4096 bytes.
  FilePasswordStorage full(dir_.Append("full.dat"));
  for (uint32_t key = 10; key < 25; ++key)
    full.SetPassword(key, base::string16(255, u'p'));
  try {
    full.SetPassword(30, base::string16(255, u'q'));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("Write error"), e.what());
  }
  EXPECT_TRUE(full.CheckPassword(30, u"anything"));
  EXPECT_FALSE(full.CheckPassword(10, u"anything"));

  // The file cannot be written: a read-only folder (as nobody under root,
  // who may write anywhere) and a file-size limit.
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    chmod(dir_.value().c_str(), 0555);
    chmod(path_.value().c_str(), 0666);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    try {
      storage.SetPassword(3, u"three");
      _exit(3);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "Write error") _exit(4);
    }
    _exit(storage.CheckPassword(3, u"unset") ? 0 : 5);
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
    storage.SetPassword(3, u"three");
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ("Write error", error);
  EXPECT_TRUE(storage.CheckPassword(3, u"unset"));
  EXPECT_EQ(before, ReadRaw());
}

}  // namespace
