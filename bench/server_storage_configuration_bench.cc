// Insert and load of configured nodes through SqliteConfigurationDatabase,
// each beside a plain prepared-statement loop over the same kind of SQLite
// file (same table, same pragmas), the baseline. Then both drivers side by
// side through `ConfigurationDatabase`: the start-up load of 100,000 nodes
// (open and read the table) and one committed change per node, the SQLite
// driver being the baseline of the default one. The database commits every
// insert, so the baseline commits per row too; the one-transaction baseline
// shows what the per-row commits cost.
//
// Per-row commits wait on the disk, not on the processor: the inserts report
// wall time over repetitions, and the file syncs per row (counted by
// wrapping fsync and fdatasync, which SQLite calls through the C library),
// the figure that a shared, noisy disk cannot blur.

#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/strings/sys_string_conversions.h"
#include "benchmark/benchmark.h"
#include "core/scada_node_ids.h"
#include "server/storage/configuration/memdb_configuration_database.h"
#include "server/storage/configuration/memdb_fake_accessor.h"
#include "server/storage/configuration/sqlite_configuration_database.h"
#include "server/storage/objectdb/object_database.h"

namespace id = scada::id;

namespace {

std::atomic<long> g_syncs{0};

template <class Function>
Function* FindNext(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every sync of SQLite's files passes here.
extern "C" int fsync(int fd) {
  static auto* next = FindNext<int(int)>("fsync");
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static auto* next = FindNext<int(int)>("fdatasync");
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return next(fd);
}

namespace {

// Counts the syncs of the timed parts of one benchmark run.
class SyncCounter {
 public:
  void Start() { started_ = g_syncs.load(); }
  void Stop() { counted_ += g_syncs.load() - started_; }
  void Report(benchmark::State& state, int64_t rows) const {
    state.counters["syncs_per_row"] =
        static_cast<double>(counted_) / static_cast<double>(rows);
  }

 private:
  long started_ = 0;
  long counted_ = 0;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/configuration_bench_XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = base::FilePath(pattern);
  }
  ~TempDir() {
    std::string command = "rm -rf '" + path_.value() + "'";
    if (system(command.c_str()) != 0)
      fprintf(stderr, "cannot remove %s\n", path_.value().c_str());
  }
  const base::FilePath& path() const { return path_; }
  std::string file() const {
    return path_.Append(SqliteConfigurationDatabase::kFileName).value();
  }

 private:
  base::FilePath path_;
};

// A discrete data item as start-up describes it.
TableSchema Schema() {
  return {"DiscreteItemType",
          id::DiscreteItemType,
          1,
          {{"Alias", id::Alias, 12},
           {"Severity", id::Severity, 6},
           {"Input1", id::Input1, 12},
           {"Input2", id::Input2, 12},
           {"Output", id::Output, 12},
           {"OutputCondition", id::OutputCondition, 12},
           {"Simulated", id::DataItemType_Simulated, 1},
           {"Locked", id::Locked, 1},
           {"StalePeriod", id::StalePeriod, 6},
           {"OutputTwoStaged", id::OutputTwoStaged, 1},
           {"HasSimulationSignal", id::HasSimulationSignal, 15},
           {"ObjectHistoricalDb", id::ObjectHistoricalDb, 15},
           {"Inverted", id::Inverted, 1},
           {"HasTsFormat", id::HasTsFormat, 15}}};
}

constexpr char kBaselineInsert[] =
    "INSERT INTO \"DiscreteItemType\"(\"ID\", \"ParentNS\", \"ParentID\", "
    "\"DisplayName\", \"Alias\", \"Severity\", \"Input1\", \"Simulated\", "
    "\"Locked\", \"StalePeriod\", \"ObjectHistoricalDbNS\", "
    "\"ObjectHistoricalDbID\", \"Inverted\", \"HasTsFormatNS\", "
    "\"HasTsFormatID\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

scada::NodeState MakeNode(uint32_t row) {
  scada::NodeState node;
  node.node_id = scada::NodeId(row, 1);
  node.type_definition_id = id::DiscreteItemType;
  node.parent_id = scada::NodeId(1 + row % 100, 4);
  node.attributes.display_name =
      u"Выключатель Q" + base::SysNativeMBToWide(std::to_string(row));
  node.properties = {
      {id::Alias, scada::Variant("Q" + std::to_string(row))},
      {id::Severity, scada::Variant(10)},
      {id::Input1, scada::Variant("TS.1" + std::to_string(row))},
      {id::DataItemType_Simulated, scada::Variant(false)},
      {id::Locked, scada::Variant(false)},
      {id::StalePeriod, scada::Variant(60)},
      {id::Inverted, scada::Variant(row % 2 == 0)},
  };
  node.references = {{id::ObjectHistoricalDb, true, scada::NodeId(1, 6)},
                     {id::HasTsFormat, true, scada::NodeId(1 + row % 5, 14)}};
  return node;
}

void Check(int result, sqlite3* db) {
  if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW)
    throw std::runtime_error(sqlite3_errmsg(db));
}

sqlite3* OpenBaseline(const std::string& file) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(file.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        db);
  Check(sqlite3_exec(db,
                     "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL;"
                     "PRAGMA synchronous=FULL",
                     nullptr, nullptr, nullptr),
        db);
  return db;
}

