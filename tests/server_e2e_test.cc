// Starts the real server executable on a temporary data folder and checks
// what an operator sees: the start-up lines, a clean stop on SIGTERM or
// SIGINT, the log file, the exit statuses of a second instance and of a bad
// parameters file, and what start-up left in the configuration database.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/free_port.h"
#include "gtest/gtest.h"
#include "tests/child_process.h"
#include "tests/sqlite_testing.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// The first column of the first row of `sql`'s answer as text; empty when
// there is no row or the query fails.
std::string QueryText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string text;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      if (const unsigned char* value = sqlite3_column_text(statement, 0))
        text = reinterpret_cast<const char*>(value);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return text;
}

// The names of a table's columns, in order, joined by spaces.
std::string TableColumns(const std::string& path, const std::string& table) {
  return QueryText(path,
                   "SELECT group_concat(name, ' ') FROM (SELECT name "
                   "FROM pragma_table_info('" +
                       table + "') ORDER BY cid)");
}

size_t CountLines(const std::string& text, const std::string& a,
                  const std::string& b) {
  size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
      ++count;
  }
  return count;
}

class ServerE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/server_e2e_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    parameters_ = dir_ + "/server.json";
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void WriteParameters(const std::string& driver,
                       const std::string& host = "127.0.0.1") {
    WriteFile(parameters_, R"({
      "configuration": {"dir": ")" +
                               dir_ + R"(/config", "driver": ")" + driver +
                               R"("},
      "history": {"dir": ")" + dir_ +
                               R"(/history"},
      "log": {"dir": "${DIR_PARAM}\\logs", "max_file_size": 1},
      "sessions": {"host": ")" +
                               host + R"(", "port": )" +
                               std::to_string(
                                   testing_support::FreeLoopbackPort()) +
                               R"(, "websocket_port": 0},
    })");
  }

  std::unique_ptr<ChildProcess> Start(const std::string& output_name,
                                      std::vector<std::string> args) {
    args.insert(args.begin(), SCADA_SERVER_PATH);
    return std::make_unique<ChildProcess>(std::move(args),
                                          dir_ + "/" + output_name, dir_);
  }

  bool WaitForOutput(const std::string& output_name, const std::string& text,
                     milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
      if (ReadFile(dir_ + "/" + output_name).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  std::string ReadLogs() {
    std::string text;
    for (const std::string& name : ListDir(dir_ + "/logs"))
      text += ReadFile(dir_ + "/logs/" + name);
    return text;
  }

  // Starts the server on the parameters file, stops it once it runs and
  // returns its logs; empty when it did not run or stop cleanly.
  std::string RunUntilRunningAndReadLogs() {
    auto server = Start("console.txt", {"--param=" + parameters_});
    const bool running =
        WaitForOutput("console.txt", "Running...", milliseconds(30000));
    EXPECT_TRUE(running) << ReadFile(dir_ + "/console.txt");
    server->Signal(SIGTERM);
    EXPECT_EQ(0, server->Wait());
    return running ? ReadLogs() : std::string();
  }

  std::string dir_;
  std::string parameters_;
};

// The positions of `texts` in `log`, each after the previous one.
bool InOrder(const std::string& log, const std::vector<std::string>& texts) {
  size_t position = 0;
  for (const std::string& text : texts) {
    position = log.find(text, position);
    if (position == std::string::npos) return false;
  }
  return true;
}

TEST_F(ServerE2eTest, StartsAndStopsOnSigterm) {
  WriteParameters("SQLite");
  auto server = Start("console.txt", {"--param=" + parameters_});
  ASSERT_TRUE(WaitForOutput("console.txt", "Running...", milliseconds(30000)))
      << ReadFile(dir_ + "/console.txt");

  // A second console instance leaves at once, with one line that names the
  // lock and nothing in the log.
  const size_t log_files = ListDir(dir_ + "/logs").size();
  auto second = Start("second.txt", {"--param=" + parameters_});
  EXPECT_EQ(255, second->Wait());
  EXPECT_EQ("Another instance holds the lock file " + dir_ +
                "/KelvarnosteScadaServer.lock\n",
            ReadFile(dir_ + "/second.txt"));
  EXPECT_EQ(log_files, ListDir(dir_ + "/logs").size());

  server->Signal(SIGTERM);
  EXPECT_EQ(0, server->Wait());

  const std::string log = ReadLogs();
  EXPECT_TRUE(InOrder(
      log, {"] [Info] Initialization\n",
            "] [Info] Server: Opening configuration "
            "database... | ",
            "] [Info] NodeManager: Initialization\n",
            "] [Info] NodeManager: Startup finished\n", "] [Info] Running...\n",
            "] [Info] Stopping...\n", "] [Info] NodeManager: Destroying\n",
            "] [Info] Stopped\n"}))
      << log;
  EXPECT_NE(std::string::npos, log.find("Driver = SQLite")) << log;
  // The configuration database was opened where the parameters said.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/config/configuration.sqlite3"));
  for (const std::string& name : ListDir(dir_ + "/logs"))
    EXPECT_EQ(0u, name.find("server_")) << name;

  // The console shows the same records without the time stamp.
  const std::string console = ReadFile(dir_ + "/console.txt");
  EXPECT_NE(std::string::npos, console.find("[Info] Stopped\n")) << console;
}

TEST_F(ServerE2eTest, BadParametersFileExitsWith254) {
  struct Case {
    const char* contents;  // null: no file
    const char* error;
  } cases[] = {
      // The system's reason, not the JSON reader's view of an empty text.
      {nullptr, "ErrorMessage = No such file or directory\n"},
      {"[1, 2]",
       "ErrorMessage = The parameters file must represent a JSON "
       "dictionary."},
      {"{\"log\": ", "(error: "},
      // Larger than any parameters file may be: refused without reading it
      // all.
      {"/dev/zero", "larger than"},
  };
  for (const Case& c : cases) {
    unlink(parameters_.c_str());
    const bool device = c.contents && c.contents[0] == '/';
    const std::string path = device ? c.contents : parameters_;
    if (c.contents && !device) WriteFile(parameters_, c.contents);
    auto server = Start("console.txt", {"--param=" + path});
    EXPECT_EQ(254, server->Wait());
    const std::string console = ReadFile(dir_ + "/console.txt");
    EXPECT_NE(std::string::npos,
              console.find("[Error] Can't load parameters file | "))
        << console;
    EXPECT_NE(std::string::npos, console.find("Path = " + path)) << console;
    EXPECT_NE(std::string::npos, console.find(c.error)) << console;
  }
}

TEST_F(ServerE2eTest, HelpPrintsEveryOptionAndStartsNothing) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    auto server = Start("console.txt", {option, "--param=" + parameters_});
    EXPECT_EQ(0, server->Wait(milliseconds(10000)));
    const std::string console = ReadFile(dir_ + "/console.txt");
    for (const char* line :
         {"\n  --param=FILE ", "\n  --install ", "\n  --uninstall ",
          "\n  --service ", "\n  --help, -h ",
          "(default: \"/var/lib/Kelvarnoste/SCADA Server/server.json\")"}) {
      EXPECT_NE(std::string::npos, console.find(line)) << line << console;
    }
    // Not even the missing parameters file was looked at.
    EXPECT_EQ(std::string::npos, console.find("[Error]")) << console;
  }
}

