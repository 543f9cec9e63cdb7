#include "server/opcua/opcua_monitored_item.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/logging.h"
#include "core/address_space/variable_handle.h"
#include "core/data_value.h"
#include "core/event.h"
#include "server/opcua/opcua_timer.h"

namespace opcua::server {

namespace {

// The body of a new extension object of `type`, owned by `extension`.
template <class T>
T& CreateNotificationBody(const OpcUa_EncodeableType& type,
              Owned<OpcUa_ExtensionObject>& extension) {
  void* body = nullptr;
  Check(OpcUa_EncodeableObject_CreateExtension(&type, &extension.get(), &body));
  return *static_cast<T*>(body);
}

template <class T>
void MoveNotificationValue(T& source, T& target) {
  StackTraits<T>::Clear(&target);
  std::memcpy(static_cast<void*>(&target), &source, sizeof(T));
  StackTraits<T>::Initialize(&source);
}

void LogDroppedNotification(const char* what) {
  try {
    throw;
  } catch (const std::exception& e) {
    LOG(WARNING) << "OPC UA monitored item: " << what
                 << " dropped: " << e.what();
  } catch (...) {
    LOG(WARNING) << "OPC UA monitored item: " << what << " dropped";
  }
}

// Long enough for the io thread to have destroyed the server items that a
// deletion released (it does so in posted tasks).
constexpr uint32_t kMemoryTrimDelayMs = 2000;

// The pending trim. Never destroyed: a timer must not outlive the stack's
// own statics at exit. A trim whose stack went before its tick counts as
// done after a while, so a later stack can schedule again.
struct PendingTrim {
  std::mutex mutex;
  opcua::Timer timer;
  std::chrono::steady_clock::time_point scheduled;
};
PendingTrim& Pending() {
  static PendingTrim* pending = new PendingTrim;
  return *pending;
}

}  // namespace

void ScheduleMemoryTrim() {
  PendingTrim& pending = Pending();
  const auto now = std::chrono::steady_clock::now();
  opcua::Timer stale;
  std::lock_guard<std::mutex> lock(pending.mutex);
  if (pending.timer &&
      now - pending.scheduled < std::chrono::milliseconds(5 * kMemoryTrimDelayMs))
    return;
  stale = std::move(pending.timer);
  try {
    pending.timer = opcua::Timer::Make(kMemoryTrimDelayMs, [&pending] {
      // Returns the free pages of every arena; it takes some milliseconds
      // once after a large deletion, never per item.
      malloc_trim(0);
      opcua::Timer done;
      {
        std::lock_guard<std::mutex> lock(pending.mutex);
        done = std::move(pending.timer);
      }
      // Dropped from its own tick, unlocked.
    });
    pending.scheduled = now;
  } catch (...) {
    // Without the stack's timers (it is stopping), the memory stays
    // reusable by the process.
  }
}

Owned<OpcUa_ExtensionObject> MakeDataChangeNotification(uint32_t client_handle,
                                                        DataValue&& value) {
  Vector<OpcUa_MonitoredItemNotification> items(1);
  items[0].ClientHandle = client_handle;
  Owned<OpcUa_ExtensionObject> notification;
  auto& change = CreateNotificationBody<OpcUa_DataChangeNotification>(
      OpcUa_DataChangeNotification_EncodeableType, notification);
  // Nothing below allocates: the value moves in only once nothing can fail.
  MoveNotificationValue(value.get(), items[0].Value);
  items.release(&change.NoOfMonitoredItems, &change.MonitoredItems);
  return notification;
}

Owned<OpcUa_ExtensionObject> MakeEventNotification(
    uint32_t client_handle, Vector<OpcUa_Variant>&& fields) {
  Vector<OpcUa_EventFieldList> events(1);
  events[0].ClientHandle = client_handle;
  Owned<OpcUa_ExtensionObject> notification;
  auto& list = CreateNotificationBody<OpcUa_EventNotificationList>(
      OpcUa_EventNotificationList_EncodeableType, notification);
  fields.release(&events[0].NoOfEventFields, &events[0].EventFields);
  events.release(&list.NoOfEvents, &list.Events);
  return notification;
}

namespace detail {

struct MonitoredItemAdapter::Latest {
  std::mutex mutex;
  std::optional<scada::DataValue> value;
  // Set, under the mutex, once `handler_` is: a sample may come from
  // another thread than the start.
  bool started = false;
};

MonitoredItemAdapter::MonitoredItemAdapter(
    std::shared_ptr<scada::MonitoredItem> item)
    : item_(std::move(item)), latest_(std::make_shared<Latest>()) {}

MonitoredItemAdapter::~MonitoredItemAdapter() = default;

void MonitoredItemAdapter::SubscribeDataChange(DataChangeHandler handler) {
  {
    std::lock_guard<std::mutex> lock(latest_->mutex);
    handler_ = std::move(handler);
    latest_->started = true;
  }
  item_->set_data_change_handler(
      [latest = latest_](const scada::DataValue& value) {
        // On the io thread, once per change of the source: keep the value
        // only, the conversion waits for the sample.
        try {
          std::lock_guard<std::mutex> lock(latest->mutex);
          latest->value = value;
        } catch (...) {
          LogDroppedNotification("value");
        }
      });
  item_->Subscribe();
}

void MonitoredItemAdapter::Sample() {
  std::optional<scada::DataValue> value;
  {
    std::lock_guard<std::mutex> lock(latest_->mutex);
    if (!latest_->started) return;
    value.swap(latest_->value);
  }
  if (!value || !handler_) return;
  // A value that cannot be converted or queued is lost, never the process.
  try {
    DataValue converted;
    Convert(*value, converted.get());
    handler_(std::move(converted));
  } catch (...) {
    LogDroppedNotification("value");
  }
}

void MonitoredItemAdapter::SubscribeEvents(EventHandler handler) {
  item_->set_event_handler([handler = std::move(handler)](
                               const scada::Status&, const scada::Event&) {
    try {
      handler(Vector<OpcUa_Variant>());
    } catch (...) {
      LogDroppedNotification("event");
    }
  });
  item_->Subscribe();
}

}  // namespace detail

}  // namespace opcua::server
