/*
 * Links the source nodes of transmission items to the indexed value list of the base class, in
 * both directions. Source values reach the list through `OnSourceValue`, while writes and calls
 * use the index to find the source again. `item_states_` holds the known items, started or not,
 * and `index_map_` the indexed ones; the two must agree for an index to count as live. Items may
 * be added before or after `Start`; those added earlier wait for it.
 */
#include "server/device/device_transmission_map.h"

#include <boost/log/utility/manipulators/add_value.hpp>
#include <utility>

#include "core/address_space/node_utils.h"
#include "core/address_space/variable_handle.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/scada_node_ids.h"
#include "server/device/transmission_item.h"

DeviceTransmissionMap::DeviceTransmissionMap(
    const DeviceTransmissionMapContext& context)
    : DeviceTransmissionMapContext(context),
      logger_(MakeBoostLogger("Transmitter")) {}

DeviceTransmissionMap::~DeviceTransmissionMap() = default;

// An item without a source is not recorded at all, so `Start` will not pick it up; it has to be
// added again later. Adding a running item a second time finds its entry and leaves its index
// alone.
void DeviceTransmissionMap::AddItem(TransmissionItem& item) {
  if (!item.source()) return;
  ItemState& state = item_states_[&item];
  if (started_ && state.index == kNoItem) StartItem(item, state);
}

void DeviceTransmissionMap::RemoveItem(TransmissionItem& item) {
  auto i = item_states_.find(&item);
  if (i == item_states_.end()) return;
  StopItem(item, i->second);
  // Erased by key and not through `i`: `StopItem` has just notified the observers, and a key that
  // is already gone does no harm here.
  item_states_.erase(&item);
}

void DeviceTransmissionMap::UpdateItem(TransmissionItem& item) {
  RemoveItem(item);
  AddItem(item);
}

void DeviceTransmissionMap::Start() {
  started_ = true;
  // StartItem may forget an item whose source answers FAILED at once.
  std::vector<TransmissionItem*> items;
  for (auto& [item, state] : item_states_) items.push_back(item);
  for (TransmissionItem* item : items) {
    auto i = item_states_.find(item);
    if (i != item_states_.end() && i->second.index == kNoItem)
      StartItem(*item, i->second);
  }
}

void DeviceTransmissionMap::Stop() {
  started_ = false;
  // The entries stay, with `kNoItem` as their index, so a later `Start` finds them and runs them
  // again.
  for (auto& [item, state] : item_states_) StopItem(*item, state);
  released_.clear();
}

void DeviceTransmissionMap::StartItem(TransmissionItem& item,
                                      ItemState& state) {
  scada::Node* source = item.source();
  if (!source) return;
  const bool discrete =
      scada::IsInstanceOf(source, scada::id::DiscreteItemType);
  BOOST_LOG_SEV(logger_, kLogInfo)
      << boost::log::add_value("ItemId", scada::NodeIdToScadaString(item.id()))
      << boost::log::add_value("InfoAddress", item.info_address())
      << boost::log::add_value("SourceId",
                               scada::NodeIdToScadaString(source->id()))
      << boost::log::add_value("SourceType",
                               std::string(discrete ? "Discrete" : "Analog"))
      << "Transmission %ItemId%: addr %InfoAddress% = %SourceId% "
         "[%SourceType%]";

  // The index must be stored in the state before `Subscribe`: `OnSourceValue` drops a value whose
  // index differs from the stored one, and the first value may arrive inside that call.
  const size_t index = TransmissionMap::AddItem(item.info_address());
  state.index = index;
  state.source_id = source->id();
  index_map_[index] = &item;

  // Without a service or a subscription the index is still live: writes and calls can go through,
  // but no source value arrives.
  if (!monitored_item_service_) return;
  std::shared_ptr<scada::MonitoredItem> monitored_item =
      monitored_item_service_->CreateMonitoredItem(
          scada::ReadValueId{source->id(), scada::AttributeId::VALUE},
          scada::MonitoringParameters{});
  if (!monitored_item) return;
  state.monitored_item = monitored_item;
  // The index is captured by value, so a late value from an earlier run carries the old index and
  // is recognized as stale.
  monitored_item->set_data_change_handler(
      [this, index, item = &item, discrete](const scada::DataValue& value) {
        OnSourceValue(index, item, discrete, value);
      });
  // The current value usually arrives inside Subscribe, and a FAILED one
  // forgets the item: `state` must not be used after this call.
  monitored_item->Subscribe();
}

