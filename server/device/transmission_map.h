// `TransmissionMap`: the numbered list of values that a device retransmits
// to an upstream master, as its protocol engine sees it. Entries are only
// appended; an entry's index is its identity. An item that is restarted gets
// a new entry, and the old one keeps its last value but is no longer live.
// Engines read the list, hear about changes through
// `TransmissionMap::Observer`, and send upstream writes and calls back
// through the map.
//
// Owned by its device (`DeviceTransmissionMap`); io thread only.

#ifndef SERVER_DEVICE_TRANSMISSION_MAP_H_
#define SERVER_DEVICE_TRANSMISSION_MAP_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "core/attribute_service.h"
#include "core/callbacks.h"
#include "core/data_value.h"
#include "core/node_id.h"
#include "core/variant.h"

class TransmissionMap {
 public:
  // The answer of FindItem when no entry has the address.
  static constexpr size_t kNoItem = static_cast<size_t>(-1);

  struct Item {
    int32_t info_address = 0;
    scada::DataValue value;
    // The source is a discrete item; analog otherwise.
    bool discrete = false;
  };

  class Observer {
   public:
    virtual void OnItemChanged(size_t index) {}
    // Indices handed out before are stale: an item was dropped.
    virtual void OnItemsReset() {}

   protected:
    ~Observer() = default;
  };

  TransmissionMap() = default;
  TransmissionMap(const TransmissionMap&) = delete;
  TransmissionMap& operator=(const TransmissionMap&) = delete;
  virtual ~TransmissionMap();

  virtual void Start() {}
  virtual void Stop() {}
  // Both answer Bad_WrongMethodId here.
  virtual void Write(size_t index, double value, const scada::NodeId& user_id,
                     const scada::WriteFlags& flags,
                     scada::StatusCallback callback);
  virtual void Call(size_t index, const scada::NodeId& method_id,
                    const std::vector<scada::Variant>& arguments,
                    const scada::NodeId& user_id,
                    scada::StatusCallback callback);
  // The entry still follows its source. None here.
  virtual bool IsLive(size_t index) const { return false; }

  const std::vector<Item>& items() const { return items_; }

  // The index of an entry with the address, or kNoItem. A live entry is
  // preferred: an item that was edited leaves its older, dead entries behind
  // under the same address, and upstream commands must reach the live one.
  size_t FindItem(int32_t info_address) const;

  void AddObserver(Observer& observer) { observers_.insert(&observer); }
  void RemoveObserver(Observer& observer) { observers_.erase(&observer); }

 protected:
  // Appends an empty entry; its index.
  size_t AddItem(int32_t info_address);
  void SetItemValue(size_t index, const scada::DataValue& value,
                    bool discrete);
  void NotifyItemChanged(size_t index);
  void NotifyItemsReset();

 private:
  std::set<Observer*> observers_;
  std::vector<Item> items_;
};

#endif  // SERVER_DEVICE_TRANSMISSION_MAP_H_
