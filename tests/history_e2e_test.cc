// End-to-end checks of the history files: the real server executable and a
// driver that writes through a real historical database, each started on a
// temporary folder, stopped cleanly or killed at random moments, with the
// files checked by plain SQLite afterwards.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/free_port.h"
#include "gtest/gtest.h"
#include "tests/child_process.h"
#include "tests/sqlite_testing.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A file that does not exist yet reads as an empty string, so the polling helpers can look at an
// output file before the child has created it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// written out before a server is started on it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Tests the condition before it looks at the deadline, so the condition runs at least once and one
// that already holds succeeds with any timeout. The steady clock keeps the wait right when the
// wall clock is adjusted.
bool WaitFor(const std::function<bool()>& condition, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (!condition()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Leaves out timed_data_item_index, which a test that needs the complete layout adds itself. The
// unique index on ack_id still admits many events without one, because SQLite treats NULLs as
// distinct.
const char kHistorySchema[] =
    "CREATE TABLE timed_data(time INTEGER, collection_time INTEGER, item_id "
    "INTEGER, value FLOAT, qualifier INTEGER);"
    "CREATE INDEX timed_data_index ON timed_data(time, item_id);"
    "CREATE TABLE events(time INTEGER, change_mask INTEGER, severity "
    "INTEGER, item_id INTEGER, user_id INTEGER, value FLOAT, qualifier "
    "INTEGER, message TEXT, ack_id INTEGER, ack_time INTEGER, ack_user_id "
    "INTEGER);"
    "CREATE INDEX events_time_index ON events(time);"
    "CREATE UNIQUE INDEX events_ack_index ON events(ack_id);";

class HistoryE2eTest : public testing::Test {
 protected:
  // Every call makes a new folder and asks for a new port, which lets a test with several cases
  // call TearDown and SetUp again between them.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/history_e2e_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    fs::create_directories(dir_ + "/config");
    fs::create_directories(dir_ + "/history");
    WriteText(dir_ + "/server.json",
              R"({"configuration": {"dir": ")" + dir_ +
                  R"(/config", "driver": "SQLite"}, "history": {"dir": ")" +
                  dir_ + R"(/history"}, "log": {"dir": ")" + dir_ +
                  R"(/logs"}, "sessions": {"host": "127.0.0.1", "port": )" +
                  std::to_string(testing_support::FreeLoopbackPort()) +
                  R"(, "websocket_port": 0}})");
  }

  void TearDown() override {
    std::error_code ignored;
    // One test takes write permission away from the history folders, and entries of such a folder
    // cannot be removed. Permissions therefore come back before remove_all.
    for (auto& entry : fs::recursive_directory_iterator(dir_, ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  // The database file has no extension; SQLite appends "-wal" to this same path for its journal.
  // The component is "System" or the id given to ConfigureDatabase.
  std::string History(const std::string& component) const {
    return dir_ + "/history/" + component + "/history";
  }

  // A historical database row of the configuration: ns=6 i=`id`.
  void ConfigureDatabase(int id, int depth_days) {
    // The table is created only once, so further databases can be added to the same configuration,
    // but ID is the primary key and each call needs a new one. Tests call this before they start
    // the server.
    Sql(dir_ + "/config/configuration.sqlite3",
        "CREATE TABLE IF NOT EXISTS \"HistoricalDatabaseType\"(ID INTEGER "
        "PRIMARY KEY, ParentNS INTEGER, ParentID INTEGER, DisplayName TEXT, "
        "Depth INTEGER);"
        "INSERT INTO \"HistoricalDatabaseType\" VALUES (" +
            std::to_string(id) + ", 7, 12, 'archive', " +
            std::to_string(depth_days) + ");");
  }

  std::unique_ptr<ChildProcess> StartServer(
      const std::string& output, std::function<void()> in_child = nullptr) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{SCADA_SERVER_PATH,
                                 "--param=" + dir_ + "/server.json"},
        dir_ + "/" + output, dir_,
        ChildOptions{.in_child = std::move(in_child)});
  }

  bool WaitForOutput(const std::string& output, const std::string& text,
                     milliseconds timeout = milliseconds(30000)) {
    // Reads the whole file again at each poll, so a text that was only half written at one poll is
    // found at a later one.
    return WaitFor(
        [&] {
          return ReadText(dir_ + "/" + output).find(text) != std::string::npos;
        },
        timeout);
  }

  // Whether the console shows the error "Can't open" of the database of
  // `component`. The log attributes come in no fixed order.
  bool ShowsOpenError(const std::string& component) {
    std::istringstream lines(Output("console.txt"));
    const std::string path = "Path = " + dir_ + "/history/" + component;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("[Error] HistoricalDatabase: Can't open |") ==
          std::string::npos)
        continue;
      // The path must be followed by the end of the line or by " |". Without that check, component
      // "5" would also match a folder such as "history/55".
      const size_t at = line.find(path);
      if (at != std::string::npos &&
          (at + path.size() == line.size() ||
           line.compare(at + path.size(), 2, " |") == 0))
        return true;
    }
    return false;
  }

  std::string Output(const std::string& output) {
    return ReadText(dir_ + "/" + output);
  }

  // Has no trailing slash; every path built from it adds its own.
  std::string dir_;
};

