// History reads of a historical database node, each beside a baseline
// measured in the same run on the same file:
// - a raw read of 10,000,000 values through `HistoricalDatabase::
//   HistoryReadRaw`, page by page through continuation points (10,000 values
//   a request), against the store's SELECT stepped to the end with plain
//   SQLite;
// - one day of 1 s values (86,400) read as 1-minute averages (1,440
//   results), against the raw read of the same rows through the node;
// - all values of one item among 10,000 recorded together (100 and 1,000
//   values each), through the node, against a bare SELECT of the item's
//   rows on the values table's index by item;
// - 1,000,000 events (four at each time) of the "System" database read in
//   pages through `HistoricalDatabase::HistoryReadEventsPage`, against the
//   whole range read at once as the operator protocol answered it before
//   it paged; each reports the growth of the process's RSS while it held
//   its answer ("rss_growth_mb").

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <filesystem>
#include <fstream>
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

constexpr int64_t kRawValues = 10'000'000;
constexpr int64_t kDayValues = 86'400;
constexpr uint32_t kRawDatabase = 801;
constexpr uint32_t kDayDatabase = 802;
const scada::NodeId kReadItem(5, 7);

// The history folder, with the files of both databases made once: the store
// lays out an empty file, then plain SQLite fills it in one transaction
// (`count` values `step_us` apart, from `step_us`).
class ReadBenchFiles {
 public:
  ReadBenchFiles() {
    std::string pattern =
        (fs::temp_directory_path() / "history-read-bench-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    Fill(kRawDatabase, kRawValues, 1);
    Fill(kDayDatabase, kDayValues, 1'000'000);
  }
  ~ReadBenchFiles() {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  const std::string& root() const { return root_; }
  std::string File(uint32_t database) const {
    return root_ + "/" + std::to_string(database) + "/history";
  }

 private:
  void Fill(uint32_t database, int64_t count, int64_t step_us) {
    const std::string dir = root_ + "/" + std::to_string(database);
    fs::create_directories(dir);
    {
      history::KeepingExecutor executor;
      history::SqliteDatabase store(executor, base::FilePath(dir));
    }
    sqlite3* db = nullptr;
    sqlite3_open(File(database).c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO timed_data(item_id, time, collection_time, "
                       "value, qualifier) VALUES(?, ?, ?, ?, 0)",
                       -1, &insert, nullptr);
    for (int64_t i = 1; i <= count; ++i) {
      sqlite3_bind_int64(insert, 1, history::NodeIdToInt64(kReadItem));
      sqlite3_bind_int64(insert, 2, i * step_us);
      sqlite3_bind_int64(insert, 3, i * step_us);
      sqlite3_bind_double(insert, 4, static_cast<double>(i % 1000));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  std::string root_;
};

// Also turns logging off for the whole run: the node logs every request.
ReadBenchFiles& Files() {
  boost::log::core::get()->set_logging_enabled(false);
  static ReadBenchFiles files;
  return files;
}

// A started historical database node over one of the files.
class ReadBenchNode {
 public:
  ReadBenchNode(const std::string& root, uint32_t database)
      : address_space_(std::make_shared<AddressSpaceImpl2>(
            std::make_shared<NestedLogger>())) {
    GenericNodeFactory factory(*address_space_);
    CreateScadaAddressSpace(*address_space_, factory);
    NodeBuilderImpl builder(*address_space_);
    node_ = std::make_unique<HistoricalDatabaseImpl>(
        builder,
        HistoricalDatabaseContext{io_context_, base::FilePath(root)});
    node_->SetNodeId(scada::NodeId(database, 7));
    history_bench::StartKeepingAll(*address_space_, *node_);
  }
  ~ReadBenchNode() {
    node_->Shutdown();
    node_->WaitClosed();
    scada::DeleteAllReferences(*node_);
  }

  HistoricalDatabaseImpl& node() { return *node_; }

  // Reads to the end, `max_count` a request; returns the number of values.
  int64_t ReadAll(scada::HistoryReadRawDetails details) {
    int64_t total = 0;
    do {
      base::WaitableEvent done;
      node_->HistoryReadRaw(details, [&](scada::Status&& status,
                                         std::vector<scada::DataValue>&& values,
                                         std::vector<char>&& point) {
        if (!status.good()) point.clear();
        total += static_cast<int64_t>(values.size());
        details.continuation_point = std::move(point);
        done.Signal();
      });
      done.Wait();
    } while (!details.continuation_point.empty());
    return total;
  }

 private:
  boost::asio::io_context io_context_;
  std::shared_ptr<AddressSpaceImpl2> address_space_;
  std::unique_ptr<HistoricalDatabaseImpl> node_;
};

scada::HistoryReadRawDetails ReadBenchDetails(uint32_t max_count) {
  scada::HistoryReadRawDetails details;
  details.node_id = kReadItem;
  details.max_count = max_count;
  return details;
}

// Also the baseline of the aggregated read, on the day's file.
void BM_RawReadThroughNode(benchmark::State& state, uint32_t database) {
  ReadBenchNode node(Files().root(), database);
  int64_t total = 0;
  for (auto _ : state) total = node.ReadAll(ReadBenchDetails(10000));
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["values"] = static_cast<double>(total);
}
BENCHMARK_CAPTURE(BM_RawReadThroughNode, ten_million, kRawDatabase)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StoreSelectBaseline(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(Files().File(kRawDatabase).c_str(), &db);
  const int64_t rows = history_bench::SelectAllValues(
      state, db, history::NodeIdToInt64(kReadItem));
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["values"] = static_cast<double>(rows);
}
BENCHMARK(BM_StoreSelectBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinuteAveragesOfADay(benchmark::State& state) {
  ReadBenchNode node(Files().root(), kDayDatabase);
  auto details = ReadBenchDetails(0);
  details.aggregate_filter.interval = base::TimeDelta::FromMinutes(1);
  details.aggregate_filter.aggregate_type = scada::NodeId(2342, 0);
  int64_t results = 0;
  for (auto _ : state) results = node.ReadAll(details);
  state.SetItemsProcessed(state.iterations() * kDayValues);
  state.counters["results"] = static_cast<double>(results);
}
BENCHMARK(BM_MinuteAveragesOfADay)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_CAPTURE(BM_RawReadThroughNode, day_baseline, kDayDatabase)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int64_t kManyItems = 10'000;
constexpr uint32_t kManyItemsDatabase = 803;
constexpr int64_t kFirstItem = 1000;
constexpr int64_t kItemStepUs = 100'000;

// A new folder in the temporary directory holding the history file of
// `database` as the store lays it out, empty; returns the folder.
std::string NewHistoryRoot(const std::string& prefix, uint32_t database) {
  std::string pattern =
      (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::string root = mkdtemp(pattern.data());
  const std::string dir = root + "/" + std::to_string(database);
  fs::create_directories(dir);
  history::KeepingExecutor executor;
  history::SqliteDatabase store(executor, base::FilePath(dir));
  return root;
}

// A history folder whose database holds 10,000 items × `per_item` values,
// every item recorded at each 100 ms, made once per run: the store lays
// out an empty file, and plain SQLite fills it in one statement with the
// index by item made after the rows, as building it row by row would take
// far longer.
class ManyItemsFiles {
 public:
  explicit ManyItemsFiles(int64_t per_item) {
    root_ = NewHistoryRoot("history-items-bench", kManyItemsDatabase);
    sqlite3* db = nullptr;
    sqlite3_open(file().c_str(), &db);
    sqlite3_exec(db, "DROP INDEX timed_data_item_index", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* fill = nullptr;
    sqlite3_prepare_v2(
        db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
        "WHERE i + 1 < ?1 * ?2) INSERT INTO timed_data(time, collection_time, "
        "item_id, value, qualifier) SELECT (i / ?1 + 1) * ?3, (i / ?1 + 1) * "
        "?3, ?4 + i % ?1, i % 1000, 0 FROM n",
        -1, &fill, nullptr);
    sqlite3_bind_int64(fill, 1, kManyItems);
    sqlite3_bind_int64(fill, 2, per_item);
    sqlite3_bind_int64(fill, 3, kItemStepUs);
    sqlite3_bind_int64(fill, 4, ItemId(0));
    sqlite3_step(fill);
    sqlite3_finalize(fill);
    sqlite3_exec(db,
                 "CREATE INDEX timed_data_item_index ON timed_data(item_id, "
                 "time)",
                 nullptr, nullptr, nullptr);
    // One item's rows lie on as many pages as it has values: both reads
    // measure SQLite, not the disk, once the table is in the page cache.
    sqlite3_exec(db, "SELECT sum(value) FROM timed_data", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  }
  ~ManyItemsFiles() {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  const std::string& root() const { return root_; }
  std::string file() const {
    return root_ + "/" + std::to_string(kManyItemsDatabase) + "/history";
  }

  // The stored id of the `index`th item.
  static int64_t ItemId(int64_t index) {
    return history::NodeIdToInt64(scada::NodeId(
        static_cast<scada::NumericId>(kFirstItem + index % kManyItems), 7));
  }

 private:
  std::string root_;
};

ManyItemsFiles& ManyItems(int64_t per_item) {
  boost::log::core::get()->set_logging_enabled(false);
  if (per_item == 100) {
    static ManyItemsFiles files(100);
    return files;
  }
  static ManyItemsFiles files(1000);
  return files;
}

// Another item each iteration, spread over the file.
int64_t ItemOfIteration(int64_t iteration) { return iteration * 7919; }

void BM_OneItemAmongManyThroughNode(benchmark::State& state) {
  const int64_t per_item = state.range(0);
  ReadBenchNode node(ManyItems(per_item).root(), kManyItemsDatabase);
  int64_t iteration = 0;
  int64_t total = 0;
  for (auto _ : state) {
    auto details = ReadBenchDetails(0);
    details.node_id = history::NodeIdFromInt64(
        ManyItemsFiles::ItemId(ItemOfIteration(iteration++)));
    details.from = history::TimeFromInt64(0);
    details.to = history::TimeFromInt64((per_item + 1) * kItemStepUs);
    const int64_t read = node.ReadAll(details);
    if (read != per_item) state.SkipWithError("wrong count");
    total += read;
  }
  state.SetItemsProcessed(total);
}

void BM_OneItemAmongManyBareSelectBaseline(benchmark::State& state) {
  const int64_t per_item = state.range(0);
  sqlite3* db = nullptr;
  sqlite3_open(ManyItems(per_item).file().c_str(), &db);
  // Held as the store holds it: no file locks taken for each statement,
  // and one transaction open throughout.
  sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT time, collection_time, value, qualifier FROM "
                     "timed_data WHERE item_id=? AND time BETWEEN ? AND ?",
                     -1, &select, nullptr);
  int64_t iteration = 0;
  int64_t total = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1,
                       ManyItemsFiles::ItemId(ItemOfIteration(iteration++)));
    sqlite3_bind_int64(select, 2, 0);
    sqlite3_bind_int64(select, 3, (per_item + 1) * kItemStepUs);
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(select, 2));
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 3));
      ++total;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(total);
}
// Each file's pair in turn, while that file is the one in the page cache.
BENCHMARK(BM_OneItemAmongManyThroughNode)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_OneItemAmongManyBareSelectBaseline)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_OneItemAmongManyThroughNode)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_OneItemAmongManyBareSelectBaseline)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

constexpr int64_t kEvents = 1'000'000;
constexpr uint32_t kEventsDatabase = 804;

// A history folder whose database holds kEvents events, four at each time
// and every other one acknowledged, made once per run by plain SQLite in
// one statement.
class EventFiles {
 public:
  EventFiles() {
    root_ = NewHistoryRoot("history-events-bench", kEventsDatabase);
    sqlite3* db = nullptr;
    sqlite3_open(
        (root_ + "/" + std::to_string(kEventsDatabase) + "/history").c_str(),
        &db);
    sqlite3_stmt* fill = nullptr;
    sqlite3_prepare_v2(
        db,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
        "i < ?1) INSERT INTO events(time, change_mask, severity, item_id, "
        "user_id, value, qualifier, message, ack_id, ack_time, ack_user_id) "
        "SELECT i / 4 + 1, 0, 100, 30064771077, NULL, i % 100, 0, "
        "'Авария: Значение > 150 cm', CASE WHEN i % 2 THEN i END, NULL, NULL "
        "FROM n",
        -1, &fill, nullptr);
    sqlite3_bind_int64(fill, 1, kEvents);
    sqlite3_step(fill);
    sqlite3_finalize(fill);
    sqlite3_close(db);
  }
  ~EventFiles() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

EventFiles& Events() {
  boost::log::core::get()->set_logging_enabled(false);
  static EventFiles files;
  return files;
}

double ResidentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * sysconf(_SC_PAGESIZE) / 1e6;
}

// The baseline: the whole range in one answer, as held by the callback.
void BM_EventsWholeRangeBaseline(benchmark::State& state) {
  ReadBenchNode node(Events().root(), kEventsDatabase);
  size_t count = 0;
  double growth = 0;
  for (auto _ : state) {
    const double before = ResidentMegabytes();
    base::WaitableEvent done;
    node.node().HistoryReadEvents(
        scada::id::RootFolder, base::Time(), base::Time(), {3},
        [&](scada::Status&&, std::vector<scada::Event>&& events) {
          count = events.size();
          growth = std::max(growth, ResidentMegabytes() - before);
          done.Signal();
        });
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
  state.counters["events"] = static_cast<double>(count);
  state.counters["rss_growth_mb"] = growth;
}
BENCHMARK(BM_EventsWholeRangeBaseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EventsInPages(benchmark::State& state) {
  ReadBenchNode node(Events().root(), kEventsDatabase);
  size_t count = 0;
  size_t pages = 0;
  double growth = 0;
  for (auto _ : state) {
    const double before = ResidentMegabytes();
    count = pages = 0;
    scada::HistoryReadEventsDetails details;
    details.node_id = scada::id::RootFolder;
    details.filter.types = 3;
    do {
      base::WaitableEvent done;
      node.node().HistoryReadEventsPage(
          details,
          [&](scada::Status&& status, std::vector<scada::Event>&& events,
              std::vector<char>&& point) {
            if (!status.good()) point.clear();
            count += events.size();
            ++pages;
            growth = std::max(growth, ResidentMegabytes() - before);
            details.continuation_point = std::move(point);
            done.Signal();
          });
      done.Wait();
    } while (!details.continuation_point.empty());
  }
  if (count != kEvents) state.SkipWithError("wrong count");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
  state.counters["events"] = static_cast<double>(count);
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["rss_growth_mb"] = growth;
}
BENCHMARK(BM_EventsInPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
