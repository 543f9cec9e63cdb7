/*
 * Runs a child program under a time limit and collects its output. RunProgram forks, reads both
 * pipes through DrainPipe until they close or time runs out, then reaps the child, killing it if
 * it is late. RunTshark builds on it and turns a failed start, a time-out or a non-zero exit into
 * a test failure.
 */
#include "common/testing/tshark.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "gtest/gtest.h"

namespace testing_support {

namespace tshark_detail {

// Reads what is available from `fd` into `out`. At end of file or on a hard
// error the descriptor is closed and set to -1.
void DrainPipe(int& fd, std::string& out) {
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof(buffer));
  if (n > 0) {
    out.append(buffer, static_cast<size_t>(n));
    return;
  }
  // Nothing was lost, so the descriptor stays open and the caller polls again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  close(fd);
  fd = -1;
}

}  // namespace tshark_detail

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout) {
  ProgramResult result;
  if (argv.empty()) return result;

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes do not inherit
  // the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t pid = fork();
  if (pid == 0) {
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execvp(args[0], args.data());
    // Uses _exit so that the child does not flush stdio buffers or run exit handlers copied from
    // the parent.
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  // The parent must drop its write ends, or the pipes would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // Means only that the fork worked; a program that cannot be executed still counts as started and
  // ends with 127.
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  // Both pipes are read together, because a child blocked on a full pipe while the parent waits on
  // the other would never finish.
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    const int ready = poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == out_fd)
        tshark_detail::DrainPipe(out_fd, result.out);
      else
        tshark_detail::DrainPipe(err_fd, result.err);
    }
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);

  // The pipes may close before the child exits (or never, if it hangs with
  // them open): kill it once the time is up, and always reap it.
  bool killed = false;
  if (result.timed_out) {
    kill(pid, SIGKILL);
    killed = true;
  }
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return result;
    if (done == 0) {
      if (!killed && std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        kill(pid, SIGKILL);
        killed = true;
      }
      // WNOHANG returns at once, so this pause keeps the wait for the deadline from spinning.
      usleep(1000);
    }
  }
  // The status here may come from our own SIGKILL, so no exit code is taken from it.
  if (result.timed_out) return result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string RunTshark(const std::string& pcap_path,
                      const std::vector<std::string>& extra_args,
                      std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {"tshark", "-n", "-r", pcap_path};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  ProgramResult result = RunProgram(argv, timeout);
  if (!result.started) {
    ADD_FAILURE() << "tshark could not be started";
  } else if (result.timed_out) {
    ADD_FAILURE() << "tshark timed out after " << timeout.count() << " ms";
  } else if (result.exit_code != 0) {
    ADD_FAILURE() << "tshark exited with " << result.exit_code << ": "
                  << result.err;
  }
  // Returned after a failure too, so the caller's own comparison still runs on whatever was
  // printed.
  return result.out;
}

}  // namespace testing_support