// A mistyped command line must not start a server on defaults: one line
// names the option and points at the usage.
TEST_F(ServerE2eTest, CommandLineMistakesExitWith2) {
  WriteParameters("SQLite");
  const struct {
    std::vector<std::string> args;
    std::string line;
  } kCases[] = {
      {{"--bogus", "--param=" + parameters_},
       "Unknown option --bogus (see --help)\n"},
      {{"--param", parameters_},
       "Option --param needs a value: --param=FILE (see --help)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto server = Start("console.txt", c.args);
    EXPECT_EQ(2, server->Wait(milliseconds(10000)));
    EXPECT_EQ(c.line, ReadFile(dir_ + "/console.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/logs"));
  }
}

// The README's first run keeps the server to this machine. "--help" passes
// through to the server, which then only prints its usage.
TEST_F(ServerE2eTest, RunScriptWritesParametersForLoopbackOnly) {
  const std::filesystem::path build_dir =
      std::filesystem::path(SCADA_SERVER_PATH).parent_path().parent_path();
  ChildProcess script({std::string(SCADA_SOURCE_DIR) + "/scripts/run-server.sh",
                       build_dir.string(), dir_ + "/data", "--help"},
                      dir_ + "/console.txt", dir_);
  EXPECT_EQ(0, script.Wait(milliseconds(10000)));
  const std::string parameters = ReadFile(dir_ + "/data/server.json");
  EXPECT_NE(
      std::string::npos,
      parameters.find(R"("sessions": { "host": "127.0.0.1", "port": 2000 })"))
      << parameters;
  EXPECT_EQ(std::string::npos, parameters.find("0.0.0.0")) << parameters;
}

// A start that fails exits with 1 and one Error that names what failed,
// where, and the system's reason; a service manager and a script see it.
TEST_F(ServerE2eTest, FailedStartsExitWithOneErrorNamingTheCause) {
  // A regular file where a folder's parent should be: "Not a directory"
  // whoever runs the test.
  WriteFile(dir_ + "/file", "");
  // Ports held by the test, as another program would hold them. A port
  // found free may be taken by a test running beside this one before it
  // is bound here: then another is tried.
  auto hold = [](const char* host, int* port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      *port = testing_support::FreeLoopbackPort();
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(*port));
      inet_pton(AF_INET, host, &address.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
              0 &&
          listen(fd, 1) == 0)
        return fd;
      close(fd);
    }
    ADD_FAILURE() << "no free port to hold on " << host;
    return -1;
  };
  int operator_port = 0;
  int opcua_port = 0;
  const int operator_fd = hold("127.0.0.1", &operator_port);
  const int opcua_fd = hold("0.0.0.0", &opcua_port);
  ASSERT_NE(operator_port, opcua_port);
  std::filesystem::create_directories(dir_ + "/empty-passwords");
  WriteFile(dir_ + "/empty-passwords/password.dat", "");

  const std::string free_port =
      std::to_string(testing_support::FreeLoopbackPort());
  const struct {
    const char* name;
    std::string configuration;  // inside "configuration"
    std::string log_dir;
    std::string sessions_port;
    std::string opcua;
    std::string error;
  } kCases[] = {
      {"unknown driver",
       R"("dir": ")" + dir_ + R"(/config", "driver": "SQLight")",
       dir_ + "/logs", free_port, "{}",
       "[Error] Initialization error | ErrorString = Unknown database "
       "driver: SQLight"},
      {"OPC UA port in use",
       R"("dir": ")" + dir_ + R"(/config", "driver": "SQLite")", dir_ + "/logs",
       free_port,
       R"({"enabled": true, "url": "opc.tcp://127.0.0.1:)" +
           std::to_string(opcua_port) + "\"}",
       "[Error] Initialization error | ErrorString = Can't listen on "
       "127.0.0.1:" +
           std::to_string(opcua_port) + ": Address already in use"},
      {"configuration folder",
       R"("dir": ")" + dir_ + R"(/file/config", "driver": "SQLite")",
       dir_ + "/logs", free_port, "{}",
       "[Error] Initialization error | ErrorString = Can't create the "
       "configuration directory " +
           dir_ + "/file/config: Not a directory"},
      {"log folder", R"("dir": ")" + dir_ + R"(/config", "driver": "SQLite")",
       dir_ + "/file/logs", free_port, "{}",
       "[Error] Can't write log files to the folder | Path = " + dir_ +
           "/file/logs | ErrorString = Not a directory"},
      {"log folder is a file",
       R"("dir": ")" + dir_ + R"(/config", "driver": "SQLite")", dir_ + "/file",
       free_port, "{}",
       "[Error] Can't write log files to the folder | Path = " + dir_ +
           "/file | ErrorString = Not a directory"},
      // A password file is never written empty: one cut short must not let
      // every user in.
      {"empty password file",
       R"("dir": ")" + dir_ + R"(/empty-passwords", "driver": "SQLite")",
       dir_ + "/logs", free_port, "{}",
       "[Error] Initialization error | ErrorString = Can't read the password "
       "file " +
           dir_ +
           "/empty-passwords/password.dat: at byte 0, the format version "
           "0x01 or 0x02 expected, found the end of the file: an empty file, "
           "cut short?"},
      {"operator port in use",
       R"("dir": ")" + dir_ + R"(/config", "driver": "SQLite")", dir_ + "/logs",
       std::to_string(operator_port), "{}",
       "[Error] Initialization error | ErrorString = Can't listen on "
       "127.0.0.1:" +
           std::to_string(operator_port) + ": Address already in use"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(parameters_,
              "{\"configuration\": {" + c.configuration +
                  "}, \"history\": {\"dir\": \"" + dir_ +
                  "/history\"}, \"log\": {\"dir\": \"" + c.log_dir +
                  "\"}, \"sessions\": {\"host\": \"127.0.0.1\", "
                  "\"port\": " +
                  c.sessions_port +
                  ", \"websocket_port\": 0}, \"opcua\": " + c.opcua + "}");
    auto server = Start("console.txt", {"--param=" + parameters_});
    EXPECT_EQ(1, server->Wait());
    const std::string console = ReadFile(dir_ + "/console.txt");
    EXPECT_NE(std::string::npos, console.find(c.error)) << console;
    EXPECT_EQ(1u, CountLines(console, "[Error]", "")) << console;
    EXPECT_EQ(std::string::npos, console.find("Running...")) << console;
  }
  close(operator_fd);
  close(opcua_fd);
}

