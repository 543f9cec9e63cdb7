/*
 * Exercises the parameters functions on real files in a temporary folder. A test typically writes
 * JSON text as server.json, loads it through `LoadParameters`, and hands the parsed object to the
 * functions that look for unknown keys or unusable values, describe a mistyped key, or read typed
 * values and log limits. The larger tests are tables, a row holding the JSON and what must come
 * out of it, run by one loop at the end. Loads that should succeed are asserted before the object
 * is dereferenced, since a failed load gives null. One test instead compares the table in
 * README.md with the defaults the server lists.
 */
#include "server/parameters.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "server/log_setup.h"

namespace {

// Gives a test a folder of its own, so that tests running side by side do not overwrite each
// other's server.json.
class ParametersTest : public testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X's in place, so this must be a writable array and not a pointer to a
    // string literal.
    char pattern[] = "/tmp/parameters_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    // Set only once the folder exists: `TearDown` runs even when the assertion above fails, and
    // must not be given the unfilled pattern to remove.
    dir_ = pattern;
  }

  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code reports a failed removal instead of throwing, so leftovers
    // in /tmp do not fail a test.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes the same path on every call, replacing the previous text; a test that loads several
  // texts in turn has only the latest on disk.
  base::FilePath Write(const std::string& text) {
    base::FilePath path(dir_ + "/server.json");
    // `WriteFile` returns the number of bytes written, so a short or failed write shows here and
    // not as a puzzling parse error later. EXPECT is used because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(static_cast<int>(text.size()),
              base::WriteFile(path, text.data(), text.size()));
    return path;
  }

  std::unique_ptr<base::DictionaryValue> Load(const std::string& text) {
    // Cleared so that a message printed after a failed check belongs to this load and not to an
    // earlier one in the same test.
    error_.clear();
    return LoadParameters(Write(text), &error_);
  }

  std::string dir_;
  std::string error_;
};

TEST_F(ParametersTest, NamesKeysGivenTwice) {
  std::vector<base::JSONDuplicateKey> duplicates;
  // Calls `LoadParameters` directly because `Load` does not ask for the duplicate keys. The two
  // values of "port" have "host" between them, so a repeat need not be adjacent to be found.
  auto parameters = LoadParameters(
      Write(R"({"sessions": {"port": 2001, "host": "127.0.0.1", "port": 2002},
                "opcua": {}, "opcua": {"enabled": true}})"),
      &error_, &duplicates);
  ASSERT_TRUE(parameters) << error_;
  // A section given twice is told from a single value given twice.
  EXPECT_EQ((std::vector<base::JSONDuplicateKey>{{"sessions.port", false},
                                                 {"opcua", true}}),
            duplicates);
  // The last one is read.
  EXPECT_EQ(2002, GetIntegerParameter(*parameters, "sessions.port"));
  // The default is false and the first "opcua" object is empty, so true can only have come from
  // the second object.
  EXPECT_TRUE(GetBooleanParameter(*parameters, "opcua.enabled"));
}

TEST_F(ParametersTest, LoadsObjectsOnly) {
  EXPECT_TRUE(Load("{}"));
  // Trailing commas are accepted both inside the nested object and after the last member of the
  // outer one.
  EXPECT_TRUE(Load(R"({"log": {"max_count": 3,},})"));

  // Well-formed JSON, so it is refused for its top-level type and gets a fixed message without a
  // position.
  EXPECT_FALSE(Load("[1, 2]"));
  EXPECT_EQ("The parameters file must represent a JSON dictionary.", error_);

  EXPECT_FALSE(Load("{\n  \"a\": }"));
  EXPECT_NE(std::string::npos, error_.find(" (error: ")) << error_;
  EXPECT_NE(std::string::npos, error_.find(", line: 2, column: ")) << error_;
}

