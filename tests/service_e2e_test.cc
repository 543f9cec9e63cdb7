// The real executable as an operator's system runs it: the crash report left
// behind by a fatal signal; installing and removing the systemd unit against
// a temporary unit directory and a fake systemctl; running as the unit's
// process with a notification socket.

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "common/testing/free_port.h"
#include "gtest/gtest.h"
#include "tests/child_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A file that can't be opened reads as an empty string, the same as an empty one. Polling for
// output that has not appeared yet and the "no calls were made" checks both lean on that.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Names only, without the folder, in whatever order the file system yields them, so a caller that
// compares a whole list sorts it first. A folder that can't be opened gives an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
    names.push_back(entry.path().filename().string());
  return names;
}

// Each test gets its own temporary folder, which holds the parameters file, the child's output,
// the unit directory and the log of the fake systemctl. A test starts the executable through
// Start() or RunInstaller() and then judges it by its exit status, its output text and the files
// it left in that folder.
class ServiceE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/service_e2e_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    parameters_ = dir_ + "/server.json";
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is complete before a child can read it. Every folder lies under dir_, so removing dir_ also
    // removes what the server writes there.
    std::ofstream(parameters_) << R"({
      "configuration": {"dir": ")" + dir_ +
                                      R"(/config", "driver": "SQLite"},
      "history": {"dir": ")" + dir_ + R"(/history"},
      "log": {"dir": ")" + dir_ + R"(/logs"},
      "sessions": {"host": "127.0.0.1", "port": )" +
                                      std::to_string(
                                          testing_support::FreeLoopbackPort()) +
                                      R"(, "websocket_port": 0}
    })";
  }

  void TearDown() override {
    // With the error code overload a failed removal does not throw out of TearDown(). The children
    // that a test holds in local variables are already destroyed here, since its body has
    // returned.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // `args` leaves out the program itself, which is inserted as the first argument. The caller owns
  // the child and has to keep the pointer for as long as it wants to signal it or wait for it.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args,
                                      std::vector<std::string> environment = {},
                                      std::string cwd = {}) {
    args.insert(args.begin(), SCADA_SERVER_PATH);
    return std::make_unique<ChildProcess>(
        std::move(args), output(), dir_,
        ChildOptions{.environment = std::move(environment),
                     .cwd = std::move(cwd)});
  }

  std::string output() const { return dir_ + "/output.txt"; }

  // Rereads the whole output file every 20 ms, so text written in several pieces is still found.
  // It watches the file and not the process: a child that ends without printing `text` is reported
  // only when the timeout has passed.
  bool WaitForOutput(const std::string& text, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
      if (ReadWhole(output()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Runs the executable with `args` against the unit directory and the fake
  // systemctl; returns its exit code.
  int RunInstaller(std::vector<std::string> args,
                   std::vector<std::string> environment = {},
                   std::string cwd = {}) {
    // Later assignments win: the caller's come last.
    std::vector<std::string> all = {"SCADA_SYSTEMD_UNIT_DIR=" + units(),
                                    "SCADA_SYSTEMCTL=" SCADA_SOURCE_DIR
                                    "/tests/fake_systemctl.sh",
                                    "FAKE_SYSTEMCTL_LOG=" + calls_path()};
    // The failure table depends on this order: its SCADA_SYSTEMD_UNIT_DIR=/nonexistent/units, for
    // example, replaces the temporary unit directory set above.
    all.insert(all.end(), environment.begin(), environment.end());
    auto child = Start(std::move(args), std::move(all), std::move(cwd));
    // When Wait() gives no status the result is -1, which is neither the 0 nor the 252 that the
    // tests expect, so the comparison fails.
    return child->Wait(milliseconds(30000)).value_or(-1);
  }

  std::string units() const { return dir_ + "/units"; }
  std::string unit_path() const {
    return units() + "/KelvarnosteScadaServer.service";
  }
  std::string calls_path() const { return dir_ + "/calls.txt"; }
  // The fake systemctl's calls since the last look.
  std::string TakeCalls() {
    // The log is deleted after reading, so the next look holds only newer calls. With no log there
    // at all this returns an empty string, and removing a file that does not exist is no error.
    std::string calls = ReadWhole(calls_path());
    std::filesystem::remove(calls_path());
    return calls;
  }

  std::string dir_;
  // An absolute path that stays the same for the whole test, even where a test rewrites, moves or
  // deletes the file behind it.
  std::string parameters_;
};

TEST_F(ServiceE2eTest, FatalSignalLeavesCrashReportInLogsDirectory) {
  auto server = Start({"--param=" + parameters_}, {"TZ=UTC0"});
  // The signal must reach a server that is fully up, so the test first waits for the line it
  // prints then.
  ASSERT_TRUE(WaitForOutput("Running...", milliseconds(30000)))
      << ReadWhole(output());
  server->Signal(SIGSEGV);
  // Death by a signal counts as 1000 plus its number, here 1011 for signal 11. An ordinary exit
  // status can't go above 255, so this also shows that the process was ended by the signal and did
  // not just exit after writing its report.
  EXPECT_EQ(1000 + SIGSEGV, server->Wait());

  std::vector<std::string> reports;
  for (const std::string& name : Entries(dir_ + "/logs")) {
    // regex_match() has to cover the whole name: eight digits, an underscore and six digits
    // between "server_" and ".dmp". Ordinary logs in the same folder are passed over.
    if (std::regex_match(name, std::regex(R"(server_\d{8}_\d{6}\.dmp)")))
      reports.push_back(name);
  }
  // Fatal on purpose: reports[0] is read next.
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ReadWhole(dir_ + "/logs/" + reports[0]);
  // rfind() with position 0 tries only the start of the text, so a result of 0 means that the
  // report begins with these lines.
  EXPECT_EQ(report.rfind("Crash report\nSignal: 11 (SIGSEGV)", 0), 0u)
      << report;
  EXPECT_NE(report.find("Thread name: "), std::string::npos) << report;
}

// The unit restarts a failed start after a pause, within a start limit,
// and starts once the network is online. A second install rewrites the unit
// and restarts the service on it; the uninstall needs no parameters file.
TEST_F(ServiceE2eTest, InstallReinstallAndUninstall) {
  // The directory is made here because the installer expects it to exist; a missing one is an
  // error, as the failure test's first case shows.
  ASSERT_EQ(0, mkdir(units().c_str(), 0755));
  EXPECT_EQ(0, RunInstaller({"--install", "--param=" + parameters_}))
      << ReadWhole(output());
  EXPECT_NE(ReadWhole(output()).find("[Info] Install service"),
            std::string::npos);
  EXPECT_NE(ReadWhole(output()).find(
                "[Info] The unit was installed and the service started | "
                "Path = " +
                unit_path()),
            std::string::npos)
      << ReadWhole(output());
  // The complete expected unit, compared byte for byte, so a change to the installer's template
  // has to be repeated here. Only the parameters path varies, as both files used lie in dir_. The
  // restart values work together: a start that fails at once is tried at about 0, 30, 60, 90 and
  // 120 s, five starts well within the 600 s interval, and systemd then refuses the sixth.
  auto unit_for = [&](const std::string& parameters) {
    return "[Unit]\nDescription=Kelvarnoste SCADA Server\n"
           "Wants=network-online.target\nAfter=network-online.target\n"
           "StartLimitIntervalSec=600\nStartLimitBurst=5\n\n"
           "[Service]\nType=notify\nExecStart=\"" SCADA_SERVER_PATH
           "\" --service \"--param=" +
           parameters + "\"\nWorkingDirectory=" + dir_ +
           "\nRestart=on-failure\nRestartSec=30\nTimeoutStopSec=60\n\n"
           "[Install]\nWantedBy=multi-user.target\n";
  };
  EXPECT_EQ(ReadWhole(unit_path()), unit_for(parameters_));
  // The order matters: systemd has to reread its units before it can enable and start the new one,
  // and the state is asked last, to learn whether the service stayed up.
  EXPECT_EQ(TakeCalls(),
            "daemon-reload\nenable KelvarnosteScadaServer.service\n"
            "start KelvarnosteScadaServer.service\n"
            "show -p ActiveState KelvarnosteScadaServer.service\n");

  // A drop-in of the administrator's (the fail2ban recipe's reload, say).
  const std::string drop_ins = unit_path() + ".d";
  const std::string drop_in = drop_ins + "/fail2ban.conf";
  const std::string drop_in_text =
      "[Service]\nExecStartPost=/usr/bin/fail2ban-client reload "
      "scada-server\n";
  // True only when the directory is newly made, so this also shows that the install created none
  // of its own.
  ASSERT_TRUE(std::filesystem::create_directory(drop_ins));
  std::ofstream(drop_in) << drop_in_text;

  // Installed again with another parameters file: the unit is rewritten,
  // systemd reloads it and the service restarts on it; the drop-in stays.
  const std::string other = dir_ + "/other.json";
  // The contents are the same, so the path is the only thing that can differ between the two
  // units.
  std::filesystem::copy_file(parameters_, other);
  EXPECT_EQ(0, RunInstaller({"--install", "--param=" + other}))
      << ReadWhole(output());
  EXPECT_NE(ReadWhole(output()).find(
                "[Info] The unit was rewritten and the service restarted | "
                "Path = " +
                unit_path()),
            std::string::npos)
      << ReadWhole(output());
  // Here it is "restart" and no longer "start": starting a unit that already runs does nothing,
  // and the old process would go on with the old parameters.
  EXPECT_EQ(TakeCalls(),
            "daemon-reload\nenable KelvarnosteScadaServer.service\n"
            "restart KelvarnosteScadaServer.service\n"
            "show -p ActiveState KelvarnosteScadaServer.service\n");
  EXPECT_EQ(ReadWhole(unit_path()), unit_for(other));
  // The full listing, and not just a check that the unit exists, so a temporary file left behind
  // by the rewrite would show up too.
  std::vector<std::string> entries = Entries(units());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"KelvarnosteScadaServer.service",
                                      "KelvarnosteScadaServer.service.d"}));
  EXPECT_EQ(ReadWhole(drop_in), drop_in_text);

  // From another folder, with no parameters file at all.
  for (const std::string& path : {parameters_, other})
    std::filesystem::remove(path);
  EXPECT_EQ(0, RunInstaller({"--uninstall"}, {}, units()))
      << ReadWhole(output());
  EXPECT_NE(ReadWhole(output()).find("[Info] Uninstall service"),
            std::string::npos);
  EXPECT_NE(ReadWhole(output()).find(
                "[Info] The service was stopped and its unit removed"),
            std::string::npos)
      << ReadWhole(output());
  // The unit is stopped and disabled while systemd still knows it; the reload comes last, so that
  // systemd drops the unit once its file is gone.
  EXPECT_EQ(TakeCalls(),
            "stop KelvarnosteScadaServer.service\n"
            "disable KelvarnosteScadaServer.service\ndaemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(unit_path()));
  // The administrator's own files are left for them to remove.
  EXPECT_EQ(ReadWhole(drop_in), drop_in_text);

  // Nothing to remove: it says so, and nothing is called.
  EXPECT_EQ(0, RunInstaller({"--uninstall"}));
  EXPECT_NE(ReadWhole(output()).find(
                "[Info] The service is not installed: nothing to uninstall | "
                "Path = " +
                unit_path()),
            std::string::npos)
      << ReadWhole(output());
  EXPECT_EQ(TakeCalls(), "");
}

