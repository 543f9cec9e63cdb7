// `HistoricalDatabaseImpl`: the node of every historical database
// (HistoricalDatabaseType and its subtypes). It owns one worker thread
// (`ThreadExecutor`) that does all work on its SQLite history file
// "<history directory>/<System or the id>/history"; it records the values
// of the variables that reference it through one `ItemHistoryRecorder` each,
// prunes values and events older than its Depth every 5 s, and raises an
// event when its write queue or write delay crosses a threshold.
//
// A file that cannot be opened, or a statement that fails, never ends the
// process: the failure is logged as an Error with the path and SQLite's
// text, and the node goes on answering (empty results, Bad reads, dropped
// writes with one Warning until the store works again).
//
// Owned by the address space. The node hooks, the references and every
// `HistoricalDatabase` operation run on the io thread and only post to the
// worker; the store, the depth and the monitors live on the worker.
// `OnDeleting`, `WaitClosed` and the destructor block until the worker has
// closed the file.

#ifndef SERVER_STORAGE_HISTORY_HISTORICAL_DATABASE_IMPL_H_
#define SERVER_STORAGE_HISTORY_HISTORICAL_DATABASE_IMPL_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/strings/string16.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "core/address_space/property.h"
#include "server/logging/log.h"
#include "server/storage/history/historical_database.h"
#include "server/storage/history/history_database.h"

class EventNotifier;
class Executor;
class ThreadExecutor;

namespace history {
class Database;
class TransactionManager;
}  // namespace history

namespace scada {
class MonitoredItemService;
class NodeBuilder;
class TypeDefinition;
}  // namespace scada

class ItemHistoryRecorder;

// What the node factory gives each historical database.
struct HistoricalDatabaseContext {
  // For releasing a recorder's monitored item outside its notification.
  boost::asio::io_context& io_context_;
  // The history directory; empty when it could not be resolved (the node
  // then opens nothing).
  base::FilePath history_directory_;
  // Through which the recorders subscribe; null: nothing is recorded.
  scada::MonitoredItemService* monitored_item_service_ = nullptr;
  // Receives the threshold events; null: they are dropped.
  EventNotifier* event_notifier_ = nullptr;
  // Times the write delay; null: the steady clock.
  const base::TickClock* tick_clock_ = nullptr;
};

// Reports each crossing of a limit once: exceeded at the first value at or
// above it, normal at the first value below it. Worker thread.
class ThresholdMonitor {
 public:
  using Callback = std::function<void(bool exceeded, int64_t value)>;

  ThresholdMonitor(int64_t limit, Callback callback)
      : limit_(limit), callback_(std::move(callback)) {}

  void Update(int64_t value) {
    const bool exceeded = value >= limit_;
    if (exceeded == exceeded_) return;
    exceeded_ = exceeded;
    callback_(exceeded, value);
  }

  bool exceeded() const { return exceeded_; }

 private:
  const int64_t limit_;
  const Callback callback_;
  bool exceeded_ = false;
};

// Runs `task` on `executor` every `period_ns` for as long as `flag`'s object
// has an owner; a turn already queued when the last owner lets go does
// nothing.
void PostRepeatingTask(Executor& executor, int64_t period_ns,
                       const std::shared_ptr<bool>& flag,
                       std::function<void()> task);

// A property or data variable held as a member: unlinks itself when
// destroyed, so that a node whose construction fails leaves no reference to
// a destroyed member on the type nodes.
template <class Base>
class HistoryMember : public Base {
 public:
  using Base::Base;
  ~HistoryMember() override { scada::DeleteAllReferences(*this); }
};

