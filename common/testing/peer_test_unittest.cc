/*
 * Checks the program lookup against the shell, which is expected on PATH, and the exact match on
 * CI.
 */
#include "common/testing/peer_test.h"

#include <stdlib.h>

namespace testing_support {
namespace {

TEST(PeerTest, FindsProgramsOnPathOnly) {
  EXPECT_FALSE(FindProgram("sh").empty());
  EXPECT_TRUE(FindProgram("no-such-program-kelvarnoste").empty());
  EXPECT_EQ(FindProgram("/bin/sh"), "/bin/sh");
  EXPECT_TRUE(FindProgram("").empty());
}

TEST(PeerTest, CiFlagIsExactlyTrue) {
  const char* old = getenv("CI");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("CI", "true", 1);
  EXPECT_TRUE(RunningInCi());
  setenv("CI", "1", 1);
  EXPECT_FALSE(RunningInCi());
  if (old)
    setenv("CI", saved.c_str(), 1);
  else
    unsetenv("CI");
}

}  // namespace
}  // namespace testing_support
