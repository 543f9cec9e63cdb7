// `history::AggregateTransaction`: an aggregated history read. It reads the
// item's raw values through an inner raw transaction of the store, in the
// read's direction, folds them into one result per processing interval of
// the request's aggregate filter, and hands the results out in batches.
// A forward read starts at the first interval boundary at or after its from
// time; a backward read reaches up to the end of the interval that holds its
// from time. Intervals without values give no result.
//
// Owned by `history::TransactionManager`; used and destroyed on the
// historical database node's worker, before the store. Store failures throw
// out of the constructor and `Read`.

#ifndef SERVER_STORAGE_HISTORY_AGGREGATE_TRANSACTION_H_
#define SERVER_STORAGE_HISTORY_AGGREGATE_TRANSACTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/time/tick_clock.h"
#include "core/data_value.h"
#include "core/history_service.h"
#include "server/items/aggregate/aggregator.h"
#include "server/storage/history/history_database.h"

namespace history {

class AggregateTransaction : public HistoryReadRawTransaction {
 public:
  static constexpr size_t kMaxReadCount = 10000;
  // The work of one `Read`, checked after each raw batch.
  static constexpr base::TimeDelta kMaxAggregateReadDuration =
      base::TimeDelta::FromSeconds(1);

  // `clock` times the work of each `Read`; null: the steady clock.
  AggregateTransaction(Database& store,
                       const scada::HistoryReadRawDetails& details,
                       const base::TickClock* clock = nullptr);
  ~AggregateTransaction() override;

  AggregateTransaction(const AggregateTransaction&) = delete;
  AggregateTransaction& operator=(const AggregateTransaction&) = delete;

  // HistoryReadRawTransaction:
  bool Read(size_t max_count, std::vector<scada::DataValue>& values) override;

 private:
  size_t pending_count() const { return pending_.size() - handed_out_; }

  Database& store_;
  const scada::HistoryReadRawDetails details_;
  const base::TickClock* const clock_;
  // Results not yet handed out start at `handed_out_`.
  std::vector<scada::DataValue> pending_;
  size_t handed_out_ = 0;
  Aggregator aggregator_;
  std::unique_ptr<HistoryReadRawTransaction> raw_transaction_;
  std::vector<scada::DataValue> raw_batch_;
  bool raw_completed_ = false;
};

// Whether a read with these times runs forward in time: a null to time, or
// a from time not later than the to time.
bool IsForwardRead(const scada::HistoryReadRawDetails& details);

}  // namespace history

#endif  // SERVER_STORAGE_HISTORY_AGGREGATE_TRANSACTION_H_
