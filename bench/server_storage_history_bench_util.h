// Benchmark helpers of the history store: the start of a historical
// database node that keeps all its history, and the plain SQLite read of one
// item's values used as a baseline. Header only.

#ifndef BENCH_SERVER_STORAGE_HISTORY_BENCH_UTIL_H_
#define BENCH_SERVER_STORAGE_HISTORY_BENCH_UTIL_H_

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/storage/history/historical_database_impl.h"

namespace history_bench {

// Types `database` as a historical database that removes nothing (the
// benchmarks write old times) and starts it.
inline void StartKeepingAll(AddressSpaceImpl2& address_space,
                            HistoricalDatabaseImpl& database) {
  scada::AddReference(address_space, scada::id::HasTypeDefinition, database,
                      *address_space.GetNode(scada::id::HistoricalDatabaseType));
  scada::SetPropertyValue(
      database, scada::id::Depth,
      scada::Variant(HistoricalDatabaseImpl::kNoPruningDays));
  database.Startup();
}

// Steps the store's SELECT of all values of `item_id` to the end, once each
// iteration; returns the rows of the last one.
inline int64_t SelectAllValues(benchmark::State& state, sqlite3* db,
                               int64_t item_id) {
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT time, collection_time, value, qualifier FROM "
                     "timed_data WHERE item_id=? AND time>=? AND time<? "
                     "ORDER BY time, collection_time",
                     -1, &select, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, item_id);
    sqlite3_bind_int64(select, 2, 0);
    sqlite3_bind_int64(select, 3, INT64_MAX);
    rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(select, 2));
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 3));
      ++rows;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  return rows;
}

}  // namespace history_bench

#endif  // BENCH_SERVER_STORAGE_HISTORY_BENCH_UTIL_H_
