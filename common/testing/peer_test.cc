/*
 * Looks up peer programs the way a shell does and tells a CI run from a local one.
 */
#include "common/testing/peer_test.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testing_support {

bool RunningInCi() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

std::string FindProgram(const std::string& program) {
  if (program.empty())
    return {};
  if (program.find('/') != std::string::npos)
    return access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The bound is inclusive so that an empty last entry is seen: "/bin:" yields "/bin", then "".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH entry stands for the current directory.
    if (dir.empty())
      dir = ".";
    const std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace testing_support
