// Test-only helpers of the MODBUS tests and benchmark: setting a property of
// a link or device in the test address space, and a peer program (the
// libmodbus slave, socat) run as a child process. Test thread only.

#ifndef SERVER_DEVICE_MODBUS_MODBUS_TEST_UTIL_H_
#define SERVER_DEVICE_MODBUS_MODBUS_TEST_UTIL_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/address_space/address_space.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"

extern char** environ;

namespace modbus::testing_util {

// Sets the property `property_id` of `owner`; false when it has none or
// refuses the value.
template <class T>
bool SetProperty(scada::AddressSpace& space, scada::Node& owner,
                 const scada::NodeId& property_id, T value) {
  scada::Node* declaration = space.GetNode(property_id);
  if (!declaration) return false;
  auto* variable = scada::AsVariable(space.GetNode(
      scada::MakeNestedNodeId(owner.id(), declaration->GetBrowseName().name)));
  return variable &&
         variable->SetValue(scada::DataValue(scada::Variant(value), 0, {},
                                             {})) == scada::StatusCode::Good;
}

// A child process whose first line of output is read; killed and reaped when
// destroyed.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    output_ = fdopen(fds[0], "r");
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (output_) fclose(output_);
  }

  pid_t pid() const { return pid_; }

  // The next line of output, empty at its end.
  std::string ReadLine() {
    char line[256];
    if (!output_ || !fgets(line, sizeof(line), output_)) return {};
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    return text;
  }

  // Waits until `path` exists (30 s at most: a peer may start slowly on a
  // loaded machine).
  static bool WaitForPath(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
      if (std::filesystem::exists(path)) return true;
      usleep(10000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
};

// Two linked pseudo-terminals made by socat, in a folder of their own;
// both gone when destroyed. `ready()` says whether both ends appeared.
class PtyPair {
 public:
  explicit PtyPair(const std::string& socat)
      : dir_(std::filesystem::temp_directory_path() /
             ("modbus_pty_" + std::to_string(getpid()) + "_" +
              std::to_string(next_number_++))),
        socat_(std::vector<std::string>{
            socat, "pty,raw,echo=0,link=" + (CreateDir(dir_) + "/slave"),
            "pty,raw,echo=0,link=" + dir_ + "/master"}) {
    ready_ = PeerProcess::WaitForPath(slave_end()) &&
             PeerProcess::WaitForPath(master_end());
  }
  ~PtyPair() { std::filesystem::remove_all(dir_); }

  bool ready() const { return ready_; }
  std::string slave_end() const { return dir_ + "/slave"; }
  std::string master_end() const { return dir_ + "/master"; }

 private:
  static const std::string& CreateDir(const std::string& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }

  static inline int next_number_ = 0;
  const std::string dir_;
  PeerProcess socat_;
  bool ready_ = false;
};

}  // namespace modbus::testing_util

#endif  // SERVER_DEVICE_MODBUS_MODBUS_TEST_UTIL_H_
