/*
 * Turns calls made on the io thread into tasks for a single worker that alone holds the history
 * store, so the store needs no lock of its own here. Startup resolves the folder, posts the open
 * and subscribes the recorders; from then on reads, writes and acknowledgements are queued behind
 * it and run in posting order. The tasks reach the store through one wrapper that turns exceptions
 * into logged failures, except raw reads, which go to the transaction manager. A repeating task
 * prunes old data for as long as a shared flag lives. Shutdown, deletion and destruction all lead
 * to one close task, and an event tells the waiting thread that the file is released.
 */
#include "server/storage/history/historical_database_impl.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/files/file_util.h"
#include "base/strings/string_number_conversions.h"
#include "common/thread_executor.h"
#include "common/win_util.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/interfaces/event_notifier.h"
#include "server/logging/fold_by_kind.h"
#include "server/storage/history/continuation_point.h"
#include "server/storage/history/item_history_recorder.h"
#include "server/storage/history/sqlite_database.h"
#include "server/storage/history/transaction_manager.h"

namespace logging = boost::log;

namespace {

// Both names open the text of the threshold event, so operators see them as written here.
constexpr char16_t kWriteQueueName[] = u"Очередь записи";
constexpr char16_t kWriteDelayName[] = u"Задержка записи (мс)";
// Spaces out two separate records: the warning about a full write queue and the repeated error
// about a store that did not open.
constexpr base::TimeDelta kDropWarningInterval = base::TimeDelta::FromSeconds(60);

std::string NodeIdText(const scada::NodeId& node_id) {
  return scada::NodeIdToScadaString(node_id);
}

}  // namespace

// Each turn posts the next one only after the task has returned, so a slow task delays the
// following turns instead of piling them up. The executor is kept by reference and must outlive
// every queued turn.
void PostRepeatingTask(Executor& executor, int64_t period_ns,
                       const std::shared_ptr<bool>& flag,
                       std::function<void()> task) {
  if (!flag) return;
  // The queued turn holds only a weak reference; a shared one would keep the flag alive from
  // inside the queue and the loop could never end.
  std::weak_ptr<bool> weak_flag = flag;
  executor.PostDelayedTask(
      period_ns, [&executor, period_ns, weak_flag, task = std::move(task)] {
        std::shared_ptr<bool> flag = weak_flag.lock();
        if (!flag) return;
        task();
        // Held only for the next turn's post: the owner may let go of the
        // flag meanwhile, which ends the loop at that turn.
        PostRepeatingTask(executor, period_ns, flag, task);
      });
}

// The context is copied, but it holds references and plain pointers, so the services behind them
// must outlive the node. No file or thread is touched here; that waits for Startup.
HistoricalDatabaseImpl::HistoricalDatabaseImpl(
    scada::NodeBuilder& builder, const HistoricalDatabaseContext& context)
    : HistoricalDatabaseContext(context),
      depth_property_(builder, *this, scada::id::Depth),
      write_value_duration_(builder, *this, scada::id::WriteValueDuration),
      pending_task_count_(builder, *this, scada::id::PendingTaskCount),
      event_cleanup_duration_(builder, *this, scada::id::EventCleanupDuration),
      value_cleanup_duration_(builder, *this, scada::id::ValueCleanupDuration),
      logger_(MakeBoostLogger("HistoricalDatabase")),
      retention_flag_(std::make_shared<bool>(false)) {
  // Later code uses the clock without a null check, so the fallback has to be in place before any
  // task or write runs.
  if (!tick_clock_) tick_clock_ = base::DefaultTickClock();
  // The monitors are owned by this node, so the raw `this` in their callbacks cannot outlive it.
  // They are built here but updated only by WriteValueTask on the worker.
  auto make_monitor = [this](int64_t limit, const char16_t* name) {
    return std::make_unique<ThresholdMonitor>(
        limit, [this, name = base::string16(name)](bool exceeded,
                                                     int64_t value) {
          OnThresholdChanged(name, exceeded, value);
        });
  };
  write_queue_monitor_ = make_monitor(kWriteQueueLimit, kWriteQueueName);
  write_delay_monitor_ = make_monitor(kWriteDelayLimitMs, kWriteDelayName);
}