TEST_F(HistoryE2eTest, CreatesHistoryFilesAndStopsCleanly) {
  ConfigureDatabase(5, 1);
  auto server = StartServer("console.txt");
  ASSERT_TRUE(WaitForOutput("console.txt", "Running..."))
      << Output("console.txt");
  // The files are looked at while the server still runs, because SQLite normally deletes the
  // "-wal" file when the last connection closes cleanly.
  EXPECT_TRUE(
      WaitFor([&] { return fs::exists(History("5")); }, milliseconds(30000)));
  EXPECT_TRUE(fs::exists(History("System")));
  EXPECT_TRUE(fs::exists(History("System") + "-wal"));
  // SQLite needs no "-shm" file for a WAL database in exclusive locking mode, as it then keeps the
  // WAL index in heap memory. Its absence shows that the server holds the file exclusively.
  EXPECT_FALSE(fs::exists(History("System") + "-shm"));
  server->Signal(SIGTERM);
  EXPECT_EQ(0, server->Wait());

  const std::string console = Output("console.txt");
  size_t position = 0;
  for (const char* text :
       {"NodeManager: Shutdown...", "NodeManager: Write last values",
        "NodeManager: Shutdown objects", "HistoricalDatabase: Closing...",
        "HistoricalDatabase: Closed", "NodeManager: Shutdown finished"}) {
    // Each search starts where the previous text was found, so the messages must appear in this
    // order and not just somewhere. After a miss the loop ends, since a search from npos would
    // fail for all the remaining texts too.
    position = console.find(text, position);
    EXPECT_NE(position, std::string::npos) << text << "\n" << console;
    if (position == std::string::npos) break;
  }
  // Read only after the server has exited, as its exclusive lock would keep another connection
  // out.
  for (const std::string component : {"System", "5"}) {
    EXPECT_EQ(
        Sql(History(component), "SELECT name FROM sqlite_master ORDER BY name"),
        (std::vector<std::string>{"events", "events_ack_index",
                                  "events_time_index", "timed_data",
                                  "timed_data_index",
                                  "timed_data_item_index"}))
        << component;
    // WAL mode is recorded in the database file itself, so a new connection sees it.
    EXPECT_EQ(SqlValue(History(component), "PRAGMA journal_mode"), "wal");
  }
}

TEST_F(HistoryE2eTest, SystemFileKeepsUnackedEventsAndLastValues) {
  fs::create_directories(dir_ + "/history/System");
  // Events 'a' and 'b' carry an ack_id and count as unacknowledged; 'c' has an ack_time and no
  // ack_id, so it must not be among the reloaded ones.
  Sql(History("System"),
      std::string(kHistorySchema) +
          "CREATE TABLE items_info(item_id INTEGER, time INTEGER, value FLOAT, "
          "qualifier INTEGER, collection_time INTEGER, change_time INTEGER);"
          "INSERT INTO items_info VALUES (30064771073, 5, 1.5, 0, 6, 4);"
          "INSERT INTO events(time, severity, message, ack_id) VALUES "
          "(1, 1, 'a', 1), (2, 1, 'b', 2);"
          "INSERT INTO events(time, severity, message, ack_time) VALUES "
          "(3, 1, 'c', 9);");
  // Both rounds use the same file. The second start therefore also proves that the clean stop of
  // the first round kept the events and the last value.
  for (int signal_number : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    auto server = StartServer("console.txt");
    ASSERT_TRUE(WaitForOutput("console.txt", "Running..."));
    // The two unacknowledged events were reloaded.
    EXPECT_NE(
        Output("console.txt").find("Read events complete | ResultCount = 2"),
        std::string::npos)
        << Output("console.txt");
    server->Signal(signal_number);
    // The loop covers SIGKILL as well, after which there is no exit code 0 to expect, so this asks
    // only that Wait gives a result.
    EXPECT_TRUE(server->Wait());
    EXPECT_EQ(SqlValue(History("System"),
                       "SELECT group_concat(ack_id) FROM events WHERE ack_id "
                       "NOTNULL ORDER BY ack_id"),
              "1,2");
    EXPECT_EQ(SqlValue(History("System"), "SELECT * FROM items_info"),
              "30064771073|5|1.5|0|6|4");
  }
}

