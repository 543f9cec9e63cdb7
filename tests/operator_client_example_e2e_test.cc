// The operator client example of the docs (docs/examples/operator_client.py)
// run as a reader runs it, against the real executable: it logs in, browses,
// reads an item, gets its values and its limit events, reads its history and
// the recorded events, and changes one user's password, which leaves the
// other users' passwords as they were; the guide's commands that write and
// append to "password.dat" set the passwords it logs in with.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/peer_test.h"
#include "gtest/gtest.h"
#include "tests/child_process.h"
#include "tests/server_process_fixture.h"
#include "tests/sqlite_testing.h"

namespace {

namespace fs = std::filesystem;

// A python3 that imports Debian's protobuf package: Debian's own first,
// since another python3 earlier on PATH may lack the package.
std::string FindPythonWithProtobuf(const std::string& dir) {
  std::vector<std::string> candidates = {"/usr/bin/python3"};
  const std::string on_path = testing_support::FindProgram("python3");
  if (!on_path.empty()) candidates.push_back(on_path);
  for (const std::string& python : candidates) {
    if (access(python.c_str(), X_OK) != 0) continue;
    ChildProcess probe({python, "-c", "import google.protobuf"},
                       dir + "/probe.txt", dir);
    if (probe.Wait() == 0) return python;
  }
  return {};
}

// The guide's commands that write "password.dat": the one that writes the
// file, then those that append to it.
std::vector<std::string> GuidePasswordCommands(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> commands;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("printf '", 0) == 0 &&
        line.find("data/configuration/password.dat") != std::string::npos)
      commands.push_back(line);
  }
  return commands;
}

class OperatorClientExampleTest : public ServerProcessTest {
 protected:
  struct Run {
    std::optional<int> status;
    std::string output;
  };

  Run RunExample(const std::string& python,
                 std::vector<std::string> arguments) {
    std::vector<std::string> argv = {
        python,
        std::string(SCADA_SOURCE_DIR) + "/docs/examples/operator_client.py",
        "--port",
        std::to_string(sessions_port_),
        "--wait",
        "30"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string output = dir_ + "/client.txt";
    ChildProcess client(argv, output, dir_);
    Run run;
    run.status = client.Wait(std::chrono::seconds(90));
    if (!run.status) client.Kill();
    run.output = ReadText(output);
    return run;
  }
};

TEST_F(OperatorClientExampleTest, LogsInReadsSubscribesReadsHistory) {
  const std::string python = FindPythonWithProtobuf(dir_);
  SCADA_REQUIRE_PEER(!python.empty(), "python3 with python3-protobuf");
  SCADA_REQUIRE_PROGRAM("protoc");

  // The first start makes the tables.
  StartServer();
  ASSERT_TRUE(WaitForConsole("Running...")) << Console();
  ASSERT_EQ(StopServer(), 0) << Console();

  // The guide's simulation example, faster: a sine of 0..2 m every 4 s
  // recorded in "System", and an item at a hundred times it, not recorded,
  // with a warning limit at 150 cm that it crosses twice a period; and a
  // second user.
  Sql(dir_ + "/config/configuration.sqlite3", R"(
    INSERT INTO SimulationSignalType (ID, ParentNS, ParentID, DisplayName,
                                      Type, Period, UpdateInterval)
    VALUES (1, 7, 28, 'Sine', 3, 4000, 200);
    INSERT INTO AnalogItemType (ID, ParentNS, ParentID, DisplayName,
                                Simulated, HasSimulationSignalNS,
                                HasSimulationSignalID, EuLo, EuHi,
                                EngineeringUnits, ObjectHistoricalDbNS,
                                ObjectHistoricalDbID)
    VALUES (1, 7, 24, 'Tank level', 1, 9, 1, 0, 2, 'm', 7, 233);
    INSERT INTO AnalogItemType (ID, ParentNS, ParentID, DisplayName, Input1,
                                EngineeringUnits, LimitHi)
    VALUES (2, 7, 24, 'Tank level, cm', '{TIT.1} * 100', 'cm', 150);
    INSERT INTO UserType (ID, ParentNS, ParentID, DisplayName, AccessRights)
    VALUES (1, 7, 29, 'operator', 1);
  )");
  // The guide's password commands, as a reader runs them from the data
  // folder's parent: root's first password, then appended records (the
  // first user's, then root's new one).
  const std::vector<std::string> commands = GuidePasswordCommands(
      std::string(SCADA_SOURCE_DIR) + "/docs/configuring.md");
  ASSERT_EQ(commands.size(), 3u);
  fs::create_directories(dir_ + "/run/data");
  fs::create_directory_symlink(dir_ + "/config",
                               dir_ + "/run/data/configuration");
  for (const std::string& command : commands) {
    ChildProcess shell({"/bin/sh", "-c", command}, dir_ + "/shell.txt", dir_,
                       {.cwd = dir_ + "/run"});
    ASSERT_EQ(shell.Wait(), 0) << command << "\n"
                               << ReadText(dir_ + "/shell.txt");
  }

  StartServer();
  ASSERT_TRUE(WaitForConsole("Running...")) << Console();

  // Every step on the item with the limit, and root's password changed
  // over the protocol. Its events arrive at the Root folder and are
  // recorded in "System", though its values are not recorded (a history
  // read of them answers Bad).
  const Run full =
      RunExample(python, {"--user", "root", "--password", "better", "--item",
                          "2,2", "--new-password", "best"});
  EXPECT_EQ(full.status, 0) << full.output << Console();
  for (const char* line :
       {"login: user ns=7;i=234",
        "browse: 2 children of DataItems: ns=2;i=1, ns=2;i=2",
        "read: Tank level, cm = ", "data change: ", "event: ",
        "ns=2;i=2: Значение > 150 cm", "history: none, status 0x80000000",
        "history events: ", "password changed", "logged off"}) {
    EXPECT_NE(full.output.find(line), std::string::npos) << line << "\n"
                                                         << full.output;
  }
  EXPECT_EQ(full.output.find("history events: 0"), std::string::npos)
      << full.output;

  // The new password works, the older ones no longer do, and the other
  // user's password is the one appended for it.
  const struct {
    const char* user;
    const char* password;
    int status;
  } kLogins[] = {
      {"root", "best", 0},
      {"operator", "opsword", 0},
      {"root", "better", 1},
      {"root", "secret", 1},
  };
  for (const auto& login : kLogins) {
    const Run run = RunExample(python, {"--user", login.user, "--password",
                                        login.password, "--no-event"});
    EXPECT_EQ(run.status, login.status)
        << login.user << "/" << login.password << "\n"
        << run.output;
    if (login.status == 0) {
      // The recorded item's history.
      EXPECT_NE(run.output.find("history: "), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("history: 0 values"), std::string::npos)
          << run.output;
    } else {
      // Bad_WrongLoginCredentials, in the high 16 bits of the status.
      EXPECT_NE(run.output.find("login failed: status 0x8001"),
                std::string::npos)
          << run.output;
    }
  }
  EXPECT_EQ(StopServer(), 0) << Console();
}

}  // namespace
