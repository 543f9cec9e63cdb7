// Costs of the history store, each beside a baseline measured in the same
// run over the same schema in WAL mode:
// - values of 10,000 items in turn from `HistoricalDatabase::WriteValue`
//   through the worker to their grouped commit, against a prepared insert
//   loop in one transaction on the same two-index table (reports the file's
//   bytes per value, and the CPU that 100,000 values a second would take:
//   the worker's, the loop's);
// - the worker's CPU while values come at 100,000 a second;
// - the store's raw cursor over 1,000,000 values, against a bare prepared
//   SELECT of those rows stepped to the end;
// - the start-up reload of 100,000 unacknowledged events, against a plain
//   SELECT of those rows.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "bench/server_storage_history_bench_util.h"
#include "common/executor.h"
#include "common/logger.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_builder_impl.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/storage/history/fake_history_database.h"
#include "server/storage/history/historical_database_impl.h"
#include "server/storage/history/sqlite_database.h"

namespace {

namespace fs = std::filesystem;

constexpr int kValuesPerRun = 100000;
// Values are written for this many items in turn, as a plant records them.
constexpr int kWrittenItems = 10000;
constexpr int kCursorValues = 1000000;
constexpr int kReloadEvents = 100000;

std::string MakeBenchDir() {
  std::string pattern =
      (fs::temp_directory_path() / "history-bench-XXXXXX").string();
  return mkdtemp(pattern.data());
}

struct BenchDirs {
  BenchDirs() : root(MakeBenchDir()) {}
  ~BenchDirs() {
    std::error_code error;
    fs::remove_all(root, error);
  }
  std::string root;
};

BenchDirs& Dirs() {
  static BenchDirs dirs;
  return dirs;
}

base::Time BenchTime(int64_t us) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(us));
}

void Exec(sqlite3* db, const char* sql) {
  sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The same schema, pragmas and journal as the store, for the baselines.
sqlite3* OpenLikeTheStore(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  Exec(db, "PRAGMA journal_size_limit=104857600");
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db,
       "CREATE TABLE IF NOT EXISTS timed_data(time INTEGER, collection_time "
       "INTEGER, item_id INTEGER, value FLOAT, qualifier INTEGER);"
       "CREATE INDEX IF NOT EXISTS timed_data_index ON timed_data(time, "
       "item_id);"
       "CREATE INDEX IF NOT EXISTS timed_data_item_index ON "
       "timed_data(item_id, time)");
  return db;
}

// The `i`th value written: items in turn, each one 100 ms after its last.
int64_t WrittenItem(int i) { return 1000 + i % kWrittenItems; }
int64_t WrittenTime(int i) { return (i / kWrittenItems + 1) * 100000; }

double CpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// CPU of the threads other than this one: the database's worker, as
// logging is off.
double OtherThreadsCpuSeconds() {
  return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) -
         CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// A started historical database node in `dir` that keeps all it is given,
// whose file is open once the constructor returns.
class WriteBenchNode {
 public:
  WriteBenchNode(AddressSpaceImpl2& address_space,
                 boost::asio::io_context& io_context, const std::string& dir,
                 uint32_t id)
      : address_space_(address_space),
        builder_(address_space),
        database_(builder_,
                  HistoricalDatabaseContext{io_context, base::FilePath(dir)}) {
    database_.SetNodeId(scada::NodeId(id, 7));
    // Old times, kept: no retention pass may remove them mid-run.
    history_bench::StartKeepingAll(address_space_, database_);
    base::WaitableEvent opened;
    database_.GetItemsInfo(
        [&](std::vector<scada::ItemInfo>&&) { opened.Signal(); });
    opened.Wait();
  }
  ~WriteBenchNode() { scada::DeleteAllReferences(database_); }

  void Write(int i) {
    database_.WriteValue(
        scada::NodeId(static_cast<scada::NumericId>(WrittenItem(i)), 7),
        scada::DataValue(double(i), 0, BenchTime(WrittenTime(i)),
                         BenchTime(WrittenTime(i))));
  }

