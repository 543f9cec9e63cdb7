// The operator client example of the docs (docs/examples/operator_client.py)
// run as a reader runs it, against the real executable: it logs in, browses,
// reads an item, gets its values and its limit events, reads its history and
// the recorded events, and changes one user's password, which leaves the
// other users' passwords as they were; the guide's commands that write and
// append to "password.dat" set the passwords it logs in with. The README's
// password change runs as written on a fresh data folder, and the command of
// docs/operator_protocol.md on the guide's example gives the sample shown
// there.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
    if ((line.rfind("printf '", 0) == 0 || line.rfind("(umask ", 0) == 0) &&
        line.find("data/configuration/password.dat") != std::string::npos)
      commands.push_back(line);
  }
  return commands;
}

// The first line of `path` that holds `text`, from the start of `text` to
// the next backtick (or the end of the line).
std::string DocCommand(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find(text);
    if (start == std::string::npos) continue;
    const size_t end = line.find('`', start);
    return line.substr(start, end == std::string::npos ? end : end - start);
  }
  return {};
}

// The lines of the first ``` block of `path` that opens with `fence` after
// the line `heading`; continuation lines ("\\" at the end) are joined.
std::vector<std::string> DocBlock(const std::string& path,
                                  const std::string& heading,
                                  const std::string& fence) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  bool after_heading = false;
  bool inside = false;
  bool in_other_block = false;
  std::string joined;
  for (std::string line; std::getline(in, line);) {
    if (!after_heading) {
      after_heading = line == heading;
    } else if (in_other_block) {
      in_other_block = line != "```";
    } else if (!inside) {
      inside = line == fence;
      in_other_block = !inside && line.rfind("```", 0) == 0;
    } else if (line == "```") {
      break;
    } else if (!line.empty() && line.back() == '\\') {
      joined += line.substr(0, line.size() - 1);
    } else {
      lines.push_back(joined + line);
      joined.clear();
    }
  }
  return lines;
}

// The words of a command line (no quotes in the docs' commands).
std::vector<std::string> Words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A line with its numbers, times and node ids' digits as "#": the shape
// that stays from run to run.
std::string Shape(const std::string& line) {
  static const std::regex kNumber("[0-9][0-9.:+eT-]*");
  return std::regex_replace(line, kNumber, "#");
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
    return RunCommand(argv);
  }

  // A command of the docs, "python3 docs/examples/operator_client.py ...",
  // run from the source folder with `python`, on the test's port.
  Run RunDocCommand(const std::string& python, const std::string& command) {
    std::vector<std::string> argv = Words(command);
    if (argv.size() < 2 || argv[0] != "python3") return {};
    argv[0] = python;
    argv[1] = std::string(SCADA_SOURCE_DIR) + "/" + argv[1];
    bool port_given = false;
    for (size_t i = 2; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--port") {
        argv[i + 1] = std::to_string(sessions_port_);
        port_given = true;
      }
    }
    if (!port_given) {
      argv.push_back("--port");
      argv.push_back(std::to_string(sessions_port_));
    }
    return RunCommand(argv);
  }

  Run RunCommand(const std::vector<std::string>& argv) {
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
  // recorded in "System", though its values are not recorded: the history
  // read of them answers Bad, which the client reports as an item without
  // history, not as a failed step.
  const Run full =
      RunExample(python, {"--user", "root", "--password", "better", "--item",
                          "2,2", "--event", "--new-password", "best"});
  EXPECT_EQ(full.status, 0) << full.output << Console();
  for (const char* line :
       {"login: user ns=7;i=234",
        "browse: 2 children of DataItems: ns=2;i=1, ns=2;i=2",
        "read: Tank level, cm = ", "data change: ", "event: ",
        "ns=2;i=2: Значение > 150 cm",
        "history: none, the item's values are not recorded (no "
        "ObjectHistoricalDb)\n",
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
                                        login.password, "--item", "2,1"});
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
      EXPECT_NE(
          run.output.find(
              "login failed: status 0x80010000 Bad_WrongLoginCredentials"),
          std::string::npos)
          << run.output;
    }
  }
  EXPECT_EQ(StopServer(), 0) << Console();
}

