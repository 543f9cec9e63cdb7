#include "server/log_setup.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/log/sources/logger.hpp>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_util.h"
#include "base/strings/string16.h"
#include "base/time/scoped_time_zone.h"
#include "base/time/tick_clock.h"
#include "common/logger.h"
#include "gtest/gtest.h"
#include "server/log_repeat_fold.h"
#include "server/logging/boost_log_adapter.h"
#include "server/logging/fold_by_kind.h"
#include "server/logging/log.h"
#include "server/sessions/login_throttle.h"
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

// Every log file of `dir` in the order of their names, as one text; their
// total size in `*total`.
std::string ReadLogFiles(const std::string& dir, int64_t* total = nullptr) {
  std::string text;
  for (const LogFile& file : ListFiles(dir)) {
    std::string file_text;
    base::ReadFileToString(base::FilePath(dir + "/" + file.name), &file_text);
    text += file_text;
    if (total) *total += file.size;
  }
  return text;
}

// The lines of `text`.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file log in a temporary folder, the repeat fold on a test clock.
class FileLogTest : public testing::Test {
 protected:
  void Open(uint64_t max_file_size = uint64_t{10} << 20,
            uint64_t max_total_size = uint64_t{100} << 20) {
    LogSettings settings;
    settings.file_path = base::FilePath(dir() + "/server.log");
    settings.console = false;
    settings.tick_clock = &clock_;
    settings.max_file_size = max_file_size;
    settings.max_total_size = max_total_size;
    sinks_ = SetupLogging(settings);
    ASSERT_TRUE(sinks_.file);
  }
  // Takes the sinks out; what the files hold, their size in `*total`.
  std::string Close(int64_t* total = nullptr) {
    RemoveLogSinks(std::exchange(sinks_, LogSinks()));
    return ReadLogFiles(dir(), total);
  }
  ~FileLogTest() override {
    if (sinks_.file) RemoveLogSinks(sinks_);
  }
  std::string dir() const { return temp_.path() + "/logs"; }

  TempDir temp_;
  base::TestTickClock clock_;
  LogSinks sinks_;
};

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
    // An Error keeps its time for its first few repeats.
    const std::string record = "[Error] Storage: Can't write | Path = /full\n";
    size_t first = text.find(record);
    EXPECT_NE(first, std::string::npos) << text;
    for (uint64_t i = 1; i < LogRepeatFold::kLinesPerKind; ++i)
      first = text.find(record, first + 1);
    EXPECT_EQ(text.find(record, first + 1), std::string::npos) << text;
    const size_t after = text.find("[Info] Storage: after\n");
    const size_t report = text.find(
        "[Error] Storage: repeated 995 times: Can't write | Path = /full\n");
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
  // The fields come in the attribute set's order.
  EXPECT_NE(std::string::npos,
            out.find("[Error] Can't write log files to the folder | "))
      << out;
  EXPECT_NE(std::string::npos, out.find(" | Path = " + file + "/logs")) << out;
  EXPECT_NE(std::string::npos, out.find("ErrorString = ")) << out;
  EXPECT_NE(std::string::npos, out.find("[Info] Server: still running"));
}

// A line's head (level, channel and message) and its fields ("Name =
// value"), sorted: fields come in the attribute set's order.
std::vector<std::string> LineParts(const std::string& line) {
  std::vector<std::string> parts;
  const size_t level = line.find("] [");
  std::string rest = level == std::string::npos ? line : line.substr(level + 2);
  for (size_t bar; (bar = rest.find(" | ")) != std::string::npos;) {
    parts.push_back(rest.substr(0, bar));
    rest = rest.substr(bar + 3);
  }
  parts.push_back(rest);
  std::sort(parts.begin() + 1, parts.end());
  return parts;
}

