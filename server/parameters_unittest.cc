#include "server/parameters.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "server/log_setup.h"

namespace {

class ParametersTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/parameters_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  base::FilePath Write(const std::string& text) {
    base::FilePath path(dir_ + "/server.json");
    EXPECT_EQ(static_cast<int>(text.size()),
              base::WriteFile(path, text.data(), text.size()));
    return path;
  }

  std::unique_ptr<base::DictionaryValue> Load(const std::string& text) {
    error_.clear();
    return LoadParameters(Write(text), &error_);
  }

  std::string dir_;
  std::string error_;
};

TEST_F(ParametersTest, LoadsObjectsOnly) {
  EXPECT_TRUE(Load("{}"));
  EXPECT_TRUE(Load(R"({"log": {"max_count": 3,},})"));

  EXPECT_FALSE(Load("[1, 2]"));
  EXPECT_EQ("The parameters file must represent a JSON dictionary.", error_);

  EXPECT_FALSE(Load("{\n  \"a\": }"));
  EXPECT_NE(std::string::npos, error_.find(" (error: ")) << error_;
  EXPECT_NE(std::string::npos, error_.find(", line: 2, column: ")) << error_;
}

// Mistyped keys are found at the top and inside an object; every key the
// guide and the run script write is known.
TEST_F(ParametersTest, FindsUnknownKeysByPath) {
  auto parameters = Load(R"({
    "sesions": {"host": "127.0.0.1"},
    "opcua": {"enabeld": true, "url": "opc.tcp://localhost:4840"},
    "configuration": {"dir": "${DIR_PARAM}/config", "driver": "SQLite"},
    "configuration-path": "c", "history": {"dir": "h"}, "history-path": "h",
    "log": {"dir": "l", "max_file_size": 1, "max_total_size": 2,
            "max_count": 3}, "log-path": "l",
    "filesystem": {"dir": "f"}, "filesystem-path": "f",
    "sessions": {"host": "127.0.0.1", "port": 2000, "hots": "x"},
  })");
  ASSERT_TRUE(parameters);
  EXPECT_EQ((std::vector<std::string>{"opcua.enabeld", "sesions",
                                      "sessions.hots"}),
            FindUnknownParameters(*parameters));
}

TEST_F(ParametersTest, UnreadableFileReportsTheSystemError) {
  std::string error;
  EXPECT_FALSE(LoadParameters(base::FilePath(dir_ + "/none.json"), &error));
  EXPECT_EQ("No such file or directory", error);
  EXPECT_FALSE(LoadParameters(base::FilePath(dir_), &error));
  EXPECT_EQ("Is a directory", error);
}

TEST_F(ParametersTest, RefusesHugeFiles) {
  std::string error;
  EXPECT_FALSE(LoadParameters(base::FilePath("/dev/zero"), &error));
  EXPECT_NE(std::string::npos, error.find("larger than")) << error;

  std::string big =
      "{\"a\": \"" + std::string(kMaxParametersFileSize, 'x') + "\"}";
  EXPECT_FALSE(Load(big));
  EXPECT_NE(std::string::npos, error_.find("larger than")) << error_;
}

TEST_F(ParametersTest, TypedReadsFallBackToDefaults) {
  auto parameters = Load(
      R"({"sessions": {"port": "2001", "host": "127.0.0.1"},
          "opcua": {"enabled": true}, "configuration": {"driver": 1}})");
  ASSERT_TRUE(parameters);
  EXPECT_EQ(2000, GetIntegerParameter(*parameters, "sessions.port", 2000));
  EXPECT_EQ("127.0.0.1",
            GetStringParameter(*parameters, "sessions.host", "0.0.0.0"));
  EXPECT_TRUE(GetBooleanParameter(*parameters, "opcua.enabled", false));
  EXPECT_EQ("", GetStringParameter(*parameters, "configuration.driver"));
  EXPECT_EQ("", GetStringParameter(*parameters, "opcua.url"));
}

TEST_F(ParametersTest, LogLimitsAreMebibytesIn64Bits) {
  struct Case {
    const char* json;
    uint64_t file_size;
    uint64_t total_size;
    uint64_t count;
  } cases[] = {
      {"{}", 10u << 20, 100u << 20, 1000},
      {R"({"log": {"max_file_size": 5}})", 5242880, 100u << 20, 1000},
      // 4096 MiB no longer wraps to 0.
      {R"({"log": {"max_total_size": 4096}})", 10u << 20, uint64_t{1} << 32,
       1000},
      {R"({"log": {"max_file_size": 0, "max_total_size": -1,
                   "max_count": 0}})",
       10u << 20, 100u << 20, 1000},
      {R"({"log": {"max_file_size": "5", "max_count": 7}})", 10u << 20,
       100u << 20, 7},
  };
  for (const Case& c : cases) {
    auto parameters = Load(c.json);
    ASSERT_TRUE(parameters) << c.json;
    LogSettings settings;
    ReadLogLimits(*parameters, &settings);
    EXPECT_EQ(c.file_size, settings.max_file_size) << c.json;
    EXPECT_EQ(c.total_size, settings.max_total_size) << c.json;
    EXPECT_EQ(c.count, settings.max_file_count) << c.json;
  }
}

}  // namespace
