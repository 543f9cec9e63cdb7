// MODBUS links and devices as address-space nodes.
//
// `modbus::ModbusLink` (a `Link`) owns the transport to the field and one
// master connection per open transport (a slave connection, serving the
// devices' register images, only when a test switches it to slave mode).
// Its devices are the `ModbusDeviceType` nodes it references
// hierarchically, kept in node-id order: the poll order, and which of two
// devices with one unit answers, stay stable.
// `modbus::ModbusDevice` is one unit behind a link: it owns the unit's
// request engine and makes the channel handles through which data items
// read and write the unit's values. It also keeps the unit's register image
// in step with its transmission map, whether or not a master is served.
//
// Owned by the address space; io thread only. A link and its devices may go
// in any order: each tells the other.

#ifndef SERVER_DEVICE_MODBUS_DEVICE_H_
#define SERVER_DEVICE_MODBUS_DEVICE_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/address_space/property.h"
#include "server/device/link.h"
#include "server/device/modbus/channel.h"

namespace scada {
class TypeDefinition;
}

namespace modbus {

class ModbusDevice;
class ModbusRegisterImage;
class ModbusRequestEngine;

struct ModbusDeviceOrder {
  bool operator()(const ModbusDevice* a, const ModbusDevice* b) const;
};

class ModbusLink : public Link {
 public:
  using Devices = std::set<ModbusDevice*, ModbusDeviceOrder>;

  ModbusLink(scada::NodeBuilder& builder, const DeviceContext& context);
  ~ModbusLink() override;

  const Devices& devices() const { return devices_; }
  // The first enabled device of the unit, in set order.
  ModbusDevice* FindDevice(int unit) const;
  // Leaves the set; every connection forgets the device's request.
  void RemoveDevice(ModbusDevice& device);
  // A device has a new request: idle master connections look for it.
  void WakeConnections();

  int protocol() const { return protocol_.value(); }
  int request_delay() const { return request_delay_.value(); }
  const base::TickClock* tick_clock() const { return tick_clock_; }

  // Device:
  void OnStart() override;
  void OnStop() override;
  std::string GetFraming() const override;
  void AddReference(const scada::ReferenceType& type, bool forward,
                    scada::Node& other) override;
  void DeleteReference(const scada::ReferenceType& type, bool forward,
                       scada::Node& other) override;

  // Link:
  std::unique_ptr<DeviceConnection> CreateConnection(
      std::unique_ptr<net::Transport> transport) override;

  // Test-only: the link's next connections serve the devices' register
  // images to an upstream master instead of polling. No configuration
  // selects slave mode, and unlike the slave flag a start keeps this.
  void SetSlaveModeForTesting(bool slave) { slave_for_testing_ = slave; }

 private:
  ModbusDevice* AsLinkedDevice(const scada::ReferenceType& type, bool forward,
                               scada::Node& other) const;

  scada::Property<int> protocol_;
  scada::Property<int> request_delay_;
  Devices devices_;
  // Serving an upstream master; every start clears it, and nothing sets it.
  bool slave_ = false;
  bool slave_for_testing_ = false;
};

class ModbusDevice : public Device, public ModbusChannelDevice {
 public:
  ModbusDevice(scada::NodeBuilder& builder, const DeviceContext& context);
  ~ModbusDevice() override;

  ModbusRequestEngine& engine() { return *engine_; }
  ModbusRegisterImage& register_image() { return *register_image_; }
  // As taken at the last start.
  int unit() const { return unit_; }
  int repeat_count() const { return repeat_count_; }
  // Read afresh for each request.
  int response_timeout() const { return response_timeout_property_.value(); }

  void JoinLink(ModbusLink& link) { links_.insert(&link); }
  void LeaveLink(ModbusLink& link) { links_.erase(&link); }

  // Device: the one live channel of the address, which every item on it
  // shares, so that a new item starts with the value the device polls for
  // the others; a new channel when there is none.
  std::shared_ptr<scada::VariableHandle> CreateVariableHandle(
      const std::string& address) override;
  void OnStart() override;
  void OnOnlineChanged() override;
  // Those of its link, named in the line of a device that does not answer.
  std::string GetFraming() const override;
  std::string GetConnectionAddress() const override;

  // TransmissionMap::Observer: the register image follows the map.
  void OnItemChanged(size_t index) override;
  void OnItemsReset() override;

  // ModbusChannelDevice:
  void WriteChannel(const ModbusChannelAddress& address, double value,
                    const scada::NodeId& user_id,
                    const scada::WriteFlags& flags,
                    scada::StatusCallback callback) override;
  void CallChannel(const scada::NodeId& method_id,
                   const std::vector<scada::Variant>& arguments,
                   const scada::NodeId& user_id,
                   scada::StatusCallback callback) override;

 private:
  scada::Property<int> address_;
  scada::Property<int> repeat_count_property_;
  scada::Property<int> response_timeout_property_;

  struct AddressOrder {
    bool operator()(const ModbusChannelAddress& a,
                    const ModbusChannelAddress& b) const;
  };

  int unit_ = 1;
  int repeat_count_ = 3;
  std::set<ModbusLink*> links_;
  // The channels made, by address; those gone are swept as the map grows.
  std::map<ModbusChannelAddress, std::weak_ptr<ModbusChannel>, AddressOrder>
      channels_;
  size_t channels_swept_at_ = 0;
  std::unique_ptr<ModbusRequestEngine> engine_;
  std::unique_ptr<ModbusRegisterImage> register_image_;
};

// A link for `ModbusLinkType` and its subtypes, a device for the subtypes of
// `ModbusDeviceType`; null for any other type.
std::unique_ptr<scada::Node> CreateModbusNode(
    const DeviceContext& context, const scada::TypeDefinition& type_definition,
    scada::NodeBuilder& builder);

}  // namespace modbus

#endif  // SERVER_DEVICE_MODBUS_DEVICE_H_