// A folder the server may read but not write, for the child about to start
// the server: root writes through any permission, so for root the folder is
// bound read-only in a mount namespace of the child's own; others get its
// write bits taken away. The child exits 125 when it cannot be done.
struct ReadOnlyFolder {
  explicit ReadOnlyFolder(std::string path) : path(std::move(path)) {}
  ~ReadOnlyFolder() {
    if (geteuid() != 0) chmod(path.c_str(), 0755);
  }
  std::function<void()> InChild() {
    if (geteuid() != 0) {
      chmod(path.c_str(), 0555);
      return [] {};
    }
    return [path = path] {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, path.c_str(), nullptr,
                MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        _exit(125);
      }
    };
  }
  // The system's reason as the server reports it.
  static const char* Reason() {
    return geteuid() == 0 ? "Read-only file system" : "Permission denied";
  }
  std::string path;
};

// Each Error names the file that failed and the system's reason, and a file
// locked by another process says so.
TEST_F(ServerE2eTest, StorageAndLogErrorsNameTheFileAndTheReason) {
  const std::string config = dir_ + "/config";
  const std::string database = config + "/configuration.sqlite3";
  const std::string history = dir_ + "/history/System";
  struct Case {
    const char* name;
    std::string read_only;  // a folder the server may not write
    bool starts;            // the failure lets the server run
    std::string error;
    std::string reason_at_end;  // ends the line of the error, when given
  };
  const Case cases[] = {
      {"configuration folder", config, false,
       "[Error] Initialization error | ErrorString = Can't open SQLite "
       "database " +
           database + ": ",
       std::string(": ") + ReadOnlyFolder::Reason() + "\n"},
      {"configuration held by another server", "", false,
       "[Error] Initialization error | ErrorString = Can't open SQLite "
       "database " +
           database + ": database is locked: another process holds the file"},
      {"history folder", history, true,
       "| Path = " + history + " | ErrorString = " + history + "/history: ",
       std::string(": ") + ReadOnlyFolder::Reason() + "\n"},
      {"log folder", dir_ + "/logs", false,
       "[Error] Can't write log files to the folder | Path = " + dir_ +
           "/logs | ErrorString = " + ReadOnlyFolder::Reason()},
  };
  WriteParameters("SQLite");
  // Every file in place, from a run of the server.
  RunUntilRunningAndReadLogs();
  ASSERT_TRUE(std::filesystem::exists(database));
  ASSERT_TRUE(std::filesystem::exists(history + "/history"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ChildProcess> holder;
    if (c.read_only.empty()) {
      // The same folders, under a lock directory of its own.
      std::filesystem::create_directories(dir_ + "/other");
      holder = std::make_unique<ChildProcess>(
          std::vector<std::string>{SCADA_SERVER_PATH, "--param=" + parameters_},
          dir_ + "/holder.txt", dir_ + "/other");
      ASSERT_TRUE(
          WaitForOutput("holder.txt", "Running...", milliseconds(30000)))
          << ReadFile(dir_ + "/holder.txt");
    }
    ReadOnlyFolder folder(c.read_only);
    ChildOptions options;
    if (!c.read_only.empty()) options.in_child = folder.InChild();
    ChildProcess server({SCADA_SERVER_PATH, "--param=" + parameters_},
                        dir_ + "/console.txt", dir_, options);
    if (c.starts) {
      EXPECT_TRUE(
          WaitForOutput("console.txt", "Running...", milliseconds(30000)));
      EXPECT_TRUE(WaitForOutput("console.txt", c.error, milliseconds(30000)));
      server.Signal(SIGTERM);
    }
    const std::optional<int> status = server.Wait();
    if (status == 125) {
      // Only the permission cases need it; the others still run.
      std::cerr << c.name
                << ": skipped, no mount namespace for a read-only "
                   "folder\n";
      continue;
    }
    const std::string console = ReadFile(dir_ + "/console.txt");
    EXPECT_EQ(status, c.starts ? 0 : 1) << console;
    const size_t at = console.find(c.error);
    ASSERT_NE(std::string::npos, at) << console;
    if (!c.reason_at_end.empty()) {
      EXPECT_EQ(console.find(c.reason_at_end, at),
                console.find('\n', at) + 1 - c.reason_at_end.size())
          << console;
    }
    if (holder) {
      holder->Signal(SIGTERM);
      EXPECT_EQ(0, holder->Wait());
    }
  }
}

// Mistakes that used to pass silently: a mistyped key, and a driver that
// does not read the configuration built so far. The server still starts.
TEST_F(ServerE2eTest, ParameterTyposAndTheOtherDriversFileAreWarned) {
  WriteParameters("");
  auto first = Start("first.txt", {"--param=" + parameters_});
  ASSERT_TRUE(WaitForOutput("first.txt", "Running...", milliseconds(30000)))
      << ReadFile(dir_ + "/first.txt");
  first->Signal(SIGTERM);
  EXPECT_EQ(0, first->Wait());
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/config/configuration.gb"));

  WriteFile(parameters_,
            R"({"configuration": {"dir": ")" + dir_ +
                R"(/config", "driver": "SQLite"}, "log": {"dir": ")" + dir_ +
                R"(/logs"}, "history": {"dir": ")" + dir_ +
                R"(/history"}, "sesions": {"host": "0.0.0.0"},
                "opcau": {"enabled": true, "url": "opc.tcp://localhost:1"},
                "Log": {"max_count": 5, "max_file_size": 2},
                "sessions": {"host": "127.0.0.1", "port": 1, "port": 1,
                "port": )" +
                std::to_string(testing_support::FreeLoopbackPort()) +
                R"(, "websocket_port": 0}})");
  const std::string log = RunUntilRunningAndReadLogs();
  // A mistyped section says what stays in force for all of it, and beside
  // the section of its right name, what that one gives each of its keys.
  for (const char* key :
       {"Key = sesions | Default = \"sessions\" is read instead: "
        "sessions.host stays \"127.0.0.1\" as set",
        "Key = opcau | Default = OPC UA stays off",
        "Key = Log | Default = \"log\" is read instead: at most 1000 log "
        "files stay; a log file stays at most 10 MiB"}) {
    EXPECT_EQ(1u, CountLines(log,
                             "[Warning] Unknown key in the parameters file is "
                             "ignored | Path = " +
                                 parameters_,
                             key))
        << key << "\n"
        << log;
  }
  // The last of a single value given twice is read (the server runs on the
  // free port, not on port 1), and it is named once.
  const std::string twice =
      "[Warning] Key given twice in the parameters file: the last value is "
      "used | Path = " +
      parameters_;
  EXPECT_EQ(1u, CountLines(log, twice, "Key = ")) << log;
  EXPECT_EQ(1u, CountLines(log, twice, "Key = sessions.port")) << log;
  EXPECT_EQ(1u, CountLines(log,
                           "[Warning] Server: The existing configuration is in "
                           "the other driver's file and is not used",
                           "Path = " + dir_ +
                               "/config/configuration.sqlite3 | OtherPath = " +
                               dir_ + "/config/configuration.gb"))
      << log;

  // A section's key at the top level says where it belongs; an OPC UA URL
  // without "enabled" says that the endpoint stays off.
  std::filesystem::remove_all(dir_ + "/logs");
  WriteFile(parameters_,
            R"({"configuration": {"dir": ")" + dir_ +
                R"(/config", "driver": "SQLite"}, "log": {"dir": ")" + dir_ +
                R"(/logs"}, "history": {"dir": ")" + dir_ +
                R"(/history"}, "anonymous": false,
                "opcua": {"url": "opc.tcp://127.0.0.1:1"},
                "sessions": {"host": "127.0.0.1", "port": )" +
                std::to_string(testing_support::FreeLoopbackPort()) +
                R"(, "websocket_port": 0}})");
  const std::string second = RunUntilRunningAndReadLogs();
  EXPECT_EQ(1u, CountLines(second, "Key = anonymous",
                           "Default = the key belongs in \"opcua\"; "
                           "anonymous OPC UA sessions stay accepted"))
      << second;
  EXPECT_EQ(1u, CountLines(second,
                           "[Warning] Server: OPC UA stays off: \"opcua\" "
                           "sets a URL but not \"enabled\": true",
                           "Url = opc.tcp://127.0.0.1:1"))
      << second;
}