// Without google.protobuf (here: without the site packages) the client
// says in one line what to install, and a value without a source time is
// shown without a date.
TEST_F(OperatorClientExampleTest, MissingProtobufAndValuesWithoutTime) {
  const std::string python = FindPythonWithProtobuf(dir_);
  SCADA_REQUIRE_PEER(!python.empty(), "python3 with python3-protobuf");
  const std::string client =
      std::string(SCADA_SOURCE_DIR) + "/docs/examples/operator_client.py";

  const Run bare = RunCommand({python, "-S", client, "--port", "1"});
  EXPECT_EQ(bare.status, 1) << bare.output;
  EXPECT_EQ(bare.output.find("Traceback"), std::string::npos) << bare.output;
  EXPECT_EQ(std::count(bare.output.begin(), bare.output.end(), '\n'), 1)
      << bare.output;
  EXPECT_NE(bare.output.find("cannot import google.protobuf: install "
                             "python3-protobuf"),
            std::string::npos)
      << bare.output;

  const Run shown = RunCommand(
      {python, "-c",
       "import sys; sys.path.insert(0, sys.argv[1]); import operator_client "
       "as c\n"
       "class Variant: data_type = 0\n"
       "class Value:\n"
       "  status_code = 0; qualifier = 0x200; value = Variant()\n"
       "  source_time = 0\n"
       "print(c.format_value(Value()))\n"
       "Value.source_time = 1\n"
       "print(c.format_value(Value()))",
       std::string(SCADA_SOURCE_DIR) + "/docs/examples"});
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_EQ(shown.output,
            "(empty) [MISCONFIGURED] no time\n"
            "(empty) [MISCONFIGURED] at 1601-01-01T00:00:00.000001+00:00\n");
}

// A new password that no login prompt can type is refused before the
// client connects: the server would refuse it too.
TEST_F(OperatorClientExampleTest, NewPasswordWithControlCharacterIsRefused) {
  const std::string python = FindPythonWithProtobuf(dir_);
  SCADA_REQUIRE_PEER(!python.empty(), "python3 with python3-protobuf");
  for (const char* password : {"best\n", "be\tst"}) {
    const Run run = RunExample(python, {"--new-password", password});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("--new-password holds a control character (a "
                              "newline?)"),
              std::string::npos)
        << run.output;
  }
}

