// `scada::EventService`: acknowledgement of events. Implemented by the node
// managers over the event manager; called on the io thread.

#ifndef CORE_EVENT_SERVICE_H_
#define CORE_EVENT_SERVICE_H_

#include <cstdint>

#include "core/node_id.h"

namespace scada {

class EventService {
 public:
  virtual ~EventService() {}

  // Acknowledges the one event that the event manager numbered
  // `acknowledge_id`. There is no completion.
  virtual void Acknowledge(uint32_t acknowledge_id, const NodeId& user_id) = 0;
};

}  // namespace scada

#endif  // CORE_EVENT_SERVICE_H_