// Works for a node in any state: after Shutdown the close is already requested and is only waited
// for, and for a node that never started RequestClose signals the event itself. The executor goes
// last because the store was built with a reference to it.
HistoricalDatabaseImpl::~HistoricalDatabaseImpl() {
  recorders_.clear();
  RequestClose();
  closed_event_.Wait();
  retention_flag_.reset();
  // Joins the worker; tasks queued behind the close are dropped.
  executor_.reset();
}

base::TimeDelta HistoricalDatabaseImpl::GetDepth(int days) {
  // For example, -1 and 2147483647 both give the maximum, which DeleteOldData takes as "prune
  // nothing", while 0 gives a zero depth, so everything older than the present moment is pruned.
  if (days < 0 || days == kNoPruningDays) return base::TimeDelta::Max();
  // Saturates: a count of days whose microseconds overflow means no pruning
  // rather than a wrapped, possibly negative, depth.
  return base::TimeDelta::FromDays(days);
}

// Reads the property on the io thread; the worker gets the result by value and never touches the
// property itself.
base::TimeDelta HistoricalDatabaseImpl::DepthOfProperty() {
  const int days = depth_property_.value();
  if (days < 0) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("Path", directory_)
        << logging::add_value("DepthDays", days)
        << "Negative depth: nothing is pruned";
  }
  return GetDepth(days);
}

// Start-up and shutdown (io thread) -------------------------------------------

void HistoricalDatabaseImpl::Startup() {
  // A second call on a running node does nothing, and a node once asked to close cannot start
  // again, since closing_ is never cleared. A start that failed below leaves no executor, so it
  // may be tried again.
  if (executor_ || closing_) return;

  std::string component;
  if (id() == scada::id::System) {
    component = "System";
  } else if (id().is_numeric()) {
    // The id is written as a signed 32-bit number: 3000000000 gives "-1294967296". The text is the
    // folder name, so a change of format would make the node open a different, empty folder.
    component = base::NumberToString(static_cast<int32_t>(id().GetNumericId()));
  }
  if (component.empty()) {
    BOOST_LOG_SEV(logger_, kLogError)
        << logging::add_value("NodeId", NodeIdText(id()))
        << "Historical database id is not numeric";
    return;
  }
  if (history_directory_.empty()) {
    // Opening relative to the current directory would scatter files where
    // nobody looks for them.
    BOOST_LOG_SEV(logger_, kLogError)
        << logging::add_value("NodeId", NodeIdText(id()))
        << "History directory wasn't found";
    return;
  }
  // These fields must be complete before the first post below, because the worker reads them
  // without a lock. directory_valid_ also tells OnDeleting that there is a folder of this node's
  // own to remove.
  directory_ = history_directory_.Append(component);
  directory_valid_ = true;
  database_name_ = GetDisplayName();

  const base::TimeDelta depth = DepthOfProperty();
  executor_ = std::make_unique<ThreadExecutor>();
  // Open is the first task in the queue, so every later task finds the store either open or
  // already known to have failed.
  executor_->PostTask([this, depth] { Open(depth); });

  // AddReference skips references made before the worker exists, so those already present get
  // their recorders here.
  for (const scada::Reference& reference : inverse_references())
    AddItemRecorder(*reference.type, *reference.node);

  StartRetention();
}

void HistoricalDatabaseImpl::StartRetention() {
  // Replacing the flag drops the old one, which ends the previous loop, so calling this again does
  // not leave two loops pruning side by side. The period also starts anew: a call 3 s into a turn
  // moves the next pruning to 5 s from now.
  retention_flag_ = std::make_shared<bool>(false);
  PostRepeatingTask(*executor_, kRetentionPeriodNs, retention_flag_,
                    [this] { DeleteOldData(); });
}

void HistoricalDatabaseImpl::Shutdown() {
  // Recorders go before the close is posted, so the writes they have queued stand ahead of it and
  // still reach the store.
  recorders_.clear();
  RequestClose();
}

