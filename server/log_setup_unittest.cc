#include "server/log_setup.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/log/sources/logger.hpp>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/strings/string16.h"
#include "base/time/scoped_time_zone.h"
#include "base/time/tick_clock.h"
#include "gtest/gtest.h"
#include "server/logging/boost_log_adapter.h"
#include "server/logging/fold_by_kind.h"
#include "server/logging/log.h"
#include "server/test_log_capture.h"

namespace logging = boost::log;

namespace {

struct SomeStruct {
  int a = 1;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/log_setup_XXXXXX";
    EXPECT_TRUE(mkdtemp(pattern));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct LogFile {
  std::string name;
  int64_t size;
};

std::vector<LogFile> ListFiles(const std::string& dir) {
  std::vector<LogFile> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    stat((dir + "/" + name).c_str(), &st);
    files.push_back({name, st.st_size});
  }
  closedir(d);
  std::sort(files.begin(), files.end(),
            [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
  return files;
}

int FileCounter(const std::string& name) {
  std::smatch match;
  static const std::regex kPattern(
      R"(server_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-(\d+)\.log)");
  if (!std::regex_match(name, match, kPattern)) return -1;
  return std::stoi(match[1]);
}

// Replaces std::clog's buffer for the life of the object.
class ClogCapture {
 public:
  ClogCapture() : old_(std::clog.rdbuf(stream_.rdbuf())) {}
  ~ClogCapture() { std::clog.rdbuf(old_); }
  std::string str() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::streambuf* old_;
};

TEST(LogSetupTest, FormatsRecordLines) {
  TestLogCapture capture;
  BoostLogger server = MakeBoostLogger("Server");
  BoostLogger main_logger = MakeBoostLogger("");

  BOOST_LOG_SEV(server, kLogInfo)
      << logging::add_value("Driver", std::string("SQLite"))
      << logging::add_value("Count", 42) << "Opening";
  BOOST_LOG_SEV(main_logger, kLogError) << "No channel";
  BOOST_LOG_SEV(server, 7) << "Odd level";
  BOOST_LOG_SEV(server, kLogWarning)
      << logging::add_value("Node", SomeStruct()) << "Struct dropped";
  BOOST_LOG_SEV(server, kLogDebug)
      << logging::add_value("Flag", true) << logging::add_value("Ratio", 2.5)
      << logging::add_value("Big", int64_t{-5000000000})
      << logging::add_value("Name", base::string16(u"Привет"))
      << logging::add_value("Dir", base::FilePath("/данные")) << "Types";
  logging::sources::logger plain;
  BOOST_LOG(plain) << "No severity";

  std::vector<std::string> texts = capture.Texts();
  ASSERT_EQ(6u, texts.size());
  // The trailing pairs come in the attribute set's order.
  EXPECT_TRUE(texts[0] ==
                  "[Info] Server: Opening | Driver = SQLite | "
                  "Count = 42" ||
              texts[0] ==
                  "[Info] Server: Opening | Count = 42 | "
                  "Driver = SQLite")
      << texts[0];
  EXPECT_EQ("[Error] No channel", texts[1]);
  EXPECT_EQ("[7] Server: Odd level", texts[2]);
  EXPECT_EQ("[Warning] Server: Struct dropped", texts[3]);
  for (const char* part :
       {" | Flag = 1", " | Ratio = 2.5", " | Big = -5000000000",
        " | Name = \xCF\xF0\xE8\xE2\xE5\xF2",
        " | Dir = /\xE4\xE0\xED\xED\xFB\xE5"}) {
    EXPECT_NE(std::string::npos, texts[4].find(part)) << part;
  }
  EXPECT_EQ(0u, texts[4].find("[Debug] Server: Types | "));
  EXPECT_EQ("[Info] No severity", texts[5]);

  // Line numbers run on.
  std::vector<std::string> lines = capture.Lines();
  int first = std::stoi(lines[0].substr(1));
  EXPECT_EQ("#" + std::to_string(first + 1) + " ",
            lines[1].substr(0, lines[1].find(' ') + 1));
}

TEST(LogSetupTest, FileLinesCarryTheTimeStamp) {
  TestLogCapture capture(/*with_time_stamp=*/true);
  BoostLogger logger = MakeBoostLogger("Server");
  BOOST_LOG_SEV(logger, kLogInfo) << "Hello";
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(#\d+ \[\d{4}-[A-Z][a-z]{2}-\d{2} )"
                                          R"(\d{2}:\d{2}:\d{2}(\.\d{6})?\] )"
                                          R"(\[Info\] Server: Hello)")))
      << lines[0];
}

TEST(LogSetupTest, AdapterMapsSeverities) {
  TestLogCapture capture;
  BoostLogAdapter adapter("AddressSpace");
  adapter.Write(kLogSeverityNormal, "normal");
  adapter.Write(kLogSeverityWarning, "warning");
  adapter.Write(kLogSeverityError, "error");
  adapter.Write(kLogSeverityCritical, "critical");
  adapter.Write(9, "other");
  adapter.WriteF(kLogSeverityWarning, "%d items in %s", 3, "Link 1");
  EXPECT_EQ((std::vector<std::string>{
                "[Info] AddressSpace: normal",
                "[Warning] AddressSpace: warning",
                "[Error] AddressSpace: error",
                "[Critical] AddressSpace: critical",
                "[Info] AddressSpace: other",
                "[Warning] AddressSpace: 3 items in Link 1",
            }),
            capture.Texts());
}

TEST(LogSetupTest, ConsoleShowsInfoAndAboveInUtf8) {
  ClogCapture clog;
  LogSettings settings;
  settings.console = true;
  LogSinks sinks = SetupLogging(settings);
  ASSERT_TRUE(sinks.console);

  BoostLogger logger = MakeBoostLogger("Server");
  BOOST_LOG_SEV(logger, kLogDebug) << "hidden";
  BOOST_LOG_SEV(logger, kLogInfo)
      << logging::add_value("Name", base::string16(u"Привет")) << "shown";
  RemoveLogSinks(sinks);

  const std::string out = clog.str();
  EXPECT_EQ(std::string::npos, out.find("hidden"));
  EXPECT_NE(std::string::npos,
            out.find("[Info] Server: shown | Name = Привет\n"))
      << out;
}

TEST(LogSetupTest, MakesFileNamePattern) {
  EXPECT_EQ("/var/log/server_%Y-%m-%d_%H-%M-%S-%N.log",
            MakeLogFileNamePattern(base::FilePath("/var/log/server.log")));
  EXPECT_EQ("server_%Y-%m-%d_%H-%M-%S-%N.log",
            MakeLogFileNamePattern(base::FilePath("server.log")));
  EXPECT_EQ("/a.b/server_%Y-%m-%d_%H-%M-%S-%N",
            MakeLogFileNamePattern(base::FilePath("/a.b/server")));
}

// Real files: rotation by size, the total-size and count limits, the
// counter that continues after a restart.
TEST(LogSetupTest, RotatesBySizeAndKeepsLimits) {
  TempDir temp;
  const std::string dir = temp.path() + "/logs";
  LogSettings settings;
  settings.file_path = base::FilePath(dir + "/server.log");
  settings.console = false;
  settings.max_file_size = 1024;
  settings.max_total_size = 5000;
  settings.max_file_count = 1000;

  const std::string payload(100, 'x');
  LogSinks sinks = SetupLogging(settings);
  ASSERT_TRUE(sinks.file);
  BoostLogger logger = MakeBoostLogger("Test");
  for (int i = 0; i < 200; ++i)
    BOOST_LOG_SEV(logger, kLogDebug) << "record " << i << ' ' << payload;
  RemoveLogSinks(sinks);

  std::vector<LogFile> files = ListFiles(dir);
  ASSERT_GE(files.size(), 3u);
  int64_t total = 0;
  int highest = -1;
  for (const LogFile& file : files) {
    EXPECT_NE(-1, FileCounter(file.name)) << file.name;
    EXPECT_LE(file.size, 1024) << file.name;
    total += file.size;
    highest = std::max(highest, FileCounter(file.name));
  }
  EXPECT_LE(total, 5000);
  // The oldest files went, the newest records stayed.
  std::string newest;
  for (const LogFile& file : files) {
    if (FileCounter(file.name) == highest)
      base::ReadFileToString(base::FilePath(dir + "/" + file.name), &newest);
  }
  EXPECT_NE(std::string::npos, newest.find("record 199 ")) << newest;

  // A restart continues the counter and the count limit holds. The old sink
  // goes first, as it would with its process.
  sinks = LogSinks();
  settings.max_total_size = 100000;
  settings.max_file_count = 2;
  sinks = SetupLogging(settings);
  ASSERT_TRUE(sinks.file);
  for (int i = 0; i < 100; ++i)
    BOOST_LOG_SEV(logger, kLogDebug) << "again " << i << ' ' << payload;
  RemoveLogSinks(sinks);

  files = ListFiles(dir);
  EXPECT_EQ(2u, files.size());
  for (const LogFile& file : files)
    EXPECT_GT(FileCounter(file.name), highest) << file.name;
}

// Records a client without a session can cause fold by their kind: a
// flood with ever new values (each pre-login request with another protocol
// version) writes a few lines and a count a minute, and the start-up lines
// are not rotated away.
TEST(LogSetupTest, FloodMarkedFoldByKindKeepsTheStartUpLog) {
  TempDir temp;
  const std::string dir = temp.path() + "/logs";
  base::TestTickClock clock;
  LogSettings settings;
  settings.file_path = base::FilePath(dir + "/server.log");
  settings.console = false;
  settings.tick_clock = &clock;
  settings.max_file_size = 64 << 10;
  settings.max_total_size = 256 << 10;
  LogSinks sinks = SetupLogging(settings);
  ASSERT_TRUE(sinks.file);
  BoostLogger logger = MakeBoostLogger("SessionManager");
  BOOST_LOG_SEV(logger, kLogInfo) << "Starting Session Manager...";
  // 50,000 records, about 4 MB unfolded: sixteen times the total the files
  // may hold, so that without the fold the start-up line would be rotated
  // away.
  constexpr int kRequests = 50000;
  for (int i = 0; i < kRequests; ++i) {
    BOOST_LOG_SEV(logger, kLogWarning)
        << FoldByKind() << logging::add_value("VersionMajor", uint32_t(i))
        << "Unsupported protocol version";
    if (i % 20 == 0) clock.Advance(base::TimeDelta::FromMicroseconds(990));
  }
  clock.Advance(base::TimeDelta::FromSeconds(14));
  ReportDueLogRepeats();
  RemoveLogSinks(sinks);

  std::string text;
  int64_t total = 0;
  for (const LogFile& file : ListFiles(dir)) {
    std::string file_text;
    base::ReadFileToString(base::FilePath(dir + "/" + file.name), &file_text);
    text += file_text;
    total += file.size;
  }
  EXPECT_LT(total, 1 << 20);
  EXPECT_NE(text.find("[Info] SessionManager: Starting Session Manager..."),
            std::string::npos);
  // The first few with their values; the marker itself is not written.
  EXPECT_NE(text.find("Unsupported protocol version | VersionMajor = 4\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("VersionMajor = 5\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("FoldBy"), std::string::npos) << text;
  EXPECT_NE(text.find("[Warning] SessionManager: repeated " +
                      std::to_string(kRequests - 5) +
                      " times: Unsupported protocol version\n"),
            std::string::npos)
      << text;
}

// The file and the console sit behind the repeat fold: a flood of one
// record leaves that record and its count, in order, on both.
TEST(LogSetupTest, RepeatedRecordsAreFoldedOnFileAndConsole) {
  TempDir temp;
  const std::string dir = temp.path() + "/logs";
  base::TestTickClock clock;
  ClogCapture clog;
  LogSettings settings;
  settings.file_path = base::FilePath(dir + "/server.log");
  settings.console = true;
  settings.tick_clock = &clock;
  LogSinks sinks = SetupLogging(settings);
  ASSERT_TRUE(sinks.file);
  BoostLogger logger = MakeBoostLogger("Storage");
  for (int i = 0; i < 1000; ++i) {
    BOOST_LOG_SEV(logger, kLogError)
        << logging::add_value("Path", std::string("/full")) << "Can't write";
    clock.Advance(base::TimeDelta::FromMilliseconds(1));
  }
  // The attributes belong to the text: another value is another record.
  BOOST_LOG_SEV(logger, kLogError)
      << logging::add_value("Path", std::string("/other")) << "Can't write";
  BOOST_LOG_SEV(logger, kLogInfo) << "after";
  RemoveLogSinks(sinks);

  std::string file_text;
  for (const LogFile& file : ListFiles(dir)) {
    std::string text;
    base::ReadFileToString(base::FilePath(dir + "/" + file.name), &text);
    file_text += text;
  }
  for (const std::string& text : {file_text, clog.str()}) {
    const std::string record = "[Error] Storage: Can't write | Path = /full\n";
    const size_t first = text.find(record);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(record, first + 1), std::string::npos) << text;
    const size_t after = text.find("[Info] Storage: after\n");
    const size_t report = text.find(
        "[Error] Storage: repeated 999 times: Can't write | Path = /full\n");
    EXPECT_NE(text.find("[Error] Storage: Can't write | Path = /other\n"),
              std::string::npos)
        << text;
    EXPECT_LT(first, after) << text;
    EXPECT_LT(after, report) << text;
    EXPECT_NE(report, std::string::npos) << text;
  }
}

base::Time FromUtc(int year, int month, int day, int hour, int minute) {
  base::Time::Exploded exploded;
  exploded.year = year;
  exploded.month = month;
  exploded.day_of_month = day;
  exploded.hour = hour;
  exploded.minute = minute;
  base::Time time;
  EXPECT_TRUE(base::Time::FromUTCExploded(exploded, &time));
  return time;
}

// A new file begins at the first record after local midnight, not UTC's:
// in UTC+3 the day changes at 21:00 UTC.
TEST(LogSetupTest, RotatesAtLocalMidnight) {
  base::ScopedTimeZone zone("MSK-3");
  TempDir temp;
  const std::string dir = temp.path() + "/logs";
  base::Time now = FromUtc(2020, 3, 6, 20, 58);
  LogSettings settings;
  settings.file_path = base::FilePath(dir + "/server.log");
  settings.console = false;
  settings.clock = [&now] { return now; };

  LogSinks sinks = SetupLogging(settings);
  ASSERT_TRUE(sinks.file);
  BoostLogger logger = MakeBoostLogger("Test");
  BOOST_LOG_SEV(logger, kLogInfo) << "evening 1";
  now = FromUtc(2020, 3, 6, 20, 59);
  BOOST_LOG_SEV(logger, kLogInfo) << "evening 2";
  now = FromUtc(2020, 3, 6, 21, 0);
  BOOST_LOG_SEV(logger, kLogInfo) << "night 1";
  now = FromUtc(2020, 3, 7, 20, 59);
  BOOST_LOG_SEV(logger, kLogInfo) << "night 2";
  RemoveLogSinks(sinks);

  std::vector<std::string> texts;
  for (const LogFile& file : ListFiles(dir)) {
    std::string text;
    base::ReadFileToString(base::FilePath(dir + "/" + file.name), &text);
    texts.push_back(text);
  }
  // The names carry the real time, so the order is told by the contents.
  ASSERT_EQ(2u, texts.size());
  if (texts[0].find("evening") == std::string::npos)
    std::swap(texts[0], texts[1]);
  for (const char* text : {"evening 1", "evening 2"}) {
    EXPECT_NE(std::string::npos, texts[0].find(text)) << texts[0];
    EXPECT_EQ(std::string::npos, texts[1].find(text)) << texts[1];
  }
  for (const char* text : {"night 1", "night 2"}) {
    EXPECT_NE(std::string::npos, texts[1].find(text)) << texts[1];
    EXPECT_EQ(std::string::npos, texts[0].find(text)) << texts[0];
  }
}

TEST(LogSetupTest, UnusableDirectoryIsReportedOnceOnTheConsole) {
  TempDir temp;
  const std::string dir = temp.path();
  const std::string file = dir + "/not_a_dir";
  ASSERT_EQ(1, base::WriteFile(base::FilePath(file), "x", 1));

  ClogCapture clog;
  LogSettings settings;
  settings.file_path = base::FilePath(file + "/logs/server.log");
  settings.console = true;
  LogSinks sinks = SetupLogging(settings);
  EXPECT_FALSE(sinks.file);
  BoostLogger logger = MakeBoostLogger("Server");
  BOOST_LOG_SEV(logger, kLogInfo) << "still running";
  RemoveLogSinks(sinks);

  const std::string out = clog.str();
  EXPECT_NE(std::string::npos,
            out.find("[Error] Can't write log files to the folder | Path = " +
                     file + "/logs | ErrorString = "))
      << out;
  EXPECT_NE(std::string::npos, out.find("ErrorString = ")) << out;
  EXPECT_NE(std::string::npos, out.find("[Info] Server: still running"));
}

}  // namespace
