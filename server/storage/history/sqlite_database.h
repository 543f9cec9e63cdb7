// `history::SqliteDatabase`: the history store in one SQLite file, "history",
// in the historical database node's directory. The file always has a
// transaction open; changes are committed as a group at most once per 5 s by
// a task the store posts to its node's worker, and at destruction. The file
// is held in exclusive locking mode in WAL journal mode (so there is a
// "history-wal" beside it while it is open, but no shared-memory file), with
// full synchronisation at each commit.
//
// The values table has two indexes: by time then item, which the deletes by
// time use, and by item then time, which every read of one item uses. A file
// written before the second one existed gets it from the store's own tasks
// after the open, in steps of about a quarter second with as long a pause
// after each, so that writes and reads wait for one step at the most. SQLite
// builds an index in one statement that scans the whole table, far longer than
// a commit period on a file of millions of rows, so the build moves the rows
// out of the way instead: new values go to a side table "timed_data_pending"
// while the oldest rows of timed_data move there too, step by step; once
// timed_data is small the index is made on it in one short statement, the rows
// move back step by step and the side table is dropped. Reads take both tables
// meanwhile. The side table stays in the file between runs, and the next
// open goes on from where the last one stopped.
//
// Owned by the node; made, used and destroyed on the node's worker (the
// executor it is given runs there). Every SQLite failure throws
// `sql::Exception`; the destructor never throws.

#ifndef SERVER_STORAGE_HISTORY_SQLITE_DATABASE_H_
#define SERVER_STORAGE_HISTORY_SQLITE_DATABASE_H_

#include <functional>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "server/storage/history/commit_scheduler.h"
#include "server/storage/history/history_database.h"
#include "server/storage/sql/connection.h"
#include "server/storage/sql/statement.h"

class Executor;

namespace history {

// The size of the steps that build a missing per-item index.
struct IndexBuildSteps {
  // A values table of at most this many rows gets the index in one
  // statement (a fraction of a second).
  int64_t direct_rows = 200'000;
  // Rows moved between the tables by one statement.
  int64_t rows_per_move = 20'000;
  // The work of one step, which does at least one move.
  base::TimeDelta step_budget = base::TimeDelta::FromMilliseconds(250);
};

class SqliteDatabase : public Database {
 public:
  static constexpr int64_t kCommitDelayNs = 5'000'000'000;
  static constexpr int kJournalSizeLimit = 104857600;
  static constexpr size_t kMaxReadCount = 10000;

  // Told, on the worker, SQLite's text of a grouped commit that failed.
  using ErrorHandler = CommitScheduler::ErrorHandler;

  // Opens (creating when missing) `directory`/"history". A file that SQLite
  // cannot open, or an SQLite file of another program (tables but none of
  // a history file), throws `sql::Exception`.
  SqliteDatabase(Executor& executor, const base::FilePath& directory,
                 ErrorHandler error_handler = nullptr,
                 const IndexBuildSteps& index_build = IndexBuildSteps(),
                 const base::TickClock* read_clock = base::DefaultTickClock());
  ~SqliteDatabase() override;

  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Database:
  void ReadItemsInfo(std::vector<scada::ItemInfo>& items) override;
  std::unique_ptr<HistoryReadRawTransaction> CreateReadValuesTransaction(
      const scada::HistoryReadRawDetails& details) override;
  void WriteItemsInfo(const scada::ItemInfo& item) override;
  void WriteValue(const scada::NodeId& item,
                  const scada::DataValue& value) override;
  void ReadEvents(base::Time from, base::Time to,
                  const scada::EventFilter& filter,
                  std::vector<scada::Event>& events) override;
  // Two queries, each stopped by its LIMIT at the page's bound of rows: the
  // rest of the events at the time where the last page ended, then the
  // later ones, both read in the order of the time index.
  std::optional<EventPosition> ReadEventsPage(
      base::Time from, base::Time to, const scada::EventFilter& filter,
      const std::optional<EventPosition>& after, const EventPageLimits& limits,
      std::vector<scada::Event>& events) override;
  void WriteEvent(const scada::Event& event) override;
  bool AcknowledgeEvent(uint32_t acknowledge_id, base::Time time,
                        const scada::NodeId& user) override;
  int DeleteEventsBefore(base::Time time) override;
  int DeleteItemHistory(const scada::NodeId& item) override;
  int DeleteValuesBefore(base::Time time) override;

  // Commits the open transaction and opens the next one. Returns SQLite's
  // text of a failure, empty on success. A failed COMMIT whose transaction
  // SQLite keeps open is retried at the next commit (nothing is rolled
  // back); otherwise a new transaction is begun.
  std::string CommitAndBegin();

  // Whether a commit task is queued.
  bool commit_pending() const { return committer_.pending(); }

  // Whether the values table has its per-item index and no side table.
  bool item_index_built() const { return index_state_ == IndexState::kBuilt; }

 private:
  class ReadValuesTransactionImpl;

  // kDraining: new values go to the side table and timed_data's rows follow
  // them; kFilling: timed_data has the index and takes the rows back.
  enum class IndexState { kBuilt, kDraining, kFilling };

  int DeleteTimedDataBefore(base::Time time);
  // Runs `statement` bound with `value`, and its twin on the side table
  // while there is one; returns the change count of both.
  int RunOnValueTables(sql::Statement& statement,
                       sql::Statement& pending_statement, const char* sql,
                       int64_t value);

  void PostIndexStep(int64_t delay_ns);
  void IndexStep();
  // One unit of the build's work.
  void AdvanceIndexBuild();
  // Moves the oldest rows of `from` to `to` as one unit.
  void MoveOldestRows(const char* from, const char* to);
  // An upper bound of the rows of `table`: 0 when it is empty.
  int64_t RowSpan(const char* table);

  Executor& executor_;
  const IndexBuildSteps index_build_;
  // Times a page of a raw read, which ends after a second however few
  // values it holds (a test's clock keeps pages to their count).
  const base::TickClock* const read_clock_;
  IndexState index_state_ = IndexState::kBuilt;
  sql::Connection connection_;
  sql::Statement items_info_insert_;
  sql::Statement timed_data_insert_;
  sql::Statement timed_data_delete_by_item_;
  sql::Statement timed_data_delete_by_time_;
  sql::Statement events_insert_;
  sql::Statement events_select_all_;
  sql::Statement events_select_acked_;
  sql::Statement events_select_unacked_;
  sql::Statement events_page_same_time_;
  sql::Statement events_page_;
  sql::Statement events_acknowledge_;
  sql::Statement events_delete_by_item_;
  sql::Statement events_delete_by_time_;
  // On the side table, prepared while it is there.
  sql::Statement pending_insert_;
  sql::Statement pending_delete_by_item_;
  sql::Statement pending_delete_by_time_;
  // Set once this run's first last value replaced the previous run's.
  bool items_info_replaced_ = false;
  // Last: a queued commit or build step does nothing once the store's
  // members go.
  CommitScheduler committer_;
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The store's read of one item's values from `table` (timed_data, or the
// side table while the per-item index is built), ascending or descending in
// time and then collection time, with the parameters item, lower time
// (inclusive) and upper time (exclusive).
std::string ItemValuesQuery(bool ascending, const char* table);

// The file's encodings, shared with its tests and tools.

// Namespace × 2^32 + number; only numeric ids have one.
bool IsStorableNodeId(const scada::NodeId& node_id);
int64_t NodeIdToInt64(const scada::NodeId& node_id);
scada::NodeId NodeIdFromInt64(int64_t value);

}  // namespace history

#endif  // SERVER_STORAGE_HISTORY_SQLITE_DATABASE_H_