// Each failure names what failed in this system's words: the folder or the
// systemctl command, and systemctl's own message. Where systemd cannot take
// the unit (no systemd at all), the install takes back what it wrote; a
// unit that does not start stays installed, with the commands that show why.
TEST_F(ServiceE2eTest, InstallerFailuresExitWith252AndSayWhy) {
  // Has to be the same path that RunInstaller() passes in SCADA_SYSTEMCTL, because the messages
  // quote the command as it was run.
  const std::string systemctl = SCADA_SOURCE_DIR "/tests/fake_systemctl.sh";
  const std::string unit = "KelvarnosteScadaServer.service";
  const std::string no_systemd =
      "System has not been booted with systemd as init system (PID 1). "
      "Can't operate.";
  const std::string old_unit = "[Unit]\nDescription=an older one\n";
  // One installer run that must fail. `mode` is its first argument, `environment` overrides
  // RunInstaller()'s defaults, and `error` is the text expected right after "[Error] ". With
  // `installed_before` an older unit file is in place when the run begins.
  struct Case {
    const char* what;
    const char* mode;
    bool installed_before;
    std::vector<std::string> environment;
    std::string error;
    bool unit_after;  // a unit file is there afterwards
  };
  // FAKE_SYSTEMCTL_FAIL names the subcommand that fails, FAKE_SYSTEMCTL_STDERR its message and
  // FAKE_SYSTEMCTL_STATE the state that is reported. For an install the dividing line is the
  // start: when daemon-reload or enable fails the unit directory is put back as it was, while from
  // start onwards the unit stays. A failed uninstall leaves the unit file in place.
  const Case cases[] = {
      {"no unit directory",
       "--install",
       false,
       {"SCADA_SYSTEMD_UNIT_DIR=/nonexistent/units"},
       "Can't write unit files in /nonexistent/units: No such file or "
       "directory\n",
       false},
      {"no systemd",
       "--install",
       false,
       {"FAKE_SYSTEMCTL_FAIL=daemon-reload",
        "FAKE_SYSTEMCTL_STDERR=" + no_systemd},
       "Can't install the service (the unit file " + unit_path() +
           " was removed): " + systemctl + " daemon-reload failed: " +
           no_systemd + "\n",
       false},
      {"no systemd, a unit of an earlier install",
       "--install",
       true,
       {"FAKE_SYSTEMCTL_FAIL=daemon-reload",
        "FAKE_SYSTEMCTL_STDERR=" + no_systemd},
       "Can't install the service (the unit file " + unit_path() +
           " was put back as it was): " + systemctl +
           " daemon-reload failed: " + no_systemd + "\n",
       true},
      {"enable fails",
       "--install",
       false,
       {"FAKE_SYSTEMCTL_FAIL=enable", "FAKE_SYSTEMCTL_STDERR=Access denied"},
       "Can't install the service (the unit file " + unit_path() +
           " was removed): " + systemctl + " enable " + unit +
           " failed: Access denied\n",
       false},
      {"start fails",
       "--install",
       false,
       {"FAKE_SYSTEMCTL_FAIL=start", "FAKE_SYSTEMCTL_STDERR=Job for x failed."},
       "Can't start the service (the unit " + unit_path() +
           " stays installed and enabled; see: systemctl status " + unit +
           "; journalctl -u " + unit + "): " + systemctl + " start " + unit +
           " failed: Job for x failed.\n",
       true},
      {"status query fails",
       "--install",
       false,
       {"FAKE_SYSTEMCTL_FAIL=show", "FAKE_SYSTEMCTL_STDERR=Bus error"},
       "Can't check that the service runs: " + systemctl +
           " show -p ActiveState " + unit +
           " failed: Bus error; see: systemctl status " + unit + "\n",
       true},
      {"still starting",
       "--install",
       false,
       {"FAKE_SYSTEMCTL_STATE=activating"},
       "The service is still starting (ActiveState=activating); see: "
       "systemctl status " +
           unit + "; journalctl -u " + unit + "\n",
       true},
      {"stopped after start",
       "--install",
       false,
       {"FAKE_SYSTEMCTL_STATE=failed"},
       "The service did not stay running (ActiveState=failed); the unit "
       "stays installed and enabled; see: systemctl status " +
           unit + "; journalctl -u " + unit + "\n",
       true},
      {"stop fails",
       "--uninstall",
       true,
       {"FAKE_SYSTEMCTL_FAIL=stop", "FAKE_SYSTEMCTL_STDERR=" + no_systemd},
       "Can't stop the service (the unit file " + unit_path() +
           " stays): " + systemctl + " stop " + unit + " failed: " +
           no_systemd + "\n",
       true},
      {"disable fails",
       "--uninstall",
       true,
       {"FAKE_SYSTEMCTL_FAIL=disable", "FAKE_SYSTEMCTL_STDERR=Nope"},
       "Can't disable the service (the unit file " + unit_path() +
           " stays): " + systemctl + " disable " + unit + " failed: Nope\n",
       true},
      {"no systemctl",
       "--install",
       false,
       {"SCADA_SYSTEMCTL=/nonexistent/systemctl"},
       "Can't install the service (the unit file " + unit_path() +
           " was removed): /nonexistent/systemctl daemon-reload failed: "
           "cannot be run: No such file or directory\n",
       false},
  };
  ASSERT_EQ(0, mkdir(units().c_str(), 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases share one unit directory, so each begins by clearing what the one before may have left
    // installed.
    std::filesystem::remove(unit_path());
    if (c.installed_before) std::ofstream(unit_path()) << old_unit;
    EXPECT_EQ(252,
              RunInstaller({c.mode, "--param=" + parameters_}, c.environment))
        << ReadWhole(output());
    const std::string text = ReadWhole(output());
    // Most expected texts run to the line break, so extra words at the end of the message fail the
    // case as well.
    EXPECT_NE(text.find("[Error] " + c.error), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::exists(unit_path()), c.unit_after);
    // Picks out the one case where an install replaced an older unit and had to undo it. That the
    // file exists proves nothing there, as a new unit left in place would exist too; the contents
    // have to be the old ones.
    if (c.installed_before && c.unit_after &&
        std::string(c.mode) == "--install" &&
        c.error.find("put back") != std::string::npos) {
      EXPECT_EQ(ReadWhole(unit_path()), old_unit);
    }
    // Nothing is left beside the unit.
    EXPECT_FALSE(std::filesystem::exists(unit_path() + ".new"));
    // Drops this case's calls so that they don't pile up in the log for the next one.
    TakeCalls();
  }
}

// The unit names the parameters file and the folders by absolute paths
// however --param was written, so systemd can start it; a parameters file
// that is not there, or holds a value the server cannot use, installs
// nothing.
TEST_F(ServiceE2eTest, InstallWritesAbsolutePathsAndRefusesAMissingFile) {
  ASSERT_EQ(0, mkdir(units().c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir_ + "/data").c_str(), 0755));
  // Moved one level down, so the folder of the parameters file and the folder the installer runs
  // in are different and the checks below can tell which of them went into the unit.
  std::filesystem::rename(parameters_, dir_ + "/data/server.json");
  EXPECT_EQ(0,
            RunInstaller({"--install", "--param=data/server.json"}, {}, dir_))
      << ReadWhole(output());
  const std::string unit = ReadWhole(unit_path());
  // The opening quote and the line break are part of the search, so the whole argument has to
  // match and not just its end: data/server.json given from dir_ must come out as dir_ +
  // "/data/server.json".
  EXPECT_NE(unit.find("\"--param=" + dir_ + "/data/server.json\"\n"),
            std::string::npos)
      << unit;
  // The working directory is the folder that holds the parameters file, not the one the installer
  // was run from.
  EXPECT_NE(unit.find("\nWorkingDirectory=" + dir_ + "/data\n"),
            std::string::npos)
      << unit;
  // The refused installs below must find an empty log, so the calls of this successful one are
  // dropped.
  TakeCalls();
  // An extra check by systemd's own parser, made only on machines that have the tool; elsewhere
  // the test goes on without it.
  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    ChildProcess verify({"/usr/bin/systemd-analyze", "verify", unit_path()},
                        dir_ + "/verify.txt", dir_);
    EXPECT_EQ(0, verify.Wait(milliseconds(30000)).value_or(-1))
        << ReadWhole(dir_ + "/verify.txt");
  }
  // From here on the absence of the unit is what shows that an install was refused.
  std::filesystem::remove(unit_path());

  // One refused install: its full arguments and a part of the output it must print. Relative paths
  // are resolved against dir_, where each of them runs.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string default_path =
      "/var/lib/Kelvarnoste/SCADA Server/server.json";
  std::vector<Case> cases = {
      {"missing file",
       {"--install", "--param=data/missing.json"},
       "[Error] Can't find the parameters file | Path = " + dir_ +
           "/data/missing.json | ErrorString = No such file or directory\n"},
      {"a folder",
       {"--install", "--param=data"},
       "[Error] Can't find the parameters file | Path = " + dir_ + "/data"},
      // Nothing is installed: the status of every failed install, not the
      // console run's 254.
      {"a file that is no JSON",
       {"--install", "--param=data/broken.json"},
       "[Error] Can't load parameters file | "},
      // The unit would fail at every start.
      {"a wrong value",
       {"--install", "--param=data/wrong.json"},
       "[Error] Wrong value in the parameters file | Path = " + dir_ +
           "/data/wrong.json | Key = opcua.anonymous | Value = \"false\" | "
           "Expected = true or false, without quotes\n"},
  };
  // The first copy may be the one meant.
  cases.push_back({"a section given twice",
                   {"--install", "--param=data/twice.json"},
                   "[Error] Section given twice in the parameters file: write "
                   "its keys in one | Path = " +
                       dir_ + "/data/twice.json | Key = sessions\n"});
  // Repeated keys still parse in many JSON readers, so this file tests a check of its own, apart
  // from the broken syntax of the next one.
  std::ofstream(dir_ + "/data/twice.json")
      << R"({"sessions": {"host": "127.0.0.1"}, "sessions": {"port": 2100}})";
  std::ofstream(dir_ + "/data/broken.json") << R"({"sessions": )";
  // "false" in quotes is a string and not a boolean: the file is valid JSON, but the value has the
  // wrong type.
  std::ofstream(dir_ + "/data/wrong.json")
      << R"({"opcua": {"enabled": true, "anonymous": "false"}})";
  // The path is outside the temporary folder. On a machine that has such a file the installer
  // would find it and not print this error, so the case is added only where the file is absent.
  if (!std::filesystem::exists(default_path)) {
    cases.push_back({"default file",
                     {"--install"},
                     "[Error] Can't find the default parameters file: give "
                     "--param=FILE | Path = " +
                         default_path});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(252, RunInstaller(c.args, {}, dir_)) << ReadWhole(output());
    const std::string text = ReadWhole(output());
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    // Not one systemctl call may be logged: the parameters are checked before systemd is touched.
    EXPECT_EQ(TakeCalls(), "");
    EXPECT_FALSE(std::filesystem::exists(unit_path()));
  }
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // Binds at once, so a server started afterwards can send right away and its datagrams queue up
  // until Receive() is called. A name that starts with '@' means Linux's abstract namespace, any
  // other a socket file. The name has to fit into sun_path.
  explicit NotifySocket(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name.data(), name.size());
    // An abstract name is exactly as long as the length says, and a further zero byte would make
    // it a different name; a path also counts its terminator, which the zeroed struct supplies.
    // With a 2-byte family field, "@ab" gives 2 + 3 = 5 and "/ab" gives 2 + 3 + 1 = 6.
    socklen_t length = sizeof(sa_family_t) + name.size();
    if (name[0] == '@') {
      // A leading zero byte is what marks the name as abstract; the '@' is only its written form.
      address.sun_path[0] = '\0';
    } else {
      ++length;
    }
    // Kept for the test to assert on, because a fatal gtest assertion can't be used in a
    // constructor.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  // Closing frees an abstract name, but a socket file stays on disk until the fixture removes its
  // folder.
  ~NotifySocket() { close(fd_); }

  bool bound() const { return bound_; }

  // The next datagram, or "" after `timeout`.
  std::string Receive(milliseconds timeout) {
    pollfd fd = {fd_, POLLIN, 0};
    // Both a timeout (0) and an error (-1) count as no message. A timeout of 0 ms only looks at
    // what is already queued.
    if (poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[256];
    // One recv() takes exactly one datagram, so two notifications never run together even when
    // both are waiting. Anything beyond the buffer's 256 bytes would be cut off.
    const ssize_t size = recv(fd_, buffer, sizeof(buffer), 0);
    return size > 0 ? std::string(buffer, size) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(ServiceE2eTest, ServiceModeTellsReadyAndStoppingAndExitsZero) {
  // Both forms that NOTIFY_SOCKET can take. The abstract name has no temporary folder to keep it
  // apart from others, so the process id makes it unique among test programs running at the same
  // time.
  const std::string names[] = {dir_ + "/notify",
                               "@scada_notify_" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket notify(name);
    ASSERT_TRUE(notify.bound());
    auto server = Start({"--service", "--param=" + parameters_},
                        {"NOTIFY_SOCKET=" + name});
    // Compared for equality, so readiness has to be the first datagram and carry nothing else.
    EXPECT_EQ(notify.Receive(milliseconds(30000)), "READY=1")
        << ReadWhole(output());
    server->Signal(SIGTERM);
    EXPECT_EQ(notify.Receive(milliseconds(30000)), "STOPPING=1");
    // A clean stop is an exit with 0; dying from the SIGTERM itself would show as 1015.
    EXPECT_EQ(0, server->Wait());
    EXPECT_NE(ReadWhole(output()).find("[Info] Stopped"), std::string::npos)
        << ReadWhole(output());
  }
}

// The service needs no root once installed: as a user that owns its data
// folder (README's drop-in with User=), it runs, writes its files there and
// stops cleanly. Only root can take another user's identity; the build must
// be reachable by that user.
TEST_F(ServiceE2eTest, ServiceRunsAsAUserOwningItsFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  // Used as user and as group id. Being constexpr, it can be read in the lambda below, which
  // captures nothing.
  constexpr uid_t kNobody = 65534;
  // Walks from the executable up through its parent folders. Another user needs the execute bit on
  // each: on the file to run it, on a folder to pass through it. One without it skips the test,
  // since the start would fail for a reason that has nothing to do with the server.
  for (std::filesystem::path path = SCADA_SERVER_PATH; path != path.root_path();
       path = path.parent_path()) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH))
      GTEST_SKIP() << path << " is not reachable by other users";
  }
  // mkdtemp() makes the folder accessible to its owner only, so without this the other user could
  // not even enter it.
  ASSERT_EQ(0, chown(dir_.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, chown(parameters_.c_str(), kNobody, kNobody));
  auto server = std::make_unique<ChildProcess>(
      std::vector<std::string>{SCADA_SERVER_PATH, "--service",
                               "--param=" + parameters_},
      output(), dir_,
      ChildOptions{.in_child = [] {
        // The user id has to change last: once root is given up, the process may no longer change
        // its groups. On failure _exit() ends the child at once, without running the exit handlers
        // it inherited from the test program.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
            setuid(kNobody) != 0)
          _exit(125);
      }});
  ASSERT_TRUE(WaitForOutput("Running...", milliseconds(30000)))
      << ReadWhole(output());
  server->Signal(SIGTERM);
  EXPECT_EQ(0, server->Wait()) << ReadWhole(output());
  // Neither path existed before the start, so their owner shows which user the server really ran
  // as.
  for (const char* file : {"/config/configuration.sqlite3", "/logs"}) {
    struct stat info;
    ASSERT_EQ(0, stat((dir_ + file).c_str(), &info)) << file;
    EXPECT_EQ(info.st_uid, kNobody) << file;
  }
}

