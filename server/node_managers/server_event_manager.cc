/*
 * Turns calls from different threads into handlers on one strand, where events are numbered,
 * remembered, stored and then sent to observers, so the map, the queue and the id counter need no
 * lock. `Start` waits for the stored events, then a strand handler loads them, opens processing
 * and replays the queue. An unacknowledged event stays in the map until `ProcessAcknowledge` takes
 * it out, stores the acknowledgement and delivers the event again. The database pointer is atomic
 * because `Start` and `Stop` set it outside the strand.
 */
#include "server/node_managers/server_event_manager.h"

#include <boost/asio/dispatch.hpp>
#include <utility>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "core/history_service.h"
#include "core/standard_node_ids.h"
#include "server/storage/history/historical_database.h"

namespace logging = boost::log;

ServerEventManager::ServerEventManager(const ServerEventManagerContext& context)
    : io_context_(context.io_context_),
      logger_(MakeBoostLogger("ServerEventManager")),
      strand_(boost::asio::make_strand(io_context_)) {}

ServerEventManager::~ServerEventManager() = default;

template <class Handler>
void ServerEventManager::DispatchOnStrand(Handler&& handler) {
  // Runs the handler at once if the caller is on the io thread and the strand is free, otherwise
  // queues it. Handlers hold a bare `this`, so the manager must outlive the queued ones.
  boost::asio::dispatch(strand_, std::forward<Handler>(handler));
}

void ServerEventManager::NotifyEvent(const scada::Event& event) {
  DispatchOnStrand([this, event] { ProcessEvent(event); });
}

void ServerEventManager::AcknowledgeEvent(uint32_t acknowledge_id,
                                          const scada::NodeId& user_id) {
  DispatchOnStrand([this, acknowledge_id, user_id] {
    ProcessAcknowledge(acknowledge_id, user_id);
  });
}

void ServerEventManager::Start(HistoricalDatabase& system_database) {
  system_database_ = &system_database;
  BOOST_LOG_SEV(logger_, kLogInfo) << "Querying unacked events";

  base::WaitableEvent loaded(base::WaitableEvent::ResetPolicy::AUTOMATIC);
  scada::Status status = scada::StatusCode::Good;
  std::vector<scada::Event> events;
  // The database answers on its own worker (or at once when it never
  // opened), never through the io_context that this thread would run.
  system_database.HistoryReadEvents(
      scada::id::RootFolder, base::Time(), base::Time(),
      scada::EventFilter{scada::EventFilter::kUnacked},
      [&](scada::Status&& read_status, std::vector<scada::Event>&& read) {
        status = read_status;
        events = std::move(read);
        // Signalled last: the waiting thread reads `status` and `events` as soon as it wakes. The
        // captured locals stay alive because `Start` does not return before this.
        loaded.Signal();
      });
  loaded.Wait();
  if (status.bad()) {
    // New ids may now clash with stored ones, whose rows then refuse the
    // new events; the events still reach the observers.
    BOOST_LOG_SEV(logger_, kLogError)
        << logging::add_value("ErrorString", scada::ToString(status))
        << kUnackedEventsReadError;
  }

  DispatchOnStrand([this, events = std::move(events)]() mutable {
    // Loaded before the replay so that `TakeAcknowledgeId` sees the stored ids and gives none of
    // them to a queued event.
    for (scada::Event& event : events)
      unacked_events_[event.acknowledge_id] = std::move(event);
    BOOST_LOG_SEV(logger_, kLogInfo) << "Unacked events request complete";
    // Must be set before the replay, or `ProcessEvent` would put each event back in the queue.
    started_ = true;
    std::deque<scada::Event> pending;
    // The loop walks a local queue because an observer may call `Stop` during the replay; the
    // remaining events then go back into `pending_events_`.
    pending.swap(pending_events_);
    for (scada::Event& event : pending) ProcessEvent(std::move(event));
  });
}

void ServerEventManager::Stop() {
  DispatchOnStrand([this] { started_ = false; });
  system_database_ = nullptr;
}

void ServerEventManager::AddObserver(EventObserver& observer) {
  observers_.AddObserver(&observer);
}

void ServerEventManager::RemoveObserver(EventObserver& observer) {
  observers_.RemoveObserver(&observer);
}

uint32_t ServerEventManager::TakeAcknowledgeId() {
  // Zero is never given out. After 4294967295 the counter wraps to 0, and the next call moves on
  // to the first free id from 1.
  uint32_t candidate = next_acknowledge_id_;
  while (candidate == 0 || unacked_events_.count(candidate)) ++candidate;
  next_acknowledge_id_ = candidate + 1;
  return candidate;
}

void ServerEventManager::ProcessEvent(scada::Event event) {
  if (!started_) {
    if (pending_events_.size() >= kMaxPendingEvents) {
      pending_events_.pop_front();
      if (!pending_overflow_reported_) {
        pending_overflow_reported_ = true;
        BOOST_LOG_SEV(logger_, kLogWarning)
            << logging::add_value("Count",
                                  static_cast<unsigned>(kMaxPendingEvents))
            << "Too many events before the start: the oldest are dropped";
      }
    }
    pending_events_.push_back(std::move(event));
    return;
  }
  if (!event.acked) {
    event.acknowledge_id = TakeAcknowledgeId();
    // Remembered before the write and the delivery, so an observer can acknowledge the event from
    // inside `OnEvent`.
    unacked_events_[event.acknowledge_id] = event;
  }
  // Loaded once, so the pointer tested is the pointer used even if `Stop` clears it in between.
  if (HistoricalDatabase* database = system_database_.load())
    database->WriteEvent(event);
  observers_.ForEach([&](EventObserver& observer) { observer.OnEvent(event); });
}

void ServerEventManager::ProcessAcknowledge(uint32_t acknowledge_id,
                                            const scada::NodeId& user_id) {
  auto i = unacked_events_.find(acknowledge_id);
  if (i == unacked_events_.end()) return;
  scada::Event event = std::move(i->second);
  // Erased before the observers run, so a repeated acknowledgement, even from a callback, finds
  // nothing.
  unacked_events_.erase(i);
  // One timestamp serves both the database and the observers, so they agree.
  const base::Time now = base::Time::Now();
  if (HistoricalDatabase* database = system_database_.load())
    database->AcknowledgeEvent(acknowledge_id, now, user_id);
  event.acked = true;
  event.acknowledged_time = now;
  event.acknowledged_user_id = user_id;
  observers_.ForEach([&](EventObserver& observer) { observer.OnEvent(event); });
}
