// `ServerEventSource`: the monitored item behind an event subscription on
// the root folder. Every event that the `ServerEventManager` announces (new
// ones, and each again once acknowledged) reaches the event handler, without
// filter, from Subscribe on; nothing is replayed. Owned by the subscriber's
// monitored item; io thread only, like the manager's observers.

#ifndef SERVER_NODE_MANAGERS_SERVER_EVENT_SOURCE_H_
#define SERVER_NODE_MANAGERS_SERVER_EVENT_SOURCE_H_

#include "core/address_space/variable_handle.h"
#include "server/node_managers/server_event_manager.h"

class ServerEventSource : public scada::MonitoredItem, public EventObserver {
 public:
  // Registers with the manager at once; events before Subscribe are
  // dropped.
  explicit ServerEventSource(ServerEventManager& event_manager);
  ~ServerEventSource() override;

  // scada::MonitoredItem:
  void Subscribe() override;

  // EventObserver:
  void OnEvent(const scada::Event& event) override;

 private:
  ServerEventManager& event_manager_;
  bool subscribed_ = false;
};

#endif  // SERVER_NODE_MANAGERS_SERVER_EVENT_SOURCE_H_
