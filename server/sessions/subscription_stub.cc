#include "server/sessions/subscription_stub.h"

#include <utility>

#include "core/address_space/variable_handle.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "server/sessions/message_sender.h"

namespace {

// Set on the last value of a variable that shut down or was deleted.
constexpr scada::Qualifier kSubscriptionQualifierFailed = 0x40;

}  // namespace

SubscriptionStub::SubscriptionStub(
    MessageSender& sender, scada::MonitoredItemService& monitored_item_service,
    uint32_t subscription_id, size_t& item_count, size_t max_item_count,
    std::shared_ptr<Logger> logger)
    : sender_(sender),
      monitored_item_service_(monitored_item_service),
      subscription_id_(subscription_id),
      item_count_(item_count),
      max_item_count_(max_item_count),
      logger_(std::move(logger)) {}

SubscriptionStub::~SubscriptionStub() {
  data_change_message_.reset();
  item_count_ -= items_.size();
  auto items = std::move(items_);
  for (auto& [id, item] : items) {
    // Another owner may keep the item alive; it must not call back here.
    item->set_data_change_handler(nullptr);
    item->set_event_handler(nullptr);
  }
}

uint32_t SubscriptionStub::NextItemId() {
  uint32_t id = next_item_id_;
  while (id == 0 || items_.count(id)) ++id;
  next_item_id_ = id + 1;
  return id;
}

void SubscriptionStub::CreateMonitoredItem(
    uint32_t request_id, const scada::ReadValueId& read_value_id,
    const scada::MonitoringParameters& parameters) {
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request_id);

  if (item_count_ >= max_item_count_) {
    if (logger_) {
      logger_->WriteF(kLogSeverityWarning,
                      "Monitored item refused: the session has %zu items",
                      item_count_);
    }
    ToProtocol(scada::Status(scada::StatusCode::Bad),
               *response.mutable_status());
    sender_.Send(message);
    return;
  }

  std::shared_ptr<scada::MonitoredItem> item =
      monitored_item_service_.CreateMonitoredItem(read_value_id, parameters);
  if (!item) {
    ToProtocol(scada::Status(scada::StatusCode::Bad_WrongNodeId),
               *response.mutable_status());
    response.mutable_create_monitored_item_result();
    sender_.Send(message);
    return;
  }

  const uint32_t item_id = NextItemId();
  items_.emplace(item_id, item);
  ++item_count_;
  ToProtocol(scada::Status(scada::StatusCode::Good),
             *response.mutable_status());
  response.mutable_create_monitored_item_result()->set_monitored_item_id(
      item_id);
  // The answer goes out before the item can deliver anything.
  sender_.Send(message);

  if (read_value_id.attribute_id == scada::AttributeId::VALUE) {
    item->set_data_change_handler(
        [this, item_id](const scada::DataValue& data_value) {
          OnDataChange(item_id, data_value);
        });
  } else if (read_value_id.attribute_id == scada::AttributeId::EVENT_NOTIFIER) {
    item->set_event_handler([this, item_id](const scada::Status& status,
                                            const scada::Event& event) {
      OnEvent(item_id, status, event);
    });
  }
  // `item` keeps the item alive should its first value end it.
  item->Subscribe();
}

void SubscriptionStub::DeleteMonitoredItem(uint32_t request_id,
                                           uint32_t item_id) {
  EraseItem(item_id);
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request_id);
  ToProtocol(scada::Status(scada::StatusCode::Good),
             *response.mutable_status());
  sender_.Send(message);
}

void SubscriptionStub::EraseItem(uint32_t item_id) {
  auto i = items_.find(item_id);
  if (i == items_.end()) return;
  // Destroyed after the map no longer refers to it: its destruction may
  // reach back into this subscription.
  std::shared_ptr<scada::MonitoredItem> item = std::move(i->second);
  items_.erase(i);
  items_erased_ = true;
  --item_count_;
}

void SubscriptionStub::OnDataChange(uint32_t item_id,
                                    const scada::DataValue& data_value) {
  if (items_erased_ && !items_.count(item_id)) return;
  std::unique_ptr<protocol::Message> nested_message;
  protocol::Message* message;
  if (!building_) {
    if (!data_change_message_)
      data_change_message_ = std::make_unique<protocol::Message>();
    message = data_change_message_.get();
    // Clearing keeps the cleared parts for reuse.
    message->Clear();
  } else {
    nested_message = std::make_unique<protocol::Message>();
    message = nested_message.get();
  }
  const bool was_building = std::exchange(building_, true);
  protocol::Notification& notification = *message->add_notifications();
  notification.set_subscription_id(subscription_id_);
  protocol::DataChange& change = *notification.add_data_changes();
  change.set_monitored_item_id(item_id);
  ToProtocol(data_value, *change.mutable_data_value());
  // A failed value is the item's last.
  if (data_value.qualifier & kSubscriptionQualifierFailed) EraseItem(item_id);
  sender_.Send(*message);
  building_ = was_building;
}

void SubscriptionStub::OnEvent(uint32_t item_id, const scada::Status& status,
                               const scada::Event& event) {
  if (items_erased_ && !items_.count(item_id)) return;
  protocol::Message message;
  protocol::Notification& notification = *message.add_notifications();
  notification.set_subscription_id(subscription_id_);
  protocol::Event& target = *notification.add_events();
  ToProtocol(event, target);
  target.set_monitored_item_id(item_id);
  if (status.bad()) {
    ToProtocol(status, *target.mutable_status());
    EraseItem(item_id);
  }
  sender_.Send(message);
}