// Mistyped keys are found at the top and inside an object; every key the
// guide and the run script write is known.
TEST_F(ParametersTest, FindsUnknownKeysByPath) {
  // Three keys here are unknown: "sesions" at the top, "enabeld" and "hots" inside known sections.
  // A mistyped section is reported once, by its own name, and its "host" is not listed. The flat
  // keys such as "history-path" are known beside the sections.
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
  // The order is that of the paths and not of the text: "sesions" comes second in the result
  // though it is written first, and before "sessions.hots" because 'i' sorts before 's'.
  EXPECT_EQ(
      (std::vector<std::string>{"opcua.enabeld", "sesions", "sessions.hots"}),
      FindUnknownParameters(*parameters));
}

// Every value the server cannot use is named with what it must be; none
// is left to a default.
TEST_F(ParametersTest, FindsValuesOfWrongTypeOrOutOfRange) {
  // These texts are compared whole, so a change of wording in the server has to be made here too.
  // The two ports differ: only "sessions.websocket_port" may be 0, while 0 for "sessions.port" is
  // wrong.
  const std::string kPort = "a port number from 1 to 65535, without quotes";
  const std::string kPortOrZero =
      "a port number from 1 to 65535, or 0 for a free port, without quotes";
  const std::string kBoolean = "true or false, without quotes";
  const std::string kPositive =
      "a whole number from 1 to 2147483647, without quotes";
  // The first row holds the accepted ends of the ranges: 65535 and 0 for the ports, 1 and
  // 2147483647 for the log limits. Later rows step outside them: 70000, -1, 2000.5, and 1e12,
  // which is above 2147483647 and is reported as "1e+12".
  const struct {
    const char* json;
    // In key order, whatever the order in the JSON: the row that writes "max_file_size" before
    // "max_count" expects "log.max_count" first.
    std::vector<WrongParameter> wrong;
  } kCases[] = {
      {R"({"sessions": {"port": 65535, "websocket_port": 0},
           "opcua": {"enabled": false, "anonymous": true, "trace": "",
                     "url": ""},
           "log": {"max_file_size": 1, "max_count": 2147483647}})",
       {}},
      // A zero fraction is still a whole number.
      {R"({"sessions": {"port": 2100.0}})", {}},
      {R"({"opcua": {"anonymous": "false"}})",
       {{"opcua.anonymous", "\"false\"", kBoolean}}},
      {R"({"opcua": {"enabled": 1}})", {{"opcua.enabled", "1", kBoolean}}},
      {R"({"sessions": {"port": "2100", "websocket_port": "8199"}})",
       {{"sessions.port", "\"2100\"", kPort},
        {"sessions.websocket_port", "\"8199\"", kPortOrZero}}},
      {R"({"sessions": {"port": 70000}})", {{"sessions.port", "70000", kPort}}},
      {R"({"sessions": {"port": 0, "websocket_port": -1}})",
       {{"sessions.port", "0", kPort},
        {"sessions.websocket_port", "-1", kPortOrZero}}},
      {R"({"sessions": {"port": 2000.5}})",
       {{"sessions.port", "2000.5", kPort}}},
      {R"({"sessions": {"port": null}})", {{"sessions.port", "null", kPort}}},
      {R"({"sessions": {"host": 127}})",
       {{"sessions.host", "127", "a string in quotes"}}},
      {R"({"sessions": "127.0.0.1:2000"})",
       {{"sessions", "\"127.0.0.1:2000\"", "an object: {...}"}}},
      {R"({"history": ["h"], "log": {"dir": {"a": 1}}})",
       {{"history", "a list", "an object: {...}"},
        {"log.dir", "an object", "a string in quotes"}}},
      {R"({"log": {"max_file_size": 0, "max_count": 1e12,
                   "max_total_size": "100"}})",
       {{"log.max_count", "1e+12", kPositive},
        {"log.max_file_size", "0", kPositive},
        {"log.max_total_size", "\"100\"", kPositive}}},
      {R"({"opcua": {"trace": "warn"}})",
       {{"opcua.trace", "\"warn\"",
         "one of \"\", \"error\", \"warning\", \"system\", \"info\", "
         "\"debug\", \"content\", \"all\", \"none\""}}},
      // The value is shown as JSON would write it.
      {R"({"configuration": {"driver": true, "dir": 1}, "history-path": 2})",
       {{"configuration.dir", "1", "a string in quotes"},
        {"configuration.driver", "true", "a string in quotes"},
        {"history-path", "2", "a string in quotes"}}},
      {R"({"opcua": {"trace": "a\"b\\\n"}})",
       {{"opcua.trace", R"("a\"b\\\u000a")",
         "one of \"\", \"error\", \"warning\", \"system\", \"info\", "
         "\"debug\", \"content\", \"all\", \"none\""}}},
      // Unknown keys are not values of known ones.
      {R"({"sesions": {"port": "x"}, "sessions": {"prot": "x"},
           "sessions.port": "x"})",
       {}},
  };
  for (const auto& c : kCases) {
    auto parameters = Load(c.json);
    ASSERT_TRUE(parameters) << c.json << ": " << error_;
    const std::vector<WrongParameter> wrong = FindWrongParameters(*parameters);
    // Not an assertion, so that the entries both lists have are still compared below and the
    // remaining rows still run.
    EXPECT_EQ(c.wrong.size(), wrong.size()) << c.json;
    // Bounded by the shorter list: when the counts differ, indexing by the longer one would read
    // past the end of the other.
    for (size_t i = 0; i < std::min(wrong.size(), c.wrong.size()); ++i) {
      EXPECT_EQ(c.wrong[i].key, wrong[i].key) << c.json;
      EXPECT_EQ(c.wrong[i].value, wrong[i].value) << c.json;
      EXPECT_EQ(c.wrong[i].expected, wrong[i].expected) << c.json;
    }
  }
}

