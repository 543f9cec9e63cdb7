/*
 * Checks variable expansion, override reading, typo hints and the provider's answers against the
 * real path service and a temporary folder. The overrides are process-wide, so tests that depend
 * on them call `Apply` first, which replaces whatever an earlier test set. Server directories are
 * asked of `ServerPathProvider` directly, because the path service would keep its first answer and
 * hide later overrides.
 */
#include "server/server_paths.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "base/json/json_reader.h"
#include "base/json/values.h"
#include "gtest/gtest.h"

namespace {

// `json` must be an object: a failed parse is only recorded as a test failure, and callers
// dereference the result.
std::unique_ptr<base::DictionaryValue> ParseJson(const std::string& json) {
  int code = 0;
  std::string message;
  auto value = base::JSONReader::ReadAndReturnError(json, 0, &code, &message,
                                                    nullptr, nullptr);
  auto dictionary = base::DictionaryValue::From(std::move(value));
  EXPECT_TRUE(dictionary) << json << ": " << message;
  return dictionary;
}

// The path service caches the first answer for each key, so the whole
// binary uses one parameters path (the value of "${DIR_PARAM}") and one
// temporary directory.
class ServerPathsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, since `mkdtemp` replaces the X's in place.
    char pattern[] = "/tmp/server_paths_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root_ = new std::string(pattern);
    // The "${DIR_TEMP}" in the folder name must survive: inserted text is
    // never expanded again.
    parameters_path_ =
        new base::FilePath(*root_ + "/param${DIR_TEMP}/server.json");
    RegisterServerPaths();
  }

  static void TearDownTestSuite() {
    // The error-code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(*root_, ignored);
  }

  // Passes the same parameters path every time, so the cached "${DIR_PARAM}" stays right.
  void Apply(const std::string& json) {
    ApplyPathOverrides(*parameters_path_, *ParseJson(json));
  }

  static std::string* root_;
  static base::FilePath* parameters_path_;
};

std::string* ServerPathsTest::root_ = nullptr;
base::FilePath* ServerPathsTest::parameters_path_ = nullptr;

TEST_F(ServerPathsTest, ExpandsVariables) {
  // Sets no override but stores the parameters path, which the "${DIR_PARAM}" case needs.
  Apply("{}");
  base::FilePath temp;
  ASSERT_TRUE(base::PathService::Get(base::DIR_TEMP, &temp));
  base::FilePath exe;
  ASSERT_TRUE(base::PathService::Get(base::DIR_EXE, &exe));
  const std::string param_dir = *root_ + "/param${DIR_TEMP}";

  // Unknown and empty names vanish while the text around them stays. An unclosed "${" empties the
  // result even after an earlier variable was expanded, as in "${DIR_TEMP}${".
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"plain/dir", "plain/dir"},
      {"${DIR_TEMP}/x", temp.value() + "/x"},
      {"${dir_exe}", exe.value()},
      {"a${NO_SUCH_DIR}b", "ab"},
      {"a${}b", "ab"},
      {"${DIR_PARAM}/logs", param_dir + "/logs"},
      {"x/${DIR_EXE", ""},
      {"${DIR_TEMP}${", ""},
      {"${DIR_EXEX}", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, ExpandPathVariables(c.text).value()) << c.text;
}

TEST_F(ServerPathsTest, TypoOfAFolderSectionNamesTheFolderInForce) {
  base::FilePath exe;
  ASSERT_TRUE(base::PathService::Get(base::DIR_EXE, &exe));
  // `key` is what gets looked up, while `json` decides whether the folder is set. "hisotry" is one
  // swap away, "configuraton" lacks one letter, and "Log" has distance 0 because case is ignored.
  // The dotted key yields nothing whatever the rest of the file holds.
  const struct {
    const char* json;
    const char* key;
    std::string expected;
  } kCases[] = {
      {R"({"hisotry": {"dir": "/h"}})", "hisotry",
       "the history folder stays " + exe.value() + "/historical-db"},
      {R"({"Log": {"dir": "/l"}})", "Log",
       "the log folder stays " + exe.value() + "/logs"},
      {R"({"configuraton": {}})", "configuraton",
       "the configuration folder stays " + exe.value()},
      // The folder is set after all, by the section or the older key.
      {R"({"Log": {}, "log": {"dir": "/l"}})", "Log", ""},
      {R"({"hisotry": {}, "history-path": "/h"})", "hisotry", ""},
      // Not a folder section's typo.
      {R"({"sesions": {}})", "sesions", ""},
      {R"({"lg": {}, "opcua": {"enabeld": true}})", "opcua.enabeld", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DescribeFolderDefault(*ParseJson(c.json), c.key), c.expected)
        << c.json;
  }
}