// A value the server cannot use ends the start before anything opens: one
// Error per key names it, the value as written and what it must be, and
// nothing runs on a default in its place.
TEST_F(ServerE2eTest, WrongParameterValuesEndStartUpNamingKeyAndValue) {
  const std::string kPort = "a port number from 1 to 65535, without quotes";
  const std::string port = std::to_string(testing_support::FreeLoopbackPort());
  const struct {
    const char* name;
    std::string sessions;             // the members of "sessions"
    std::string more;                 // more top-level members
    std::vector<std::string> errors;  // "Key = ... | Value = ... | Expected"
  } kCases[] = {
      {"quoted boolean",
       R"("port": )" + port,
       R"("opcua": {"enabled": true, "url": "opc.tcp://127.0.0.1:)" + port +
           R"(", "anonymous": "false"})",
       {"Key = opcua.anonymous | Value = \"false\" | Expected = true or "
        "false, without quotes"}},
      {"quoted port",
       R"("port": "2100")",
       "",
       {"Key = sessions.port | Value = \"2100\" | Expected = " + kPort}},
      {"quoted WebSocket port",
       R"("port": )" + port + R"(, "websocket_port": "8199")",
       "",
       {"Key = sessions.websocket_port | Value = \"8199\" | Expected = a "
        "port number from 1 to 65535, or 0 for a free port, without quotes"}},
      {"port out of range",
       R"("port": 70000)",
       "",
       {"Key = sessions.port | Value = 70000 | Expected = " + kPort}},
      {"log limit and trace",
       R"("port": )" + port,
       R"("log": {"dir": ")" + dir_ + R"(/logs", "max_count": 0},
          "opcua": {"trace": "warn"})",
       {"Key = log.max_count | Value = 0 | Expected = a whole number from 1 "
        "to 2147483647, without quotes",
        "Key = opcua.trace | Value = \"warn\" | Expected = one of \"\", "}},
      {"section not an object",
       "",
       R"("filesystem": "files")",
       {"Key = filesystem | Value = \"files\" | Expected = an object: {...}"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string log = c.more.find("\"log\"") == std::string::npos
                                ? R"(, "log": {"dir": ")" + dir_ + R"(/logs"})"
                                : std::string();
    WriteFile(parameters_,
              R"({"configuration": {"dir": ")" + dir_ +
                  R"(/config", "driver": "SQLite"}, "history": {"dir": ")" +
                  dir_ + R"(/history"}, "sessions": {"host": "127.0.0.1", )" +
                  (c.sessions.empty() ? "\"port\": " + port : c.sessions) +
                  "}" + log + (c.more.empty() ? "" : ", " + c.more) + "}");
    auto server = Start("console.txt", {"--param=" + parameters_});
    EXPECT_EQ(1, server->Wait());
    const std::string console = ReadFile(dir_ + "/console.txt");
    for (const std::string& error : c.errors) {
      EXPECT_EQ(1u, CountLines(console,
                               "[Error] Wrong value in the parameters file | "
                               "Path = " +
                                   parameters_ + " | ",
                               error))
          << console;
    }
    EXPECT_EQ(c.errors.size(), CountLines(console, "[Error]", "")) << console;
    EXPECT_EQ(std::string::npos, console.find("Initialization")) << console;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/config")) << console;
  }
}