// A mistyped member says what stays in force: the default of the member it
// resembles, or that member's value where the file sets it; nothing is said
// when none is near.
TEST_F(ParametersTest, UnknownMembersSayWhatStaysInForce) {
  const struct {
    const char* json;
    const char* key;
    // The text expected in full, with two special forms: an empty one means that nothing may be
    // said, and one ending in "stays " is only the beginning, the folder that follows depending on
    // where the test runs.
    std::string stays;
  } kCases[] = {
      {R"({"opcua": {"enabeld": true}})", "opcua.enabeld", "OPC UA stays off"},
      {R"({"opcua": {"anonymus": false}})", "opcua.anonymus",
       "anonymous OPC UA sessions stay accepted"},
      {R"({"sessions": {"websocket_prot": 1}})", "sessions.websocket_prot",
       "the WebSocket port stays 8082"},
      {R"({"sessions": {"prot": 1}})", "sessions.prot",
       "the operator TCP port stays 2000"},
      {R"({"log": {"max_cont": 1}})", "log.max_cont",
       "at most 1000 log files stay"},
      {R"({"filesystem": {"dri": "f"}})", "filesystem.dri",
       "the operator clients stay without a file system"},
      {R"({"history": {"dri": "h"}})", "history.dri",
       "the history folder stays "},
      // Set under its right name as well, or under the older key.
      {R"({"opcua": {"enabeld": true, "enabled": false}})", "opcua.enabeld",
       "opcua.enabled stays false as set"},
      {R"({"filesystem": {"dri": "f"}, "filesystem-path": "f"})",
       "filesystem.dri", "filesystem-path stays \"f\" as set"},
      {R"({"history": {"dri": "h"}, "history-path": "h"})", "history.dri",
       "history-path stays \"h\" as set"},
      // Resembles nothing of its section.
      {R"({"opcua": {"certificate": "c"}})", "opcua.certificate", ""},
      // A mistyped section: all of the section stays at its defaults.
      {R"({"sesions": {"host": "127.0.0.1"}})", "sesions",
       "the session listeners stay on 0.0.0.0:2000 and 0.0.0.0:8082"},
      {R"({"opcau": {"enabled": true}})", "opcau", "OPC UA stays off"},
      {R"({"filesytem": {"dir": "f"}})", "filesytem",
       "the operator clients stay without a file system"},
      {R"({"Log": {"max_count": 5}})", "Log", "the log folder stays "},
      // Beside the section of its right name: that one is read, and each
      // member has what it gives.
      {R"({"sesions": {}, "sessions": {}})", "sesions",
       "\"sessions\" is read instead"},
      {R"({"Log": {"max_count": 5, "max_file_size": 2, "colour": 1},
           "log": {"max_count": 3}})",
       "Log",
       "\"log\" is read instead: log.max_count stays 3 as set; a log file "
       "stays at most 10 MiB"},
      {R"({"log": {"max_count": 3}, "Log": {"dir": "x"}})", "Log",
       "\"log\" is read instead: the log folder stays "},
      {R"({"unrelated": 1})", "unrelated", ""},
      // A section's key at the top level: where it belongs.
      {R"({"websocket_port": 0})", "websocket_port",
       "the key belongs in \"sessions\"; the WebSocket port stays 8082"},
      {R"({"websocket_port": 0, "sessions": {"websocket_port": 0}})",
       "websocket_port",
       "the key belongs in \"sessions\"; sessions.websocket_port stays 0 as "
       "set"},
      // A section written inside another one.
      {R"({"configuration": {"sessions": {"host": "127.0.0.1"}}})",
       "configuration.sessions",
       "the section \"sessions\" belongs at the top level; the session "
       "listeners stay on 0.0.0.0:2000 and 0.0.0.0:8082"},
      {R"({"log": {"opcua": {"enabled": true}}, "opcua": {"url": "u"}})",
       "log.opcua",
       "the section \"opcua\" belongs at the top level; \"opcua\" is read "
       "instead: OPC UA stays off"},
      {R"({"opcua": {"port": 4840}})", "opcua.port", ""},
      {R"({"dir": "x"})", "dir",
       "the key belongs in a section: \"configuration\", \"history\", "
       "\"log\", \"filesystem\""},
  };
  for (const auto& c : kCases) {
    auto parameters = Load(c.json);
    ASSERT_TRUE(parameters) << c.json;
    const std::string described = DescribeUnknownParameter(*parameters, c.key);
    // A folder's default names the executable's folder.
    if (c.stays.ends_with("stays "))
      EXPECT_TRUE(described.starts_with(c.stays)) << described;
    else
      EXPECT_EQ(c.stays, described) << c.json;
  }
}

