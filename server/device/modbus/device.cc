/*
 * Ties the devices behind a link to the connections that poll them and to the channels that data
 * items use. A hierarchical reference puts a device into its link's ordered set, and each side
 * keeps a plain pointer to the other, so either destructor must undo the tie. A channel write
 * passes through the device to its request engine, whose wake callback makes the device's links
 * wake their master connections. Starting a device takes over its unit and repeat count, then
 * rebuilds the polls and the register image.
 */
#include "server/device/modbus/device.h"

#include <exception>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/device/modbus/connection.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_register_image.h"
#include "server/device/modbus/modbus_slave_connection.h"
#include "server/device/modbus/request_engine.h"

namespace modbus {

// Reads the ids through the pointers, so a device must leave the set while it is still alive, and
// its id must not change while it is in there.
bool ModbusDeviceOrder::operator()(const ModbusDevice* a,
                                   const ModbusDevice* b) const {
  if (a->id() != b->id())
    return a->id() < b->id();
  // Without this tie-break the set would take two devices with equal ids for one and drop the
  // second.
  return a < b;
}

// ModbusLink

ModbusLink::ModbusLink(scada::NodeBuilder& builder,
                       const DeviceContext& context)
    : Link(builder, context),
      protocol_(builder, *this, scada::id::ModbusLinkType_Protocol),
      request_delay_(builder, *this, scada::id::RequestDelay) {}

ModbusLink::~ModbusLink() {
  // The connections point at the devices.
  Disconnect();
  // LeaveLink changes only the device's own set, so this loop is not disturbed; RemoveDevice would
  // erase from the set being walked.
  for (ModbusDevice* device : devices_)
    device->LeaveLink(*this);
}

ModbusDevice* ModbusLink::FindDevice(int unit) const {
  for (ModbusDevice* device : devices_) {
    if (device->enabled() && device->unit() == unit)
      return device;
  }
  return nullptr;
}

// A device that is not in the set is ignored, so the removal of a reference and the device's
// destructor may both come here.
void ModbusLink::RemoveDevice(ModbusDevice& device) {
  if (devices_.erase(&device) == 0)
    return;
  device.LeaveLink(*this);
  // A master connection may be waiting for this device's answer. It has to drop its pointer before
  // the device can be destroyed.
  for (auto& connection : connections())
    connection->OnDeviceRemoved(device);
}

void ModbusLink::WakeConnections() {
  for (auto& connection : connections()) {
    // Only a master looks for requests. On a serial line Wake returns at once, since the tick
    // finds the new request.
    if (auto* master = dynamic_cast<ModbusMasterConnection*>(connection.get()))
      master->Wake();
  }
}

void ModbusLink::OnStart() {
  logger()->Write(kLogSeverityNormal, "Initialization");
  // Must be set before Connect, because CreateConnection reads it to choose the kind of
  // connection.
  slave_ = false;
  Connect();
}

void ModbusLink::OnStop() {
  Disconnect();
}

std::string ModbusLink::GetFraming() const {
  // A TCP link left at an RTU protocol fails every answer on its CRC: the
  // framing in the line shows why.
  return protocol() == kModbusProtocolTcp ? "MODBUS TCP" : "MODBUS RTU";
}

// Both AddReference and DeleteReference decide through this test, so a reference that brings a
// device in also takes it out.
ModbusDevice* ModbusLink::AsLinkedDevice(const scada::ReferenceType& type,
                                         bool forward,
                                         scada::Node& other) const {
  if (!forward ||
      !scada::IsSubtypeOf(&type, scada::id::HierarchicalReferences) ||
      !scada::IsInstanceOf(&other, scada::id::ModbusDeviceType)) {
    return nullptr;
  }
  // The test above looks at the node's type in the address space, the cast at its C++ class; a
  // node that passes only the first gives null.
  return dynamic_cast<ModbusDevice*>(&other);
}

void ModbusLink::AddReference(const scada::ReferenceType& type, bool forward,
                              scada::Node& other) {
  Link::AddReference(type, forward, other);
  if (ModbusDevice* device = AsLinkedDevice(type, forward, other)) {
    devices_.insert(device);
    device->JoinLink(*this);
    // Comes after the insertion, because an idle TCP link without devices has no wake-up armed and
    // would not notice the new one.
    WakeConnections();
  }
}

void ModbusLink::DeleteReference(const scada::ReferenceType& type,
                                 bool forward, scada::Node& other) {
  if (ModbusDevice* device = AsLinkedDevice(type, forward, other))
    RemoveDevice(*device);
  Link::DeleteReference(type, forward, other);
}

std::unique_ptr<DeviceConnection> ModbusLink::CreateConnection(
    std::unique_ptr<net::Transport> transport) {
  std::unique_ptr<ModbusConnection> connection;
  if (slave_ || slave_for_testing_) {
    connection = std::make_unique<ModbusSlaveConnection>();
  } else {
    connection =
        std::make_unique<ModbusMasterConnection>(io_context_, tick_clock_);
  }
  // Open copies the protocol and the request delay, so a changed property takes effect with the
  // next connection.
  connection->Open(*this, std::move(transport));
  return connection;
}

// ModbusDevice

ModbusDevice::ModbusDevice(scada::NodeBuilder& builder,
                           const DeviceContext& context)
    : Device(builder, context),
      address_(builder, *this, scada::id::ModbusDeviceType_Address),
      repeat_count_property_(builder, *this, scada::id::RepeatCount),
      response_timeout_property_(builder, *this, scada::id::ResponseTimeout),
      engine_(std::make_unique<ModbusRequestEngine>(
          logger(), context.io_context_, context.tick_clock_,
          [this] { SetOnline(true); },
          [this](ExceptionCode) { Suspend(); })),
      register_image_(std::make_unique<ModbusRegisterImage>()) {
  engine_->set_verbose_log_check([this] { return HasLogSubscribers(); });
  // The links are looked up at each call, so links joined after construction are woken too.
  engine_->set_wake_callback([this] {
    for (ModbusLink* link : links_) link->WakeConnections();
  });
}

ModbusDevice::~ModbusDevice() {
  // RemoveDevice calls back into LeaveLink, which erases from links_; walking a copy keeps the
  // loop valid.
  auto links = links_;
  for (ModbusLink* link : links)
    link->RemoveDevice(*this);
  // The engine goes first and detaches the live channels.
  engine_.reset();
}

// The key is the parsed address, not the text: 40001 and HOLDREG:1 share one channel. A text that
// the parser refuses gives null.
std::shared_ptr<scada::VariableHandle> ModbusDevice::CreateVariableHandle(
    const std::string& address) {
  ModbusChannelAddress channel_address;
  try {
    channel_address = ParseChannelAddress(address);
  } catch (const std::exception&) {
    return nullptr;
  }
  // A new address gets an empty entry here, whose lock fails, so a channel is made. A channel that
  // is still held but already detached is replaced in the same way.
  std::weak_ptr<ModbusChannel>& entry = channels_[channel_address];
  if (auto live = entry.lock(); live && !live->detached()) return live;
  auto channel = ModbusChannel::Create(this, engine_.get(), channel_address);
  // Later changes reach the channels through OnOnlineChanged; a new one has to be given the
  // present state.
  channel->SetOnline(online());
  entry = channel;
  // Addresses no longer watched go once the map has doubled since the last
  // sweep: a client that tries many addresses leaves no lasting trace.
  if (channels_.size() >= 2 * channels_swept_at_ + 64) {
    std::erase_if(channels_,
                  [](const auto& pair) { return pair.second.expired(); });
    channels_swept_at_ = channels_.size();
  }
  return channel;
}

// The swap options and bit fields are part of the key. Without them, two items that read the same
// register differently would share one channel and one decoded value.
bool ModbusDevice::AddressOrder::operator()(
    const ModbusChannelAddress& a, const ModbusChannelAddress& b) const {
  auto key = [](const ModbusChannelAddress& x) {
    return std::tie(x.area, x.type, x.offset, x.register_count, x.bit_mode,
                    x.bit_shift, x.bit_count, x.swap_bytes, x.swap_words);
  };
  return key(a) < key(b);
}

void ModbusDevice::OnStart() {
  // Kept as copies, so a property edited while the device runs counts only from the next start.
  unit_ = address_.value();
  repeat_count_ = repeat_count_property_.value();
  engine_->Rebuild();
  register_image_->Reset(GetTransmissionMap());
}

void ModbusDevice::OnOnlineChanged() {
  engine_->SetChannelsOnline(online());
  Device::OnOnlineChanged();
  // Answers again after a line said it did not; nothing otherwise.
  if (online()) LogConnection(ConnectionLogFold::Event::kRestored);
}

std::string ModbusDevice::GetFraming() const {
  // With several links the first one speaks for the device. The set is ordered by pointer, so
  // which link that is may differ between runs.
  return links_.empty() ? std::string() : (*links_.begin())->GetFraming();
}

std::string ModbusDevice::GetConnectionAddress() const {
  return links_.empty() ? std::string()
                        : (*links_.begin())->GetConnectionAddress();
}

void ModbusDevice::OnItemChanged(size_t index) {
  TransmissionMap* map = GetTransmissionMap();
  // An index past the end of the map leaves the image as it is.
  if (index < map->items().size())
    register_image_->UpdateItem(map->items()[index]);
}

void ModbusDevice::OnItemsReset() {
  register_image_->Reset(GetTransmissionMap());
}

void ModbusDevice::WriteChannel(const ModbusChannelAddress& address,
                                double value, const scada::NodeId& user_id,
                                const scada::WriteFlags& flags,
                                scada::StatusCallback callback) {
  // Whether the device is suspended is taken at the moment of queueing and passed along with the
  // write.
  engine_->QueueChannelWrite(address, value, flags, IsSuspended(),
                             std::move(callback));
}

void ModbusDevice::CallChannel(const scada::NodeId& method_id,
                               const std::vector<scada::Variant>& arguments,
                               const scada::NodeId& user_id,
                               scada::StatusCallback callback) {
  Call(0, method_id, arguments, user_id, std::move(callback));
}

std::unique_ptr<scada::Node> CreateModbusNode(
    const DeviceContext& context, const scada::TypeDefinition& type_definition,
    scada::NodeBuilder& builder) {
  if (scada::IsSubtypeOf(&type_definition, scada::id::ModbusLinkType))
    return std::make_unique<ModbusLink>(builder, context);
  if (scada::IsSubtypeOf(&type_definition, scada::id::ModbusDeviceType))
    return std::make_unique<ModbusDevice>(builder, context);
  return nullptr;
}

}  // namespace modbus