// Writes `nodes` through one prepared statement; `per_row_commit` commits
// each row as the database does, else all rows commit once.
void InsertRows(sqlite3* db, const std::vector<scada::NodeState>& nodes,
                bool per_row_commit) {
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, kBaselineInsert, -1, &insert, nullptr), db);
  if (!per_row_commit)
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (const scada::NodeState& node : nodes) {
    if (per_row_commit)
      Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    const std::string& alias = node.properties[0].second.get<std::string>();
    const std::string& input = node.properties[2].second.get<std::string>();
    sqlite3_bind_int64(insert, 1, node.node_id.GetNumericId());
    sqlite3_bind_int(insert, 2, node.parent_id.namespace_index());
    sqlite3_bind_int64(insert, 3, node.parent_id.GetNumericId());
    sqlite3_bind_text16(insert, 4, node.attributes.display_name.data(),
                        node.attributes.display_name.size() * 2,
                        SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, alias.data(), alias.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 6, 10);
    sqlite3_bind_text(insert, 7, input.data(), input.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 8, 0);
    sqlite3_bind_int64(insert, 9, 0);
    sqlite3_bind_int64(insert, 10, 60);
    sqlite3_bind_int(insert, 11, 6);
    sqlite3_bind_int64(insert, 12, 1);
    sqlite3_bind_int64(insert, 13, node.node_id.GetNumericId() % 2 == 0);
    sqlite3_bind_int(insert, 14, 14);
    sqlite3_bind_int64(insert, 15, node.references[1].node_id.GetNumericId());
    Check(sqlite3_step(insert), db);
    sqlite3_clear_bindings(insert);
    sqlite3_reset(insert);
    if (per_row_commit)
      Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  if (!per_row_commit)
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_finalize(insert);
}

std::vector<scada::NodeState> MakeNodes(int count) {
  std::vector<scada::NodeState> nodes;
  for (int row = 1; row <= count; ++row) nodes.push_back(MakeNode(row));
  return nodes;
}

// An empty table made by the database, then filled by the baseline.
void InsertBaseline(benchmark::State& state, bool per_row_commit) {
  const int count = state.range(0);
  SyncCounter syncs;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    {
      SqliteConfigurationDatabase database(dir.path());
      database.RegisterTable(Schema());
    }
    sqlite3* db = OpenBaseline(dir.file());
    std::vector<scada::NodeState> nodes = MakeNodes(count);
    syncs.Start();
    state.ResumeTiming();
    InsertRows(db, nodes, per_row_commit);
    state.PauseTiming();
    syncs.Stop();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  syncs.Report(state, state.iterations() * count);
}

// A file of `count` rows, made once per size: the table by the database,
// the rows by the one-transaction baseline (the same column values).
const TempDir& FilledDirectory(int count) {
  static std::map<int, std::unique_ptr<TempDir>> directories;
  auto& dir = directories[count];
  if (!dir) {
    dir = std::make_unique<TempDir>();
    {
      SqliteConfigurationDatabase database(dir->path());
      database.RegisterTable(Schema());
    }
    sqlite3* db = OpenBaseline(dir->file());
    InsertRows(db, MakeNodes(count), false);
    sqlite3_close(db);
  }
  return *dir;
}

void BM_InsertDatabase(benchmark::State& state) {
  const int count = state.range(0);
  SyncCounter syncs;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    {
      SqliteConfigurationDatabase database(dir.path());
      database.RegisterTable(Schema());
      std::vector<scada::NodeState> nodes = MakeNodes(count);
      syncs.Start();
      state.ResumeTiming();
      for (const scada::NodeState& node : nodes) {
        if (!database.InsertNode(node).good())
          state.SkipWithError("insert failed");
      }
      state.PauseTiming();
      syncs.Stop();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  syncs.Report(state, state.iterations() * count);
}

void BM_InsertBaselinePerRowCommit(benchmark::State& state) {
  InsertBaseline(state, true);
}

void BM_InsertBaselineOneTransaction(benchmark::State& state) {
  InsertBaseline(state, false);
}

void BM_LoadDatabase(benchmark::State& state) {
  const TempDir& dir = FilledDirectory(state.range(0));
  SqliteConfigurationDatabase database(dir.path());
  database.RegisterTable(Schema());
  size_t rows = 0;
  for (auto _ : state) {
    auto nodes = database.ReadTable(id::DiscreteItemType);
    rows = nodes.size();
    benchmark::DoNotOptimize(nodes.data());
  }
  if (rows != static_cast<size_t>(state.range(0)))
    state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * rows);
}

