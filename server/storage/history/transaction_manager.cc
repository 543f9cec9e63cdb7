/*
 * Answers raw and aggregate history reads one page at a time. HistoryReadRaw starts a transaction,
 * or finds the one its continuation point names, reads a page from it and calls back with the
 * values and, while more remain, a point made from the same id. Unfinished transactions wait in
 * transactions_ between calls; idle expiry and a count limit keep that map small. Each path
 * through HistoryReadRaw calls the callback once, and a storage exception derived from
 * std::exception becomes a Bad status.
 */
#include "server/storage/history/transaction_manager.h"

#include <algorithm>
#include <boost/log/attributes/constant.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/win_util.h"
#include "core/node_id.h"
#include "server/storage/history/aggregate_transaction.h"
#include "server/storage/history/continuation_point.h"

namespace history {

namespace transaction_manager_detail {

// Attributes that every record written through the logger carries while
// this object lives. A name that is already present is left alone.
class ScopedLoggerAttributes {
 public:
  explicit ScopedLoggerAttributes(BoostLogger& logger) : logger_(logger) {}
  ~ScopedLoggerAttributes() {
    for (auto& added : added_) logger_.remove_attribute(added);
  }

  // A copy would remove the same attributes from the logger a second time.
  ScopedLoggerAttributes(const ScopedLoggerAttributes&) = delete;
  ScopedLoggerAttributes& operator=(const ScopedLoggerAttributes&) = delete;

  template <class T>
  void Add(const char* name, T value) {
    auto [it, inserted] = logger_.add_attribute(
        name, boost::log::attributes::constant<T>(std::move(value)));
    // Only names inserted here are remembered, so the destructor leaves an attribute that someone
    // else had set.
    if (inserted) added_.push_back(it);
  }

