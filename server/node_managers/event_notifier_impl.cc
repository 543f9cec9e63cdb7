/*
 * Each notification becomes one direct call on its receiver, with no queue in between; only the
 * event path tests its receiver, since the view service is a reference and cannot be null.
 */
#include "server/node_managers/event_notifier_impl.h"

#include "core/services/view_service_impl.h"
#include "server/node_managers/server_event_manager.h"

void EventNotifierImpl::NotifyEvent(const scada::Event& event) {
  if (event_manager_) event_manager_->NotifyEvent(event);
}

void EventNotifierImpl::NotifyModelChanged(
    const scada::ModelChangeEvent& event) {
  view_service_.NotifyModelChanged(event);
}

void EventNotifierImpl::NotifyNodeSemanticsChanged(
    const scada::NodeId& node_id, const scada::NodeId& type_definition_id) {
  // The view service's observers take the id only.
  view_service_.NotifyNodeSemanticsChanged(node_id);
}
