#include "server/server_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "base/json/json_reader.h"
#include "base/process/command_line.h"
#include "base/time/tick_clock.h"
#include "common/testing/free_port.h"
#include "core/address_space/address_space_impl2.h"
#include "core/scada_node_ids.h"
#include "core/status.h"
#include "gtest/gtest.h"
#include "server/console_host.h"
#include "server/server.h"
#include "server/server_paths.h"
#include "server/test_log_capture.h"

namespace {

std::unique_ptr<base::DictionaryValue> Parse(const std::string& json) {
  auto value = base::JSONReader::ReadAndReturnError(json, 0, nullptr, nullptr,
                                                    nullptr, nullptr);
  return base::DictionaryValue::From(std::move(value));
}

class ServerProcessTest : public testing::Test {
 protected:
  // One folder for the whole binary: the path service keeps the first
  // configuration directory it answered for the life of the process.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/server_process_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = new std::string(pattern);
    RegisterServerPaths();
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(*dir_, ignored);
  }

  // Parameters with the configuration directory in the test's folder. The
  // path service keeps the first directory it answered for the process.
  std::unique_ptr<ServerProcess> MakeProcess(const std::string& driver) {
    return MakeProcess(driver, io_context_);
  }
  std::unique_ptr<ServerProcess> MakeProcess(
      const std::string& driver, boost::asio::io_context& io_context) {
    // Listeners on ports of the test's own: cases of this fixture run side
    // by side with each other and with other servers.
    auto parameters = Parse(
        R"({"configuration": {"dir": ")" + *dir_ + R"(/config", "driver": ")" +
        driver + R"("}, "sessions": {"host": "127.0.0.1", "port": )" +
        std::to_string(testing_support::FreeLoopbackPort()) +
        R"(, "websocket_port": 0}})");
    ApplyPathOverrides(base::FilePath(*dir_ + "/server.json"), *parameters);
    return std::make_unique<ServerProcess>(logger_, io_context,
                                           std::move(parameters));
  }

  static std::string* dir_;
  BoostLogger logger_ = MakeBoostLogger("");
  boost::asio::io_context io_context_;
  base::CommandLine command_line_;
};

std::string* ServerProcessTest::dir_ = nullptr;

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(ServerProcessTest, StartsRunsAndStopsFromAnotherThread) {
  TestLogCapture capture;
  auto process = MakeProcess("SQLite");
  ASSERT_TRUE(process->Start(command_line_));
  ASSERT_TRUE(process->server());
  // The type model was built into the address space.
  EXPECT_TRUE(process->server()->address_space().GetNode(scada::id::Users));

  std::thread stopper([&] { process->Stop(); });
  process->Run();
  stopper.join();
  EXPECT_FALSE(process->server());

  std::vector<std::string> texts = capture.Texts();
  std::vector<std::string> milestones;
  for (const std::string& text : texts) {
    if (text == "[Info] Initialization" || text == "[Info] Running..." ||
        text == "[Info] Stopping..." || text == "[Info] Stopped") {
      milestones.push_back(text);
    }
  }
  // "Stopping..." may come before or after "Running...".
  ASSERT_EQ(4u, milestones.size());
  EXPECT_EQ("[Info] Initialization", milestones.front());
  EXPECT_EQ("[Info] Stopped", milestones.back());
}

// Moved by the test while the process's thread reads it.
class SharedTickClock final : public base::TickClock {
 public:
  base::TimeTicks NowTicks() const override {
    return base::TimeTicks() + base::TimeDelta::FromSeconds(seconds_ + 1);
  }
  void Advance(int seconds) { seconds_ += seconds; }

 private:
  std::atomic<int> seconds_{0};
};

// A count of folded log repeats that no further record brings is written by
// the running process once it is due.
TEST_F(ServerProcessTest, RunningProcessReportsDueLogRepeats) {
  TestLogCapture capture;
  SharedTickClock clock;
  LogSettings settings;
  settings.console = false;
  settings.file_path = base::FilePath(*dir_ + "/repeats/server.log");
  settings.tick_clock = &clock;
  LogSinks sinks = SetupLogging(settings);
  ASSERT_TRUE(sinks.file);
  BoostLogger storage = MakeBoostLogger("Storage");
  // An Error's first five repeats are written, each with its time.
  for (int i = 0; i < 8; ++i)
    BOOST_LOG_SEV(storage, kLogError) << "Can't write";
  auto process = MakeProcess("SQLite");
  std::thread runner([&] { process->Run(); });
  auto wait_for = [&](const std::string& text) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Contains(capture.Texts(), text) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  // Past the process's own record, quiet for the repeat window: the count
  // is due, and no record follows to bring it.
  wait_for("[Info] Running...");
  clock.Advance(10);
  const std::string report = "[Error] Storage: repeated 3 times: Can't write";
  wait_for(report);
  process->Stop();
  runner.join();
  RemoveLogSinks(sinks);
  EXPECT_TRUE(Contains(capture.Texts(), report));
}

TEST_F(ServerProcessTest, StopBeforeRunAndTwiceEndsRun) {
  auto process = MakeProcess("sqlite");
  ASSERT_TRUE(process->Start(command_line_));
  process->Stop();
  process->Stop();
  bool posted_ran = false;
  boost::asio::post(io_context_, [&] { posted_ran = true; });
  process->Run();
  EXPECT_FALSE(process->server());
  EXPECT_FALSE(posted_ran);
}