  // The close commits what the worker wrote.
  void Close() {
    database_.Shutdown();
    database_.WaitClosed();
  }

 private:
  AddressSpaceImpl2& address_space_;
  NodeBuilderImpl builder_;
  HistoricalDatabaseImpl database_;
};

std::shared_ptr<AddressSpaceImpl2> MakeBenchAddressSpace() {
  auto address_space =
      std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
  GenericNodeFactory factory(*address_space);
  CreateScadaAddressSpace(*address_space, factory);
  return address_space;
}

void BM_WriteValueToGroupedCommit(benchmark::State& state) {
  boost::log::core::get()->set_logging_enabled(false);
  boost::asio::io_context io_context;
  auto address_space = MakeBenchAddressSpace();
  int run = 0;
  int64_t bytes = 0;
  double worker_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = Dirs().root + "/write" + std::to_string(run++);
    WriteBenchNode node(*address_space, io_context, dir, 1000 + run);
    const double cpu_before = OtherThreadsCpuSeconds();
    state.ResumeTiming();
    for (int i = 0; i < kValuesPerRun; ++i) node.Write(i);
    node.Close();
    state.PauseTiming();
    worker_cpu += OtherThreadsCpuSeconds() - cpu_before;
    bytes = static_cast<int64_t>(
        fs::file_size(dir + "/" + std::to_string(1000 + run) + "/history"));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRun);
  state.counters["bytes_per_value"] =
      static_cast<double>(bytes) / kValuesPerRun;
  state.counters["cores_at_100k_per_s"] =
      worker_cpu / static_cast<double>(state.iterations() * kValuesPerRun) *
      100000;
  boost::log::core::get()->set_logging_enabled(true);
}
BENCHMARK(BM_WriteValueToGroupedCommit)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Values posted at 100,000 a second for 6 s, across a grouped commit; the
// worker's CPU over that time, and the close's commit, in cores.
void BM_WorkerCpuAt100kValuesPerSecond(benchmark::State& state) {
  constexpr int kTicksPerSecond = 100;
  constexpr int kSeconds = 6;
  constexpr int kPerTick = 100000 / kTicksPerSecond;
  boost::log::core::get()->set_logging_enabled(false);
  boost::asio::io_context io_context;
  auto address_space = MakeBenchAddressSpace();
  int run = 0;
  double cores = 0;
  for (auto _ : state) {
    const std::string dir = Dirs().root + "/paced" + std::to_string(run++);
    WriteBenchNode node(*address_space, io_context, dir, 2000 + run);
    const double cpu_before = OtherThreadsCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    int i = 0;
    for (int tick = 0; tick < kTicksPerSecond * kSeconds; ++tick) {
      for (int end = i + kPerTick; i < end; ++i) node.Write(i);
      std::this_thread::sleep_until(
          start +
          std::chrono::milliseconds(1000 / kTicksPerSecond) * (tick + 1));
    }
    node.Close();
    cores = std::max(cores, (OtherThreadsCpuSeconds() - cpu_before) / kSeconds);
  }
  state.counters["worker_cores"] = cores;
  boost::log::core::get()->set_logging_enabled(true);
}
BENCHMARK(BM_WorkerCpuAt100kValuesPerSecond)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_PreparedInsertLoopBaseline(benchmark::State& state) {
  int run = 0;
  int64_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string file = Dirs().root + "/insert" + std::to_string(run++);
    sqlite3* db = OpenLikeTheStore(file);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO timed_data(item_id, time, collection_time, "
                       "value, qualifier) VALUES(?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    const double cpu_before = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    state.ResumeTiming();
    Exec(db, "BEGIN TRANSACTION");
    for (int i = 0; i < kValuesPerRun; ++i) {
      sqlite3_bind_int64(insert, 1, (int64_t{7} << 32) + WrittenItem(i));
      sqlite3_bind_int64(insert, 2, WrittenTime(i));
      sqlite3_bind_int64(insert, 3, WrittenTime(i));
      sqlite3_bind_double(insert, 4, double(i));
      sqlite3_bind_int64(insert, 5, 0);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.PauseTiming();
    cpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
    bytes = static_cast<int64_t>(fs::file_size(file));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRun);
  state.counters["bytes_per_value"] =
      static_cast<double>(bytes) / kValuesPerRun;
  state.counters["cores_at_100k_per_s"] =
      cpu / static_cast<double>(state.iterations() * kValuesPerRun) * 100000;
}
BENCHMARK(BM_PreparedInsertLoopBaseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A store directory holding kCursorValues values of one item, made once.
const std::string& CursorDir() {
  static const std::string dir = [] {
    const std::string path = Dirs().root + "/cursor";
    fs::create_directories(path);
    history::KeepingExecutor executor;
    history::SqliteDatabase store(executor, base::FilePath(path));
    for (int i = 0; i < kCursorValues; ++i) {
      store.WriteValue(
          scada::NodeId(5, 7),
          scada::DataValue(double(i), 0, BenchTime(i + 1), BenchTime(i + 1)));
    }
    return path;
  }();
  return dir;
}

void BM_StoreCursor(benchmark::State& state) {
  history::KeepingExecutor executor;
  history::SqliteDatabase store(executor, base::FilePath(CursorDir()));
  scada::HistoryReadRawDetails details;
  details.node_id = scada::NodeId(5, 7);
  std::vector<scada::DataValue> values;
  values.reserve(history::SqliteDatabase::kMaxReadCount);
  size_t total = 0;
  for (auto _ : state) {
    auto transaction = store.CreateReadValuesTransaction(details);
    total = 0;
    for (bool complete = false; !complete;) {
      values.clear();
      complete = transaction->Read(0, values);
      total += values.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(total));
}
BENCHMARK(BM_StoreCursor)->Unit(benchmark::kMillisecond);

void BM_BareSelectBaseline(benchmark::State& state) {
  sqlite3* db = OpenLikeTheStore(CursorDir() + "/history");
  const int64_t rows =
      history_bench::SelectAllValues(state, db, (int64_t{7} << 32) + 5);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_BareSelectBaseline)->Unit(benchmark::kMillisecond);

// A store directory holding kReloadEvents unacknowledged events, made once.
const std::string& EventsDir() {
  static const std::string dir = [] {
    const std::string path = Dirs().root + "/events";
    fs::create_directories(path);
    history::KeepingExecutor executor;
    history::SqliteDatabase store(executor, base::FilePath(path));
    for (int i = 0; i < kReloadEvents; ++i) {
      scada::Event event;
      event.time = BenchTime(i + 1);
      event.node_id = scada::NodeId(5, 7);
      event.message = u"Авария: значение вне диапазона";
      event.acknowledge_id = static_cast<uint32_t>(i + 1);
      store.WriteEvent(event);
    }
    return path;
  }();
  return dir;
}

void BM_ReloadUnackedEvents(benchmark::State& state) {
  history::KeepingExecutor executor;
  history::SqliteDatabase store(executor, base::FilePath(EventsDir()));
  size_t count = 0;
  for (auto _ : state) {
    std::vector<scada::Event> events;
    store.ReadEvents(base::Time(), base::Time(),
                     scada::EventFilter{scada::EventFilter::kUnacked}, events);
    count = events.size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_ReloadUnackedEvents)->Unit(benchmark::kMillisecond);

void BM_PlainEventSelectBaseline(benchmark::State& state) {
  sqlite3* db = OpenLikeTheStore(EventsDir() + "/history");
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT time, change_mask, severity, item_id, user_id, "
                     "value, qualifier, message, ack_id, ack_time, ack_user_id "
                     "FROM events WHERE time>=? AND time<=? AND ack_id NOTNULL",
                     -1, &select, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, 0);
    sqlite3_bind_int64(select, 2, INT64_MAX);
    rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      for (int column = 0; column < 11; ++column) {
        if (column == 7) {
          benchmark::DoNotOptimize(sqlite3_column_text16(select, column));
        } else {
          benchmark::DoNotOptimize(sqlite3_column_int64(select, column));
        }
      }
      ++rows;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PlainEventSelectBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

// One item's 400 values among 5,000 items x 400 (2,000,000 rows) of a file
// written before the index by item: halfway through the index build (the
// rows split between timed_data and the side table), against the same read
// once the build has ended, in the same run: the ratio of the two times is
// what the build costs a read.
class StepExecutor : public Executor {
 public:
  void PostDelayedTask(int64_t, std::function<void()> task) override {
    tasks.push_back(std::move(task));
  }
  int32_t GetPendingTaskCount() const override {
    return static_cast<int32_t>(tasks.size());
  }
  void RunAll() {
    std::vector<std::function<void()>> run;
    run.swap(tasks);
    for (auto& task : run) task();
  }
  std::vector<std::function<void()>> tasks;
};

constexpr int kBuildItems = 5000;
constexpr int kBuildValuesPerItem = 400;

// The folder of a 2,000,000-row file without the index by item, written
// once per run.
const std::string& OldFileDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/history_build_bench_XXXXXX";
    std::string path = mkdtemp(pattern) ? pattern : "";
    sqlite3* db = nullptr;
    sqlite3_open((path + "/history").c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE timed_data(time INTEGER, collection_time "
                 "INTEGER, item_id INTEGER, value FLOAT, qualifier INTEGER);"
                 "CREATE INDEX timed_data_index ON timed_data(time, item_id);"
                 "BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO timed_data VALUES(?1, ?1, ?2, ?1, 0)",
                       -1, &insert, nullptr);
    for (int time = 1; time <= kBuildValuesPerItem; ++time) {
      for (int item = 1; item <= kBuildItems; ++item) {
        sqlite3_bind_int64(insert, 1, time);
        sqlite3_bind_int64(insert, 2, (int64_t{7} << 32) + item);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
  }();
  return dir;
}

// state.range(0): 1 halfway through the build, 0 once it has ended.
void BM_ItemReadDuringIndexBuild(benchmark::State& state) {
  const bool during = state.range(0) != 0;
  char pattern[] = "/tmp/history_build_copy_XXXXXX";
  const std::string dir = mkdtemp(pattern) ? pattern : "";
  std::filesystem::copy_file(OldFileDir() + "/history", dir + "/history");
  StepExecutor executor;
  int steps = 0;
  size_t values_read = 0;
  {
    // Steps of 100,000 rows: 20 out and 20 back.
    history::SqliteDatabase store(
        executor, base::FilePath(dir), nullptr,
        history::IndexBuildSteps{100'000, 100'000, base::TimeDelta()});
    const int stop_at = during ? 30 : 1000;
    for (; !store.item_index_built() && steps < stop_at; ++steps)
      executor.RunAll();
    if (store.item_index_built() == during) {
      state.SkipWithError("the build is not where it should be");
      return;
    }
    scada::HistoryReadRawDetails details;
    details.node_id = scada::NodeId(2500, 7);
    details.from = base::Time::FromDeltaSinceWindowsEpoch(
        base::TimeDelta::FromMicroseconds(1));
    details.to = base::Time::FromDeltaSinceWindowsEpoch(
        base::TimeDelta::FromMicroseconds(1000));
    for (auto _ : state) {
      std::vector<scada::DataValue> values;
      store.CreateReadValuesTransaction(details)->Read(0, values);
      values_read = values.size();
    }
  }
  std::filesystem::remove_all(dir);
  if (values_read != kBuildValuesPerItem) state.SkipWithError("values lost");
  state.counters["steps"] = steps;
}
BENCHMARK(BM_ItemReadDuringIndexBuild)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
