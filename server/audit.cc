/*
 * Wraps an attribute service and a view service, forwarding each call and measuring how long reads
 * and browses take to complete. The start time travels inside the completion lambda, which records
 * the elapsed time before handing the results to the caller. Completions and the repeating timer
 * meet only at the two statistics members, guarded by one mutex. Each tick takes the gathered
 * numbers away and passes the non-empty ones to the logger.
 */
#include "server/audit.h"

#include <utility>

namespace logging = boost::log;

namespace {

// The steady clock is monotonic, so a change of the system time cannot make a duration negative.
int64_t AuditNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void DurationStats::Add(int64_t duration_ns) {
  // The first duration sets both bounds; compared with the initial zeros, the minimum would stay
  // at 0.
  if (count == 0) {
    maximum = minimum = total = duration_ns;
    count = 1;
    return;
  }
  // Since minimum <= maximum, a duration can move only one bound. Adding 5000, 3000 and 9000 gives
  // minimum 3000, maximum 9000, total 17000, count 3.
  if (duration_ns < minimum)
    minimum = duration_ns;
  else if (duration_ns > maximum)
    maximum = duration_ns;
  total += duration_ns;
  ++count;
}

AuditBoostLogger::AuditBoostLogger() : logger_(MakeBoostLogger("Audit")) {}

void AuditBoostLogger::Write(const char* name, const DurationStats& stats) {
  // Empty statistics give 0 instead of a division by zero. Both divisions truncate: 17000 ns over
  // 3 is 5666 ns, logged as 5.
  const int64_t mean = stats.count ? stats.total / stats.count : 0;
  BOOST_LOG_SEV(logger_, kLogDebug)
      << logging::add_value("Min", stats.minimum / 1000)
      << logging::add_value("Max", stats.maximum / 1000)
      << logging::add_value("Mean", mean / 1000)
      << logging::add_value("Total", stats.total / 1000)
      << logging::add_value("Count", stats.count) << name;
}

Audit::Audit(boost::asio::io_context& io_context,
             std::shared_ptr<AuditLogger> logger,
             std::shared_ptr<scada::AttributeService> attribute_service,
             std::shared_ptr<scada::ViewService> view_service,
             std::chrono::nanoseconds period)
    : io_context_(io_context),
      attribute_service_(std::move(attribute_service)),
      view_service_(std::move(view_service)),
      logger_(std::move(logger)),
      timer_(io_context) {
  timer_.StartRepeating(period, [this] { Tick(); });
}

// The timer goes first (members are destroyed in reverse order); statistics
// not yet written are dropped.
Audit::~Audit() = default;

void Audit::Read(const std::vector<scada::ReadValueId>& value_ids,
                 scada::ReadCallback callback) {
  const int64_t start_ns = AuditNowNs();
  // The captured `self` keeps this object alive until the completion has run, so the object must
  // be owned by a shared_ptr.
  attribute_service_->Read(
      value_ids, [self = shared_from_this(), start_ns,
                  callback = std::move(callback)](
                     scada::Status&& status,
                     std::vector<scada::DataValue>&& values) {
        // Recorded first, so the time spent in the caller's callback is not counted, and the lock
        // is free again when that callback runs.
        self->Record(&Audit::read_stats_, start_ns);
        callback(std::move(status), std::move(values));
      });
}

void Audit::Write(const scada::WriteValue& value, const scada::Caller& caller,
                  scada::StatusCallback callback) {
  attribute_service_->Write(value, caller, std::move(callback));
}

void Audit::Browse(const std::vector<scada::BrowseDescription>& descriptions,
                   scada::BrowseCallback callback) {
  const int64_t start_ns = AuditNowNs();
  view_service_->Browse(
      descriptions, [self = shared_from_this(), start_ns,
                     callback = std::move(callback)](
                        scada::Status&& status,
                        std::vector<scada::BrowseResult>&& results) {
        self->Record(&Audit::browse_stats_, start_ns);
        callback(std::move(status), std::move(results));
      });
}

void Audit::TranslateBrowsePath(const scada::NodeId& starting_node_id,
                                const scada::RelativePath& relative_path,
                                scada::TranslateBrowsePathCallback callback) {
  view_service_->TranslateBrowsePath(starting_node_id, relative_path,
                                     std::move(callback));
}

void Audit::Subscribe(scada::ViewEvents& events) {
  view_service_->Subscribe(events);
}

void Audit::Unsubscribe(scada::ViewEvents& events) {
  view_service_->Unsubscribe(events);
}

void Audit::Record(DurationStats Audit::*stats, int64_t start_ns) {
  // Measured before locking, so waiting for the mutex does not lengthen the duration.
  const int64_t duration_ns = AuditNowNs() - start_ns;
  std::lock_guard<std::mutex> lock(mutex_);
  (this->*stats).Add(duration_ns);
}

void Audit::Tick() {
  DurationStats browse;
  DurationStats read;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping with an empty local also resets the member, so an operation counts in the period in
    // which it completes.
    std::swap(browse, browse_stats_);
    std::swap(read, read_stats_);
  }
  // Written outside the lock: a slow log sink holds up no completion.
  if (!browse.empty()) logger_->Write("Browse.DurationUs", browse);
  if (!read.empty()) logger_->Write("Read.DurationUs", read);
}
