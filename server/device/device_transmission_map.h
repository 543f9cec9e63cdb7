// `DeviceTransmissionMap`: the `TransmissionMap` of one device, fed by the
// `TransmissionItem`s that name the device as their target. It subscribes to
// the source of each item, keeps the latest value of each in the list, and
// sends upstream writes and calls to the source through the server's
// services. Every change of an item restarts it under a new index and tells
// the observers that the old indices are stale.
//
// Owned by its device; io thread only. Logs on the Boost.Log channel
// "Transmitter".

#ifndef SERVER_DEVICE_DEVICE_TRANSMISSION_MAP_H_
#define SERVER_DEVICE_DEVICE_TRANSMISSION_MAP_H_

#include <map>
#include <memory>
#include <vector>

#include "core/address_space/address_space.h"
#include "core/node_id.h"
#include "server/device/transmission_map.h"
#include "server/logging/log.h"

class TransmissionItem;

namespace scada {
class AttributeService;
class MethodService;
class MonitoredItem;
class MonitoredItemService;
}  // namespace scada

struct DeviceTransmissionMapContext {
  scada::AttributeService* attribute_service_ = nullptr;
  scada::MethodService* method_service_ = nullptr;
  scada::MonitoredItemService* monitored_item_service_ = nullptr;
};

class DeviceTransmissionMap : private DeviceTransmissionMapContext,
                              public scada::NodeObserver,
                              public TransmissionMap {
 public:
  explicit DeviceTransmissionMap(const DeviceTransmissionMapContext& context);
  ~DeviceTransmissionMap() override;

  // An item without a source waits until its source reference arrives.
  void AddItem(TransmissionItem& item);
  void RemoveItem(TransmissionItem& item);
  // Remove, then add: the item restarts under a new index.
  void UpdateItem(TransmissionItem& item);

  // TransmissionMap:
  void Start() override;
  void Stop() override;
  // Bad_WrongIndex for an index that is not live.
  void Write(size_t index, double value, const scada::NodeId& user_id,
             const scada::WriteFlags& flags,
             scada::StatusCallback callback) override;
  void Call(size_t index, const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override;
  bool IsLive(size_t index) const override;

  bool started() const { return started_; }

 private:
  struct ItemState {
    size_t index = kNoItem;
    scada::NodeId source_id;
    std::shared_ptr<scada::MonitoredItem> monitored_item;
  };

  void StartItem(TransmissionItem& item, ItemState& state);
  void StopItem(TransmissionItem& item, ItemState& state);
  void OnSourceValue(size_t index, TransmissionItem* item, bool discrete,
                     const scada::DataValue& value);
  // The source id of a live index, or null.
  const ItemState* FindLiveState(size_t index) const;

  BoostLogger logger_;
  std::map<TransmissionItem*, ItemState> item_states_;
  std::map<size_t, TransmissionItem*> index_map_;
  bool started_ = false;
  // Subscriptions dropped from inside their own handler, released with the
  // map (or the next restart) instead of while they run.
  std::vector<std::shared_ptr<scada::MonitoredItem>> released_;
};

#endif  // SERVER_DEVICE_DEVICE_TRANSMISSION_MAP_H_
