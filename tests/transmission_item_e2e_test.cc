// Transmission items configured in "configuration.sqlite3": the real server
// executable makes a node of each at start-up (they were refused before the
// device framework existed) and stops cleanly with them.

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

#include "core/node_id.h"
#include "core/scada_node_ids.h"
#include "common/testing/free_port.h"
#include "gtest/gtest.h"
#include "server/testing/in_process_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TransmissionItemProcessTest, ConfiguredItemsBecomeNodes) {
  char pattern[] = "/tmp/transmission_e2e_XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const std::string dir = pattern;
  fs::create_directories(dir + "/config");
  {
    // The fixture only writes the rows; no server of it runs.
    InProcessServer rows;
    rows.WriteConfigurationRow("SimulationSignalType", scada::NodeId(1, 9),
                               scada::id::SimulationSignals, "source");
    for (int n : {1, 2}) {
      rows.WriteConfigurationRow(
          "TransmissionItemType", scada::NodeId(n, 16),
          scada::id::TransmissionItems, "item " + std::to_string(n),
          {{"InfoAddress", std::to_string(100 + n)},
           {"IecTransmitSourceNS", "9"},
           {"IecTransmitSourceID", "1"}});
    }
    fs::copy_file(rows.configuration_file(),
                  dir + "/config/configuration.sqlite3");
  }

  const std::string parameters = dir + "/server.json";
  std::ofstream(parameters)
      << R"({"configuration": {"dir": ")" << dir
      << R"(/config", "driver": "SQLite"}, "history": {"dir": ")" << dir
      << R"(/history"}, "log": {"dir": ")" << dir
      << R"(/logs"}, "sessions": {"host": "127.0.0.1", "port": )"
      << testing_support::FreeLoopbackPort() << "}}";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string console = dir + "/console.txt";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, console.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  std::string program = SCADA_SERVER_PATH;
  std::string argument = "--param=" + parameters;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv,
                        environ),
            0);
  posix_spawn_file_actions_destroy(&actions);

  bool running = false;
  for (auto deadline = steady_clock::now() + std::chrono::seconds(30);
       !running && steady_clock::now() < deadline;) {
    running = ReadText(console).find("Running...") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, running ? SIGTERM : SIGKILL);
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(running) << ReadText(console);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string log;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir + "/logs", error))
    log += ReadText(entry.path());
  for (const char* id : {"NodeId = IEC_TRANSMIT.1", "NodeId = IEC_TRANSMIT.2"})
    EXPECT_NE(log.find(id), std::string::npos) << id << "\n" << log;
  EXPECT_EQ(log.find("Can't add node"), std::string::npos) << log;
  fs::remove_all(dir, error);
}

}  // namespace
