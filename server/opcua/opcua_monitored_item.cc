#include "server/opcua/opcua_monitored_item.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/logging.h"
#include "base/memory/memory_trim.h"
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

// A value that cannot be converted or queued is lost, never the process.
void SendConverted(const MonitoredItem::DataChangeHandler& handler,
                   const scada::DataValue& value) {
  try {
    DataValue converted;
    Convert(value, converted.get());
    handler(std::move(converted));
  } catch (...) {
    LogDroppedNotification("value");
  }
}

}  // namespace

void ScheduleMemoryTrim() {
  // Called for large deletions only.
  base::NoteMemoryReleased(base::kMemoryTrimThreshold);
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
  if (value && handler_) SendConverted(handler_, *value);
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

// One server item and its latest value. The io thread's handler stores the
// value and counts its version; the items read it when they sample.
struct ValueSource {
  std::mutex mutex;
  scada::DataValue value;
  uint64_t version = 0;
  std::shared_ptr<scada::MonitoredItem> item;
};

namespace {

// An OPC UA item over a shared source: what it sent last is a version.
class SourceItem final : public MonitoredItem {
 public:
  explicit SourceItem(std::shared_ptr<ValueSource> source)
      : source_(std::move(source)) {}

  void SubscribeDataChange(DataChangeHandler handler) override {
    handler_ = std::move(handler);
    started_.store(true, std::memory_order_release);
  }
  void SubscribeEvents(EventHandler) override {}
  bool sampled() const override { return true; }
  void Sample() override {
    if (!started_.load(std::memory_order_acquire)) return;
    scada::DataValue value;
    {
      std::lock_guard<std::mutex> lock(source_->mutex);
      if (source_->version == sent_version_) return;
      sent_version_ = source_->version;
      value = source_->value;
    }
    SendConverted(handler_, value);
  }

 private:
  const std::shared_ptr<ValueSource> source_;
  DataChangeHandler handler_;
  uint64_t sent_version_ = 0;
  std::atomic<bool> started_{false};
};

}  // namespace

ValueSourceCache::ValueSourceCache() = default;
ValueSourceCache::~ValueSourceCache() = default;

std::shared_ptr<MonitoredItem> ValueSourceCache::CreateItem(
    const scada::NodeId& node_id, uint32_t attribute_id,
    const std::function<std::shared_ptr<scada::MonitoredItem>()>& create) {
  const auto key = std::make_pair(node_id, attribute_id);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(key);
    if (it != sources_.end()) {
      if (auto source = it->second.lock())
        return std::make_shared<SourceItem>(std::move(source));
    }
  }
  // Made unlocked: the service may take a while.
  std::shared_ptr<scada::MonitoredItem> item = create();
  if (!item) return nullptr;
  auto source = std::make_shared<ValueSource>();
  source->item = item;
  std::shared_ptr<ValueSource> winner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = sources_[key];
    winner = slot.lock();
    if (!winner) {
      slot = source;
      winner = source;
    }
    if (sources_.size() >= sweep_at_) {
      std::erase_if(sources_,
                    [](const auto& entry) { return entry.second.expired(); });
      sweep_at_ = std::max<size_t>(1024, 2 * sources_.size());
    }
  }
  if (winner == source) {
    item->set_data_change_handler(
        [weak = std::weak_ptr<ValueSource>(source)](
            const scada::DataValue& value) {
          // On the io thread, once per change of the source.
          auto source = weak.lock();
          if (!source) return;
          std::lock_guard<std::mutex> lock(source->mutex);
          source->value = value;
          ++source->version;
        });
    item->Subscribe();
  }
  // A source another thread made meanwhile wins; ours goes unsubscribed.
  return std::make_shared<SourceItem>(std::move(winner));
}

size_t ValueSourceCache::source_count_for_testing() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(sources_.begin(), sources_.end(), [](const auto& entry) {
    return !entry.second.expired();
  });
}

}  // namespace detail

}  // namespace opcua::server