// A section given twice would keep its last copy only, and the first may
// be the one meant: the loopback host of "sessions", the driver of
// "configuration". Each is named, nested ones too, and nothing opens.
TEST_F(ServerE2eTest, SectionGivenTwiceEndsStartUpNamingIt) {
  const std::string port = std::to_string(testing_support::FreeLoopbackPort());
  const std::string folders =
      R"("history": {"dir": ")" + dir_ + R"(/history"}, "log": {"dir": ")" +
      dir_ + R"(/logs"})";
  const std::string configuration =
      R"("configuration": {"dir": ")" + dir_ + R"(/config", "driver": "SQLite"})";
  const std::string sessions =
      R"("sessions": {"host": "127.0.0.1", "port": )" + port + "}";
  const struct {
    const char* name;
    std::string json;
    std::vector<std::string> keys;
  } kCases[] = {
      {"sessions", "{" + configuration + ", " + folders + ", " + sessions +
                       R"(, "sessions": {"port": )" + port + "}}",
       {"sessions"}},
      {"configuration and sessions",
       "{" + configuration + ", " + folders + ", " + sessions +
           R"(, "configuration": {"driver": "SQLite"}, )" + sessions + "}",
       {"configuration", "sessions"}},
      {"a value, then a section", "{" + configuration + ", " + folders +
                                      R"(, "sessions": 1, )" + sessions + "}",
       {"sessions"}},
      {"a section inside a section",
       "{" + configuration + ", " + folders + ", " + sessions +
           R"(, "opcua": {"limits": {"a": 1}, "limits": {}}})",
       {"opcua.limits"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(parameters_, c.json);
    auto server = Start("console.txt", {"--param=" + parameters_});
    EXPECT_EQ(1, server->Wait());
    const std::string console = ReadFile(dir_ + "/console.txt");
    for (const std::string& key : c.keys) {
      EXPECT_EQ(1u, CountLines(console,
                               "[Error] Section given twice in the parameters "
                               "file: write its keys in one | Path = " +
                                   parameters_,
                               " | Key = " + key))
          << console;
    }
    EXPECT_EQ(c.keys.size(), CountLines(console, "[Error]", "")) << console;
    EXPECT_EQ(std::string::npos, console.find("Initialization")) << console;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/config")) << console;
  }
}

// The record of values may fail without stopping the live values: the
// server runs, and its Error names the database, the folder and why.
TEST_F(ServerE2eTest, HistoryFolderThatCannotBeMadeIsNamedAndTheServerRuns) {
  WriteFile(dir_ + "/file", "");
  WriteFile(parameters_,
            R"({"configuration": {"dir": ")" + dir_ +
                R"(/config", "driver": "SQLite"}, "history": {"dir": ")" +
                dir_ + R"(/file/history"}, "log": {"dir": ")" + dir_ +
                R"(/logs"}, "sessions": {"host": "127.0.0.1", "port": )" +
                std::to_string(testing_support::FreeLoopbackPort()) +
                R"(, "websocket_port": 0}})");
  const std::string log = RunUntilRunningAndReadLogs();
  EXPECT_EQ(1u, CountLines(
                    log, "[Error] HistoricalDatabase: Can't open | Database = ",
                    "| Path = " + dir_ +
                        "/file/history/System | ErrorString = Not a "
                        "directory"))
      << log;
}