class HistoricalDatabaseImpl : public HistoricalDatabase,
                               private HistoricalDatabaseContext {
 public:
  static constexpr int64_t kRetentionPeriodNs = 5'000'000'000;
  static constexpr int64_t kWriteQueueLimit = 10000;
  static constexpr int64_t kWriteDelayLimitMs = 1000;
  // Far above the queue monitor's limit: a store that cannot keep up raises
  // its event long before values are dropped to bound the memory.
  static constexpr int kMaxPendingWrites = 1'000'000;
  static constexpr int kNoPruningDays = 2147483647;

  HistoricalDatabaseImpl(scada::NodeBuilder& builder,
                         const HistoricalDatabaseContext& context);
  ~HistoricalDatabaseImpl() override;

  HistoricalDatabaseImpl(const HistoricalDatabaseImpl&) = delete;
  HistoricalDatabaseImpl& operator=(const HistoricalDatabaseImpl&) = delete;

  // scada::Node:
  void Startup() override;
  void Shutdown() override;
  void OnDeleting() override;
  void OnModified(scada::AttributeMask changed_attributes,
                  const scada::PropertyIds& changed_properties) override;
  void AddReference(const scada::ReferenceType& type, bool forward,
                    scada::Node& other) override;
  void DeleteReference(const scada::ReferenceType& type, bool forward,
                       scada::Node& other) override;

  // HistoricalDatabase:
  void GetItemsInfo(const scada::ItemsInfoCallback& callback) override;
  void WriteItemsInfo(const scada::ItemInfo& item) override;
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      const scada::HistoryReadRawCallback& callback) override;
  void HistoryReadEvents(
      const scada::NodeId& node_id, base::Time from, base::Time to,
      const scada::EventFilter& filter,
      const scada::HistoryReadEventsCallback& callback) override;
  // Pages within `event_page_limits()`; the continuation point holds no
  // resource (see continuation_point.h).
  void HistoryReadEventsPage(
      const scada::HistoryReadEventsDetails& details,
      const scada::HistoryReadEventsPageCallback& callback) override;
  void WriteValue(const scada::NodeId& item,
                  const scada::DataValue& value) override;
  void WriteEvent(const scada::Event& event) override;
  void AcknowledgeEvent(uint32_t acknowledge_id, base::Time acknowledge_time,
                        const scada::NodeId& user) override;
  // On the calling thread; the node itself calls it on its worker.
  void DeleteItemHistory(const scada::NodeId& item) override;

  // Gives the variable `node` a recorder when `type` is ObjectHistoricalDb
  // or a subtype, and (re)starts it.
  void AddItemRecorder(const scada::ReferenceType& type, scada::Node& node);

  // Blocks until the close that Shutdown requested has closed the file;
  // returns at once for a node that never started.
  void WaitClosed();

  // The retention depth of `days`: no pruning for 2147483647, for a count
  // whose microseconds overflow, and for a negative count.
  static base::TimeDelta GetDepth(int days);

  const base::FilePath& directory() const { return directory_; }
  // Before Startup only.
  void set_event_page_limits_for_testing(
      const history::EventPageLimits& limits) {
    event_page_limits_ = limits;
  }
  size_t recorder_count() const { return recorders_.size(); }

 private:
  void RequestClose();
  void StartRetention();
  base::TimeDelta DepthOfProperty();

  // Worker tasks.
  void Open(base::TimeDelta depth);
  void Close();
  void WriteValueTask(base::TimeTicks posted, const scada::NodeId& item,
                      const scada::DataValue& value);
  void DeleteOldData();
  void SetDepth(base::TimeDelta depth);
  void OnThresholdChanged(const base::string16& name, bool exceeded,
                          int64_t value);
  // Runs `operation` on the store; false when there is none or it failed
  // (logged once per failure state with `what`; a store that could not be
  // opened is reported again at most once a minute while requests come).
  bool RunOnStore(const char* what, const std::function<void()>& operation);
  void LogError(const char* message, const std::string& error);
  void LogEventsRead(LogLevel severity, size_t count, base::TimeTicks start,
                     const char* message);

  HistoryMember<scada::Property<int>> depth_property_;
  HistoryMember<scada::DataVariable<int>> write_value_duration_;
  HistoryMember<scada::DataVariable<int>> pending_task_count_;
  HistoryMember<scada::DataVariable<int>> event_cleanup_duration_;
  HistoryMember<scada::DataVariable<int>> value_cleanup_duration_;
  BoostLogger logger_;

  // Set at start-up on the io thread, read by the worker afterwards.
  base::FilePath directory_;
  history::EventPageLimits event_page_limits_;
  // The display name, which names the database in its Errors.
  base::string16 database_name_;
  bool directory_valid_ = false;

  // Worker.
  base::TimeDelta depth_;
  std::unique_ptr<history::Database> store_;
  // The open reads on `store_`; made after it and destroyed before it.
  std::unique_ptr<history::TransactionManager> transaction_manager_;
  // Whether the current failure state was reported already.
  bool failure_reported_ = false;
  // Why the store could not be opened; empty while it is open.
  std::string open_error_;
  base::TimeTicks last_open_error_;
  int64_t requests_dropped_ = 0;
  std::unique_ptr<ThresholdMonitor> write_queue_monitor_;
  std::unique_ptr<ThresholdMonitor> write_delay_monitor_;

  // io thread.
  std::map<scada::Node*, std::unique_ptr<ItemHistoryRecorder>> recorders_;
  std::atomic<int> pending_write_count_{0};
  int64_t dropped_write_count_ = 0;
  base::TimeTicks last_drop_warning_;
  // Read on the worker too: no threshold event is raised once the close is
  // requested, since the event receivers may already be gone.
  std::atomic<bool> closing_{false};
  base::WaitableEvent closed_event_;
  std::unique_ptr<ThreadExecutor> executor_;
  // Replaced and released on the io thread only.
  std::shared_ptr<bool> retention_flag_;
};

// The node factory's entry: a new `HistoricalDatabaseImpl` when `type` is
// HistoricalDatabaseType or a subtype, else null.
std::unique_ptr<scada::Node> CreateHistoricalDatabaseNode(
    scada::NodeBuilder& builder, const HistoricalDatabaseContext& context,
    const scada::TypeDefinition& type);

#endif  // SERVER_STORAGE_HISTORY_HISTORICAL_DATABASE_IMPL_H_
