// History reads of a historical database node, each beside a baseline
// measured in the same run on the same file:
// - a raw read of 10,000,000 values through `HistoricalDatabase::
//   HistoryReadRaw`, page by page through continuation points (10,000 values
//   a request), against the store's SELECT stepped to the end with plain
//   SQLite;
// - one day of 1 s values (86,400) read as 1-minute averages (1,440
//   results), against the raw read of the same rows through the node.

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
  explicit ReadBenchNode(uint32_t database)
      : address_space_(std::make_shared<AddressSpaceImpl2>(
            std::make_shared<NestedLogger>())) {
    GenericNodeFactory factory(*address_space_);
    CreateScadaAddressSpace(*address_space_, factory);
    NodeBuilderImpl builder(*address_space_);
    node_ = std::make_unique<HistoricalDatabaseImpl>(
        builder,
        HistoricalDatabaseContext{io_context_, base::FilePath(Files().root())});
    node_->SetNodeId(scada::NodeId(database, 7));
    history_bench::StartKeepingAll(*address_space_, *node_);
  }
  ~ReadBenchNode() {
    node_->Shutdown();
    node_->WaitClosed();
    scada::DeleteAllReferences(*node_);
  }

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
  Files();
  ReadBenchNode node(database);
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
  Files();
  ReadBenchNode node(kDayDatabase);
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

}  // namespace

BENCHMARK_MAIN();