void HistoricalDatabaseImpl::RequestClose() {
  // The exchange lets Shutdown, OnDeleting and the destructor all call this: the first posts the
  // close, the others return and rely on the same event.
  if (closing_.exchange(true)) return;
  // Ends the retention loop at its next turn; the flag never leaves the io
  // thread.
  retention_flag_.reset();
  // With no worker there is no Close task to signal the event, and the destructor would wait for
  // ever.
  if (!executor_) {
    closed_event_.Signal();
    return;
  }
  executor_->PostTask([this] { Close(); });
}

void HistoricalDatabaseImpl::WaitClosed() {
  // Without a requested close nobody would signal the event, so waiting would block for good.
  if (!closing_) return;
  closed_event_.Wait();
}

void HistoricalDatabaseImpl::OnDeleting() {
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Path", directory_) << "Deleting...";
  recorders_.clear();
  RequestClose();
  // The folder may be removed only after the worker has let go of the file; otherwise the worker
  // could still be writing into it.
  closed_event_.Wait();
  // A node that never got a folder has an empty directory_, which must not reach the recursive
  // removal below.
  if (!directory_valid_) return;
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Path", directory_) << "Deleting from disk...";
  // remove_all unlinks a symbolic link itself and never descends into what
  // it points at.
  std::error_code error;
  // The overload with an error code does not throw for file system errors, so a failed removal
  // ends in a warning. A folder that does not exist is not an error.
  std::filesystem::remove_all(std::filesystem::path(directory_.value()), error);
  if (error) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("Path", directory_)
        << logging::add_value("ErrorString", error.message())
        << "Can't delete path";
  }
}

void HistoricalDatabaseImpl::OnModified(
    scada::AttributeMask changed_attributes,
    const scada::PropertyIds& changed_properties) {
  bool depth_changed = false;
  for (const scada::NodeId& property : changed_properties)
    depth_changed |= property == scada::id::Depth;
  // Before start-up there is no worker to tell, and after shutdown the
  // store is gone: the depth is read again at the next start.
  if (!depth_changed || !executor_ || closing_) return;
  // Only a copy of the depth crosses to the worker; SetDepth there compares it with the one in
  // force and prunes at once if it became shorter.
  const base::TimeDelta depth = DepthOfProperty();
  executor_->PostTask([this, depth] { SetDepth(depth); });
  StartRetention();
}

void HistoricalDatabaseImpl::AddReference(const scada::ReferenceType& type,
                                          bool forward, scada::Node& other) {
  HistoricalDatabase::AddReference(type, forward, other);
  // Only an inverse reference counts, that is, one by which the other node points at this
  // database. After a requested close no recorder may come back, as Shutdown has already cleared
  // them.
  if (!closing_ && !forward && executor_) AddItemRecorder(type, other);
}

void HistoricalDatabaseImpl::DeleteReference(const scada::ReferenceType& type,
                                             bool forward, scada::Node& other) {
  HistoricalDatabase::DeleteReference(type, forward, other);
  if (closing_ || forward || !executor_ ||
      !scada::IsSubtypeOf(&type, scada::id::ObjectHistoricalDb)) {
    return;
  }
  // The recorder goes first and the deletion is posted after it, so the deletion runs behind the
  // values already queued for this item and removes them too. The id is copied because the node
  // may be gone by the time the task runs.
  recorders_.erase(&other);
  executor_->PostTask(
      [this, item = other.id()] { DeleteItemHistory(item); });
}

void HistoricalDatabaseImpl::AddItemRecorder(const scada::ReferenceType& type,
                                             scada::Node& node) {
  if (!scada::IsSubtypeOf(&type, scada::id::ObjectHistoricalDb)) return;
  // The lookup creates an empty slot for a new node, filled just below. A further reference from
  // the same node finds its recorder and only restarts it, so a variable is never recorded twice.
  auto& recorder = recorders_[&node];
  if (!recorder) {
    recorder =
        std::make_unique<ItemHistoryRecorder>(*this, node.id(), io_context_);
  }
  recorder->Start(monitored_item_service_);
}

// Operations (io thread) --------------------------------------------------------