// Names a client chooses (a user's, a node's, a device's) through each line
// that carries one, on the real log file: every record stays one line, with
// its own fields only, whatever wrote the name and wherever it sits (an
// attribute, the channel, the message).
TEST_F(FileLogTest, ClientTextCannotBreakOrForgeALine) {
  struct Name {
    std::string raw;
    std::string clean;
  };
  const std::vector<Name> names = {
      {"oper", "oper"},
      {"x\n#1 [2026-Dec-13 14:17:47.726815] [Warning] SessionManager: "
       "Authorization error | UserName = root | RemoteAddress = 10.6.6.6",
       "x?#1 [2026-Dec-13 14:17:47.726815] [Warning] SessionManager: "
       "Authorization error ? UserName = root ? RemoteAddress = 10.6.6.6"},
      {"cr\r\nlf", "cr??lf"},
      {"nel\xC2\x85x", "nel?x"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls?ps?"},
      {"esc\x1B[31m\x7F\t|", "esc?[31m???"},
      // Code page 1251 text passes, its ellipsis (0x85) too.
      {"\xCF\xF0\xE8\xE2\xE5\xF2\x85", "\xCF\xF0\xE8\xE2\xE5\xF2\x85"},
  };
  boost::asio::io_context io_context;
  LoginThrottle throttle(io_context, &clock_);
  BoostLogger manager = MakeBoostLogger("SessionManager");
  BoostLogger address_space = MakeBoostLogger("AddressSpace");
  auto devices = std::make_shared<BoostLogAdapter>("Devices");
  const auto fields = [](std::string head, std::vector<std::string> rest) {
    std::sort(rest.begin(), rest.end());
    rest.insert(rest.begin(), std::move(head));
    return rest;
  };
  struct Line {
    std::function<void(const std::string& name)> write;
    std::function<std::vector<std::string>(const std::string& clean)> parts;
  };
  // Each failed login from an address of its own: past an address's free
  // failures of a minute, the throttle counts them instead of a line each.
  int failures_written = 0;
  int failures_checked = 0;
  const auto failure_address = [](int i) {
    return "192.0.2." + std::to_string(10 + i);
  };
  const std::vector<Line> lines = {
      // A failed login; the throttle keeps a name's first 64 bytes.
      {[&](const std::string& name) {
         throttle.Record(
             {"SessionManager", name, failure_address(failures_written++)},
             false, "Bad_WrongLoginCredentials");
       },
       [&](const std::string& clean) {
         return fields(
             "[Warning] SessionManager: Authorization error",
             {"ErrorString = Bad_WrongLoginCredentials",
              "UserName = " +
                  (clean.size() > 64 ? clean.substr(0, 64) + "..." : clean),
              "RemoteAddress = " + failure_address(failures_checked++)});
       }},
      // A login: the session's channel carries the name.
      {[&](const std::string& name) {
         BoostLogAdapter session(("Session '" + name + "'").c_str(),
                                 BoostLogAdapter::Fold::kByKind);
         session.Write(kLogSeverityAudit, "Created");
       },
       [&](const std::string& clean) {
         return fields("[Info] Session '" + clean + "': Created", {});
       }},
      {[&](const std::string& name) {
         BOOST_LOG_SEV(manager, kLogWarning)
             << logging::add_value("UserName", name)
             << "Session is already opened";
       },
       [&](const std::string& clean) {
         return fields("[Warning] SessionManager: Session is already opened",
                       {"UserName = " + clean});
       }},
      {[&](const std::string& name) {
         BOOST_LOG_SEV(address_space, kLogInfo)
             << AuditRecord() << logging::add_value("UserName", name)
             << "Changing user password";
       },
       [&](const std::string& clean) {
         return fields("[Info] AddressSpace: Changing user password",
                       {"UserName = " + clean});
       }},
      // A node's id and a device's name, in an attribute and in the message.
      {[&](const std::string& name) {
         BOOST_LOG_SEV(address_space, kLogDebug)
             << logging::add_value("NodeId", name) << "Node created";
       },
       [&](const std::string& clean) {
         return fields("[Debug] AddressSpace: Node created",
                       {"NodeId = " + clean});
       }},
      {[&](const std::string& name) {
         NestedLogger device(devices, name);
         device.WriteF(kLogSeverityWarning, "Connection lost: %s", "timeout");
       },
       [&](const std::string& clean) {
         return fields(
             "[Warning] Devices: " + clean + ": Connection lost: timeout", {});
       }},
  };

  Open();
  for (const Name& name : names)
    for (const Line& line : lines) line.write(name.raw);
  const std::vector<std::string> written = SplitLines(Close());

  ASSERT_EQ(written.size(), names.size() * lines.size());
  static const std::regex kHead(
      R"(#\d+ \[\d{4}-[A-Z][a-z]{2}-\d{2} [\d:.]+\] \[\w+\] .*)");
  size_t i = 0;
  for (const Name& name : names) {
    for (const Line& line : lines) {
      EXPECT_TRUE(std::regex_match(written[i], kHead)) << written[i];
      EXPECT_EQ(LineParts(written[i]), line.parts(name.clean)) << written[i];
      ++i;
    }
  }
}

// A long value is cut, wherever it sits; a line stays of bounded length.
TEST_F(FileLogTest, LongValuesAreCut) {
  const std::string name(3 * kMaxLogValueSize, 'x');
  Open();
  BoostLogger manager = MakeBoostLogger("SessionManager");
  BOOST_LOG_SEV(manager, kLogWarning)
      << logging::add_value("UserName", name) << "Session is already opened";
  BoostLogAdapter session(("Session '" + name + "'").c_str());
  session.Write(kLogSeverityAudit, "Created");
  BOOST_LOG_SEV(manager, kLogInfo) << std::string(3 * kMaxLogMessageSize, 'm');
  const std::vector<std::string> lines = SplitLines(Close());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(std::string(kMaxLogValueSize, 'x') + "..."))
      << lines[0].size();
  EXPECT_TRUE(lines[1].ends_with("[Info] Session '" +
                                 std::string(kMaxLogValueSize - 9, 'x') +
                                 "...: Created"))
      << lines[1].size();
  EXPECT_TRUE(lines[2].ends_with(
      "[Info] SessionManager: " + std::string(kMaxLogMessageSize, 'm') + "..."))
      << lines[2].size();
}