TEST_F(ServerE2eTest, ForeignConfigurationFileIsRefusedAndKept) {
  WriteParameters("SQLite");
  std::filesystem::create_directories(dir_ + "/config");
  const std::string file = dir_ + "/config/configuration.sqlite3";
  const std::string foreign(8192, 'x');
  WriteFile(file, foreign);
  auto server = Start("console.txt", {"--param=" + parameters_});
  EXPECT_EQ(1, server->Wait());
  const std::string console = ReadFile(dir_ + "/console.txt");
  EXPECT_NE(std::string::npos,
            console.find("[Error] Initialization error | ErrorString = Can't "
                         "open SQLite database " +
                         file + ": file is not a database"))
      << console;
  EXPECT_EQ(std::string::npos, console.find("Running...")) << console;
  EXPECT_EQ(foreign, ReadFile(file));
}

// Users that log in with any password are named once when the listeners
// may be reachable from other machines. "127.1" binds loopback, but only
// an address that is loopback as written counts as loopback.
TEST_F(ServerE2eTest, UsersWithoutPasswordAreNamedWhenListenersMayBeReachable) {
  std::filesystem::create_directories(dir_ + "/config");
  Sql(dir_ + "/config/configuration.sqlite3",
      "CREATE TABLE UserType(ID INTEGER PRIMARY KEY, ParentNS INTEGER, "
      "ParentID INTEGER, DisplayName TEXT, AccessRights INTEGER);"
      "INSERT INTO UserType VALUES (1, 7, 29, 'operator', 1);"
      "INSERT INTO UserType VALUES (2, 7, 29, 'chief', 3);");
  // "chief" (key 2) has the password "x".
  WriteFile(dir_ + "/config/password.dat",
            std::string("\x01\x02\x00\x00\x00\x01x", 7));
  const std::string warning =
      "[Warning] Server: Users without a password log in with any password";

  for (const char* host : {"127.1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    WriteParameters("SQLite", host);
    auto server = Start("console.txt", {"--param=" + parameters_});
    ASSERT_TRUE(WaitForOutput("console.txt", "Running...", milliseconds(30000)))
        << ReadFile(dir_ + "/console.txt");
    server->Signal(SIGTERM);
    EXPECT_EQ(0, server->Wait(milliseconds(10000)));
    const std::string console = ReadFile(dir_ + "/console.txt");
    if (host == std::string("127.0.0.1")) {
      EXPECT_EQ(std::string::npos, console.find(warning)) << console;
      continue;
    }
    EXPECT_EQ(1u, CountLines(console, warning, "Users = root, operator"))
        << console;
    EXPECT_EQ(0u, CountLines(console, warning, "chief")) << console;
    // Before the server runs, and in the log file too.
    EXPECT_TRUE(InOrder(console, {warning, "Running..."})) << console;
    EXPECT_EQ(1u, CountLines(ReadLogs(), warning, "Users = root, operator"));
  }
}

// The addresses the listening sockets of process `pid` are bound to
// ("127.0.0.1:4840", "[::1]:4840"), read with getsockname on copies of its
// descriptors.
std::set<std::string> ListeningAddresses(pid_t pid) {
  std::set<std::string> addresses;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  EXPECT_LE(0, pidfd) << strerror(errno);
  if (pidfd < 0) return addresses;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored)
            .string()
            .rfind("socket:", 0) != 0)
      continue;
    const int fd = static_cast<int>(
        syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t size = sizeof(listening);
    sockaddr_storage address = {};
    socklen_t address_size = sizeof(address);
    char text[INET6_ADDRSTRLEN] = {};
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
        listening &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) ==
            0) {
      if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
        addresses.insert(std::string(text) + ":" +
                         std::to_string(ntohs(v4.sin_port)));
      } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
        addresses.insert("[" + std::string(text) +
                         "]:" + std::to_string(ntohs(v6.sin6_port)));
      }
    }
    close(fd);
  }
  close(pidfd);
  return addresses;
}