void HistoricalDatabaseImpl::GetItemsInfo(
    const scada::ItemsInfoCallback& callback) {
  if (!executor_) {
    callback({});
    return;
  }
  executor_->PostTask([this, callback] {
    BOOST_LOG_SEV(logger_, kLogInfo) << "Reading data variable values...";
    std::vector<scada::ItemInfo> items;
    // A read that fails midway may have filled part of the list, so the list is emptied. The
    // callback carries no status: the receiver sees a failure and an empty store alike.
    if (!RunOnStore("Can't read variable values",
                    [&] { store_->ReadItemsInfo(items); })) {
      items.clear();
    }
    BOOST_LOG_SEV(logger_, kLogInfo)
        << logging::add_value("ResultCount",
                              static_cast<unsigned>(items.size()))
        << "Read variable values complete";
    callback(std::move(items));
  });
}

void HistoricalDatabaseImpl::WriteItemsInfo(const scada::ItemInfo& item) {
  // Checked before posting, so an id the store cannot hold never takes a place in the queue.
  if (!history::IsStorableNodeId(item.item_id)) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeIdText(item.item_id))
        << "Value of a non-numeric id is dropped";
    return;
  }
  if (!executor_) return;
  executor_->PostTask([this, item] {
    RunOnStore("Can't write variable value",
               [&] { store_->WriteItemsInfo(item); });
  });
}

void HistoricalDatabaseImpl::HistoryReadRaw(
    const scada::HistoryReadRawDetails& details,
    const scada::HistoryReadRawCallback& callback) {
  if (!executor_) {
    callback(scada::StatusCode::Bad, {}, {});
    return;
  }
  // The client request active on the calling thread is captured with the task, and a scope is
  // rebuilt from it on the worker for as long as the read runs.
  executor_->PostTask(
      [this, details, callback, client = ScopedClientRequest::active()] {
        ScopedClientRequest request_log(client);
        // This path does not go through RunOnStore, so it needs its own check: the manager is null
        // whenever the open failed or the store is closed.
        if (!transaction_manager_) {
          callback(scada::StatusCode::Bad, {}, {});
          return;
        }
        transaction_manager_->HistoryReadRaw(details, callback);
      });
}

void HistoricalDatabaseImpl::HistoryReadEvents(
    const scada::NodeId& node_id, base::Time from, base::Time to,
    const scada::EventFilter& filter,
    const scada::HistoryReadEventsCallback& callback) {
  // The node check sits inside the task, so on a running database even a wrong node is answered
  // from the worker, after the work queued before it. Without a worker, the branch after the task
  // picks the same status itself.
  auto task = [this, node_id, from, to, filter, callback,
               client = ScopedClientRequest::active()] {
    ScopedClientRequest request_log(client);
    if (node_id != scada::id::RootFolder) {
      callback(scada::StatusCode::Bad_WrongNodeId, {});
      return;
    }
    const base::TimeTicks start = base::TimeTicks::Now();
    BOOST_LOG_SEV(logger_, kLogInfo)
        << logging::add_value("StartTime", FormatTime(from, 0x700))
        << logging::add_value("EndTime", FormatTime(to, 0x700))
        << "Reading events";
    std::vector<scada::Event> events;
    if (!RunOnStore("Can't read events",
                    [&] { store_->ReadEvents(from, to, filter, events); })) {
      callback(scada::StatusCode::Bad, {});
      return;
    }
    LogEventsRead(kLogInfo, events.size(), start, "Read events complete");
    callback(scada::StatusCode::Good, std::move(events));
  };
  if (!executor_) {
    callback(node_id != scada::id::RootFolder ? scada::StatusCode::Bad_WrongNodeId
                                              : scada::StatusCode::Bad,
             {});
    return;
  }
  executor_->PostTask(std::move(task));
}

