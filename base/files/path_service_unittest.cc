/*
 * Tests key lookup through a provider registered once for the suite, which answers a few keys in
 * deliberately awkward ways. The provider chain and the answer cache belong to the process, not to
 * a test, so a key that has once succeeded keeps its first path for all later tests. For that
 * reason tests that depend on environment variables set them before the first lookup of their key.
 */
#include "base/files/path_service.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/files/file_util.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Keys answered by the test provider, far from the server's own.
enum TestKey {
  // No built-in provider knows this key either, so a lookup walks the whole chain and fails.
  kUnknownKey = 12,
  kWritesButDeclines = 20001,
  kTrueButEmpty = 20002,
  kParentReference = 20003,
  kClaimedWithoutPath = 20004,
};

// Counts how often the chain reaches TestProvider for kUnknownKey, which shows whether a failure
// was cached.
int g_unknown_key_calls = 0;

bool TestProvider(int key, FilePath* result) {
  switch (key) {
    case kUnknownKey:
      ++g_unknown_key_calls;
      return false;
    case kWritesButDeclines:
      *result = FilePath("/should/not/be/used");
      return false;
    case kTrueButEmpty:
      *result = FilePath();
      return true;
    case kParentReference:
      *result = FilePath("/srv/app/bin/../data");
      return true;
    // A usable answer that must lose to ClaimsWithoutPath, registered later. If the lookup went on
    // past an empty claim, this path would come back.
    case kClaimedWithoutPath:
      *result = FilePath("/older/answer");
      return true;
    case DIR_COMMON_APP_DATA:
      *result = FilePath("/opt/override");
      return true;
    default:
      return false;
  }
}

class PathServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Done once per suite because registering cannot be undone. A second copy in the chain would
    // be asked too, and two failed lookups would then count four calls.
    PathService::RegisterProvider(TestProvider, 12, 20004);
  }
};

TEST_F(PathServiceTest, ExecutableAndItsDirectory) {
  FilePath exe;
  ASSERT_TRUE(PathService::Get(FILE_EXE, &exe));
  EXPECT_TRUE(exe.IsAbsolute());
  // Tied to the name of the test binary; renaming the target means changing this string.
  EXPECT_EQ("base_files_unittests", exe.BaseName().value());

  FilePath dir;
  ASSERT_TRUE(PathService::Get(DIR_EXE, &dir));
  EXPECT_EQ(exe.DirName(), dir);
  EXPECT_NE('/', dir.value().back());
}

TEST_F(PathServiceTest, CurrentDirectoryFollowsChangesTempDirIsCached) {
  FilePath before;
  ASSERT_TRUE(PathService::Get(DIR_CURRENT, &before));
  ASSERT_EQ(0, chdir("/"));
  FilePath after;
  ASSERT_TRUE(PathService::Get(DIR_CURRENT, &after));
  EXPECT_EQ(FilePath("/"), after);
  // Goes back so that later tests run in the original directory.
  ASSERT_EQ(0, chdir(before.value().c_str()));

  setenv("TMPDIR", "/first/tmp", 1);
  FilePath temp;
  ASSERT_TRUE(PathService::Get(DIR_TEMP, &temp));
  EXPECT_EQ(FilePath("/first/tmp"), temp);
  setenv("TMPDIR", "/second/tmp", 1);
  ASSERT_TRUE(PathService::Get(DIR_TEMP, &temp));
  // The first answer was cached, so the changed variable is no longer read.
  EXPECT_EQ(FilePath("/first/tmp"), temp);
  unsetenv("TMPDIR");
}

TEST_F(PathServiceTest, UnknownKeyFailsAndIsAskedAgain) {
  FilePath result("/untouched");
  // Compares with a snapshot, so earlier lookups of this key do not matter.
  const int calls = g_unknown_key_calls;
  EXPECT_FALSE(PathService::Get(kUnknownKey, &result));
  EXPECT_FALSE(PathService::Get(kUnknownKey, &result));
  EXPECT_EQ(FilePath("/untouched"), result);
  EXPECT_EQ(calls + 2, g_unknown_key_calls);
}

// Returns true without writing, which leaves the fresh candidate path in Get empty.
bool ClaimsWithoutPath(int key, FilePath* result) {
  return key == kClaimedWithoutPath;
}

TEST_F(PathServiceTest, SucceedsOnlyWhenAProviderAnswersWithAPath) {
  FilePath result("/untouched");
  EXPECT_FALSE(PathService::Get(kWritesButDeclines, &result));
  EXPECT_FALSE(PathService::Get(kTrueButEmpty, &result));
  EXPECT_EQ(FilePath("/untouched"), result);

  // A newer provider that claims a key without a path decides it: the older
  // provider's answer is not taken instead.
  PathService::RegisterProvider(ClaimsWithoutPath, kClaimedWithoutPath,
                                kClaimedWithoutPath);
  EXPECT_FALSE(PathService::Get(kClaimedWithoutPath, &result));
  EXPECT_EQ(FilePath("/untouched"), result);
}

TEST_F(PathServiceTest, ParentReferenceIsMadeAbsolute) {
  FilePath result;
  ASSERT_TRUE(PathService::Get(kParentReference, &result));
  // The parent reference cancels bin: /srv/app/bin/../data becomes /srv/app/data.
  EXPECT_EQ(FilePath("/srv/app/data"), result);
}

TEST_F(PathServiceTest, LaterProviderWinsOverBuiltIn) {
  FilePath result;
  ASSERT_TRUE(PathService::Get(DIR_COMMON_APP_DATA, &result));
  // The chain is asked newest first, so the built-in /var/lib is not reached.
  EXPECT_EQ(FilePath("/opt/override"), result);
}

TEST_F(PathServiceTest, XdgDirectories) {
  // Asked once each (answers are cached), with the variables set.
  setenv("XDG_CONFIG_HOME", "/cfg/home/", 1);
  FilePath result;
  ASSERT_TRUE(PathService::Get(DIR_APP_DATA, &result));
  EXPECT_EQ(FilePath("/cfg/home"), result);

  // A relative value is invalid and falls back under $HOME.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/op", 1);
  // HOME is read during this call, so it has to be set beforehand.
  ASSERT_TRUE(PathService::Get(DIR_LOCAL_APP_DATA, &result));
  EXPECT_EQ(FilePath("/home/op/.local/share"), result);
}

}  // namespace
}  // namespace base
