// The doors' refusal Warnings (RefusalLog and its writer) through the
// program's log output, repeat fold included.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/time/tick_clock.h"
#include "gtest/gtest.h"
#include "server/ledger/refusal_log.h"
#include "server/log_setup.h"
#include "server/logging/log.h"

namespace {

// Every log file under `dir`, as one text.
std::string ReadLogs(const std::string& dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

// Both doors refused from 8,000 addresses for more than two minutes, more
// distinct addresses than the fold follows, then stopped: every refusal is
// counted in a line that reaches the file, addresses and counts alike, and
// nothing of them is left to the fold's "repeated N times".
TEST(RefusalWarningsTest, FloodAndStopReachTheLogCountedInFull) {
  char pattern[] = "/tmp/refusal_warnings_XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const std::string dir = std::string(pattern) + "/logs";
  base::TestTickClock clock;
  LogSettings settings;
  settings.file_path = base::FilePath(dir + "/server.log");
  settings.console = false;
  settings.tick_clock = &clock;
  LogSinks sinks = SetupLogging(settings);
  ASSERT_TRUE(sinks.file);

  struct Door {
    BoostLogger logger;
    const char* message;
    std::vector<std::pair<const char*, const char*>> limits;  // and where
    RefusalLog log;
  };
  Door doors[] = {
      {MakeBoostLogger("SessionManager"),
       "Too many connections without a session",
       {{"whole", "TCP"}, {"whole", "WebSocketListener"}, {"rate", "TCP"}}},
      {MakeBoostLogger("OpcUa"),
       "Connection refused: too many connections (BadTcpServerTooBusy)",
       {{"whole", ""}, {"given up", ""}}},
  };
  uint64_t refusals = 0;
  int n = 0;
  for (int second = 0; second < 130; ++second) {
    for (int i = 0; i < 1000; ++i, ++n) {
      for (Door& door : doors) {
        const auto& [limit, where] = door.limits[n % door.limits.size()];
        const std::string address = "127.90." + std::to_string(n / 40 % 200) +
                                    "." + std::to_string(1 + n % 40);
        for (const auto& line :
             door.log.Count(limit, where, address, 40, clock.NowTicks()))
          WriteRefusalWarning(door.logger, line, door.message);
        ++refusals;
      }
    }
    clock.Advance(base::TimeDelta::FromSeconds(1));
    for (Door& door : doors) {
      for (const auto& line : door.log.TakeDue(clock.NowTicks()))
        WriteRefusalWarning(door.logger, line, door.message);
    }
    ReportDueLogRepeats();
  }
  // The stop.
  for (Door& door : doors) {
    for (const auto& line : door.log.TakeDue(clock.NowTicks(), true))
      WriteRefusalWarning(door.logger, line, door.message);
  }
  RemoveLogSinks(sinks);
  const std::string text = ReadLogs(dir);
  std::filesystem::remove_all(pattern);

  uint64_t counted = 0;
  size_t summaries = 0;
  std::istringstream lines(text);
  const std::regex count(R"(\| RefusedCount = (\d+))");
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("repeated"), std::string::npos) << line;
    std::smatch match;
    if (!std::regex_search(line, match, count)) continue;
    counted += std::stoull(match[1]);
    if (line.find("TopAddresses = 127.90.") != std::string::npos &&
        line.find("AddressCount = ") != std::string::npos)
      ++summaries;
  }
  EXPECT_EQ(counted, refusals);
  // Three minutes for each of five limits and places, the last at the stop.
  EXPECT_EQ(summaries, 15u) << text;
}

}  // namespace
