/*
 * Hands events announced by the manager on to one subscriber; the observer registration lasts from
 * construction to destruction, and Subscribe opens the gate.
 */
#include "server/node_managers/server_event_source.h"

ServerEventSource::ServerEventSource(ServerEventManager& event_manager)
    : event_manager_(event_manager) {
  event_manager_.AddObserver(*this);
}

ServerEventSource::~ServerEventSource() {
  event_manager_.RemoveObserver(*this);
}

void ServerEventSource::Subscribe() { subscribed_ = true; }

void ServerEventSource::OnEvent(const scada::Event& event) {
  if (subscribed_) ForwardEvent(scada::StatusCode::Good, event);
}
