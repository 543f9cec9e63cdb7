// Start-up and stop of the real server executable on a data folder whose
// SQLite configuration holds 0, 10,000 or 100,000 users. Reports the time to
// "Running..." and the server's peak resident memory as counters, and for
// the configured sizes the same against the server with 0 nodes, measured
// in the same run: the ratios, and the time and memory that each configured
// node adds.
//
// The same for 10,000 and 100,000 analog data items whose `Input1` is a
// formula of other items, against as many items without inputs and as many
// users (plain nodes), started in turn in each iteration; the 100,000 case
// also reports what its items add to the empty server against what the
// 10,000 case's add (linear: 10).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "benchmark/benchmark.h"
#include "common/testing/free_port.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

pid_t Spawn(const char* program, const std::string& arg,
            const std::string& output, const std::string& runtime_dir) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    execl(program, program, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// VmHWM of a running process, in KiB.
long PeakResidentKiB(pid_t pid) {
  std::istringstream status(
      ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Users in the Users folder (ns=7 i=29), stored the way an earlier version
// wrote them; the server migrates the table on its first start.
bool WriteUsers(const std::string& path, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  std::string sql =
      "BEGIN; CREATE TABLE \"UserType\"(ID INTEGER PRIMARY KEY, ParentNS "
      "INTEGER, ParentID INTEGER, DisplayName TEXT);";
  for (int id = 1; id <= count; ++id) {
    sql += "INSERT INTO \"UserType\" VALUES (" + std::to_string(id) +
           ", 7, 29, 'user" + std::to_string(id) + "');";
  }
  sql += "COMMIT;";
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) ==
            SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// What the configuration of a start-up holds.
enum class Content { kUsers, kItemsWithoutInputs, kFormulaItems };

// Analog items in the DataItems folder (ns=7 i=24), stored with only the
// columns they set; the server migrates the table on its first start. The
// first 100 items hold constants; every later one doubles one of them,
// "TIT.<k> * 2 + 1".
bool WriteItems(const std::string& path, int count, bool with_inputs) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  std::string sql =
      "BEGIN; CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, "
      "ParentNS INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" "
      "TEXT);";
  for (int id = 1; id <= count; ++id) {
    std::string input;
    if (with_inputs) {
      input = id <= 100 ? std::to_string(id)
                        : "TIT." + std::to_string(1 + id % 100) + " * 2 + 1";
    }
    sql += "INSERT INTO \"AnalogItemType\" VALUES (" + std::to_string(id) +
           ", 7, 24, 'item" + std::to_string(id) + "', '" + input + "');";
  }
  sql += "COMMIT;";
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) ==
            SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

bool WriteContent(const std::string& path, Content content, int count) {
  switch (content) {
    case Content::kUsers:
      return WriteUsers(path, count);
    case Content::kItemsWithoutInputs:
      return WriteItems(path, count, /*with_inputs=*/false);
    case Content::kFormulaItems:
      return WriteItems(path, count, /*with_inputs=*/true);
  }
  return false;
}

std::string MakeDataDir() {
  char pattern[] = "/tmp/server_bench_XXXXXX";
  if (!mkdtemp(pattern)) return std::string();
  std::string dir = pattern;
  std::ofstream(dir + "/server.json")
      << R"({"configuration": {"dir": "${DIR_PARAM}/config", "driver": )"
         R"("SQLite"}, "history": {"dir": "${DIR_PARAM}/history"}, )"
         R"("log": {"dir": "${DIR_PARAM}/logs"}, )"
         R"("sessions": {"host": "127.0.0.1", "port": )"
      << testing_support::FreeLoopbackPort() << R"(, "websocket_port": 0}})";
  return dir;
}

struct RunResult {
  bool ok = false;
  double startup_ms = 0;
  long peak_kib = 0;
};

RunResult RunServerOnce(const std::string& dir) {
  const std::string output = dir + "/console.txt";
  // The previous run's output must not be taken for this one's.
  unlink(output.c_str());
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = Spawn(SCADA_SERVER_PATH, "--param=" + dir + "/server.json",
                    output, dir);
  const auto deadline = start + std::chrono::seconds(120);
  bool running = false;
  while (!(running = ReadFile(output).find("Running...") !=
                     std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  result.startup_ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  result.peak_kib = PeakResidentKiB(pid);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  result.ok = running && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// A data folder with `count` nodes of `content` whose table the server has
// migrated already, so that the measured starts find it current; empty on
// failure.
std::string PrepareDataDir(int count, Content content = Content::kUsers) {
  const std::string dir = MakeDataDir();
  std::filesystem::create_directories(dir + "/config");
  if (!WriteContent(dir + "/config/configuration.sqlite3", content, count) ||
      !RunServerOnce(dir).ok) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return std::string();
  }
  return dir;
}

struct Measurement {
  bool ok = false;
  double startup_ms = 0;  // Mean over the runs.
  long peak_kib = 0;      // Highest of the runs.
};

Measurement Measure(const std::string& dir, int runs) {
  Measurement measurement;
  for (int run = 0; run < runs; ++run) {
    RunResult result = RunServerOnce(dir);
    if (!result.ok) return measurement;
    measurement.startup_ms += result.startup_ms / runs;
    measurement.peak_kib = std::max(measurement.peak_kib, result.peak_kib);
  }
  measurement.ok = true;
  return measurement;
}

// The benchmark's own starts of the folder: the mean start-up time and
// the highest peak; not ok (and the state told) when a run failed.
Measurement MeasureIterations(benchmark::State& state, const std::string& dir) {
  Measurement measurement;
  int runs = 0;
  for (auto _ : state) {
    RunResult result = RunServerOnce(dir);
    if (!result.ok) {
      state.SkipWithError("server did not start and stop cleanly");
      runs = 0;
      break;
    }
    measurement.startup_ms += result.startup_ms;
    measurement.peak_kib = std::max(measurement.peak_kib, result.peak_kib);
    ++runs;
  }
  if (runs == 0) return measurement;
  measurement.startup_ms /= runs;
  measurement.ok = true;
  return measurement;
}

// A folder of `count` nodes of `content`, measured over `runs` starts.
Measurement MeasureContent(Content content, int count, int runs) {
  const std::string dir = PrepareDataDir(count, content);
  if (dir.empty()) return Measurement();
  Measurement result = Measure(dir, runs);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

// The server with 0 nodes, measured once per run of this binary.
const Measurement& EmptyServer() {
  static const Measurement empty = MeasureContent(Content::kUsers, 0, 5);
  return empty;
}

void BM_ServerStartAndStop(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const Measurement& empty = EmptyServer();
  const std::string dir = PrepareDataDir(nodes);
  if (!empty.ok || dir.empty()) {
    state.SkipWithError("server did not start and stop cleanly");
    return;
  }
  const Measurement measured = MeasureIterations(state, dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!measured.ok) return;
  const double startup_ms = measured.startup_ms;
  const long peak_kib = measured.peak_kib;
  state.counters["startup_ms"] = startup_ms;
  state.counters["peak_rss_KiB"] = static_cast<double>(peak_kib);
  state.counters["empty_startup_ms"] = empty.startup_ms;
  state.counters["empty_peak_rss_KiB"] = static_cast<double>(empty.peak_kib);
  state.counters["startup_ratio"] = startup_ms / empty.startup_ms;
  state.counters["rss_ratio"] =
      static_cast<double>(peak_kib) / static_cast<double>(empty.peak_kib);
  if (nodes > 0) {
    state.counters["us_per_node"] =
        (startup_ms - empty.startup_ms) * 1000.0 / nodes;
    state.counters["bytes_per_node"] =
        static_cast<double>(peak_kib - empty.peak_kib) * 1024.0 / nodes;
  }
}
BENCHMARK(BM_ServerStartAndStop)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The formula items of the 10,000 case, for the scale of the larger one.
Measurement g_formula_items_10000;

// Adds one start of `dir` to `sum` (start-up times summed, the highest
// peak); false when it did not start and stop cleanly.
bool AddRun(const std::string& dir, Measurement& sum) {
  const RunResult result = RunServerOnce(dir);
  if (!result.ok) return false;
  sum.startup_ms += result.startup_ms;
  sum.peak_kib = std::max(sum.peak_kib, result.peak_kib);
  return true;
}

// Each iteration starts the three folders in turn (formula items, items
// without inputs, users), so that the machine's drift touches all three
// alike; the counters compare their means.
void BM_DataItemsStartAndStop(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const Measurement& empty = EmptyServer();
  const std::string dirs[] = {
      PrepareDataDir(items, Content::kFormulaItems),
      PrepareDataDir(items, Content::kItemsWithoutInputs),
      PrepareDataDir(items, Content::kUsers)};
  Measurement measured[3];
  bool ok = empty.ok && !dirs[0].empty() && !dirs[1].empty() &&
            !dirs[2].empty();
  int runs = 0;
  for (auto _ : state) {
    for (int k = 0; ok && k < 3; ++k) ok = AddRun(dirs[k], measured[k]);
    if (!ok) {
      state.SkipWithError("server did not start and stop cleanly");
      break;
    }
    ++runs;
  }
  for (const std::string& dir : dirs) {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  if (!ok || runs == 0) return;
  for (Measurement& m : measured) {
    m.startup_ms /= runs;
    m.ok = true;
  }
  const Measurement& formula = measured[0];
  const Measurement& without_inputs = measured[1];
  const Measurement& users = measured[2];
  if (items == 10000) g_formula_items_10000 = formula;
  state.counters["startup_ms"] = formula.startup_ms;
  state.counters["peak_rss_KiB"] = static_cast<double>(formula.peak_kib);
  state.counters["no_inputs_startup_ms"] = without_inputs.startup_ms;
  state.counters["no_inputs_peak_rss_KiB"] =
      static_cast<double>(without_inputs.peak_kib);
  state.counters["users_startup_ms"] = users.startup_ms;
  state.counters["users_peak_rss_KiB"] = static_cast<double>(users.peak_kib);
  state.counters["vs_no_inputs_startup"] =
      formula.startup_ms / without_inputs.startup_ms;
  state.counters["vs_no_inputs_rss"] =
      static_cast<double>(formula.peak_kib) /
      static_cast<double>(without_inputs.peak_kib);
  state.counters["vs_users_startup"] = formula.startup_ms / users.startup_ms;
  state.counters["us_per_item"] =
      (formula.startup_ms - empty.startup_ms) * 1000.0 / items;
  state.counters["bytes_per_item"] =
      static_cast<double>(formula.peak_kib - empty.peak_kib) * 1024.0 / items;
  if (items > 10000) {
    // What the items add over the empty server, against the 10,000 case:
    // 10 when start-up grows linearly.
    const Measurement& small = g_formula_items_10000;
    if (small.ok) {
      state.counters["scale_startup"] =
          (formula.startup_ms - empty.startup_ms) /
          (small.startup_ms - empty.startup_ms);
      state.counters["scale_rss"] =
          static_cast<double>(formula.peak_kib - empty.peak_kib) /
          static_cast<double>(small.peak_kib - empty.peak_kib);
    }
  }
}
BENCHMARK(BM_DataItemsStartAndStop)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
