// `history::TransactionManager`: the open history read transactions of one
// historical database node. The first request of a read opens a transaction
// on the store (an aggregate transaction when its filter has an interval);
// each answer carries at most the requested count of values and, while
// values remain, a continuation point naming the transaction, which the
// next request sends back to continue or, with the release flag, to end
// the read. Ids start at 1 and are never reused.
//
// A transaction left idle for `kIdleExpiry` is dropped, and so is the least
// recently used one when `kMaxTransactions` are open and another one starts:
// each holds a statement on the store. Their continuation points then
// answer as unknown.
//
// Owned by the node, made after its store and destroyed before it. Used
// only on the node's worker thread; answers through the request's callback
// on that thread, before `HistoryReadRaw` returns. Store failures are
// caught, logged and answered Bad.

#ifndef SERVER_STORAGE_HISTORY_TRANSACTION_MANAGER_H_
#define SERVER_STORAGE_HISTORY_TRANSACTION_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "base/time/tick_clock.h"
#include "core/history_service.h"
#include "core/status.h"
#include "server/logging/log.h"
#include "server/storage/history/history_database.h"

namespace history {

class TransactionManager {
 public:
  static constexpr base::TimeDelta kIdleExpiry =
      base::TimeDelta::FromMinutes(10);
  static constexpr size_t kMaxTransactions = 1000;

  // `logger` is the node's and outlives the manager. `clock` times the
  // requests and the idle expiry; null: the steady clock.
  TransactionManager(BoostLogger& logger, Database& database,
                     const base::TickClock* clock = nullptr);
  ~TransactionManager();

  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // Serves one request; calls `callback` exactly once, before returning.
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      const scada::HistoryReadRawCallback& callback);

  // Ends the transaction `id`: Good when it was open, Bad otherwise.
  scada::Status CancelTransaction(uint64_t id);

  // A new transaction for the request's node, times and filter.
  std::unique_ptr<HistoryReadRawTransaction> CreateTransaction(
      const scada::HistoryReadRawDetails& details);

  size_t transaction_count() const { return transactions_.size(); }

 private:
  struct Entry {
    std::unique_ptr<HistoryReadRawTransaction> transaction;
    uint32_t total_result_count = 0;
    int64_t total_duration_ns = 0;
    base::TimeTicks last_used;
  };
  using Transactions = std::map<uint64_t, Entry>;

  void ExpireIdle(base::TimeTicks now);
  void EvictLeastRecentlyUsed();
  void LogFailure(const char* error);

  BoostLogger& logger_;
  Database& database_;
  const base::TickClock* const clock_;
  Transactions transactions_;
  uint64_t next_transaction_id_ = 1;
};

}  // namespace history

#endif  // SERVER_STORAGE_HISTORY_TRANSACTION_MANAGER_H_
