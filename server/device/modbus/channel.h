// `modbus::ModbusChannel`: the live value of one channel address of one
// MODBUS device. The device's request engine publishes the values it reads
// into it; writes go to the device, which queues them on the engine.
//
// Owned by `std::shared_ptr` (the device's handle registry and the monitored
// items). The channel does not own its device or engine: whichever of them
// goes first detaches every live channel, after which writes answer
// Bad_Disconnected and the channel's destructor does nothing. io thread only.

#ifndef SERVER_DEVICE_MODBUS_CHANNEL_H_
#define SERVER_DEVICE_MODBUS_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/time/time.h"
#include "core/address_space/variable_handle.h"
#include "server/device/modbus/channel_address.h"

namespace modbus {

class ModbusRequestEngine;

// What a channel needs of its device.
class ModbusChannelDevice {
 public:
  virtual void WriteChannel(const ModbusChannelAddress& address, double value,
                            const scada::NodeId& user_id,
                            const scada::WriteFlags& flags,
                            scada::StatusCallback callback) = 0;
  virtual void CallChannel(const scada::NodeId& method_id,
                           const std::vector<scada::Variant>& arguments,
                           const scada::NodeId& user_id,
                           scada::StatusCallback callback) = 0;

 protected:
  ~ModbusChannelDevice() = default;
};

class ModbusChannel : public scada::VariableHandle {
 public:
  // Registers the channel with `engine`.
  static std::shared_ptr<ModbusChannel> Create(
      ModbusChannelDevice* device, ModbusRequestEngine* engine,
      const ModbusChannelAddress& address);
  ~ModbusChannel() override;

  // Publishes the value of the channel's registers (host order, from its
  // offset on). An unchanged value is republished with fresh times at most
  // every 100 ms of `now_ticks`.
  void UpdateFromRegisters(base::Time now, base::TimeTicks now_ticks,
                           const uint16_t* registers);
  // Publishes the channel's coil or discrete input, under the same rule.
  void UpdateFromBit(base::Time now, base::TimeTicks now_ticks, bool bit);

  // Follows its device's state: OFFLINE while the device is. A channel not
  // yet read stays OFFLINE either way, so that an empty value is never
  // published as a good one; its first read clears it.
  void SetOnline(bool online);

  // Forgets device and engine; called by the engine when it goes.
  void Detach();
  bool detached() const { return engine_ == nullptr; }

  const ModbusChannelAddress& address() const { return address_; }

  // scada::VariableHandle:
  void Write(scada::AttributeId attribute_id, const scada::Variant& value,
             const scada::WriteFlags& flags, const scada::NodeId& user_id,
             scada::StatusCallback callback) override;
  void Call(const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override;

 private:
  ModbusChannel(ModbusChannelDevice* device, ModbusRequestEngine* engine,
                const ModbusChannelAddress& address);

  void Publish(double value, base::Time now, base::TimeTicks now_ticks);

  ModbusChannelDevice* device_;
  ModbusRequestEngine* engine_;
  const ModbusChannelAddress address_;
  base::TimeTicks last_publish_ticks_;
};

}  // namespace modbus

#endif  // SERVER_DEVICE_MODBUS_CHANNEL_H_