// Every column of every row read by its type into plain values.
void BM_LoadBaselineSelect(benchmark::State& state) {
  const TempDir& dir = FilledDirectory(state.range(0));
  sqlite3* db = OpenBaseline(dir.file());
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT * FROM \"DiscreteItemType\"", -1,
                           &select, nullptr),
        db);
  const int columns = sqlite3_column_count(select);
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    int64_t sum = 0;
    size_t text_bytes = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      ++rows;
      for (int column = 0; column < columns; ++column) {
        if (sqlite3_column_type(select, column) == SQLITE_TEXT) {
          text_bytes += sqlite3_column_bytes(select, column);
          benchmark::DoNotOptimize(sqlite3_column_text(select, column));
        } else {
          sum += sqlite3_column_int64(select, column);
        }
      }
    }
    sqlite3_reset(select);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(text_bytes);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (rows != static_cast<size_t>(state.range(0)))
    state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * rows);
}

// The default driver's file of `count` nodes, made once per size: the
// records converted by the driver over an in-memory store, then written to
// "configuration.gb" in one commit.
const TempDir& FilledStoreDirectory(int count) {
  static std::map<int, std::unique_ptr<TempDir>> directories;
  auto& dir = directories[count];
  if (!dir) {
    dir = std::make_unique<TempDir>();
    memdb_testing::FakeStore store;
    {
      MemdbConfigurationDatabase database(
          dir->path(), [&store](memdb::MemoryDB& memory_db) {
            return std::make_unique<memdb_testing::FakeDatabaseAccessor>(
                memory_db, store);
          });
      for (const scada::NodeState& node : MakeNodes(count)) {
        if (!database.InsertNode(node).good())
          throw std::runtime_error("insert failed");
      }
    }
    { MemdbConfigurationDatabase database(dir->path()); }  // Empty tables.
    std::string error;
    auto file = objectdb::Database::Open(
        dir->path().Append("configuration.gb").value(), &error);
    if (!file) throw std::runtime_error(error);
    objectdb::Table* table = file->GetTable(
        {"TS", 0, {{"raw", 0, 2048, objectdb::FieldType::kArray}}, {}});
    for (const auto& [reference, bytes] : store.tables[1]) {
      table->Insert(std::string_view(
          reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    if (!file->Commit()) throw std::runtime_error(file->last_error());
  }
  return *dir;
}

enum Driver { kSqliteDriver = 0, kDefaultDriver = 1 };

std::unique_ptr<ConfigurationDatabase> OpenDriver(int driver,
                                                  const base::FilePath& dir) {
  std::unique_ptr<ConfigurationDatabase> database;
  if (driver == kSqliteDriver)
    database = std::make_unique<SqliteConfigurationDatabase>(dir);
  else
    database = std::make_unique<MemdbConfigurationDatabase>(dir);
  database->RegisterTable(Schema());
  return database;
}

const TempDir& FilledDriverDirectory(int driver, int count) {
  return driver == kSqliteDriver ? FilledDirectory(count)
                                 : FilledStoreDirectory(count);
}

// The start-up load: open the file and read the nodes.
void BM_DriverLoad(benchmark::State& state) {
  const int driver = state.range(0);
  const int count = state.range(1);
  const TempDir& dir = FilledDriverDirectory(driver, count);
  size_t rows = 0;
  for (auto _ : state) {
    auto database = OpenDriver(driver, dir.path());
    auto nodes = database->ReadTable(id::DiscreteItemType);
    rows = nodes.size();
    benchmark::DoNotOptimize(nodes.data());
  }
  if (rows != static_cast<size_t>(count))
    state.SkipWithError("wrong row count");
  state.SetLabel(driver == kSqliteDriver ? "SQLite" : "default");
  state.SetItemsProcessed(state.iterations() * rows);
}

// One committed change per node: each node's display name and a property,
// as an operator's edit makes them.
void BM_DriverChangePerNode(benchmark::State& state) {
  const int driver = state.range(0);
  const int count = state.range(1);
  const TempDir& dir = FilledDriverDirectory(driver, count);
  auto database = OpenDriver(driver, dir.path());
  SyncCounter syncs;
  // Each repetition writes values no earlier one wrote.
  static int round = 0;
  for (auto _ : state) {
    ++round;
    syncs.Start();
    for (int row = 1; row <= count; ++row) {
      const scada::Status status = database->UpdateNode(
          scada::NodeId(row, 1), id::DiscreteItemType,
          scada::NodeAttributes().SetDisplayName(
              u"Q" + base::SysNativeMBToWide(std::to_string(row * 10 + round))),
          {{id::Severity, scada::Variant(round % 200)}}, {});
      if (!status.good()) state.SkipWithError("update failed");
    }
    syncs.Stop();
  }
  state.SetLabel(driver == kSqliteDriver ? "SQLite" : "default");
  state.SetItemsProcessed(state.iterations() * count);
  syncs.Report(state, state.iterations() * count);
}

BENCHMARK(BM_InsertDatabase)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_InsertBaselinePerRowCommit)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_InsertBaselineOneTransaction)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_LoadDatabase)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBaselineSelect)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverLoad)
    ->ArgsProduct({{kSqliteDriver, kDefaultDriver}, {100000}})
    ->Unit(benchmark::kMillisecond);
// Each change waits on the disk: 2,000 nodes per round give the per-change
// cost and sync count without minutes of fsyncs.
BENCHMARK(BM_DriverChangePerNode)
    ->ArgsProduct({{kSqliteDriver, kDefaultDriver}, {2000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