// Audit records are each written with their own time, however alike; a
// Warning's first repeats of a minute too, and only the rest are counted.
TEST_F(FileLogTest, AuditRecordsAndWarningsKeepTheirTime) {
  Open();
  auto session = std::make_shared<BoostLogAdapter>(
      "Session 'oper'", BoostLogAdapter::Fold::kByKind);
  BoostLogger manager = MakeBoostLogger("SessionManager");
  for (int i = 0; i < 3; ++i) {
    session->Write(kLogSeverityAudit, "Created");
    session->Write(kLogSeverityAudit, "Destroying");
    BOOST_LOG_SEV(manager, kLogInfo)
        << AuditRecord()
        << logging::add_value("SessionName", std::string("Session 'oper'"))
        << "Session deleted";
    clock_.Advance(base::TimeDelta::FromSeconds(1));
  }
  for (int i = 0; i < 8; ++i) {
    BOOST_LOG_SEV(manager, kLogWarning)
        << logging::add_value("UserName", std::string("root"))
        << logging::add_value("RemoteAddress", std::string("192.0.2.7"))
        << "Authorization error";
    clock_.Advance(base::TimeDelta::FromSeconds(1));
  }
  clock_.Advance(base::TimeDelta::FromSeconds(60));
  ReportDueLogRepeats();
  const std::string text = Close();
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("[Info] Session 'oper': Created\n"), 3u) << text;
  EXPECT_EQ(count("[Info] Session 'oper': Destroying\n"), 3u) << text;
  EXPECT_EQ(count("Session deleted | SessionName = Session 'oper'\n"), 3u)
      << text;
  EXPECT_EQ(count("[Warning] SessionManager: Authorization error |"),
            LogRepeatFold::kLinesPerKind)
      << text;
  EXPECT_EQ(count("[Warning] SessionManager: repeated 3 times: Authorization "
                  "error |"),
            1u)
      << text;
  EXPECT_EQ(count("repeated"), 1u) << text;
}