 private:
  BoostLogger& logger_;
  std::vector<boost::log::attribute_set::iterator> added_;
};

constexpr int kLogTimeFlags =
    kFormatTimeDate | kFormatTimeTime | kFormatTimeMilliseconds;  // local time

void AnswerBad(const scada::HistoryReadRawCallback& callback) {
  callback(scada::StatusCode::Bad, {}, {});
}

}  // namespace transaction_manager_detail

using transaction_manager_detail::AnswerBad;
using transaction_manager_detail::kLogTimeFlags;

// A null clock selects the default one; passing another lets the caller control idle expiry and
// the measured durations.
TransactionManager::TransactionManager(BoostLogger& logger, Database& database,
                                       const base::TickClock* clock)
    : logger_(logger),
      database_(database),
      clock_(clock ? clock : base::DefaultTickClock()) {}

TransactionManager::~TransactionManager() = default;

void TransactionManager::HistoryReadRaw(
    const scada::HistoryReadRawDetails& details,
    const scada::HistoryReadRawCallback& callback) {
  const scada::AggregateFilter& filter = details.aggregate_filter;
  // The attributes are set before any check, so the warnings about a bad request carry its details
  // too.
  transaction_manager_detail::ScopedLoggerAttributes scope(logger_);
  scope.Add("NodeId", scada::NodeIdToScadaString(details.node_id));
  scope.Add("StartTime", FormatTime(details.from, kLogTimeFlags));
  scope.Add("EndTime", FormatTime(details.to, kLogTimeFlags));
  scope.Add("MaxCount", static_cast<uint32_t>(details.max_count));
  scope.Add("Aggregate.AggregateType",
            scada::NodeIdToScadaString(filter.aggregate_type));
  scope.Add("Aggregate.StartTime",
            FormatTime(filter.start_time, kLogTimeFlags));
  scope.Add("Aggregate.IntervalMin",
            static_cast<int32_t>(filter.interval.InMinutes()));

  uint64_t id = 0;
  if (!ParseContinuationPoint(details.continuation_point, id)) {
    BOOST_LOG_SEV(logger_, kLogWarning) << "Wrong continuation point";
    AnswerBad(callback);
    return;
  }

  // A release reads no values and is answered before idle entries expire, so a transaction that is
  // overdue but still in the map can be released with Good.
  if (details.release_continuation_point) {
    callback(CancelTransaction(id), {}, {});
    return;
  }

  const base::TimeTicks start = clock_->NowTicks();
  // No timer runs here: idle transactions go when the next read arrives. A point whose transaction
  // has just expired is then unknown and gets Bad below.
  ExpireIdle(start);

  Transactions::iterator entry;
  if (id == 0) {
    // A negative interval has no processing intervals to aggregate over.
    if (filter.interval < base::TimeDelta()) {
      BOOST_LOG_SEV(logger_, kLogWarning) << "Wrong aggregate interval";
      AnswerBad(callback);
      return;
    }
    // The id is taken before the transaction is created, so a failed creation uses one up and the
    // next read gets another.
    id = next_transaction_id_++;
    BOOST_LOG_SEV(logger_, kLogInfo)
        << boost::log::add_value("TransactionId", id) << "Start transaction";
    std::unique_ptr<HistoryReadRawTransaction> transaction;
    try {
      transaction = CreateTransaction(details);
    } catch (const std::exception& e) {
      LogFailure(e.what());
      AnswerBad(callback);
      return;
    }
    // Room is made before the new entry goes in, so the newcomer can't be the one evicted.
    if (transactions_.size() >= kMaxTransactions) EvictLeastRecentlyUsed();
    entry = transactions_.emplace(id, Entry{std::move(transaction)}).first;
  } else {
    entry = transactions_.find(id);
    if (entry == transactions_.end()) {
      BOOST_LOG_SEV(logger_, kLogWarning) << "Unknown continuation point";
      AnswerBad(callback);
      return;
    }
  }

  scope.Add("TransactionId", id);
  BOOST_LOG_SEV(logger_, kLogDebug) << "Read values";

  std::vector<scada::DataValue> values;
  bool completed = false;
  try {
    completed = entry->second.transaction->Read(details.max_count, values);
  } catch (const std::exception& e) {
    LogFailure(e.what());
    // A transaction that failed in the middle is dropped, so its continuation point no longer
    // works and the client has to start the read again.
    transactions_.erase(entry);
    AnswerBad(callback);
    return;
  }

  const base::TimeTicks now = clock_->NowTicks();
  const base::TimeDelta elapsed = now - start;
  Entry& state = entry->second;
  state.total_result_count += static_cast<uint32_t>(values.size());
  // Summed in nanoseconds and divided only for the final record, so short pages add up: three of
  // 400 microseconds are logged as 1 ms, not 0.
  state.total_duration_ns += elapsed.InMicroseconds() * 1000;
  // Taken after the read, so a slow page doesn't count as idle time.
  state.last_used = now;

  BOOST_LOG_SEV(logger_, kLogDebug)
      << boost::log::add_value("ResultCount",
                               static_cast<uint32_t>(values.size()))
      << boost::log::add_value("DurationMs",
                               static_cast<int64_t>(elapsed.InMilliseconds()))
      << boost::log::add_value(
             "First.SourceTimestamp",
             values.empty()
                 ? std::string()
                 : FormatTime(values.front().source_time, kLogTimeFlags))
      << boost::log::add_value(
             "Last.SourceTimestamp",
             values.empty()
                 ? std::string()
                 : FormatTime(values.back().source_time, kLogTimeFlags))
      << "Read values completed";

  std::vector<char> continuation_point;
  if (completed) {
    BOOST_LOG_SEV(logger_, kLogInfo)
        << boost::log::add_value("TotalResultCount", state.total_result_count)
        << boost::log::add_value("TotalDurationMs",
                                 state.total_duration_ns / 1'000'000)
        << "Transaction completed";
    // This ends the life of state, which refers into the entry; the totals have to be logged
    // before it.
    transactions_.erase(entry);
  } else {
    continuation_point = MakeContinuationPoint(id);
  }
  // Neither entry nor state is used from here on, so the callback may change the map. An empty
  // continuation point tells the client that the read is complete.
  callback(scada::StatusCode::Good, std::move(values),
           std::move(continuation_point));
}

scada::Status TransactionManager::CancelTransaction(uint64_t id) {
  BOOST_LOG_SEV(logger_, kLogInfo)
      << boost::log::add_value("TransactionId", id) << "Cancel transaction";
  auto entry = transactions_.find(id);
  if (entry == transactions_.end()) {
    BOOST_LOG_SEV(logger_, kLogWarning) << "Unknown continuation point";
    return scada::StatusCode::Bad;
  }
  transactions_.erase(entry);
  return scada::StatusCode::Good;
}

std::unique_ptr<HistoryReadRawTransaction>
TransactionManager::CreateTransaction(
    const scada::HistoryReadRawDetails& details) {
  // A zero interval means a raw read. Negative ones were turned away in HistoryReadRaw, so the
  // rest are positive.
  if (!details.aggregate_filter.interval.is_zero())
    return std::make_unique<AggregateTransaction>(database_, details, clock_);
  // Only the item and the bounds are copied. The count is given to each Read instead, so a client
  // can ask for pages of different sizes.
  scada::HistoryReadRawDetails raw;
  raw.node_id = details.node_id;
  raw.from = details.from;
  // A missing end becomes the latest possible time, which makes the read run forward from its
  // start.
  raw.to = details.to.is_null() ? base::Time::Max() : details.to;
  return database_.CreateReadValuesTransaction(raw);
}

void TransactionManager::ExpireIdle(base::TimeTicks now) {
  std::erase_if(transactions_, [now](const auto& entry) {
    // An entry idle for exactly kIdleExpiry is dropped too.
    return now - entry.second.last_used >= kIdleExpiry;
  });
}

void TransactionManager::EvictLeastRecentlyUsed() {
  // Scans the whole map, which the limit on transactions keeps short; on an empty map the result
  // is end() and nothing is erased.
  auto oldest =
      std::min_element(transactions_.begin(), transactions_.end(),
                       [](const auto& a, const auto& b) {
                         return a.second.last_used < b.second.last_used;
                       });
  if (oldest != transactions_.end()) transactions_.erase(oldest);
}

void TransactionManager::LogFailure(const char* error) {
  BOOST_LOG_SEV(logger_, kLogError)
      << boost::log::add_value("ErrorString", std::string(error))
      << "Can't read values";
}

}  // namespace history
