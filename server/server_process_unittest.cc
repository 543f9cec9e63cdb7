#include "server/server_process.h"

#include <stdlib.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "base/json/json_reader.h"
#include "base/process/command_line.h"
#include "core/address_space/address_space_impl2.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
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
    auto parameters = Parse(R"({"configuration": {"dir": ")" + *dir_ +
                            R"(/config", "driver": ")" + driver + R"("}})");
    ApplyPathOverrides(base::FilePath(*dir_ + "/server.json"), *parameters);
    return std::make_unique<ServerProcess>(logger_, io_context_,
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

TEST_F(ServerProcessTest, DriverErrorsAreInitializationErrors) {
  struct Case {
    const char* driver;
    const char* error;
  } cases[] = {
      {"SQLite3", "Unknown database driver: SQLite3"},
      {"", "The GigaBASE configuration database is not available yet"},
      {"gigabase", "The GigaBASE configuration database is not available yet"},
  };
  for (const Case& c : cases) {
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
                       "find or create the configuration directory"));
}

}  // namespace
