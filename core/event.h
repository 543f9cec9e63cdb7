// `scada::Event`: one event (alarm, state change, control step, device log
// line), as the event manager raises it, clients receive it and the history
// stores it. Plain value, any thread.

#ifndef CORE_EVENT_H_
#define CORE_EVENT_H_

#include <cstdint>

#include "base/time/time.h"
#include "core/data_value.h"
#include "core/localized_text.h"
#include "core/node_id.h"
#include "core/variant.h"

namespace scada {

struct Event {
  static constexpr uint32_t kDefaultSeverity = 50;

  // Neither the remote protocol nor the history file carries it.
  NodeId event_id;
  base::Time time;
  // Which aspects of the source changed (data-item events use 0x80).
  uint32_t change_mask = 0;
  uint32_t severity = kDefaultSeverity;
  // The node the event is about.
  NodeId node_id;
  // The user who caused it; null for none.
  NodeId user_id;
  Variant value;
  Qualifier qualifier = 0;
  LocalizedText message;
  bool acked = false;
  // 0 until the event manager gives one.
  uint32_t acknowledge_id = 0;
  base::Time acknowledged_time;
  NodeId acknowledged_user_id;
};

}  // namespace scada

#endif  // CORE_EVENT_H_
