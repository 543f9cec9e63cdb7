/*
 * Runs the file helpers against the real file system: whole and bounded reads, replacing writes,
 * modes, links, directory creation, metadata and path queries. The fixture gives each test a fresh
 * directory, so tests share no files there and can count its entries to catch stray temporary
 * files. Checks tend to go in pairs, first the return value and then the bytes, mode or entries
 * left on disk. Tests that change process-wide state, such as the file-size limit, a signal action
 * or TMPDIR, put it back before they end.
 */
#include "base/files/file_util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

class FileUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "file_util_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the directory name can be taken from pattern
    // only after this call.
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = FilePath(pattern);
  }
  // Deletes whatever a test left behind, nested directories included. Symbolic links are removed,
  // not followed.
  void TearDown() override { std::filesystem::remove_all(dir_.value()); }

  // Names in the directory other than the given one.
  int EntryCount() const {
    int count = 0;
    // Counts direct children only. A subdirectory or a dangling link counts as one, and the
    // iterator itself skips the . and .. entries.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(dir_.value())) {
      ++count;
    }
    return count;
  }

  void Write(const FilePath& path, const std::string& data) {
    // A failed write shows up as a length mismatch. ASSERT returns from this helper only, so the
    // calling test carries on after a failure.
    ASSERT_EQ(static_cast<int>(data.size()),
              WriteFile(path, data.data(), static_cast<int>(data.size())));
  }

  FilePath dir_;
};

TEST_F(FileUtilTest, ReadRefusesParentReferenceWithoutTouchingDisk) {
  // Starting with old text shows that a refused read also clears the output, so earlier contents
  // can't be mistaken for the file's.
  std::string contents = "stale";
  EXPECT_FALSE(ReadFileToString(dir_.Append("../x.json"), &contents));
  EXPECT_TRUE(contents.empty());
}

TEST_F(FileUtilTest, ReadMissingAndEmptyFiles) {
  std::string contents = "stale";
  EXPECT_FALSE(ReadFileToString(dir_.Append("missing"), &contents));
  EXPECT_TRUE(contents.empty());

  const FilePath empty = dir_.Append("empty");
  Write(empty, "");
  contents = "stale";
  // Missing and empty files both leave an empty string; only the return value tells them apart.
  EXPECT_TRUE(ReadFileToString(empty, &contents));
  EXPECT_TRUE(contents.empty());
  EXPECT_TRUE(ReadFileToString(empty, nullptr));
}

TEST_F(FileUtilTest, ReadWithMaxSize) {
  const FilePath path = dir_.Append("data");
  const std::string data = "0123456789";
  Write(path, data);

  std::string contents;
  // The limit is inclusive, so ten bytes pass with 10. With 9 the call fails yet still hands over
  // the first nine bytes: false does not mean that no data came back.
  EXPECT_TRUE(ReadFileToStringWithMaxSize(path, &contents, 10));
  EXPECT_EQ(data, contents);
  EXPECT_FALSE(ReadFileToStringWithMaxSize(path, &contents, 9));
  EXPECT_EQ("012345678", contents);
  EXPECT_FALSE(ReadFileToStringWithMaxSize(path, &contents, 0));
  EXPECT_EQ("", contents);
}

TEST_F(FileUtilTest, ReadsFilesWhoseSizeIsNotKnownInAdvance) {
  // /proc files report size 0 but have contents.
  std::string contents;
  EXPECT_TRUE(ReadFileToString(FilePath("/proc/self/status"), &contents));
  EXPECT_NE(std::string::npos, contents.find("Pid:"));

  // Larger than one chunk.
  const FilePath path = dir_.Append("big");
  const std::string big(200000, 'x');
  Write(path, big);
  // The string still holds the /proc text, so equality also shows that a read replaces the old
  // contents and does not append.
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ(big, contents);
}

TEST_F(FileUtilTest, WriteReplacesContentsAndKeepsMode) {
  const FilePath path = dir_.Append("passwords");
  Write(path, "old contents");
  ASSERT_EQ(0, chmod(path.value().c_str(), 0600));
  Write(path, "new");
  std::string contents;
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ("new", contents);
  struct stat st;
  ASSERT_EQ(0, stat(path.value().c_str(), &st));
  // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(0600u, st.st_mode & 07777);

  // Zero bytes truncate.
  EXPECT_EQ(0, WriteFile(path, "", 0));
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_TRUE(contents.empty());
  EXPECT_EQ(1, EntryCount());  // No temporary file left.
}

