// Costs of the object store, each beside a baseline measured in the same run:
// - value writes per second into "history.gb" against the SQLite history
//   store "history", both committing once per 10,000 values (as their 5 s
//   grouped commit does under load);
// - one insert committed by itself (write + fsync, as the configuration
//   file does per change) against a bare pwrite + fsync of the same bytes;
// - opening a file of 100,000 records (replay and indexes) against reading
//   its bytes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "server/storage/history/fake_history_database.h"
#include "server/storage/history/gigabase_historical_db.h"
#include "server/storage/history/sqlite_database.h"
#include "server/storage/objectdb/object_database.h"

namespace {

namespace fs = std::filesystem;

constexpr int kValuesPerCommit = 10000;
constexpr int kOpenRecords = 100000;

objectdb::TableDescriptor BenchLayout() {
  return {"TS", 0, {{"raw", 0, 2048, objectdb::FieldType::kArray}}, {}};
}

std::string Record(int i) {
  std::string record(120, 'r');
  std::memcpy(record.data(), &i, sizeof i);
  return record;
}

template <typename Store>
void BM_HistoryValueWrites(benchmark::State& state) {
  history::TemporaryHistoryFolder folder;
  history::KeepingExecutor executor;
  Store store(executor, base::FilePath(folder.path()));
  base::Time time = base::Time::Now();
  int64_t written = 0;
  for (auto _ : state) {
    for (int i = 0; i < kValuesPerCommit; ++i) {
      scada::DataValue value;
      value.value = static_cast<double>(i);
      time = time + base::TimeDelta::FromMilliseconds(1);
      value.source_time = value.server_time = time;
      store.WriteValue(scada::NodeId(1 + i % 100, 1), value);
    }
    std::string error;
    if constexpr (std::is_same_v<Store, history::SqliteDatabase>)
      error = store.CommitAndBegin();
    else
      error = store.Commit();
    if (!error.empty())
      state.SkipWithError(error.c_str());
    written += kValuesPerCommit;
  }
  state.SetItemsProcessed(written);
}
// Wall time: each commit's fsync is part of the cost.
BENCHMARK_TEMPLATE(BM_HistoryValueWrites, history::SqliteDatabase)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_HistoryValueWrites, history::GigabaseHistoricalDB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InsertCommittedEach(benchmark::State& state) {
  history::TemporaryHistoryFolder folder;
  std::string error;
  auto db = objectdb::Database::Open(folder.path() + "/bench.gb", &error);
  objectdb::Table* table = db->GetTable(BenchLayout());
  int i = 0;
  for (auto _ : state) {
    table->Insert(Record(i++));
    if (!db->Commit())
      state.SkipWithError(db->last_error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertCommittedEach)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the same number of bytes appended and synced, no store.
void BM_AppendAndFsync(benchmark::State& state) {
  history::TemporaryHistoryFolder folder;
  int fd = ::open((folder.path() + "/plain").c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Op byte, table, id, length; length, CRC, marker.
  const std::string block(120 + 13 + 12, 'b');
  off_t offset = 0;
  for (auto _ : state) {
    if (::pwrite(fd, block.data(), block.size(), offset) < 0 ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    offset += static_cast<off_t>(block.size());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendAndFsync)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string OpenBenchFile(const std::string& dir) {
  const std::string path = dir + "/open.gb";
  std::string error;
  auto db = objectdb::Database::Open(path, &error);
  objectdb::Table* table = db->GetTable(BenchLayout());
  for (int i = 0; i < kOpenRecords; ++i)
    table->Insert(Record(i));
  db->Commit();
  return path;
}

void BM_OpenFile(benchmark::State& state) {
  history::TemporaryHistoryFolder folder;
  const std::string path = OpenBenchFile(folder.path());
  for (auto _ : state) {
    std::string error;
    auto db = objectdb::Database::Open(path, &error);
    benchmark::DoNotOptimize(db->FindTable("TS")->size());
  }
  state.SetItemsProcessed(state.iterations() * kOpenRecords);
}
BENCHMARK(BM_OpenFile)->Unit(benchmark::kMillisecond);

// Baseline: the file's bytes read into memory.
void BM_ReadFileBytes(benchmark::State& state) {
  history::TemporaryHistoryFolder folder;
  const std::string path = OpenBenchFile(folder.path());
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    benchmark::DoNotOptimize(bytes.size());
  }
  state.SetItemsProcessed(state.iterations() * kOpenRecords);
}
BENCHMARK(BM_ReadFileBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
