// `history::SqliteDatabase`: the history store in one SQLite file, "history",
// in the historical database node's directory. The file always has a
// transaction open; changes are committed as a group at most once per 5 s by
// a task the store posts to its node's worker, and at destruction. The file
// is held in exclusive locking mode in WAL journal mode (so there is a
// "history-wal" beside it while it is open, but no shared-memory file), with
// full synchronisation at each commit.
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
#include "server/storage/history/commit_scheduler.h"
#include "server/storage/history/history_database.h"
#include "server/storage/sql/connection.h"
#include "server/storage/sql/statement.h"

class Executor;

namespace history {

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
                 ErrorHandler error_handler = nullptr);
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

 private:
  class ReadValuesTransactionImpl;

  int DeleteTimedDataBefore(base::Time time);

  sql::Connection connection_;
  sql::Statement items_info_insert_;
  sql::Statement timed_data_insert_;
  sql::Statement timed_data_delete_by_item_;
  sql::Statement timed_data_delete_by_time_;
  sql::Statement events_insert_;
  sql::Statement events_select_all_;
  sql::Statement events_select_acked_;
  sql::Statement events_select_unacked_;
  sql::Statement events_acknowledge_;
  sql::Statement events_delete_by_item_;
  sql::Statement events_delete_by_time_;
  // Set once this run's first last value replaced the previous run's.
  bool items_info_replaced_ = false;
  // Last: a queued commit does nothing once the store's members go.
  CommitScheduler committer_;
};

// The file's encodings, shared with its tests and tools.

// Namespace × 2^32 + number; only numeric ids have one.
bool IsStorableNodeId(const scada::NodeId& node_id);
int64_t NodeIdToInt64(const scada::NodeId& node_id);
scada::NodeId NodeIdFromInt64(int64_t value);

}  // namespace history

#endif  // SERVER_STORAGE_HISTORY_SQLITE_DATABASE_H_
