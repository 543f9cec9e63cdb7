// `Audit` times the server's reads and browses: it stands between the
// clients (session manager, OPC UA server) and the root node manager, adds
// the duration of every `Read` and `Browse` from call to completion to the
// statistics of its operation, and once a period (a minute) hands the
// statistics of the past period to an `AuditLogger`, one record per
// operation. Every other call passes through unchanged.

#ifndef SERVER_AUDIT_H_
#define SERVER_AUDIT_H_

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/timer.h"
#include "core/attribute_service.h"
#include "core/view_service.h"
#include "server/logging/log.h"

// Durations in nanoseconds of the steady clock.
struct DurationStats {
  // Adds one duration.
  void Add(int64_t duration_ns);
  bool empty() const { return count == 0; }

  int64_t maximum = 0;
  int64_t minimum = 0;
  int64_t total = 0;
  uint32_t count = 0;  // 0: empty, the other fields mean nothing
};

class AuditLogger {
 public:
  virtual ~AuditLogger() = default;
  virtual void Write(const char* name, const DurationStats& stats) = 0;
};

// Writes one Debug record on the channel "Audit" whose message is the name,
// with "Min", "Max", "Mean", "Total" (microseconds, truncated) and "Count".
class AuditBoostLogger : public AuditLogger {
 public:
  AuditBoostLogger();
  void Write(const char* name, const DurationStats& stats) override;

 private:
  BoostLogger logger_;
};

class Audit : public scada::AttributeService,
              public scada::ViewService,
              public std::enable_shared_from_this<Audit> {
 public:
  static constexpr std::chrono::nanoseconds kDefaultPeriod =
      std::chrono::seconds(60);

  Audit(boost::asio::io_context& io_context,
        std::shared_ptr<AuditLogger> logger,
        std::shared_ptr<scada::AttributeService> attribute_service,
        std::shared_ptr<scada::ViewService> view_service,
        std::chrono::nanoseconds period = kDefaultPeriod);
  ~Audit() override;

  // scada::AttributeService
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override;
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override;

  // scada::ViewService
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override;
  void TranslateBrowsePath(const scada::NodeId& starting_node_id,
                           const scada::RelativePath& relative_path,
                           scada::TranslateBrowsePathCallback callback) override;
  void Subscribe(scada::ViewEvents& events) override;
  void Unsubscribe(scada::ViewEvents& events) override;

 private:
  void Record(DurationStats Audit::*stats, int64_t start_ns);
  void Tick();

  boost::asio::io_context& io_context_;
  std::shared_ptr<scada::AttributeService> attribute_service_;
  std::shared_ptr<scada::ViewService> view_service_;
  // Completions may arrive on any thread; the statistics are touched only
  // under this lock, so an update and a tick never overlap. (A strand would
  // cost a posted handler per completion.)
  std::mutex mutex_;
  DurationStats read_stats_;
  DurationStats browse_stats_;
  std::shared_ptr<AuditLogger> logger_;
  Timer timer_;
};

#endif  // SERVER_AUDIT_H_