TEST_F(HistoryE2eTest, DepthZeroPrunesALargeFileAllOrNothing) {
  constexpr int kRows = 200000;
  ConfigureDatabase(5, 0);
  fs::create_directories(dir_ + "/history/5");
  const std::string file = History("5");
  // The layout of today's files: an older file would first get its index by
  // item, whose commit would grow the journal before any pruning.
  Sql(file,
      std::string(kHistorySchema) +
          "CREATE INDEX timed_data_item_index ON timed_data(item_id, time);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
          "n WHERE i < " +
          std::to_string(kRows) +
          ") INSERT INTO timed_data SELECT i, i, 30064771073, i, 0 FROM n;");
  std::mt19937 random(std::random_device{}());
  // Killed while it may be deleting: the rows are all there or all gone.
  for (int round = 0; round < 2; ++round) {
    auto server = StartServer("console.txt");
    ASSERT_TRUE(WaitForOutput("console.txt", "Running..."));
    // The range lies around the first retention pass at 5 s, so a kill can come shortly before the
    // deletion or after it has begun.
    std::this_thread::sleep_for(
        milliseconds(std::uniform_int_distribution<int>(4500, 7000)(random)));
    server->Kill();
    // Opening the file after the kill makes SQLite recover the journal, which ignores frames
    // without a commit. A deletion cut off halfway must thus show all 200000 rows again.
    EXPECT_EQ(SqlValue(file, "PRAGMA integrity_check"), "ok");
    const std::string count = SqlValue(file, "SELECT COUNT(*) FROM timed_data");
    EXPECT_TRUE(count == "0" || count == std::to_string(kRows)) << count;
  }
  // The first retention pass comes 5 s after the start; its deletion grows
  // the journal, and a clean stop commits it.
  const auto wal_size = [&] {
    std::error_code error;
    auto size = fs::file_size(file + "-wal", error);
    // On failure file_size returns the largest possible value. Without this check a missing
    // journal would pass for a huge one and end the wait below at once.
    return error ? 0 : size;
  };
  auto server = StartServer("console.txt");
  ASSERT_TRUE(WaitForOutput("console.txt", "Running..."));
  EXPECT_TRUE(
      WaitFor([&] { return wal_size() > 1000000; }, milliseconds(30000)));
  server->Signal(SIGTERM);
  EXPECT_EQ(0, server->Wait());
  EXPECT_EQ(SqlValue(file, "SELECT COUNT(*) FROM timed_data"), "0");
}

TEST_F(HistoryE2eTest, RandomKillsLeaveFilesThatStartAgain) {
  ConfigureDatabase(5, 1);
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto server = StartServer("console.txt");
    // Does not wait for "Running...", so a kill can hit the server while it is still starting or
    // creating its files.
    std::this_thread::sleep_for(
        milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    server->Kill();
  }
  auto server = StartServer("console.txt");
  ASSERT_TRUE(WaitForOutput("console.txt", "Running..."))
      << Output("console.txt");
  server->Signal(SIGTERM);
  EXPECT_EQ(0, server->Wait());
  for (const std::string component : {"System", "5"})
    EXPECT_EQ(SqlValue(History(component), "PRAGMA integrity_check"), "ok");
}