// Whether this machine has the IPv6 loopback address.
bool HasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound =
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

// "localhost" in the OPC UA URL is this machine alone: the endpoint binds
// the loopback addresses, not every interface, and no Warning calls it
// reachable from the network.
TEST_F(ServerE2eTest, OpcUaLocalhostListensOnLoopbackOnly) {
  const int sessions_port = testing_support::FreeLoopbackPort();
  const int opcua_port = testing_support::FreeLoopbackPort();
  ASSERT_NE(sessions_port, opcua_port);
  WriteFile(parameters_, R"({"configuration": {"dir": ")" + dir_ +
                             R"(/config", "driver": "SQLite"},
      "history": {"dir": ")" +
                             dir_ + R"(/history"},
      "log": {"dir": ")" + dir_ +
                             R"(/logs"},
      "sessions": {"host": "127.0.0.1", "port": )" +
                             std::to_string(sessions_port) +
                             R"(, "websocket_port": 0},
      "opcua": {"enabled": true, "url": "opc.tcp://localhost:)" +
                             std::to_string(opcua_port) + R"("}})");
  auto server = Start("console.txt", {"--param=" + parameters_});
  ASSERT_TRUE(WaitForOutput("console.txt", "Running...", milliseconds(30000)))
      << ReadFile(dir_ + "/console.txt");
  const std::string port = std::to_string(opcua_port);
  std::set<std::string> expected = {"127.0.0.1:" + port};
  if (HasIpv6Loopback()) expected.insert("[::1]:" + port);
  std::set<std::string> bound;
  for (const std::string& address : ListeningAddresses(server->pid())) {
    if (address.ends_with(":" + port)) bound.insert(address);
  }
  EXPECT_EQ(expected, bound);
  server->Signal(SIGTERM);
  EXPECT_EQ(0, server->Wait());
  const std::string console = ReadFile(dir_ + "/console.txt");
  EXPECT_EQ(std::string::npos, console.find("reachable from the network"))
      << console;
}

// The default driver, named or not, keeps the configuration in
// "configuration.gb".
TEST_F(ServerE2eTest, DefaultDriverRuns) {
  for (const char* driver : {"", "GigaBASE"}) {
    WriteParameters(driver);
    auto server = Start("console.txt", {"--param=" + parameters_});
    ASSERT_TRUE(WaitForOutput("console.txt", "Running...", milliseconds(30000)))
        << ReadFile(dir_ + "/console.txt");
    server->Signal(SIGTERM);
    EXPECT_EQ(0, server->Wait()) << driver;
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/config/configuration.gb"));
    EXPECT_FALSE(
        std::filesystem::exists(dir_ + "/config/configuration.sqlite3"));
  }
}

