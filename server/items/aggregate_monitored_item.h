// Aggregated monitored items: a subscription to a variable's Value with an
// aggregate filter delivers, instead of raw values, the running aggregate of
// the current processing interval. Each item first folds the interval's
// history, then every live value, and emits after each change; the first
// value of a later interval starts a new aggregate.
//
// `AggregateMonitoredItemService` is owned by the server and outlives its
// items' use of the context; it may be called from any thread. An
// `AggregateMonitoredItem` may be subscribed and destroyed on any thread:
// its work runs on a strand of the io_context, where its core is also
// released, and an item destroyed before its subscription ran starts
// nothing.

#ifndef SERVER_ITEMS_AGGREGATE_MONITORED_ITEM_H_
#define SERVER_ITEMS_AGGREGATE_MONITORED_ITEM_H_

#include <memory>

#include "core/address_space/variable_handle.h"
#include "core/history_service.h"
#include "core/monitored_item_service.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

struct AggregateMonitoredItemServiceContext {
  boost::asio::io_context& io_context_;
  // Makes the raw-value subscriptions.
  scada::MonitoredItemService& monitored_item_service_;
  // Reads the history of the current interval.
  scada::HistoryService& history_service_;
};

class AggregateMonitoredItemService
    : private AggregateMonitoredItemServiceContext,
      public scada::MonitoredItemService {
 public:
  explicit AggregateMonitoredItemService(
      const AggregateMonitoredItemServiceContext& context);

  // scada::MonitoredItemService: an item for the Value attribute with an
  // aggregate filter; null for any other request.
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override;
};

class AggregateMonitoredItem : public scada::MonitoredItem {
 public:
  // The most live values kept while history is still being read: an item
  // that would keep more fails rather than grow without bound.
  static constexpr size_t kMaxBufferedValues = 10000;

  class Core;

  AggregateMonitoredItem(const AggregateMonitoredItemServiceContext& context,
                         const scada::ReadValueId& source,
                         const scada::AggregateFilter& filter);
  // Hands the core to its strand to be released there.
  ~AggregateMonitoredItem() override;

  // scada::MonitoredItem: starts the item on its strand with the data-change
  // handler set now. The event handler is not used.
  void Subscribe() override;

 private:
  std::shared_ptr<Core> core_;
};

#endif  // SERVER_ITEMS_AGGREGATE_MONITORED_ITEM_H_