TEST_F(FileUtilTest, NewFileModeAppliesOnlyToNewFiles) {
  const FilePath path = dir_.Append("secret");
  ASSERT_EQ(1, WriteFile(path, "a", 1, 0600));
  struct stat st;
  ASSERT_EQ(0, stat(path.value().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  // An existing file keeps its own mode.
  ASSERT_EQ(0, chmod(path.value().c_str(), 0640));
  // The file now has 0640 while the call asks for 0600, so the check below can tell whether the
  // argument was applied to an existing file.
  ASSERT_EQ(1, WriteFile(path, "b", 1, 0600));
  ASSERT_EQ(0, stat(path.value().c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(FileUtilTest, FailedWriteLeavesOldFileAndNoLeftovers) {
  const FilePath path = dir_.Append("config");
  Write(path, "good");

  // A negative size, or a null buffer with a non-zero size, has to be refused before the target
  // changes.
  EXPECT_EQ(-1, WriteFile(path, "bad", -1));
  EXPECT_EQ(-1, WriteFile(path, nullptr, 3));
  // The target cannot be replaced: it is a non-empty directory.
  const FilePath blocked = dir_.Append("blocked");
  ASSERT_TRUE(CreateDirectory(blocked.Append("inside")));
  EXPECT_EQ(-1, WriteFile(blocked, "x", 1));

  std::string contents;
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ("good", contents);
  // The two entries are config and blocked; a third would be a leftover.
  EXPECT_EQ(2, EntryCount());
}

TEST_F(FileUtilTest, ShortWriteLeavesOldFileAndNoLeftovers) {
  // A file-size limit makes the write stop part-way, as a full disk does.
  const FilePath path = dir_.Append("passwords");
  Write(path, "good");
  const std::string large(64 * 1024, 'x');

  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit limit = saved;
  // Only the soft limit is lowered. The unchanged hard limit lets an unprivileged process raise it
  // again afterwards. The 65536 bytes to be written cannot fit under 4096.
  limit.rlim_cur = 4096;
  // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the system call fails and WriteFile can report it.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  const int written =
      WriteFile(path, large.data(), static_cast<int>(large.size()));
  // Lifted before the checks, since the limit covers any regular file this process writes.
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(-1, written);
  std::string contents;
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ("good", contents);
  EXPECT_EQ(1, EntryCount());
}

TEST_F(FileUtilTest, WriteThroughSymbolicLinkAndLongName) {
  const FilePath real = dir_.Append("real.json");
  const FilePath link = dir_.Append("link.json");
  Write(real, "old");
  ASSERT_EQ(0, symlink(real.value().c_str(), link.value().c_str()));
  Write(link, "new");
  std::string contents;
  EXPECT_TRUE(ReadFileToString(real, &contents));
  EXPECT_EQ("new", contents);
  struct stat st;
  // lstat describes the link itself; stat would follow it and could not show that the link
  // survived the write.
  ASSERT_EQ(0, lstat(link.value().c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A link to nowhere is not replaced by a file.
  const FilePath dangling = dir_.Append("dangling");
  ASSERT_EQ(0, symlink(dir_.Append("nowhere").value().c_str(),
                       dangling.value().c_str()));
  EXPECT_EQ(-1, WriteFile(dangling, "x", 1));
  EXPECT_FALSE(PathExists(dir_.Append("nowhere")));

  // The longest name the file system takes is still written.
  const FilePath longest = dir_.Append(std::string(255, 'n'));
  Write(longest, "x");
  // This time the target exists. A temporary name built by adding characters to the 255 would be
  // too long for the file system.
  Write(longest, "y");
  EXPECT_TRUE(ReadFileToString(longest, &contents));
  EXPECT_EQ("y", contents);
  // Counts real.json, link.json, dangling and the long name.
  EXPECT_EQ(4, EntryCount());
}

TEST_F(FileUtilTest, WriteIntoMissingDirectoryCreatesNothing) {
  EXPECT_EQ(-1, WriteFile(dir_.Append("missing/file"), "x", 1));
  EXPECT_FALSE(PathExists(dir_.Append("missing")));
  EXPECT_EQ(0, EntryCount());
}

TEST_F(FileUtilTest, WrittenFileIsNotLeakedToChildren) {
  // The temporary descriptor is close-on-exec; check that OpenFile's is too.
  const FilePath path = dir_.Append("f");
  Write(path, "x");
  FILE* file = OpenFile(path, "rb");
  ASSERT_NE(nullptr, file);
  // Without this flag a program started through exec would inherit the open descriptor.
  EXPECT_TRUE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(CloseFile(file));
  EXPECT_TRUE(CloseFile(nullptr));
  EXPECT_EQ(nullptr, OpenFile(dir_.Append("missing"), "rb"));
}

TEST_F(FileUtilTest, CreateDirectory) {
  const FilePath deep = dir_.Append("a/b/c");
  EXPECT_TRUE(CreateDirectory(deep));
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_TRUE(CreateDirectory(deep));  // Exists already.

  const FilePath file = dir_.Append("file");
  Write(file, "x");
  EXPECT_FALSE(CreateDirectory(file));
  // A regular file in the middle of the path blocks creation just as one at its end does.
  EXPECT_FALSE(CreateDirectory(file.Append("sub")));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_TRUE(PathExists(file));
  EXPECT_FALSE(PathExists(dir_.Append("nothing")));
}

TEST_F(FileUtilTest, GetFileInfo) {
  const FilePath path = dir_.Append("f");
  Write(path, "12345");
  File::Info info;
  ASSERT_TRUE(GetFileInfo(path, &info));
  EXPECT_EQ(5, info.size);
  EXPECT_FALSE(info.is_directory);
  EXPECT_FALSE(info.is_symbolic_link);
  EXPECT_FALSE(info.last_modified.is_null());
  EXPECT_FALSE(info.last_accessed.is_null());
  // The time is a real one: within a day of now.
  EXPECT_LT((Time::Now() - info.last_modified).InMicroseconds(),
            TimeDelta::FromDays(1).InMicroseconds());

  ASSERT_TRUE(GetFileInfo(dir_, &info));
  EXPECT_TRUE(info.is_directory);

  File::Info untouched;
  // A marker value: a failed query has to leave the caller's structure as it was.
  untouched.size = 77;
  EXPECT_FALSE(GetFileInfo(dir_.Append("missing"), &untouched));
  EXPECT_EQ(77, untouched.size);

  int64_t size = 0;
  EXPECT_TRUE(GetFileSize(path, &size));
  EXPECT_EQ(5, size);
}

// Dot segments are resolved on the text alone, so the named paths need not exist: /a/b/../c drops
// b and gives /a/c. A relative input is put under the current directory first, and an empty one
// stays empty.
TEST_F(FileUtilTest, MakeAbsoluteFilePathIsTextual) {
  FilePath cwd;
  ASSERT_TRUE(GetCurrentDirectory(&cwd));
  struct {
    FilePath input;
    FilePath expected;
  } cases[] = {
      {FilePath("/a/b/../c"), FilePath("/a/c")},
      {FilePath("/a/./b//"), FilePath("/a/b")},
      {FilePath("/../x"), FilePath("/x")},
      {FilePath("/"), FilePath("/")},
      {FilePath("not/there/.."), cwd.Append("not")},
      {FilePath(""), FilePath()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, MakeAbsoluteFilePath(c.input)) << c.input;
}

TEST_F(FileUtilTest, CurrentAndTempDirectories) {
  FilePath cwd;
  ASSERT_TRUE(GetCurrentDirectory(&cwd));
  EXPECT_TRUE(cwd.IsAbsolute());

  const char* old = getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TMPDIR", "/var/tmp/", 1);
  FilePath temp;
  EXPECT_TRUE(GetTempDir(&temp));
  // The trailing slash of the variable is dropped.
  EXPECT_EQ(FilePath("/var/tmp"), temp);
  unsetenv("TMPDIR");
  EXPECT_TRUE(GetTempDir(&temp));
  EXPECT_EQ(FilePath("/tmp"), temp);
  if (old) setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace base
