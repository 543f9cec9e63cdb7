// `EventNotifier`: what node objects (data items, historical databases,
// file-system nodes) use to tell the rest of the server about a new event, a
// change of the address-space model or a change of a node's semantics.
// Implemented by the server node manager's `EventNotifierImpl`; node objects
// hold it in their context records and do not own it.
//
// Callable on the io thread; `NotifyEvent` also from a historical database's
// worker thread (its threshold events): the event manager serialises itself.

#ifndef SERVER_INTERFACES_EVENT_NOTIFIER_H_
#define SERVER_INTERFACES_EVENT_NOTIFIER_H_

#include "core/event.h"
#include "core/node_id.h"
#include "core/view_service.h"

class EventNotifier {
 public:
  virtual ~EventNotifier() = default;

  virtual void NotifyEvent(const scada::Event& event) = 0;
  virtual void NotifyModelChanged(const scada::ModelChangeEvent& event) = 0;
  // `type_definition_id` is the node's type definition (file-system nodes
  // pass FileType); it travels with the id for observers that want it.
  virtual void NotifyNodeSemanticsChanged(
      const scada::NodeId& node_id, const scada::NodeId& type_definition_id) = 0;
};

#endif  // SERVER_INTERFACES_EVENT_NOTIFIER_H_
