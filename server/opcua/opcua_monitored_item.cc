#include "server/opcua/opcua_monitored_item.h"

#include <exception>
#include <utility>

#include "base/logging.h"
#include "core/address_space/variable_handle.h"
#include "core/event.h"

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

}  // namespace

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

MonitoredItemAdapter::MonitoredItemAdapter(
    std::shared_ptr<scada::MonitoredItem> item)
    : item_(std::move(item)) {}

MonitoredItemAdapter::~MonitoredItemAdapter() = default;

void MonitoredItemAdapter::SubscribeDataChange(DataChangeHandler handler) {
  item_->set_data_change_handler(
      [handler = std::move(handler)](const scada::DataValue& value) {
        // On the io thread: a value that cannot be converted or queued is
        // lost, never the process.
        try {
          DataValue converted;
          Convert(value, converted.get());
          handler(std::move(converted));
        } catch (...) {
          LogDroppedNotification("value");
        }
      });
  item_->Subscribe();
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