void HistoricalDatabaseImpl::HistoryReadEventsPage(
    const scada::HistoryReadEventsDetails& details,
    const scada::HistoryReadEventsPageCallback& callback) {
  if (details.node_id != scada::id::RootFolder) {
    callback(scada::StatusCode::Bad_WrongNodeId, {}, {});
    return;
  }
  std::optional<history::EventPosition> after;
  // A continuation point that does not parse is answered Bad at once on the calling thread, just
  // as when there is no worker.
  if (!history::ParseEventContinuationPoint(details.continuation_point,
                                            after) ||
      !executor_) {
    callback(scada::StatusCode::Bad, {}, {});
    return;
  }
  // The node keeps nothing between pages: the place to resume arrives as `after`, and the place
  // where this page stopped goes back to the client as text made from `next`. A failed page
  // returns no continuation point.
  executor_->PostTask([this, details, after, callback] {
    const base::TimeTicks start = base::TimeTicks::Now();
    std::vector<scada::Event> events;
    std::optional<history::EventPosition> next;
    if (!RunOnStore("Can't read events", [&] {
          next =
              store_->ReadEventsPage(details.from, details.to, details.filter,
                                     after, event_page_limits_, events);
        })) {
      callback(scada::StatusCode::Bad, {}, {});
      return;
    }
    // Debug: a long read writes one line per page.
    LogEventsRead(kLogDebug, events.size(), start, "Read events page");
    callback(scada::StatusCode::Good, std::move(events),
             history::MakeEventContinuationPoint(next));
  });
}

// `start` is taken inside the task, so the duration covers the work on the store and not the time
// spent waiting in the queue.
void HistoricalDatabaseImpl::LogEventsRead(LogLevel severity, size_t count,
                                           base::TimeTicks start,
                                           const char* message) {
  BOOST_LOG_SEV(logger_, severity)
      << logging::add_value("ResultCount", static_cast<unsigned>(count))
      << logging::add_value(
             "DurationMs",
             static_cast<int64_t>(
                 (base::TimeTicks::Now() - start).InMilliseconds()))
      << message;
}

void HistoricalDatabaseImpl::WriteValue(const scada::NodeId& item,
                                        const scada::DataValue& value) {
  if (!executor_) return;
  if (!history::IsStorableNodeId(item)) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeIdText(item))
        << "Value of a non-numeric id is dropped";
    return;
  }
  // Only this method raises the counter, on the io thread, and the worker only lowers it, so
  // checking first and adding later cannot pass the limit. A stale value can only be too high,
  // which is why relaxed order is enough.
  if (pending_write_count_.load(std::memory_order_relaxed) >=
      kMaxPendingWrites) {
    // A running total that is never reset: if the first warning says 1 and 500 more values are
    // dropped silently, the next warning says 502.
    ++dropped_write_count_;
    const base::TimeTicks now = tick_clock_->NowTicks();
    if (last_drop_warning_.is_null() ||
        now - last_drop_warning_ >= kDropWarningInterval) {
      last_drop_warning_ = now;
      BOOST_LOG_SEV(logger_, kLogWarning)
          << logging::add_value("Path", directory_)
          << logging::add_value("DroppedCount", dropped_write_count_)
          << "Write queue is full, values dropped";
    }
    return;
  }
  pending_write_count_.fetch_add(1);
  // Taken at posting time; WriteValueTask subtracts it to learn how long the value waited.
  const base::TimeTicks posted = tick_clock_->NowTicks();
  executor_->PostTask([this, posted, item, value] {
    WriteValueTask(posted, item, value);
  });
}

// Events are not counted in pending_write_count_, so the limit that drops values never drops an
// event.
void HistoricalDatabaseImpl::WriteEvent(const scada::Event& event) {
  if (!executor_) return;
  executor_->PostTask([this, event] {
    RunOnStore("Can't write event", [&] { store_->WriteEvent(event); });
  });
}

// Runs in queue order, so an acknowledgement posted after the event's own write finds that write
// already attempted.
void HistoricalDatabaseImpl::AcknowledgeEvent(uint32_t acknowledge_id,
                                              base::Time acknowledge_time,
                                              const scada::NodeId& user) {
  if (!executor_) return;
  executor_->PostTask([this, acknowledge_id, acknowledge_time, user] {
    RunOnStore("Can't acknowledge event", [&] {
      store_->AcknowledgeEvent(acknowledge_id, acknowledge_time, user);
    });
  });
}