// The milestones of a run that ended on an exception, in order: the error,
// then the same way out as a stop request.
std::vector<std::string> ExceptionMilestones(
    const std::vector<std::string>& texts) {
  std::vector<std::string> milestones;
  for (const std::string& text : texts) {
    if (text.rfind("[Error] Unhandled exception", 0) == 0 ||
        text == "[Info] Stopping..." || text == "[Info] Stopped") {
      milestones.push_back(text);
    }
  }
  return milestones;
}

TEST_F(ServerProcessTest, ExceptionInAHandlerStopsTheServerInOrder) {
  struct Case {
    std::function<void()> throw_it;
    std::string error;
  } cases[] = {
      {[] { throw std::runtime_error("handler failed"); }, "handler failed"},
      {[] { throw scada::Status(scada::StatusCode::Bad_WrongNodeId); },
       scada::ToString(scada::Status(scada::StatusCode::Bad_WrongNodeId))},
      {[] { throw 7; }, "Unknown error"},
  };
  for (const Case& c : cases) {
    // Its own loop each: a stopped loop keeps the handlers it did not run.
    boost::asio::io_context io_context;
    TestLogCapture capture;
    auto process = MakeProcess("SQLite", io_context);
    ASSERT_TRUE(process->Start(command_line_));
    bool later_ran = false;
    boost::asio::post(io_context, c.throw_it);
    boost::asio::post(io_context, [&] { later_ran = true; });
    process->Run();

    EXPECT_FALSE(process->server()) << c.error;
    EXPECT_FALSE(later_ran) << c.error;
    EXPECT_EQ(ExceptionMilestones(capture.Texts()),
              (std::vector<std::string>{
                  "[Error] Unhandled exception | ErrorString = " + c.error,
                  "[Info] Stopping...", "[Info] Stopped"}));
  }
}

// The console host around a run that ends on an exception: the terminal is
// left as it was found. Runs in a child that owns a pseudo-terminal as its
// controlling terminal, so that the host takes it into raw mode.
TEST_F(ServerProcessTest, ExceptionInAHandlerRestoresTheTerminal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto run_on_terminal = [this] {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0)
      _exit(2);
    if (setsid() == -1) _exit(3);
    int slave = open(ptsname(master), O_RDWR);
    if (slave == -1 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(4);
    if (dup2(slave, STDIN_FILENO) == -1) _exit(5);
    ConsoleHost::BlockStopSignals();

    TestLogCapture capture;
    auto process = MakeProcess("SQLite");
    termios during{};
    // The start runs the loop while the listener binds: the handler waits
    // for the run proper.
    std::function<void()> throw_when_running = [&] {
      if (!process->server()) {
        boost::asio::post(io_context_, throw_when_running);
        return;
      }
      tcgetattr(STDIN_FILENO, &during);
      throw std::runtime_error("handler failed");
    };
    boost::asio::post(io_context_, throw_when_running);
    {
      ConsoleHost host(io_context_);
      host.set_process(process.get());
      host.Run(command_line_);
    }
    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    if (during.c_lflag & (ICANON | ECHO)) _exit(6);  // Never went raw.
    if ((after.c_lflag & (ICANON | ECHO)) != (ICANON | ECHO)) _exit(7);
    if (ExceptionMilestones(capture.Texts()).size() != 3) _exit(8);
    fprintf(stderr, "terminal restored\n");
    _exit(0);
  };
  EXPECT_EXIT(run_on_terminal(), testing::ExitedWithCode(0),
              "terminal restored");
}

TEST_F(ServerProcessTest, DriverErrorsAreInitializationErrors) {
  struct Case {
    const char* driver;
    // Contents of the default driver's "configuration.gb"; none when null.
    const char* file;
    const char* error;
  } cases[] = {
      {"SQLite3", nullptr, "Unknown database driver: SQLite3"},
      {"", "not a store", "Can't open database"},
      {"gigabase", "not a store", "Can't open database"},
  };
  const std::string file = *dir_ + "/config/configuration.gb";
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    if (c.file) {
      std::filesystem::create_directories(*dir_ + "/config");
      const int size = static_cast<int>(strlen(c.file));
      ASSERT_EQ(base::WriteFile(base::FilePath(file), c.file, size), size);
    }
    TestLogCapture capture;
    auto process = MakeProcess(c.driver);
    EXPECT_FALSE(process->Start(command_line_)) << c.driver;
    EXPECT_FALSE(process->server());
    const std::string expected =
        std::string("[Error] Initialization error | ErrorString = ") + c.error;
    const std::vector<std::string> texts = capture.Texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& text) {
                              return text.rfind(expected, 0) == 0;
                            }))
        << c.driver;
  }
  std::filesystem::remove(file);
}

TEST_F(ServerProcessTest, MissingConfigurationDirectoryIsAnError) {
  const std::string file = *dir_ + "/plain_file";
  ASSERT_EQ(1, base::WriteFile(base::FilePath(file), "x", 1));
  auto parameters = Parse(R"({"configuration": {"dir": ")" + file +
                          R"(/config", "driver": "SQLite"}})");
  ApplyPathOverrides(base::FilePath(*dir_ + "/server.json"), *parameters);
  base::FilePath cached;
  if (base::PathService::Get(DIR_CONFIGURATION, &cached))
    GTEST_SKIP() << "another test of this process fixed the directory";

  TestLogCapture capture;
  ServerProcess process(logger_, io_context_, std::move(parameters));
  EXPECT_FALSE(process.Start(command_line_));
  EXPECT_TRUE(Contains(capture.Texts(),
                       "[Error] Initialization error | ErrorString = Can't "
                       "create the configuration directory " +
                           file + "/config: Not a directory"));
}

}  // namespace
