// Monitored items of OPC UA subscriptions.
//
// `MonitoredItem` is what a subscription holds for each item: a source that,
// once started, hands over either values or event field lists. The server's
// items come from its monitored-item service and are wrapped in a
// `detail::MonitoredItemAdapter`, which converts their values; tests give
// items of their own.
//
// `MonitoredItemBudget` is the count of items that one session holds across
// its subscriptions, so that no client can make the server keep an unbounded
// number of them.
//
// Threads: items are made and started on the stack thread; their handlers
// run on the io thread for the server's items. An item may be released on
// any thread; the server's service releases what it made on the io thread.

#ifndef SERVER_OPCUA_OPCUA_MONITORED_ITEM_H_
#define SERVER_OPCUA_OPCUA_MONITORED_ITEM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/opcua/opcua_conversions.h"

namespace scada {
class MonitoredItem;
}

namespace opcua::server {

class MonitoredItem {
 public:
  using DataChangeHandler = std::function<void(DataValue&& value)>;
  using EventHandler = std::function<void(Vector<OpcUa_Variant>&& fields)>;

  virtual ~MonitoredItem() = default;

  // Each starts the item; the handler gets every later value or event.
  virtual void SubscribeDataChange(DataChangeHandler handler) = 0;
  virtual void SubscribeEvents(EventHandler handler) = 0;
};

struct CreateMonitoredItemResult {
  OpcUa_StatusCode status = OpcUa_Bad;
  // Set only when the status is Good.
  std::shared_ptr<MonitoredItem> item;
};

// One item of a subscription, under its id.
struct MonitoredItemRecord {
  uint32_t client_handle = 0;
  // 12 (EventNotifier) makes an event item; anything else a data item.
  uint32_t attribute_id = 0;
  std::shared_ptr<MonitoredItem> item;
};

inline constexpr uint32_t kEventNotifierAttributeId = 12;
inline constexpr size_t kMaxMonitoredItemsPerSession = 1'000'000;

// The items a session holds, across its subscriptions. Any thread.
class MonitoredItemBudget {
 public:
  explicit MonitoredItemBudget(size_t limit = kMaxMonitoredItemsPerSession)
      : limit_(limit) {}

  // Takes one place; false when all are taken.
  bool TryReserve() {
    size_t used = used_.load();
    do {
      if (used >= limit_.load()) return false;
    } while (!used_.compare_exchange_weak(used, used + 1));
    return true;
  }
  void Release(size_t count) { used_.fetch_sub(count); }
  size_t used() const { return used_.load(); }
  void set_limit_for_testing(size_t limit) { limit_ = limit; }

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
};

inline constexpr OpcUa_StatusCode kBadTooManyMonitoredItems = 0x80DB0000;
inline constexpr OpcUa_StatusCode kBadNoSubscription = 0x80790000;

// A data-change notification holding one value, and an event notification
// list holding one event, each as the extension object a subscription
// queues. Throw StatusCodeException (BadOutOfMemory).
Owned<OpcUa_ExtensionObject> MakeDataChangeNotification(uint32_t client_handle,
                                                        DataValue&& value);
Owned<OpcUa_ExtensionObject> MakeEventNotification(
    uint32_t client_handle, Vector<OpcUa_Variant>&& fields);

namespace detail {

// A server item as an OPC UA one. Its values are converted on the thread
// that delivers them (the io thread); a value or event that cannot be
// converted or queued is dropped with a warning. Releasing the adapter
// releases the server item, which ends its subscription.
class MonitoredItemAdapter final : public MonitoredItem {
 public:
  explicit MonitoredItemAdapter(std::shared_ptr<scada::MonitoredItem> item);
  ~MonitoredItemAdapter() override;

  MonitoredItemAdapter(const MonitoredItemAdapter&) = delete;
  MonitoredItemAdapter& operator=(const MonitoredItemAdapter&) = delete;

  void SubscribeDataChange(DataChangeHandler handler) override;
  // Each event becomes an empty list of fields: event fields are not
  // selected.
  void SubscribeEvents(EventHandler handler) override;

 private:
  std::shared_ptr<scada::MonitoredItem> item_;
};

}  // namespace detail

}  // namespace opcua::server

#endif  // SERVER_OPCUA_OPCUA_MONITORED_ITEM_H_
