// `EventNotifierImpl`: the server's `EventNotifier`. Events go to the event
// manager, model and semantics changes to the view service's subscribers.
// Owned by the server node manager, which also owns the view service; the
// event manager belongs to the `Server` and outlives both. Keeps no state
// and forwards on the caller's thread.

#ifndef SERVER_NODE_MANAGERS_EVENT_NOTIFIER_IMPL_H_
#define SERVER_NODE_MANAGERS_EVENT_NOTIFIER_IMPL_H_

#include "server/interfaces/event_notifier.h"

class ServerEventManager;
class ViewServiceImpl;

struct EventNotifierImplContext {
  ViewServiceImpl& view_service_;
  // Null: events are dropped (a manager built without one, in tests).
  ServerEventManager* event_manager_ = nullptr;
};

class EventNotifierImpl : private EventNotifierImplContext,
                          public EventNotifier {
 public:
  explicit EventNotifierImpl(const EventNotifierImplContext& context)
      : EventNotifierImplContext(context) {}

  // EventNotifier:
  void NotifyEvent(const scada::Event& event) override;
  void NotifyModelChanged(const scada::ModelChangeEvent& event) override;
  void NotifyNodeSemanticsChanged(
      const scada::NodeId& node_id,
      const scada::NodeId& type_definition_id) override;
};

#endif  // SERVER_NODE_MANAGERS_EVENT_NOTIFIER_IMPL_H_