// One account logging in and off as fast as it can from 600 addresses (more
// texts than the fold follows), over both transports, writes a bounded
// number of lines a minute however many its addresses; another account's
// login, a guesser's failure and the start-up line still get theirs.
TEST_F(FileLogTest, LoginFloodOfOneAccountIsBoundedWhateverItsAddresses) {
  Open(/*max_file_size=*/64 << 10, /*max_total_size=*/256 << 10);
  boost::asio::io_context io_context;
  LoginThrottle throttle(io_context, &clock_);
  BoostLogger manager = MakeBoostLogger("SessionManager");
  BoostLogger server = MakeBoostLogger("SessionManager");
  BOOST_LOG_SEV(server, kLogInfo)
      << logging::add_value("Address", std::string("127.0.0.1:2000"))
      << "Listening...";
  // What the session manager and the session write for one cycle.
  const auto cycle = [&](const std::string& user, const std::string& address,
                         const std::string& transport) {
    const std::string channel = "Session '" + user + "'";
    BoostLogger session = MakeBoostLogger(channel);
    BOOST_LOG_SEV(session, kLogInfo)
        << AuditRecord() << logging::add_value("UserName", user)
        << logging::add_value("RemoteAddress", address)
        << logging::add_value("TransportName", transport) << "Created";
    BOOST_LOG_SEV(manager, kLogInfo)
        << AuditRecord() << logging::add_value("SessionName", channel)
        << logging::add_value("RemoteAddress", address) << "Session deleted";
    BoostLogAdapter(channel.c_str(), BoostLogAdapter::Fold::kByKind)
        .Write(kLogSeverityAudit, "Destroying");
  };
  // Two minutes of 100 cycles a second.
  for (int i = 0; i < 12000; ++i) {
    const int address = i % 600;
    cycle("u5",
          "10.0." + std::to_string(address / 200) + "." +
              std::to_string(address % 200),
          address % 2 ? "TCP" : "WebSocketConnection");
    if (i == 9000) {
      cycle("oper", "192.0.2.1", "TCP");
      throttle.Record(
          {"SessionManager", "root", "192.0.2.66", "WebSocketConnection"},
          false, "Bad_WrongLoginCredentials");
    }
    clock_.Advance(base::TimeDelta::FromMilliseconds(10));
    if (i % 100 == 0) ReportDueLogRepeats();
  }
  clock_.Advance(base::TimeDelta::FromSeconds(61));
  ReportDueLogRepeats();
  int64_t total = 0;
  const std::string text = Close(&total);
  const std::vector<std::string> lines = SplitLines(text);

  // Unfolded, 36,000 lines and about 3.6 MB. Each of the three kinds
  // ("Created", "Destroying" and "Session deleted") writes at most
  // kAuditLinesPerKind lines a minute whatever its texts, and counts: its
  // own, and those of the few texts that wrote their 5 (at most 2 x 20 / 5)
  // a minute. Two minutes and the last report are three periods.
  constexpr size_t kPerKindAndMinute =
      LogRepeatFold::kAuditLinesPerKind + 1 +
      2 * LogRepeatFold::kAuditLinesPerKind / LogRepeatFold::kLinesPerKind;
  EXPECT_LE(lines.size(), 3 * 3 * kPerKindAndMinute + 10)
      << text.substr(0, 4000);
  EXPECT_LT(total, 64 << 10);
  EXPECT_NE(text.find("Listening..."), std::string::npos);
  // A line with `head` and each of `fields`, in whatever order the
  // writer put its values.
  const auto has_line = [&](const std::string& head,
                            std::initializer_list<std::string> fields) {
    for (const std::string& line : lines) {
      if (line.find(head) == std::string::npos) continue;
      bool all = true;
      for (const std::string& field : fields)
        all = all && line.find(" | " + field) != std::string::npos;
      if (all) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_line(
      "[Info] Session 'oper': Created",
      {"RemoteAddress = 192.0.2.1", "TransportName = TCP", "UserName = oper"}));
  EXPECT_TRUE(has_line(
      "Authorization error",
      {"ErrorString = Bad_WrongLoginCredentials", "RemoteAddress = 192.0.2.66",
       "TransportName = WebSocketConnection", "UserName = root"}));
  // The repeats are counted, not lost.
  EXPECT_NE(text.find("[Info] Session 'u5': repeated "), std::string::npos);
  EXPECT_NE(text.find(" times: Created\n"), std::string::npos);
}

// A logged-in client's flood of requests (what a one-value HistoryReadRaw
// makes the server write: the session's lines, through its adapter, and
// the history's, inside the request) folds by kind: the first few of each
// kind a minute with their values, then a count; the start-up lines, a
// login in the middle and the Warnings stay.
TEST_F(FileLogTest, LoggedInClientsFloodFoldsByKind) {
  Open(/*max_file_size=*/64 << 10, /*max_total_size=*/256 << 10);
  BoostLogger server = MakeBoostLogger("Server");
  BoostLogger history = MakeBoostLogger("HistoricalDatabase");
  BoostLogger manager = MakeBoostLogger("SessionManager");
  BOOST_LOG_SEV(server, kLogInfo) << "Server started";
  auto session = std::make_shared<BoostLogAdapter>(
      "Session 'oper'", BoostLogAdapter::Fold::kByKind);
  session->Write(kLogSeverityAudit, "Created");
  // 25,000 requests of four lines in a minute: about 3 MB unfolded, twelve
  // times what the files may hold.
  constexpr unsigned kRequests = 25000;
  for (unsigned i = 0; i < kRequests; ++i) {
    {
      ScopedClientRequest request;
      session->WriteF(kLogSeverityNormal, "History read raw request %u node %s",
                      i, "SCADA.5001");
      BOOST_LOG_SEV(history, kLogInfo)
          << logging::add_value("TransactionId", uint64_t{i})
          << "Start transaction";
      BOOST_LOG_SEV(history, kLogDebug)
          << logging::add_value("ResultCount", i % 2)
          << "Read values completed";
      if (i % 1000 == 0) {
        BOOST_LOG_SEV(manager, kLogWarning)
            << logging::add_value("RemoteAddress",
                                  "192.0.2." + std::to_string(i / 1000))
            << "Authorization error";
      }
    }
    // The answer comes later, outside the request.
    session->WriteF(kLogSeverityNormal,
                    "History read raw request %u completed with status %s", i,
                    "Good");
    if (i == kRequests / 2)
      BOOST_LOG_SEV(manager, kLogInfo) << AuditRecord() << "Login";
    clock_.Advance(base::TimeDelta::FromMicroseconds(2400));
  }
  clock_.Advance(base::TimeDelta::FromSeconds(61));
  ReportDueLogRepeats();
  int64_t total = 0;
  const std::string text = Close(&total);

  EXPECT_LT(total, 64 << 10);
  EXPECT_NE(text.find("[Info] Server: Server started\n"), std::string::npos);
  EXPECT_NE(text.find("[Info] Session 'oper': Created\n"), std::string::npos);
  EXPECT_NE(text.find("[Info] SessionManager: Login\n"), std::string::npos);
  EXPECT_NE(text.find("History read raw request 4 node SCADA.5001\n"),
            std::string::npos);
  EXPECT_EQ(text.find("History read raw request 5 node"), std::string::npos);
  for (const std::string kind :
       {"[Info] Session 'oper': repeated 24995 times: History read raw "
        "request %u node %s\n",
        "[Info] Session 'oper': repeated 24995 times: History read raw "
        "request %u completed with status %s\n",
        "[Info] HistoricalDatabase: repeated 24995 times: Start transaction\n",
        "[Debug] HistoricalDatabase: repeated 24995 times: Read values "
        "completed\n"}) {
    EXPECT_NE(text.find(kind), std::string::npos) << kind << text;
  }
  // The 25 Warnings are not folded by kind.
  EXPECT_EQ(SplitLines(text).size(), 1u + 1 + 1 + 4 * 5 + 4 + 25) << text;
}

}  // namespace
