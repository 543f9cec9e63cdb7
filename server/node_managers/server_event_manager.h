// `ServerEventManager`: the server's single sink for events. It numbers each
// unacknowledged event with an acknowledge id, keeps the unacknowledged ones
// in memory until a client acknowledges them, stores every event and every
// acknowledgement in the "System" historical database, and passes each
// event, and each event again once it is acknowledged, to its observers (the
// event monitored items). At start it reloads the unacknowledged events of
// the "System" database, so their ids survive a restart; events raised
// before the start wait in a bounded queue and are replayed in order.
//
// Owned by the `Server`, which outlives the node managers that use it. All
// work runs on a strand of the io_context: `NotifyEvent` and
// `AcknowledgeEvent` may be called from any thread (a historical database's
// worker raises its threshold events), and an event raised on the io thread
// while it runs is processed before the call returns. Observers are added
// and removed on the io thread only. `Start` blocks its caller until the
// stored events are read.

#ifndef SERVER_NODE_MANAGERS_SERVER_EVENT_MANAGER_H_
#define SERVER_NODE_MANAGERS_SERVER_EVENT_MANAGER_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <map>

#include "base/observer_list.h"
#include "core/event.h"
#include "core/node_id.h"
#include "server/logging/log.h"

class HistoricalDatabase;

struct ServerEventManagerContext {
  boost::asio::io_context& io_context_;
};

// Told of each new event and of each event once it is acknowledged, on the
// io thread. Not owned by the manager.
class EventObserver {
 public:
  virtual void OnEvent(const scada::Event& event) = 0;

 protected:
  ~EventObserver() = default;
};

class ServerEventManager {
 public:
  // Events raised before the start wait in memory; a server without a
  // "System" database never starts the manager, so the wait is bounded and
  // the oldest events give way.
  static constexpr size_t kMaxPendingEvents = 10000;
  // The Error when the stored unacknowledged events cannot be read at start.
  static constexpr char kUnackedEventsReadError[] =
      "Can't read the unacknowledged events from the history: events from "
      "before this start can't be acknowledged (the history database's own "
      "Error says why)";

  explicit ServerEventManager(const ServerEventManagerContext& context);
  ~ServerEventManager();

  ServerEventManager(const ServerEventManager&) = delete;
  ServerEventManager& operator=(const ServerEventManager&) = delete;

  void NotifyEvent(const scada::Event& event);
  // An id that no unacknowledged event holds is ignored.
  void AcknowledgeEvent(uint32_t acknowledge_id, const scada::NodeId& user_id);

  // Reloads the unacknowledged events of `system_database` (blocking until
  // they are read), then completes the start on the strand.
  void Start(HistoricalDatabase& system_database);
  // From now on nothing is stored; once the strand has run the stop, new
  // events are queued again.
  void Stop();

  void AddObserver(EventObserver& observer);
  void RemoveObserver(EventObserver& observer);

  // For tests, on the io thread.
  const std::map<uint32_t, scada::Event>& unacked_events() const {
    return unacked_events_;
  }

 private:
  template <class Handler>
  void DispatchOnStrand(Handler&& handler);

  void ProcessEvent(scada::Event event);
  void ProcessAcknowledge(uint32_t acknowledge_id,
                          const scada::NodeId& user_id);
  uint32_t TakeAcknowledgeId();

  boost::asio::io_context& io_context_;
  BoostLogger logger_;
  bool started_ = false;
  std::deque<scada::Event> pending_events_;
  bool pending_overflow_reported_ = false;
  base::ObserverList<EventObserver> observers_;
  // By acknowledge id, compared as unsigned numbers.
  std::map<uint32_t, scada::Event> unacked_events_;
  uint32_t next_acknowledge_id_ = 1;
  // Set and cleared on the calling thread of Start and Stop, read on the
  // strand.
  std::atomic<HistoricalDatabase*> system_database_{nullptr};
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
};

#endif  // SERVER_NODE_MANAGERS_SERVER_EVENT_MANAGER_H_