TEST_F(HistoryE2eTest, BrokenFilesAreErrorsOfTheirNodeOnly) {
  struct Case {
    const char* name;
    // Called with a path whose folder exists but whose file does not.
    std::function<void(const std::string& file)> prepare;
  };
  const Case cases[] = {
      {"garbage",
       [](const std::string& file) {
         WriteText(file, std::string(8192, 'g'));
       }},
      {"truncated",
       [](const std::string& file) {
         // A valid SQLite file begins with these 15 characters and a zero byte. The zero is
         // appended separately because a string built from a literal ends before it. The total of
         // 216 bytes is less than SQLite's smallest page of 512, so the header looks right but no
         // page is complete.
         std::string text = "SQLite format 3";
         text.push_back('\0');
         text += std::string(200, '\x10');
         WriteText(file, text);
       }},
      {"foreign",
       [](const std::string& file) {
         // A sound SQLite database, but with none of the history tables.
         Sql(file, "CREATE TABLE accounts(id INTEGER)");
       }},
      {"read-only directory",
       [](const std::string& file) {
         // The folder can be listed and entered, but SQLite cannot create the database or its
         // journal in it.
         fs::permissions(fs::path(file).parent_path(),
                         fs::perms::owner_read | fs::perms::owner_exec);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (geteuid() == 0 && std::string(c.name) == "read-only directory")
      continue;  // root writes anyway
    // Gives each case its own folder, so no damaged file or permission carries over to the next.
    // The fixture's final TearDown removes the last one.
    TearDown();
    SetUp();
    ConfigureDatabase(5, 1);
    for (const char* component : {"System", "5"}) {
      fs::create_directories(dir_ + "/history/" + component);
      c.prepare(History(component));
    }
    auto server = StartServer("console.txt");
    ASSERT_TRUE(WaitForOutput("console.txt", "Running..."))
        << Output("console.txt");
    // Both nodes report their own failure; the server runs on.
    EXPECT_TRUE(WaitFor(
        [&] { return ShowsOpenError("System") && ShowsOpenError("5"); },
        milliseconds(30000)))
        << Output("console.txt");
    server->Signal(SIGTERM);
    EXPECT_EQ(0, server->Wait()) << Output("console.txt");
  }
}

TEST_F(HistoryE2eTest, FileHeldByAnotherProcessFailsAtOnce) {
  // The driver holds "4242/history" exclusively while it writes; the
  // server's database of that id finds it locked and does not wait.
  ConfigureDatabase(4242, 1);
  // Without a stop count the driver writes until it is killed, so it holds the file for the whole
  // test. It prints a line for each value, which is why its output is discarded.
  auto holder = std::make_unique<ChildProcess>(
      std::vector<std::string>{HISTORY_DRIVER_PATH, dir_ + "/history", "0"},
      dir_ + "/holder.txt", dir_, ChildOptions{.in_child = [] {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
      }});
  // The journal's existence shows that the driver has opened the database. A server started
  // earlier could get the lock first.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(History("4242") + "-wal"); },
                      milliseconds(30000)));
  auto server = StartServer("console.txt");
  ASSERT_TRUE(WaitForOutput("console.txt", "Running..."))
      << Output("console.txt");
  EXPECT_TRUE(
      WaitFor([&] { return ShowsOpenError("4242"); }, milliseconds(10000)))
      << Output("console.txt");
  server->Signal(SIGTERM);
  EXPECT_EQ(0, server->Wait());
  holder->Kill();
}

// The driver's file after a round: the values are a gap-free run from 0.
struct DriverFile {
  long long count = 0;
  // No value of the driver is negative, so -1 marks an empty table. Count 0 and last -1 still
  // satisfy "count equals last + 1".
  long long first = -1;
  long long last = -1;
  long long events = 0;
  long long last_collection_us = 0;
};

DriverFile ReadDriverFile(const std::string& file) {
  DriverFile result;
  const std::string row = SqlValue(
      file,
      "SELECT COUNT(*), MIN(value), MAX(value), MAX(collection_time) FROM "
      "timed_data");
  long long max_collection = 0;
  double min_value = -1, max_value = -1;
  // The columns come joined by "|". The values are stored as floating point and print like
  // "19999.0", so they are read as doubles and then converted. For an empty table the scan stops
  // after the count and the -1 defaults stay.
  sscanf(row.c_str(), "%lld|%lf|%lf|%lld", &result.count, &min_value,
         &max_value, &max_collection);
  result.first = static_cast<long long>(min_value);
  result.last = static_cast<long long>(max_value);
  result.last_collection_us = max_collection;
  result.events = std::stoll(SqlValue(file, "SELECT COUNT(*) FROM events"));
  return result;
}

// The constant is the number of microseconds from 1601 to 1970: 134774 days of 86400 seconds. The
// result is comparable with the collection times, which the driver takes from its wall clock.
int64_t NowSince1601Us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch())
             .count() +
         11644473600000000LL;
}