// A configuration written by an earlier version (only the base columns):
// the tables are migrated, every user and display format becomes a node and
// the server runs; a type this build cannot make yet is skipped with a
// warning.
TEST_F(ServerE2eTest, StartsThousandsOfConfiguredNodes) {
  WriteParameters("SQLite");
  std::filesystem::create_directories(dir_ + "/config");
  const std::string database = dir_ + "/config/configuration.sqlite3";
  constexpr int kUsers = 3000;
  constexpr int kFormats = 500;
  std::string sql = "BEGIN;";
  for (const char* table : {"UserType", "TsFormatType", "DataGroupType"}) {
    sql += std::string("CREATE TABLE \"") + table +
           "\"(ID INTEGER PRIMARY KEY, ParentNS INTEGER, ParentID INTEGER, "
           "DisplayName TEXT);";
  }
  // The first users sit under users with greater ids, the rest in the Users
  // folder (ns=7 i=29).
  for (int id = 1; id <= kUsers; ++id) {
    const bool nested = id <= kUsers / 3;
    sql += "INSERT INTO \"UserType\" VALUES (" + std::to_string(id) + ", " +
           (nested ? "5, " + std::to_string(id + 2 * kUsers / 3)
                   : std::string("7, 29")) +
           ", 'user" + std::to_string(id) + "');";
  }
  for (int id = 1; id <= kFormats; ++id) {
    sql += "INSERT INTO \"TsFormatType\" VALUES (" + std::to_string(id) +
           ", 7, 27, 'format" + std::to_string(id) + "');";
  }
  sql += "INSERT INTO \"DataGroupType\" VALUES (1, 7, 24, 'group');";
  sql += "COMMIT;";
  Sql(database, sql);

  auto server = Start("console.txt", {"--param=" + parameters_});
  ASSERT_TRUE(WaitForOutput("console.txt", "Running...", milliseconds(30000)))
      << ReadFile(dir_ + "/console.txt");
  // Ctrl-C stops as SIGTERM does.
  server->Signal(SIGINT);
  EXPECT_EQ(0, server->Wait());

  const std::string log = ReadLogs();
  EXPECT_TRUE(InOrder(log, {"] [Info] Running...\n", "] [Info] Stopping...\n",
                            "] [Info] Stopped\n"}))
      << log;

  // The stored rows came through the migration whole, with the columns the
  // types have now.
  EXPECT_EQ(std::to_string(kUsers),
            QueryText(database, "SELECT COUNT(*) FROM \"UserType\""));
  EXPECT_EQ(std::to_string(kFormats),
            QueryText(database, "SELECT COUNT(*) FROM \"TsFormatType\""));
  EXPECT_EQ("1", QueryText(database, "SELECT COUNT(*) FROM \"DataGroupType\""));
  EXPECT_EQ(
      "user1 5 2001",
      QueryText(database,
                "SELECT DisplayName || ' ' || ParentNS || ' ' || ParentID "
                "FROM \"UserType\" WHERE ID = 1"));
  EXPECT_EQ("ID ParentNS ParentID DisplayName AccessRights",
            TableColumns(database, "UserType"));
  EXPECT_EQ(
      "ID ParentNS ParentID DisplayName OpenLabel CloseLabel OpenColor "
      "CloseColor",
      TableColumns(database, "TsFormatType"));

  EXPECT_EQ(size_t{kUsers}, CountLines(log, "Create node", "NodeId = USER."));
  EXPECT_EQ(size_t{kFormats},
            CountLines(log, "Create node", "NodeId = TS_PARAMS."));
  EXPECT_EQ(1u, CountLines(log, "Create node", "NodeId = GROUP.1")) << log;
  EXPECT_EQ(0u, CountLines(log, "Can't add node", "NodeId = ")) << log;
  EXPECT_EQ(1u, CountLines(log, "] [Info] NodeManager: Startup finished", ""));
}

TEST_F(ServerE2eTest, ParentLoopEndsStartupWithCycles) {
  WriteParameters("SQLite");
  std::filesystem::create_directories(dir_ + "/config");
  Sql(dir_ + "/config/configuration.sqlite3",
      "CREATE TABLE \"UserType\"(ID INTEGER PRIMARY KEY, ParentNS "
      "INTEGER, ParentID INTEGER, DisplayName TEXT);"
      "INSERT INTO \"UserType\" VALUES (1, 7, 29, 'fine');"
      "INSERT INTO \"UserType\" VALUES (2, 5, 3, 'a');"
      "INSERT INTO \"UserType\" VALUES (3, 5, 2, 'b');");
  auto server = Start("console.txt", {"--param=" + parameters_});
  EXPECT_EQ(1, server->Wait());
  const std::string log = ReadLogs();
  EXPECT_NE(std::string::npos,
            log.find("[Error] Initialization error | ErrorString = Cycles"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("Running...")) << log;
  // Nothing of the stored configuration was lost.
  EXPECT_NE(std::string::npos, log.find("Opening configuration database"));
  auto again = Start("again.txt", {"--param=" + parameters_});
  EXPECT_EQ(1, again->Wait());
  EXPECT_NE(std::string::npos, ReadFile(dir_ + "/again.txt").find("Cycles"));
}

}  // namespace