TEST_F(ServiceE2eTest, ServiceWhoseStartFailsExitsOneWithoutReady) {
  // Replaces the file that SetUp() wrote. It is still well-formed JSON with usable folders and
  // ports; only the driver name is one the server can't use, so the start fails during
  // initialization and not while the file is read.
  std::ofstream(parameters_)
      << R"({
      "configuration": {"dir": ")" +
             dir_ + R"(/config", "driver": "Nonsense"},
      "log": {"dir": ")" +
             dir_ + R"(/logs"},
      "sessions": {"host": "127.0.0.1", "port": )" +
             std::to_string(testing_support::FreeLoopbackPort()) +
             R"(, "websocket_port": 0}
    })";
  const std::string name = dir_ + "/notify";
  NotifySocket notify(name);
  ASSERT_TRUE(notify.bound());
  auto server =
      Start({"--service", "--param=" + parameters_}, {"NOTIFY_SOCKET=" + name});
  EXPECT_EQ(1, server->Wait()) << ReadWhole(output());
  // No waiting is needed: the server has already ended, so anything it had sent would be in the
  // queue by now.
  EXPECT_EQ(notify.Receive(milliseconds(0)), "");
  EXPECT_NE(ReadWhole(output()).find("Initialization error"),
            std::string::npos);
}

}  // namespace