TEST_F(HistoryE2eTest, KilledWriterKeepsAGapFreePrefix) {
  const std::string file = dir_ + "/driver/4242/history";
  // A negative stop_count leaves the argument out, and the driver then writes until it is killed.
  auto run = [&](long long first, long long stop_count) {
    std::vector<std::string> argv{HISTORY_DRIVER_PATH, dir_ + "/driver",
                                  std::to_string(first)};
    if (stop_count >= 0) argv.push_back(std::to_string(stop_count));
    return std::make_unique<ChildProcess>(argv, dir_ + "/driver.txt", dir_);
  };

  // A clean stop loses nothing and saves the last value.
  auto clean = run(0, 20000);
  ASSERT_EQ(0, clean->Wait(milliseconds(60000)));
  EXPECT_NE(Output("driver.txt").find("closed"), std::string::npos);
  DriverFile after_clean = ReadDriverFile(file);
  EXPECT_EQ(after_clean.count, 20000);
  EXPECT_EQ(after_clean.last, 19999);
  // Values 0, 10, ... 19990 each raise one event, which makes 2000.
  EXPECT_EQ(after_clean.events, 2000);

  std::mt19937 random(std::random_device{}());
  long long next = 20000;
  // Events lost for good: a value and its event are two writes, and a
  // grouped commit may fall between them, so a kill right after keeps the
  // value without its event. The writer then goes on after that value.
  long long lost_events = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto writer = run(next, -1);
    ASSERT_TRUE(WaitForOutput("driver.txt", "items"));
    // Every start sees the last values of the clean stop.
    EXPECT_NE(Output("driver.txt").find("items 1 19999"), std::string::npos)
        << Output("driver.txt").substr(0, 100);
    // Longer than the 5 s commit period, so that each round can commit some values before the
    // kill.
    std::this_thread::sleep_for(
        milliseconds(std::uniform_int_distribution<int>(5500, 8000)(random)));
    writer->Kill();
    // Taken before the file is read, so that the time spent on the checks does not count as lost
    // data.
    const int64_t killed_at = NowSince1601Us();

    DriverFile kept = ReadDriverFile(file);
    EXPECT_EQ(SqlValue(file, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(kept.first, 0);
    // Gap-free: as many rows as numbers up to the largest.
    EXPECT_EQ(kept.count, kept.last + 1);
    // With a last value of 25007 the events of 0, 10, ... 25000 are due: 25007 / 10 + 1 = 2501,
    // less those lost in earlier rounds.
    const long long expected_events = kept.last / 10 + 1 - lost_events;
    // Only the event of the very last value may be missing, and only if that value is a multiple
    // of ten. With 25010 kept, 2502 events are due and 2501 are accepted; any other difference
    // fails.
    if (kept.last % 10 == 0 && kept.events == expected_events - 1) {
      ++lost_events;
    } else {
      EXPECT_EQ(kept.events, expected_events) << "last value " << kept.last;
    }
    // At most the last grouped commit period (5 s) is lost, with some
    // room for a loaded machine.
    EXPECT_GT(kept.last_collection_us, killed_at - 8'000'000);
    // Continues from what the file kept and not from what the driver printed; values lost in the
    // kill would otherwise leave a gap.
    next = kept.last + 1;
  }
}

TEST_F(HistoryE2eTest, FullFileSystemIsReportedAndTheWriterCarriesOn) {
  auto writer = std::make_unique<ChildProcess>(
      std::vector<std::string>{HISTORY_DRIVER_PATH, dir_ + "/driver", "0",
                               "200000"},
      dir_ + "/driver.txt", dir_, ChildOptions{.in_child = [] {
        // Files may not grow past 256 KiB: the disk is full for SQLite. The
        // output goes where the limit does not reach.
        int null_fd = open("/dev/null", O_WRONLY);
        // The size limit applies to regular files, and 200000 printed numbers would exceed it in
        // driver.txt.
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        // A write beyond the limit raises SIGXFSZ, which ends the process by default. When it is
        // ignored the write fails with an error instead, which SQLite can report. Both the ignored
        // signal and the limit outlast an exec.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
      }});
  // Every failure was reported, none ended the process, and the file
  // holds what fitted.
  EXPECT_EQ(0, writer->Wait(milliseconds(60000)));
  const std::string file = dir_ + "/driver/4242/history";
  EXPECT_EQ(SqlValue(file, "PRAGMA integrity_check"), "ok");
  const long long count =
      std::stoll(SqlValue(file, "SELECT COUNT(*) FROM timed_data"));
  // Fewer rows than were written proves that the limit was really reached; otherwise the test
  // would have shown nothing about a full disk.
  EXPECT_LT(count, 200000);
}

}  // namespace