// Uses the store on whichever thread calls it, without posting, so the caller has to be on the
// worker; DeleteReference wraps it in a task for that reason.
void HistoricalDatabaseImpl::DeleteItemHistory(const scada::NodeId& item) {
  if (!history::IsStorableNodeId(item)) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeIdText(item))
        << "History of a non-numeric id is not stored";
    return;
  }
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("NodeId", NodeIdText(item))
      << "Cleaning up node history";
  int removed = 0;
  if (!RunOnStore("Can't clean up node history",
                  [&] { removed = store_->DeleteItemHistory(item); })) {
    return;
  }
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("RemovedCount", static_cast<unsigned>(removed))
      << "Cleanup complete";
}

// Worker ----------------------------------------------------------------------

void HistoricalDatabaseImpl::LogError(const char* message,
                                      const std::string& error) {
  BOOST_LOG_SEV(logger_, kLogError)
      << logging::add_value("Database", database_name_)
      << logging::add_value("Path", directory_)
      << logging::add_value("ErrorString", error) << message;
}

// Operations passed in may use store_ without a null check and may throw; anything derived from
// std::exception ends here as `false`. Results have to leave through captured variables.
bool HistoricalDatabaseImpl::RunOnStore(
    const char* what, const std::function<void()>& operation) {
  if (!store_) {
    // Live values go on; their record is lost, and the log keeps saying so
    // while it lasts.
    ++requests_dropped_;
    const base::TimeTicks now = tick_clock_->NowTicks();
    // After a normal close open_error_ is empty, so late requests are counted but not logged.
    // After a failed open at 0 s, requests at 10 s and 59 s are only counted; one at 61 s logs a
    // count of 3 and starts again from zero.
    if (!open_error_.empty() &&
        now - last_open_error_ >= kDropWarningInterval) {
      last_open_error_ = now;
      BOOST_LOG_SEV(logger_, kLogError)
          << logging::add_value("Database", database_name_)
          << logging::add_value("Path", directory_)
          << logging::add_value("ErrorString", open_error_)
          << logging::add_value("DroppedCount", requests_dropped_)
          << "Can't open";
      requests_dropped_ = 0;
    }
    return false;
  }
  try {
    operation();
    // Any success, even of a read, ends the failure state. The sequence fail, fail, succeed, fail
    // therefore writes two records.
    failure_reported_ = false;
    return true;
  } catch (const std::exception& e) {
    // One Error per failure state: a full disk must not flood the log with
    // one record per value.
    if (!failure_reported_) {
      failure_reported_ = true;
      LogError(what, e.what());
    }
    return false;
  }
}

void HistoricalDatabaseImpl::Open(base::TimeDelta depth) {
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Path", directory_) << "Opening...";
  // The open reads hold statements on the old store.
  transaction_manager_.reset();
  store_.reset();
  // Set before anything can fail, so SetDepth has a valid depth to compare with even when the
  // store does not open.
  depth_ = depth;
  // The failure is logged below, so the wait for the first repeated report in RunOnStore counts
  // from here.
  last_open_error_ = tick_clock_->NowTicks();
  requests_dropped_ = 0;
  // Cleared so that a value left by an earlier call is not taken for the reason of this failure.
  errno = 0;
  if (!base::CreateDirectory(directory_)) {
    int error = errno;
    // `CreateDirectory` leaves errno alone when a file stands in the way.
    if (base::PathExists(directory_) && !base::DirectoryExists(directory_))
      error = ENOTDIR;
    // EIO stands in when no reason was left in errno, as the text for 0 would read like success.
    // The text must not be empty, since RunOnStore repeats the error only when there is one.
    open_error_ = std::system_category().message(error ? error : EIO);
    failure_reported_ = true;
    LogError("Can't open", open_error_);
    return;
  }
  try {
    // Commit errors arrive through this callback and go straight to LogError, without the
    // once-per-failure-state check of RunOnStore.
    store_ = std::make_unique<history::SqliteDatabase>(
        *executor_, directory_, [this](const std::string& error) {
          LogError("Can't commit", error);
        });
    transaction_manager_ = std::make_unique<history::TransactionManager>(
        logger_, *store_, tick_clock_);
    failure_reported_ = false;
    open_error_.clear();
  } catch (const std::exception& e) {
    // Both are cleared even if only the manager failed to build: the rest of the code takes a
    // non-null store_ to mean that the open succeeded completely.
    transaction_manager_.reset();
    store_.reset();
    failure_reported_ = true;
    // The folder is in "Path"; the text names the file that failed.
    open_error_ = directory_.Append("history").value() + ": " + e.what();
    LogError("Can't open", open_error_);
  }
}

