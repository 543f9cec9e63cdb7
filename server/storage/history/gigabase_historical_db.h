// `history::GigabaseHistoricalDB`: the alternative history store, in one
// object-store file "history.gb" in the historical database's directory.
// Values of namespace-1 items go to the table "ArchiveTs", those of every
// other namespace to "ArchiveTit"; events to "ArchiveEvent" with a link in
// "UnackedEvent" while unacknowledged; the items' last values to "LastTvq".
// No operation commits by itself: a commit task is posted to the node's
// worker at most 5 s after the first uncommitted change, and destruction
// commits the rest, so a crash loses at most those 5 s.
//
// Nothing in the server makes it: the historical database node opens the
// SQLite store. Owned by whoever makes it; made, used and destroyed on one
// worker (the executor it is given runs there). Operations throw
// std::exception on a store failure; the destructor never throws.

#ifndef SERVER_STORAGE_HISTORY_GIGABASE_HISTORICAL_DB_H_
#define SERVER_STORAGE_HISTORY_GIGABASE_HISTORICAL_DB_H_

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/files/file_path.h"
#include "server/storage/history/commit_scheduler.h"
#include "server/storage/history/history_database.h"

class Executor;

namespace base {
class TickClock;
}

namespace objectdb {
class Database;
class Table;
}  // namespace objectdb

namespace history {

class GigabaseHistoricalDB : public Database {
 public:
  static constexpr int64_t kCommitDelayNs = 5'000'000'000;
  // Largest batch of a value read when the request names no smaller one.
  static constexpr size_t kMaxReadCount = 10000;
  // Most records one retention call removes, and the time it may take.
  static constexpr int kMaxDeletesPerCall = 1000;
  static constexpr int64_t kDeleteBudgetMs = 50;

  // Thrown by the constructor; what() is "Can't open database".
  class OpenError : public std::runtime_error {
   public:
    explicit OpenError(std::string reason)
        : std::runtime_error("Can't open database"),
          reason_(std::move(reason)) {}
    // Why the store refused the file.
    const std::string& reason() const { return reason_; }

   private:
    std::string reason_;
  };

  // Told, on the worker, the text of a grouped commit that failed (its
  // changes are lost; the file keeps the last good commit).
  using ErrorHandler = CommitScheduler::ErrorHandler;

  // Opens (creating when missing) `directory`/"history.gb". `tick_clock`
  // times the retention deletes (the default clock when null).
  GigabaseHistoricalDB(Executor& executor, const base::FilePath& directory,
                       ErrorHandler error_handler = nullptr,
                       const base::TickClock* tick_clock = nullptr);
  ~GigabaseHistoricalDB() override;

  GigabaseHistoricalDB(const GigabaseHistoricalDB&) = delete;
  GigabaseHistoricalDB& operator=(const GigabaseHistoricalDB&) = delete;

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

  // Commits what is pending. Returns the failure's text, empty on success.
  std::string Commit();

  // Whether a commit task is queued.
  bool commit_pending() const { return committer_.pending(); }

 private:
  class ReadValuesTransactionImpl;

  objectdb::Table* ValueTable(const scada::NodeId& item) const;
  // Removes the unacknowledged-event link of one event record, if it has
  // one: the event can then no longer be acknowledged.
  void RemoveUnackedLink(uint32_t acknowledge_id, int32_t event_id);

  const base::TickClock* tick_clock_;
  std::unique_ptr<objectdb::Database> db_;
  objectdb::Table* events_ = nullptr;
  objectdb::Table* values_ts_ = nullptr;
  objectdb::Table* values_tit_ = nullptr;
  objectdb::Table* last_values_ = nullptr;
  objectdb::Table* unacked_ = nullptr;
  // Set once this run's first last value replaced the previous run's.
  bool items_info_replaced_ = false;
  // Last: a queued commit does nothing once the store's members go.
  CommitScheduler committer_;
};

}  // namespace history

#endif  // SERVER_STORAGE_HISTORY_GIGABASE_HISTORICAL_DB_H_
