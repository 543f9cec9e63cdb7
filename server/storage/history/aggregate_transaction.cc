#include "server/storage/history/aggregate_transaction.h"

#include <algorithm>
#include <iterator>

namespace history {

bool IsForwardRead(const scada::HistoryReadRawDetails& details) {
  return details.to.is_null() || details.from <= details.to;
}

AggregateTransaction::AggregateTransaction(
    Database& store, const scada::HistoryReadRawDetails& details,
    const base::TickClock* clock)
    : store_(store),
      details_(details),
      clock_(clock ? clock : base::DefaultTickClock()),
      aggregator_(IsForwardRead(details_), details_.aggregate_filter,
                  pending_) {
  const bool forward = IsForwardRead(details_);
  scada::HistoryReadRawDetails raw;
  raw.node_id = details_.node_id;
  raw.from = details_.from;
  raw.to = details_.to;
  const auto interval =
      GetAggregateInterval(details_.from, details_.aggregate_filter.start_time,
                           details_.aggregate_filter.interval);
  if (raw.from != interval.first) raw.from = interval.second;
  // A forward read whose first whole interval starts at or after its to time
  // has nothing to read. Left as it is, the store would take the swapped
  // times for a backward read.
  if (forward && !raw.to.is_null() && raw.from >= raw.to) raw.from = raw.to;
  raw_transaction_ = store_.CreateReadValuesTransaction(raw);
}

AggregateTransaction::~AggregateTransaction() = default;

bool AggregateTransaction::Read(size_t max_count,
                                std::vector<scada::DataValue>& values) {
  const size_t count =
      max_count == 0 || max_count > kMaxReadCount ? kMaxReadCount : max_count;
  const base::TimeTicks start = clock_->NowTicks();
  while (!raw_completed_ && pending_count() < count) {
    raw_completed_ = raw_transaction_->Read(0, raw_batch_);
    aggregator_.AddValues(raw_batch_);
    raw_batch_.clear();
    if (raw_completed_) aggregator_.Flush();
    if (clock_->NowTicks() - start >= kMaxAggregateReadDuration) break;
  }

  const size_t taken = std::min(count, pending_count());
  const auto first = pending_.begin() + static_cast<ptrdiff_t>(handed_out_);
  values.insert(values.end(), std::make_move_iterator(first),
                std::make_move_iterator(first + static_cast<ptrdiff_t>(taken)));
  handed_out_ += taken;
  // Handed-out results are dropped once they are the larger part, so that
  // many small reads neither keep them nor shift the rest each time.
  if (handed_out_ == pending_.size()) {
    pending_.clear();
    handed_out_ = 0;
  } else if (handed_out_ >= pending_.size() / 2) {
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<ptrdiff_t>(handed_out_));
    handed_out_ = 0;
  }
  return raw_completed_ && pending_count() == 0;
}

}  // namespace history
