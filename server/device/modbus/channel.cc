/*
 * Holds the live value of one address and passes it between the request engine and subscribers.
 * Readings arrive as registers or a bit, become a double, and go through one publishing step that
 * drops quick repeats. Writes and calls go the other way, to the device, and fail at once when the
 * device pointer is null. Create registers the channel with the engine and the destructor removes
 * it, unless Detach has cleared the pointers first.
 */
#include "server/device/modbus/channel.h"

#include <utility>

#include "server/device/modbus/request_engine.h"

namespace modbus {

namespace {

// Republishing an unchanged reading more often only floods subscribers.
constexpr base::TimeDelta kRepublishPeriod =
    base::TimeDelta::FromMilliseconds(100);

// An attribute other than Value: a code of its own, without a name.
constexpr scada::StatusCode kChannelBadAttribute =
    static_cast<scada::StatusCode>(0x8020);

}  // namespace

std::shared_ptr<ModbusChannel> ModbusChannel::Create(
    ModbusChannelDevice* device, ModbusRequestEngine* engine,
    const ModbusChannelAddress& address) {
  // Plain `new` because the constructor is private, out of reach of std::make_shared.
  std::shared_ptr<ModbusChannel> channel(
      new ModbusChannel(device, engine, address));
  if (engine) engine->AddChannel(*channel);
  return channel;
}

ModbusChannel::ModbusChannel(ModbusChannelDevice* device,
                             ModbusRequestEngine* engine,
                             const ModbusChannelAddress& address)
    : device_(device), engine_(engine), address_(address) {}

ModbusChannel::~ModbusChannel() {
  if (engine_) engine_->RemoveChannel(*this);
}

void ModbusChannel::SetOnline(bool online) {
  const bool read = !last_value().value.is_null();
  UpdateQualifier(scada::qualifier::OFFLINE,
                  online && read ? 0 : scada::qualifier::OFFLINE);
}

// detached() looks at `engine_` while Write and Call test `device_`, so both are cleared together.
void ModbusChannel::Detach() {
  device_ = nullptr;
  engine_ = nullptr;
}

void ModbusChannel::UpdateFromRegisters(base::Time now,
                                        base::TimeTicks now_ticks,
                                        const uint16_t* registers) {
  Publish(DecodeChannelValue(registers, address_), now, now_ticks);
}

void ModbusChannel::UpdateFromBit(base::Time now, base::TimeTicks now_ticks,
                                  bool bit) {
  Publish(bit ? 1.0 : 0.0, now, now_ticks);
}

// With 5.0 published at 0 ms, another 5.0 at 60 ms is dropped, but 6.0 at 60 ms or 5.0 at 100 ms
// goes out.
void ModbusChannel::Publish(double value, base::Time now,
                            base::TimeTicks now_ticks) {
  const scada::DataValue& last = last_value();
  if (!last_publish_ticks_.is_null() &&
      now_ticks - last_publish_ticks_ < kRepublishPeriod &&
      last.value == scada::Variant(value)) {
    return;
  }
  // Stamped only when publishing; if dropped readings moved it too, a steady value polled every 50
  // ms would never be refreshed.
  last_publish_ticks_ = now_ticks;
  UpdateData(scada::DataValue(scada::Variant(value), 0, now, now));
}

void ModbusChannel::Write(scada::AttributeId attribute_id,
                          const scada::Variant& value,
                          const scada::WriteFlags& flags,
                          const scada::NodeId& user_id,
                          scada::StatusCallback callback) {
  // Holds `callback` by reference, so it can answer only before the std::move at the end.
  auto complete = [&callback](scada::Status status) {
    if (callback) callback(std::move(status));
  };
  if (attribute_id != scada::AttributeId::VALUE)
    return complete(kChannelBadAttribute);
  double number = 0;
  if (!value.Get(number))
    return complete(scada::StatusCode::Bad_WrongCallArguments);
  if (!device_) return complete(scada::StatusCode::Bad_Disconnected);
  device_->WriteChannel(address_, number, user_id, flags, std::move(callback));
}

void ModbusChannel::Call(const scada::NodeId& method_id,
                         const std::vector<scada::Variant>& arguments,
                         const scada::NodeId& user_id,
                         scada::StatusCallback callback) {
  if (!device_) {
    if (callback) callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  device_->CallChannel(method_id, arguments, user_id, std::move(callback));
}

}  // namespace modbus
