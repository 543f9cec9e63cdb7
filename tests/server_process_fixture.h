// Test-only: the fixture of end-to-end tests that run the real server
// executable (SCADA_SERVER_PATH) as a child process on a temporary data
// folder, with the operator-session listener on a free loopback port. The
// child is killed and the folder removed when the test ends. Header only;
// one per test executable.

#ifndef TESTS_SERVER_PROCESS_FIXTURE_H_
#define TESTS_SERVER_PROCESS_FIXTURE_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/testing/free_port.h"
#include "gtest/gtest.h"

extern char** environ;

class ServerProcessTest : public testing::Test {
 protected:
  static std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void SetUp() override {
    char pattern[] = "/tmp/server_process_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    sessions_port_ = testing_support::FreeLoopbackPort();
    ASSERT_NE(sessions_port_, 0);
    // Held bound (not listening, address reuse on, as the server's own
    // listener) for the whole test: a test restarts its server on this
    // port, and in between the system would otherwise hand it to another
    // process's outgoing connection.
    reserved_port_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(reserved_port_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(sessions_port_));
    bind(reserved_port_, reinterpret_cast<sockaddr*>(&address),
         sizeof(address));
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reserved_port_ >= 0) close(reserved_port_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes "server.json" (SQLite configuration, history and logs in the
  // data folder, the sessions at 127.0.0.1:`sessions_port` and
  // `websocket_port_`, then
  // `more_parameters_`) and starts the
  // server with it; its output goes to "console.txt".
  void StartServer(int sessions_port) {
    const std::string parameters = dir_ + "/server.json";
    std::ofstream(parameters)
        << R"({"configuration": {"dir": ")" << dir_
        << R"(/config", "driver": "SQLite"}, "history": {"dir": ")" << dir_
        << R"(/history"}, "log": {"dir": ")" << dir_
        << R"(/logs"}, "sessions": {"host": "127.0.0.1", "port": )"
        << sessions_port << R"(, "websocket_port": )" << websocket_port_ << "}"
        << more_parameters_ << "}";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = dir_ + "/console.txt";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    // The single-instance lock goes to the data folder, apart from others.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    std::string program = SCADA_SERVER_PATH;
    std::string argument = "--param=" + parameters;
    char* argv[] = {program.data(), argument.data(), nullptr};
    ASSERT_EQ(
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
  }
  void StartServer() { StartServer(sessions_port_); }

  std::string Console() { return ReadText(dir_ + "/console.txt"); }

  // The port that a peer program prints on the first line of its output
  // file once it listens; 0 when none came within 30 s.
  static int WaitForPeerPort(const std::string& output) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = ReadText(output);
      if (text.find('\n') != std::string::npos) return std::stoi(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  // Waits (bounded) until the console shows `text`; false at once when the
  // server exited without showing it.
  bool WaitForConsole(const std::string& text) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Console().find(text) != std::string::npos) return true;
      if (pid_ > 0 && waitpid(pid_, &exit_status_, WNOHANG) == pid_) {
        pid_ = -1;
        return Console().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Stops the server with SIGTERM, or with `signal` false waits for it to
  // end by itself; its exit status, 1000 and up for a signal, or -1 after
  // 30 s.
  int StopServer(bool signal = true) {
    if (pid_ <= 0)
      return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : 1000;
    if (signal) kill(pid_, SIGTERM);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Every log file of the data folder, concatenated.
  std::string ReadLogs() {
    std::string text;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(dir_ + "/logs", error))
      text += ReadText(entry.path());
    return text;
  }

  std::string dir_;
  int sessions_port_ = 0;
  int reserved_port_ = -1;
  // The WebSocket listener's port; 0 takes any free one.
  int websocket_port_ = 0;
  // Members added to the parameters' top object, each after a comma.
  std::string more_parameters_;
  pid_t pid_ = -1;
  int exit_status_ = 0;
};

#endif  // TESTS_SERVER_PROCESS_FIXTURE_H_