void HistoricalDatabaseImpl::Close() {
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Path", directory_) << "Closing...";
  // The store's destructor commits and never throws.
  transaction_manager_.reset();
  store_.reset();
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Path", directory_) << "Closed";
  // Must stay the last step: once it is signalled, the waiting thread may remove the folder or go
  // on destroying the node.
  closed_event_.Signal();
}

void HistoricalDatabaseImpl::WriteValueTask(base::TimeTicks posted,
                                            const scada::NodeId& item,
                                            const scada::DataValue& value) {
  // fetch_sub returns the old value, so `count` is what still waits behind this write. An old
  // value of 10001 gives 10000 and reaches the queue limit; an old value of 10000 gives 9999 and
  // is normal again.
  const int count = pending_write_count_.fetch_sub(1) - 1;
  write_queue_monitor_->Update(count);
  // The delay is measured before the write, so it holds only the waiting time: 1000 ms counts as
  // exceeded, 999 ms does not. Both monitors are fed even when the write then fails.
  write_delay_monitor_->Update(
      (tick_clock_->NowTicks() - posted).InMilliseconds());
  RunOnStore("Can't write value", [&] { store_->WriteValue(item, value); });
}

// With a depth of 30 days, whatever is older than 30 days before now goes, events first. If
// deleting events throws, the values are left for the next turn of the retention loop.
void HistoricalDatabaseImpl::DeleteOldData() {
  if (!store_ || depth_.is_max()) return;
  RunOnStore("Can't delete old data", [&] {
    store_->DeleteEventsBefore(base::Time::Now() - depth_);
    store_->DeleteValuesBefore(base::Time::Now() - depth_);
  });
}

void HistoricalDatabaseImpl::SetDepth(base::TimeDelta depth) {
  // Compares depths, not property values: a change from -1 to 2147483647 is no change here, as
  // both mean no pruning.
  if (depth == depth_) return;
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Path", directory_)
      << logging::add_value("DepthDays", depth.InDays()) << "Depth changed";
  // Going from 30 days to 7 prunes at once instead of waiting for the next turn; going from 7 to
  // 30 only moves the limit and brings nothing back.
  const bool shorter = depth < depth_;
  depth_ = depth;
  if (shorter) {
    BOOST_LOG_SEV(logger_, kLogInfo)
        << logging::add_value("Path", directory_) << "Shrinking...";
    DeleteOldData();
  }
}

// Called by the monitors, hence on the worker, once per crossing in either direction, so each
// alarm is followed by an event of severity 0 when the value drops below the limit.
void HistoricalDatabaseImpl::OnThresholdChanged(const base::string16& name,
                                                bool exceeded, int64_t value) {
  if (closing_ || !event_notifier_) return;
  scada::Event event;
  event.time = base::Time::Now();
  event.severity = exceeded ? 60 : 0;
  event.node_id = id();
  // A queue count of 10000 gives "Очередь записи: критическое значение - 10000".
  event.message = name + u": " +
                  (exceeded ? u"критическое значение" : u"значение в норме") +
                  u" - " + base::Int64ToString16(value);
  event_notifier_->NotifyEvent(event);
}

std::unique_ptr<scada::Node> CreateHistoricalDatabaseNode(
    scada::NodeBuilder& builder, const HistoricalDatabaseContext& context,
    const scada::TypeDefinition& type) {
  if (!scada::IsSubtypeOf(&type, scada::id::HistoricalDatabaseType))
    return nullptr;
  // The type only decides whether a node is made and is not passed on, so every subtype gets the
  // same behaviour.
  return std::make_unique<HistoricalDatabaseImpl>(builder, context);
}
