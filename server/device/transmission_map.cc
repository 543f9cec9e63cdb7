/*
 * Holds the entries of the map and passes news of them to the observers. AddItem appends an entry
 * and tells nobody; SetItemValue stores the value first and notifies afterwards, so that an
 * observer reading items() sees the new state. A reset is announced only through NotifyItemsReset,
 * which changes no entry.
 */
#include "server/device/transmission_map.h"

#include <utility>

TransmissionMap::~TransmissionMap() = default;

void TransmissionMap::Write(size_t index, double value,
                            const scada::NodeId& user_id,
                            const scada::WriteFlags& flags,
                            scada::StatusCallback callback) {
  if (callback) callback(scada::StatusCode::Bad_WrongMethodId);
}

void TransmissionMap::Call(size_t index, const scada::NodeId& method_id,
                           const std::vector<scada::Variant>& arguments,
                           const scada::NodeId& user_id,
                           scada::StatusCallback callback) {
  if (callback) callback(scada::StatusCode::Bad_WrongMethodId);
}

size_t TransmissionMap::FindItem(int32_t info_address) const {
  size_t first = kNoItem;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].info_address != info_address) continue;
    // With address 100 dead at index 0 and live at index 2 the answer is 2; with both dead it is
    // 0.
    if (IsLive(i)) return i;
    if (first == kNoItem) first = i;
  }
  return first;
}

size_t TransmissionMap::AddItem(int32_t info_address) {
  items_.push_back(Item{info_address, {}, false});
  return items_.size() - 1;
}

void TransmissionMap::SetItemValue(size_t index, const scada::DataValue& value,
                                   bool discrete) {
  if (index >= items_.size()) return;
  items_[index].value = value;
  items_[index].discrete = discrete;
  NotifyItemChanged(index);
}

void TransmissionMap::NotifyItemChanged(size_t index) {
  // An observer may remove itself or another while it is told.
  const std::vector<Observer*> observers(observers_.begin(), observers_.end());
  // Each copied pointer is looked up again before use, so one removed by an earlier observer is
  // skipped.
  for (Observer* observer : observers) {
    if (observers_.count(observer)) observer->OnItemChanged(index);
  }
}

void TransmissionMap::NotifyItemsReset() {
  const std::vector<Observer*> observers(observers_.begin(), observers_.end());
  for (Observer* observer : observers) {
    if (observers_.count(observer)) observer->OnItemsReset();
  }
}
