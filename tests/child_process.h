// Test-only: one program started by an end-to-end test, with its standard
// output and error in a file and standard input from /dev/null. Killed and
// reaped by the destructor if it still runs. Header only; test thread only.

#ifndef TESTS_CHILD_PROCESS_H_
#define TESTS_CHILD_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ChildOptions {
  // "NAME=value" entries added to the child's environment.
  std::vector<std::string> environment;
  // The child's working directory; empty: the test's.
  std::string cwd;
  // Runs in the child just before exec (limits, redirections).
  std::function<void()> in_child;
};

class ChildProcess {
 public:
  // `argv[0]` is the program, looked up on PATH when it holds no '/'. The
  // single-instance lock and sockets of a server go to `runtime_dir`, apart
  // from other runs.
  ChildProcess(std::vector<std::string> argv, const std::string& output,
               const std::string& runtime_dir, ChildOptions options = {}) {
    // The output of an earlier child must not be read as this one's.
    unlink(output.c_str());
    pid_ = fork();
    if (pid_ != 0) return;
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    // Children that crash on purpose leave no core files behind.
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    for (std::string& assignment : options.environment)
      putenv(assignment.data());
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.in_child) options.in_child();
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int number) { kill(pid_, number); }

  // The exit code, or 1000 + the signal that ended it; nothing while it
  // still runs after `timeout`. The default suits a child that must end: far
  // beyond what a loaded machine needs, it only costs time when it hangs.
  std::optional<int> Wait(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ =
            WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  std::optional<int> Kill() {
    Signal(SIGKILL);
    return Wait();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

#endif  // TESTS_CHILD_PROCESS_H_