// The README's first steps on a fresh data folder, as written: the first
// start by scripts/run-server.sh (on a free port), root's password written
// with the server stopped, then the password change by the example client,
// which needs no item. A failed step still logs off: the next run logs in
// without taking the session over.
TEST_F(OperatorClientExampleTest, ReadmePasswordChangeOnAFreshFolder) {
  const std::string python = FindPythonWithProtobuf(dir_);
  SCADA_REQUIRE_PEER(!python.empty(), "python3 with python3-protobuf");
  SCADA_REQUIRE_PROGRAM("protoc");
  const std::string source = SCADA_SOURCE_DIR;
  const std::string readme = source + "/README.md";
  const std::string password_command = DocCommand(readme, "(umask 077");
  const std::string client_command =
      DocCommand(readme, "python3 docs/examples/operator_client.py --user");
  ASSERT_NE(password_command.find("> data/configuration/password.dat"),
            std::string::npos)
      << password_command;
  ASSERT_NE(client_command.find("--new-password NEW"), std::string::npos)
      << client_command;

  // The parameters file that scripts/run-server.sh writes, on a port of
  // the test's own.
  const std::string script = ReadText(source + "/scripts/run-server.sh");
  const std::string open = "<<'JSON'\n";
  const size_t begin = script.find(open);
  const size_t end = script.find("\nJSON\n");
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
  std::string parameters =
      script.substr(begin + open.size(), end + 1 - begin - open.size());
  const std::string port = R"("port": 2000)";
  const size_t at = parameters.find(port);
  ASSERT_NE(at, std::string::npos) << parameters;
  parameters.replace(at, port.size(),
                     R"("port": )" + std::to_string(sessions_port_) +
                         R"(, "websocket_port": 0)");
  fs::create_directories(dir_ + "/data");
  std::ofstream(dir_ + "/data/server.json") << parameters;
  const std::string build =
      fs::path(SCADA_SERVER_PATH).parent_path().parent_path().string();
  auto run_server = [&] {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{source + "/scripts/run-server.sh", build,
                                 "data"},
        dir_ + "/console.txt", dir_, ChildOptions{.cwd = dir_});
  };
  auto wait_running = [&] {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Console().find("Running...") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };

  auto server = run_server();
  ASSERT_TRUE(wait_running()) << Console();
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(), 0) << Console();
  // Under the usual umask, over a file that all may read: the command
  // leaves it its owner's only.
  const std::string password_file = dir_ + "/data/configuration/password.dat";
  std::ofstream(password_file, std::ios::binary) << '\x02';
  fs::permissions(password_file,
                  fs::perms::owner_read | fs::perms::owner_write |
                      fs::perms::group_read | fs::perms::others_read);
  ChildProcess shell({"/bin/sh", "-c", "umask 022; " + password_command},
                     dir_ + "/shell.txt", dir_, {.cwd = dir_});
  ASSERT_EQ(shell.Wait(), 0) << ReadText(dir_ + "/shell.txt");
  EXPECT_EQ(fs::status(password_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  server = run_server();
  ASSERT_TRUE(wait_running()) << Console();

  const Run changed = RunDocCommand(python, client_command);
  EXPECT_EQ(changed.status, 0) << changed.output << Console();
  for (const char* line :
       {"login: user ns=7;i=234", "password changed",
        "browse: 0 children of DataItems\n",
        "skipped: read, data change, history of an item (give --item NS,N)",
        "history events: ", "logged off"}) {
    EXPECT_NE(changed.output.find(line), std::string::npos) << line << "\n"
                                                            << changed.output;
  }

  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* line;
  } kRuns[] = {
      {{"--password", "secret"},
       1,
       "login failed: status 0x80010000 Bad_WrongLoginCredentials"},
      // No such item: the read fails, and the session ends all the same,
      // so that the same run again logs in.
      {{"--password", "NEW", "--item", "9,9"},
       1,
       "read failed: status 0x8005 Bad_WrongNodeId"},
      {{"--password", "NEW", "--item", "9,9"}, 1, "logged off"},
      {{"--password", "NEW"}, 0, "logged off"},
  };
  for (const auto& run : kRuns) {
    std::vector<std::string> arguments = {"--user", "root"};
    arguments.insert(arguments.end(), run.arguments.begin(),
                     run.arguments.end());
    const Run result = RunExample(python, arguments);
    EXPECT_EQ(result.status, run.status) << result.output;
    EXPECT_NE(result.output.find(run.line), std::string::npos)
        << run.line << "\n"
        << result.output;
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << Console();
}

// The command of docs/operator_protocol.md on the guide's simulation
// example gives the lines of the sample shown there, in its order; a "..."
// of the sample stands for the indented lines of a history.
TEST_F(OperatorClientExampleTest, DocumentedSampleOnTheGuidesExample) {
  const std::string python = FindPythonWithProtobuf(dir_);
  SCADA_REQUIRE_PEER(!python.empty(), "python3 with python3-protobuf");
  SCADA_REQUIRE_PROGRAM("protoc");
  const std::string docs = std::string(SCADA_SOURCE_DIR) + "/docs";
  const std::vector<std::string> commands =
      DocBlock(docs + "/operator_protocol.md", "## A working client", "```sh");
  ASSERT_EQ(commands.size(), 1u);
  const std::vector<std::string> sample =
      DocBlock(docs + "/operator_protocol.md", "## A working client", "```");
  ASSERT_FALSE(sample.empty());
  std::string simulation;
  for (const std::string& line : DocBlock(docs + "/configuring.md",
                                          "This example makes a sine signal, "
                                          "an item that follows it and is "
                                          "recorded",
                                          "```sql"))
    simulation += line + "\n";
  ASSERT_EQ(simulation.rfind("-- example: simulation\n", 0), 0u) << simulation;

  StartServer();
  ASSERT_TRUE(WaitForConsole("Running...")) << Console();
  ASSERT_EQ(StopServer(), 0) << Console();
  Sql(dir_ + "/config/configuration.sqlite3", simulation);
  StartServer();
  ASSERT_TRUE(WaitForConsole("Running...")) << Console();

  const Run run = RunDocCommand(python, commands[0]);
  EXPECT_EQ(run.status, 0) << run.output << Console();
  std::istringstream output(run.output);
  size_t next = 0;
  for (std::string line; std::getline(output, line);) {
    const bool indented = line.rfind("  ", 0) == 0;
    if (indented && next < sample.size() && sample[next] == "...") continue;
    if (next < sample.size() && sample[next] == "...") ++next;
    ASSERT_LT(next, sample.size()) << line << "\n" << run.output;
    EXPECT_EQ(Shape(line), Shape(sample[next])) << run.output;
    ++next;
  }
  if (next < sample.size() && sample[next] == "...") ++next;
  EXPECT_EQ(next, sample.size()) << run.output;
  EXPECT_EQ(StopServer(), 0) << Console();
}

}  // namespace
