// `scada::MonitoredItemService`: creates monitored items (subscriptions to a
// node's value or events). Implemented by the node managers, devices and the
// aggregated monitored-item service; called on the io thread. Also the
// monitoring options it takes.

#ifndef CORE_MONITORED_ITEM_SERVICE_H_
#define CORE_MONITORED_ITEM_SERVICE_H_

#include <memory>
#include <variant>

#include "base/time/time.h"
#include "core/attribute_service.h"
#include "core/callbacks.h"
#include "core/node_id.h"

namespace scada {

class MonitoredItem;

// The interval aggregation of an aggregated monitored item or history read.
struct AggregateFilter {
  bool operator==(const AggregateFilter&) const = default;

  // The start of the first processing interval.
  base::Time start_time;
  // The length of each processing interval; intervals are placed by adding
  // multiples of it to `start_time`, so it counts microseconds like a time.
  base::TimeDelta interval;
  // The aggregate function; null without aggregation.
  NodeId aggregate_type;
};

// Nothing (a plain data-change item), or an aggregate filter.
using MonitoringParameters = std::variant<std::monostate, AggregateFilter>;

class MonitoredItemService {
 public:
  virtual ~MonitoredItemService() {}

  // Null when the node or attribute cannot be monitored. The caller sets the
  // item's handlers and then calls its Subscribe.
  virtual std::shared_ptr<MonitoredItem> CreateMonitoredItem(
      const ReadValueId& value_id, const MonitoringParameters& params) = 0;
};

}  // namespace scada

#endif  // CORE_MONITORED_ITEM_SERVICE_H_