TEST_F(ServerPathsTest, ReadsOverrideWithOlderNameAndBackslashes) {
  // In the raw strings "\\" is a JSON escape, so the parsed value has single backslashes, each of
  // which becomes one "/".
  struct Case {
    const char* json;
    std::string expected;
  } cases[] = {
      {R"({"configuration": {"dir": "/new"}, "configuration-path": "/old"})",
       "/new"},
      {R"({"configuration-path": "/old"})", "/old"},
      // A number in the new key falls back to the older one.
      {R"({"configuration": {"dir": 5}, "configuration-path": "/old"})",
       "/old"},
      {R"({"configuration": {"dir": "C:\\data\\cfg"}})", "C:/data/cfg"},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ReadPathOverride(*ParseJson(c.json), "configuration.dir",
                                           "configuration-path")
                              .value())
        << c.json;
  }
}

TEST_F(ServerPathsTest, LogsOverrideNextToParametersFileIsCreated) {
  // The parent folder is not made in the suite's setup, so this also covers creating missing
  // parents. The backslash has to become "/" for the path to match.
  Apply(R"({"log": {"dir": "${DIR_PARAM}\\logs"}})");
  base::FilePath logs;
  ASSERT_TRUE(ServerPathProvider(DIR_LOGS, &logs));
  EXPECT_EQ(*root_ + "/param${DIR_TEMP}/logs", logs.value());
  EXPECT_TRUE(base::DirectoryExists(logs));
}

TEST_F(ServerPathsTest, AnswersTheKeyTable) {
  // Only the history folder is set, so DIR_CONFIGURATION below falls back to the executable's
  // folder and DIR_FILESYSTEM has nothing to answer.
  Apply(R"({"history-path": ")" + *root_ + R"(/h/x"})");
  base::FilePath exe;
  ASSERT_TRUE(base::PathService::Get(base::DIR_EXE, &exe));

  base::FilePath path;
  // Answered as configured: each historical database makes its own folder
  // below it and names it when that fails.
  ASSERT_TRUE(ServerPathProvider(DIR_HISTORY, &path));
  EXPECT_EQ(*root_ + "/h/x", path.value());

  ASSERT_TRUE(ServerPathProvider(DIR_CONFIGURATION, &path));
  EXPECT_EQ(exe, path);

  ASSERT_TRUE(ServerPathProvider(DIR_PARAM, &path));
  EXPECT_EQ(*root_ + "/param${DIR_TEMP}", path.value());

  // No override, no file-system directory.
  EXPECT_FALSE(ServerPathProvider(DIR_FILESYSTEM, &path));
  // The range's end markers are not directories and fall through to the refusal for unknown keys.
  EXPECT_FALSE(ServerPathProvider(PATH_SERVER_START, &path));
  EXPECT_FALSE(ServerPathProvider(PATH_SERVER_END, &path));
}

TEST_F(ServerPathsTest, DirectoryThatCannotBeMadeIsNotAnswered) {
  // A plain file as the parent makes creating "/sub" fail regardless of the user's permissions.
  const std::string file = *root_ + "/plain_file";
  ASSERT_EQ(1, base::WriteFile(base::FilePath(file), "x", 1));
  Apply(R"({"filesystem": {"dir": ")" + file + R"(/sub"}})");
  base::FilePath path;
  EXPECT_FALSE(ServerPathProvider(DIR_FILESYSTEM, &path));
}

}  // namespace
