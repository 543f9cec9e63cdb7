// Test helpers for history reads: an in-memory store whose raw transactions
// read a fixed list of values in small batches and can be told to fail, a
// temporary folder, an executor that only keeps the SQLite store's
// commit tasks, and a history file of the layout before the values table
// had its index by item. Test thread only.

#ifndef SERVER_STORAGE_HISTORY_FAKE_HISTORY_DATABASE_H_
#define SERVER_STORAGE_HISTORY_FAKE_HISTORY_DATABASE_H_

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/executor.h"
#include "server/storage/history/history_database.h"

namespace history {

class FakeHistoryDatabase : public Database {
 public:
  // Values of every item, in ascending time.
  std::vector<scada::DataValue> values;
  // Values per raw batch (a count above it is cut to it).
  size_t batch_size = 3;
  bool throw_on_create = false;
  bool throw_on_read = false;
  // The details of each transaction made, and the raw reads done.
  std::vector<scada::HistoryReadRawDetails> created;
  int read_count = 0;
  int open_transactions = 0;

  std::unique_ptr<HistoryReadRawTransaction> CreateReadValuesTransaction(
      const scada::HistoryReadRawDetails& details) override {
    if (throw_on_create) throw std::runtime_error("create failed");
    created.push_back(details);
    return std::make_unique<Transaction>(*this, details);
  }

  void ReadItemsInfo(std::vector<scada::ItemInfo>&) override {}
  void WriteItemsInfo(const scada::ItemInfo&) override {}
  void WriteValue(const scada::NodeId&, const scada::DataValue&) override {}
  void ReadEvents(base::Time, base::Time, const scada::EventFilter&,
                  std::vector<scada::Event>&) override {}
  void WriteEvent(const scada::Event&) override {}
  bool AcknowledgeEvent(uint32_t, base::Time, const scada::NodeId&) override {
    return true;
  }
  int DeleteEventsBefore(base::Time) override { return 0; }
  int DeleteItemHistory(const scada::NodeId&) override { return 0; }
  int DeleteValuesBefore(base::Time) override { return 0; }

 private:
  // Reads [min(from, to), max(from, to)) (a null to time: the end of time),
  // descending when from > to.
  class Transaction : public HistoryReadRawTransaction {
   public:
    Transaction(FakeHistoryDatabase& store,
                const scada::HistoryReadRawDetails& details)
        : store_(store) {
      ++store_.open_transactions;
      const base::Time to =
          details.to.is_null() ? base::Time::Max() : details.to;
      const base::Time low = std::min(details.from, to);
      const base::Time high = std::max(details.from, to);
      for (const auto& value : store.values) {
        if (value.source_time >= low && value.source_time < high)
          rows_.push_back(value);
      }
      if (details.from > to) std::reverse(rows_.begin(), rows_.end());
    }
    ~Transaction() override { --store_.open_transactions; }

    bool Read(size_t max_count,
              std::vector<scada::DataValue>& values) override {
      ++store_.read_count;
      if (store_.throw_on_read) throw std::runtime_error("read failed");
      size_t count = std::min(store_.batch_size, rows_.size() - next_);
      if (max_count != 0) count = std::min(count, max_count);
      values.insert(values.end(), rows_.begin() + next_,
                    rows_.begin() + next_ + count);
      next_ += count;
      return next_ == rows_.size();
    }

   private:
    FakeHistoryDatabase& store_;
    std::vector<scada::DataValue> rows_;
    size_t next_ = 0;
  };
};

// Keeps the delayed tasks that the SQLite store posts; runs none.
class KeepingExecutor : public Executor {
 public:
  void PostDelayedTask(int64_t, std::function<void()> task) override {
    tasks.push_back(std::move(task));
  }
  int32_t GetPendingTaskCount() const override {
    return static_cast<int32_t>(tasks.size());
  }
  std::vector<std::function<void()>> tasks;
};

class TemporaryHistoryFolder {
 public:
  TemporaryHistoryFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "history-read-XXXXXX")
            .string();
    path_ = mkdtemp(pattern.data());
  }
  ~TemporaryHistoryFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `file` as the store laid it out before the values table had its
// index by item: the values of items `items` (numbers in namespace 7) at
// microseconds 1 to `count`, in time order, each value its time × 10 + the
// item's number. False when SQLite fails.
inline bool WriteFileWithoutItemIndex(const std::string& file,
                                      const std::vector<int>& items,
                                      int count) {
  sqlite3* db = nullptr;
  bool written = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                 sqlite3_exec(db,
                              "CREATE TABLE timed_data(time INTEGER, "
                              "collection_time INTEGER, item_id INTEGER, "
                              "value FLOAT, qualifier INTEGER);"
                              "CREATE INDEX timed_data_index ON "
                              "timed_data(time, item_id)",
                              nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  written = written &&
            sqlite3_prepare_v2(db,
                               "INSERT INTO timed_data VALUES(?1, ?1, ?2, "
                               "?1 * 10 + ?3, 0)",
                               -1, &insert, nullptr) == SQLITE_OK;
  for (int time = 1; written && time <= count; ++time) {
    for (int item : items) {
      sqlite3_bind_int64(insert, 1, time);
      sqlite3_bind_int64(insert, 2, (int64_t{7} << 32) + item);
      sqlite3_bind_int64(insert, 3, item);
      written = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return written;
}

}  // namespace history

#endif  // SERVER_STORAGE_HISTORY_FAKE_HISTORY_DATABASE_H_
