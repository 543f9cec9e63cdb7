// Test-only: headless Chromium as a real peer. It loads one URL in a
// process group of its own, which the destructor kills and reaps with its
// renderers, and its profile folder goes with it. Header only.

#ifndef COMMON_TESTING_HEADLESS_BROWSER_H_
#define COMMON_TESTING_HEADLESS_BROWSER_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class HeadlessBrowser {
 public:
  HeadlessBrowser() = default;
  ~HeadlessBrowser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (!profile_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(profile_, ignored);
    }
  }

  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Starts `program` (Chromium) on `url`. Its standard error, with the
  // pages' console lines, goes to `log_path`.
  bool Start(const std::string& program, const std::string& url,
             const std::string& log_path = "/dev/null") {
    char profile[] = "/tmp/chromium_profile_XXXXXX";
    if (!::mkdtemp(profile)) return false;
    profile_ = profile;
    std::vector<std::string> args = {
        program,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--enable-logging=stderr",
        "--user-data-dir=" + profile_,
        url,
    };
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that the renderers go with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int result = posix_spawn(&pid_, program.c_str(), &actions, &attributes,
                             argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) pid_ = -1;
    return result == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string profile_;
};

}  // namespace testing_support

#endif  // COMMON_TESTING_HEADLESS_BROWSER_H_
