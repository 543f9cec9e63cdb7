// One subscription of a client session: a numbered set of monitored items,
// each watching one attribute of one node through the monitored item
// service. Every data change and event of its items is sent to the client
// at once, one notification each. Item ids count from 1 and are never
// reused within the subscription.
//
// Owned by its session. io thread only; items call their handlers there, in
// the call stack of the change, and an item may be erased from inside its
// own handler.

#ifndef SERVER_SESSIONS_SUBSCRIPTION_STUB_H_
#define SERVER_SESSIONS_SUBSCRIPTION_STUB_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "common/logger.h"
#include "core/attribute_service.h"
#include "core/data_value.h"
#include "core/event.h"
#include "core/monitored_item_service.h"
#include "core/status.h"

namespace scada {
class MonitoredItem;
}  // namespace scada

class MessageSender;

namespace protocol {
class Message;
}  // namespace protocol

class SubscriptionStub {
 public:
  // `item_count` counts the items of all subscriptions of the session;
  // `max_item_count` caps it.
  SubscriptionStub(MessageSender& sender,
                   scada::MonitoredItemService& monitored_item_service,
                   uint32_t subscription_id, size_t& item_count,
                   size_t max_item_count, std::shared_ptr<Logger> logger);
  // Ends every item's delivery.
  ~SubscriptionStub();

  SubscriptionStub(const SubscriptionStub&) = delete;
  SubscriptionStub& operator=(const SubscriptionStub&) = delete;

  void CreateMonitoredItem(uint32_t request_id,
                           const scada::ReadValueId& read_value_id,
                           const scada::MonitoringParameters& parameters);
  void DeleteMonitoredItem(uint32_t request_id, uint32_t item_id);

  void OnDataChange(uint32_t item_id, const scada::DataValue& data_value);
  void OnEvent(uint32_t item_id, const scada::Status& status,
               const scada::Event& event);

  uint32_t subscription_id() const { return subscription_id_; }
  size_t item_count() const { return items_.size(); }

 private:
  void EraseItem(uint32_t item_id);
  // The next free id after the last one given; skips 0 and ids in use
  // should the counter ever wrap.
  uint32_t NextItemId();

  MessageSender& sender_;
  scada::MonitoredItemService& monitored_item_service_;
  const uint32_t subscription_id_;
  size_t& item_count_;
  const size_t max_item_count_;
  std::shared_ptr<Logger> logger_;
  uint32_t next_item_id_ = 1;
  std::map<uint32_t, std::shared_ptr<scada::MonitoredItem>> items_;
  // Every item is in `items_` before its handlers are set, so until one is
  // erased a delivery needs no lookup; afterwards an erased item that still
  // lives (held elsewhere) is told apart by one.
  bool items_erased_ = false;
  // Data changes are built in one message kept from change to change, so
  // that its parts are allocated once; `building_` guards against a change
  // arriving while one is being sent.
  std::unique_ptr<protocol::Message> data_change_message_;
  bool building_ = false;
};

#endif  // SERVER_SESSIONS_SUBSCRIPTION_STUB_H_