TEST_F(ParametersTest, UnreadableFileReportsTheSystemError) {
  std::string error;
  EXPECT_FALSE(LoadParameters(base::FilePath(dir_ + "/none.json"), &error));
  EXPECT_EQ("No such file or directory", error);
  // A folder is refused with the system's text as well, and does not load as an empty file.
  EXPECT_FALSE(LoadParameters(base::FilePath(dir_), &error));
  EXPECT_EQ("Is a directory", error);
}

TEST_F(ParametersTest, RefusesHugeFiles) {
  std::string error;
  // /dev/zero has no end and reports no useful size, so the limit has to hold while reading; a
  // check of the reported size alone would let it through.
  EXPECT_FALSE(LoadParameters(base::FilePath("/dev/zero"), &error));
  EXPECT_NE(std::string::npos, error.find("larger than")) << error;

  // The wrapping adds 9 characters to the 16777216 of the limit. The text is valid JSON with an
  // object at the top, so only its size can be the reason for the refusal.
  std::string big =
      "{\"a\": \"" + std::string(kMaxParametersFileSize, 'x') + "\"}";
  EXPECT_FALSE(Load(big));
  EXPECT_NE(std::string::npos, error_.find("larger than")) << error_;
}

// Start-up would refuse such values; the reads must still give a usable result when called on
// them. The string "2001" is not converted and gives 2000, 70000 is out of range and gives 8082,
// and the valid "sessions.host" beside them is read as set.
TEST_F(ParametersTest, TypedReadsFallBackToDefaults) {
  auto parameters = Load(
      R"({"sessions": {"port": "2001", "host": "127.0.0.1",
                       "websocket_port": 70000},
          "opcua": {"enabled": true}, "configuration": {"driver": 1}})");
  ASSERT_TRUE(parameters);
  EXPECT_EQ(2000, GetIntegerParameter(*parameters, "sessions.port"));
  EXPECT_EQ(8082, GetIntegerParameter(*parameters, "sessions.websocket_port"));
  EXPECT_EQ("127.0.0.1", GetStringParameter(*parameters, "sessions.host"));
  EXPECT_TRUE(GetBooleanParameter(*parameters, "opcua.enabled"));
  // Missing from an "opcua" object that is present: a section that sets one member leaves the
  // others at their defaults.
  EXPECT_TRUE(GetBooleanParameter(*parameters, "opcua.anonymous"));
  EXPECT_EQ("", GetStringParameter(*parameters, "configuration.driver"));
  EXPECT_EQ("", GetStringParameter(*parameters, "opcua.url"));

  // With no sections at all, the path lookups find nothing and the defaults still come back.
  auto empty = Load("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ("0.0.0.0", GetStringParameter(*empty, "sessions.host"));
  EXPECT_FALSE(GetBooleanParameter(*empty, "opcua.enabled"));
}

