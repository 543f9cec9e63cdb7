// Costs of the history store, each beside a baseline measured in the same
// run over the same schema in WAL mode:
// - values from `HistoricalDatabase::WriteValue` through the worker to their
//   grouped commit, against a prepared insert loop in one transaction
//   (reports the file's bytes per value);
// - the store's raw cursor over 1,000,000 values, against a bare prepared
//   SELECT of those rows stepped to the end;
// - the start-up reload of 100,000 unacknowledged events, against a plain
//   SELECT of those rows.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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
constexpr int kCursorValues = 1000000;
constexpr int kReloadEvents = 100000;

std::string MakeBenchDir() {
  std::string pattern = (fs::temp_directory_path() / "history-bench-XXXXXX").string();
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
       "item_id)");
  return db;
}

void BM_WriteValueToGroupedCommit(benchmark::State& state) {
  boost::log::core::get()->set_logging_enabled(false);
  boost::asio::io_context io_context;
  auto address_space =
      std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
  GenericNodeFactory factory(*address_space);
  CreateScadaAddressSpace(*address_space, factory);
  int run = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = Dirs().root + "/write" + std::to_string(run++);
    NodeBuilderImpl builder(*address_space);
    HistoricalDatabaseImpl database(
        builder, HistoricalDatabaseContext{io_context, base::FilePath(dir)});
    database.SetNodeId(scada::NodeId(1000 + run, 7));
    // Old times, kept: no retention pass may remove them mid-run.
    history_bench::StartKeepingAll(*address_space, database);
    {
      base::WaitableEvent opened;
      database.GetItemsInfo(
          [&](std::vector<scada::ItemInfo>&&) { opened.Signal(); });
      opened.Wait();
    }
    state.ResumeTiming();
    const scada::NodeId item(5, 7);
    for (int i = 0; i < kValuesPerRun; ++i) {
      database.WriteValue(item, scada::DataValue(double(i), 0, BenchTime(i + 1),
                                                 BenchTime(i + 1)));
    }
    // The close commits what the worker wrote.
    database.Shutdown();
    database.WaitClosed();
    state.PauseTiming();
    bytes = static_cast<int64_t>(fs::file_size(dir + "/" +
                                               std::to_string(1000 + run) +
                                               "/history"));
    scada::DeleteAllReferences(database);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRun);
  state.counters["bytes_per_value"] =
      static_cast<double>(bytes) / kValuesPerRun;
  boost::log::core::get()->set_logging_enabled(true);
}
BENCHMARK(BM_WriteValueToGroupedCommit)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PreparedInsertLoopBaseline(benchmark::State& state) {
  int run = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string file = Dirs().root + "/insert" + std::to_string(run++);
    sqlite3* db = OpenLikeTheStore(file);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO timed_data(item_id, time, collection_time, "
                       "value, qualifier) VALUES(?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    state.ResumeTiming();
    Exec(db, "BEGIN TRANSACTION");
    for (int i = 0; i < kValuesPerRun; ++i) {
      sqlite3_bind_int64(insert, 1, (int64_t{7} << 32) + 5);
      sqlite3_bind_int64(insert, 2, i + 1);
      sqlite3_bind_int64(insert, 3, i + 1);
      sqlite3_bind_double(insert, 4, double(i));
      sqlite3_bind_int64(insert, 5, 0);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.PauseTiming();
    bytes = static_cast<int64_t>(fs::file_size(file));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRun);
  state.counters["bytes_per_value"] =
      static_cast<double>(bytes) / kValuesPerRun;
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
      store.WriteValue(scada::NodeId(5, 7),
                       scada::DataValue(double(i), 0, BenchTime(i + 1),
                                        BenchTime(i + 1)));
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

BENCHMARK_MAIN();