void DeviceTransmissionMap::StopItem(TransmissionItem& item,
                                     ItemState& state) {
  BOOST_LOG_SEV(logger_, kLogInfo)
      << boost::log::add_value("ItemId", scada::NodeIdToScadaString(item.id()))
      << "Transmission %ItemId%: deleted";
  // The order matters: the subscription is dropped first, and the index is dead before the
  // observers are told, so `IsLive` already answers false if they ask about it.
  state.monitored_item.reset();
  if (state.index != kNoItem) index_map_.erase(state.index);
  state.index = kNoItem;
  NotifyItemsReset();
}

void DeviceTransmissionMap::OnSourceValue(size_t index, TransmissionItem* item,
                                          bool discrete,
                                          const scada::DataValue& value) {
  auto i = item_states_.find(item);
  // A value of an entry that was restarted or forgotten meanwhile.
  if (i == item_states_.end() || i->second.index != index) return;

  if (value.qualifier & scada::qualifier::FAILED) {
    // Forget the item until it or one of its references changes. The
    // subscription is the one calling us: it goes after the call returns,
    // so the handler is never destroyed while it runs.
    std::shared_ptr<scada::MonitoredItem> subscription =
        std::move(i->second.monitored_item);
    // From here on a write to this index gets Bad_WrongIndex. The failed value itself is not put
    // into the list.
    index_map_.erase(index);
    item_states_.erase(i);
    released_.push_back(std::move(subscription));
    return;
  }
  SetItemValue(index, value, discrete);
}

// An index is live when `index_map_` names an item and that item's state still carries the same
// index. After a restart from index 3 to 7, a lookup of 3 gives null. The returned pointer is good
// only until the entry is erased.
const DeviceTransmissionMap::ItemState* DeviceTransmissionMap::FindLiveState(
    size_t index) const {
  auto i = index_map_.find(index);
  if (i == index_map_.end()) return nullptr;
  auto state = item_states_.find(i->second);
  if (state == item_states_.end() || state->second.index != index)
    return nullptr;
  return &state->second;
}

bool DeviceTransmissionMap::IsLive(size_t index) const {
  return FindLiveState(index) != nullptr;
}

void DeviceTransmissionMap::Write(size_t index, double value,
                                  const scada::NodeId& user_id,
                                  const scada::WriteFlags& flags,
                                  scada::StatusCallback callback) {
  const ItemState* state = FindLiveState(index);
  if (!state || !attribute_service_) {
    if (callback) callback(scada::StatusCode::Bad_WrongIndex);
    return;
  }
  // A peer of the retransmission (an IEC-104 master, a MODBUS master
  // writing the slave image) has no account here: its write acts for no
  // user. The retransmission item that carried it is named in a refusal.
  attribute_service_->Write(
      scada::WriteValue{state->source_id, scada::AttributeId::VALUE,
                        scada::Variant(value), flags},
      scada::Caller::PassedOnFor({}, index_map_.at(index)->id()),
      std::move(callback));
}

// Passes the given user on, unlike `Write`. A dead index and an absent method service get the same
// refusal, and an empty callback is allowed in that case.
void DeviceTransmissionMap::Call(size_t index, const scada::NodeId& method_id,
                                 const std::vector<scada::Variant>& arguments,
                                 const scada::NodeId& user_id,
                                 scada::StatusCallback callback) {
  const ItemState* state = FindLiveState(index);
  if (!state || !method_service_) {
    if (callback) callback(scada::StatusCode::Bad_WrongIndex);
    return;
  }
  method_service_->Call(state->source_id, method_id, arguments, user_id,
                        std::move(callback));
}