// README's table of defaults is the server's: each key of a single value
// is a row "| `key` | what it must be | `default` |", and no row names a
// key the server does not read.
TEST_F(ParametersTest, ReadmeListsTheDefaultsInForce) {
  std::string readme;
  // SCADA_SOURCE_DIR comes from the build and must name the source tree, as README.md is read from
  // there when the test runs.
  ASSERT_TRUE(base::ReadFileToString(
      base::FilePath(std::string(SCADA_SOURCE_DIR) + "/README.md"), &readme));
  const std::string kHeader = "| key | value | default |";
  const size_t table = readme.find(kHeader);
  // Must stop the test here: the searches below would start from npos, find nothing, and the added
  // 1 would wrap the position round to 0.
  ASSERT_NE(std::string::npos, table) << "README has no table " << kHeader;
  std::vector<std::string> rows;
  size_t line_start = readme.find('\n', table) + 1;
  line_start = readme.find('\n', line_start) + 1;  // the |---| line
  // The table ends at the first line that does not begin with '|', so a blank line between rows
  // would cut off the rest and fail the comparison.
  while (line_start < readme.size() && readme[line_start] == '|') {
    const size_t line_end = readme.find('\n', line_start);
    // Taken without the line break, since the expected rows are built without one.
    rows.push_back(readme.substr(line_start, line_end - line_start));
    line_start = line_end + 1;
  }
  std::vector<std::string> expected;
  for (const ParameterDefault& parameter : ListParameterDefaults()) {
    std::string value = parameter.expected;
    // A '|' would end the cell.
    EXPECT_EQ(std::string::npos, value.find('|'));
    expected.push_back("| `" + parameter.key + "` | " + value + " | `" +
                       parameter.default_json + "` |");
  }
  // Comparing whole lists makes a missing row, an extra row and a different order fail alike; the
  // README has to follow the order of `ListParameterDefaults`.
  EXPECT_EQ(expected, rows);
}

TEST_F(ParametersTest, LogLimitsAreMebibytesIn64Bits) {
  // The JSON gives sizes in MiB and the expected values are bytes: 5 becomes 5 * 1048576 =
  // 5242880. 4096 MiB is 2^32, one more than 32 bits can hold, so that row fails if any step is
  // done in 32 bits. Values of 0, -1 or "5" give the defaults of 10 MiB, 100 MiB and 1000 files.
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
    // New for each row, so that a limit left unwritten cannot pass with the value of the row
    // before.
    LogSettings settings;
    ReadLogLimits(*parameters, &settings);
    EXPECT_EQ(c.file_size, settings.max_file_size) << c.json;
    EXPECT_EQ(c.total_size, settings.max_total_size) << c.json;
    // "log.max_count" goes into `max_file_count` as it stands: it counts files, so it is not
    // scaled like the two sizes.
    EXPECT_EQ(c.count, settings.max_file_count) << c.json;
  }
}

}  // namespace
