/*
 * Turns the configuration of IEC 60870-5 links and stations into running channels. A starting link
 * copies its properties into a checked snapshot and then connects; the transport, the message
 * reader and the engine are all built from that snapshot. A starting station registers with its
 * parent link by common address, and client commands go back through that map to the station's
 * device state on a live connection. Outgoing data takes two ways: changed items are queued on the
 * station's states, while interrogation answers are batched straight into an engine. Link and
 * station point at each other without ownership, so the destructors on both sides detach.
 */
#include "server/device/iec60870/iec_device.h"

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/strings/stringprintf.h"
#include "common/timer.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "net/message_transport.h"
#include "net/transport_factory.h"
#include "server/device/iec60870/device_state.h"
#include "server/device/iec60870/iec101.h"
#include "server/device/iec60870/iec104.h"
#include "server/device/iec60870/iec_connection.h"

namespace iec60870 {

namespace {

namespace id = scada::id;

// The one protocol value that selects IEC 101; other values select IEC 104. `CreateEngine` and
// `CreateConnection` both test it and must agree, or the reader would frame messages for the wrong
// engine.
constexpr int kProtocolIec101 = 1;
constexpr base::TimeDelta kDataTimeout =
    base::TimeDelta::FromSeconds(IecDevice::kDataTimeoutSeconds);

// Both bounds are inclusive. The casts match the arguments to `%lld`, because `int64_t` is plain
// `long` on some platforms.
void CheckRange(const char* name, int64_t value, int64_t low, int64_t high) {
  if (value < low || value > high) {
    throw std::runtime_error(base::StringPrintf(
        "%s %lld is out of range %lld-%lld", name,
        static_cast<long long>(value), static_cast<long long>(low),
        static_cast<long long>(high)));
  }
}

// Refuses 0 and negative times. The upper bound is what an `int` number of seconds can hold, so a
// value read from an `int` property can only fail at the low end.
void CheckAtLeastOneSecond(const char* name, int64_t seconds) {
  CheckRange(name, seconds, 1, std::numeric_limits<int32_t>::max());
}

// Widens before multiplying: 3,000,000 s gives 3,000,000,000 ms, which would overflow a 32-bit
// `int`.
int64_t SecondsToMilliseconds(int seconds) {
  return static_cast<int64_t>(seconds) * 1000;
}

// Periods below 0 mean none, like 0.
int64_t PeriodMilliseconds(int seconds) {
  return seconds > 0 ? SecondsToMilliseconds(seconds) : 0;
}

}  // namespace

// The checks run in order and the first failure throws, so later settings are not looked at.
void ValidateLinkSettings(const IecLinkSettings& settings) {
  CheckRange("DeviceAddressSize", settings.device_address_size, 1, 2);
  CheckRange("CotSize", settings.cot_size, 1, 2);
  CheckRange("InfoAddressSize", settings.info_address_size, 1, 3);
  // IEC 104 numbers its frames with 15 bits, so a window cannot exceed 32767.
  CheckRange("SendQueueSize", settings.k, 1, 32767);
  CheckRange("ReceiveQueueSize", settings.w, 1, 32767);
  CheckAtLeastOneSecond("SendTimeout", settings.t1);
  CheckAtLeastOneSecond("ReceiveTimeout", settings.t2);
  CheckAtLeastOneSecond("IdleTimeout", settings.t3);
  // Kept in milliseconds here but handed to the engine in whole seconds, so anything below 1000
  // would reach it as 0.
  CheckRange("ConfirmationTimeout", settings.confirmation_timeout, 1000,
             std::numeric_limits<int64_t>::max());
  CheckRange("TerminationTimeout", settings.termination_timeout, 1000,
             std::numeric_limits<int64_t>::max());
}

// IecLink

IecLink::IecLink(scada::NodeBuilder& builder, const DeviceContext& context)
    : Link(builder, context),
      protocol_(builder, *this, id::Iec60870LinkType_Protocol),
      mode_(builder, *this, id::Mode),
      send_queue_size_(builder, *this, id::SendQueueSize),
      receive_queue_size_(builder, *this, id::ReceiveQueueSize),
      connect_timeout_property_(builder, *this, id::ConnectTimeout),
      confirmation_timeout_(builder, *this, id::ConfirmationTimeout),
      termination_timeout_(builder, *this, id::TerminationTimeout),
      device_address_size_(builder, *this, id::DeviceAddressSize),
      cot_size_(builder, *this, id::CotSize),
      info_address_size_(builder, *this, id::InfoAddressSize),
      collect_data_(builder, *this, id::CollectData),
      send_retries_(builder, *this, id::SendRetries),
      crc_protection_(builder, *this, id::CrcProtection),
      send_timeout_(builder, *this, id::SendTimeout),
      receive_timeout_(builder, *this, id::ReceiveTimeout),
      idle_timeout_(builder, *this, id::IdleTimeout),
      anonymous_mode_(builder, *this, id::AnonymousMode) {}

// Disconnecting has to come first: the connections hold a reference to this link and their states
// refer to its devices.
IecLink::~IecLink() {
  // The connections and their device states go while this link's devices
  // map is still valid.
  Disconnect();
  // Without this a device that outlives the link would call `RemoveDevice` on a destroyed object.
  // `DetachLink` only clears the device's pointer and leaves the map alone, so the loop's iterator
  // stays valid.
  for (auto& [address, device] : devices_) device->DetachLink(*this);
}

// The only place the link's properties are read into the snapshot, so a property changed while the
// link runs has no effect on it until the next start.
void IecLink::OnStart() {
  logger()->Write(kLogSeverityNormal, "Initialization");
  IecLinkSettings settings;
  settings.protocol = protocol_.value();
  settings.mode = mode_.value();
  settings.transport_string = net::TransportString(transport_string().value());
  settings.termination_timeout =
      SecondsToMilliseconds(termination_timeout_.value());
  settings.confirmation_timeout =
      SecondsToMilliseconds(confirmation_timeout_.value());
  settings.crc_protection = crc_protection_.value();
  settings.collect_data = collect_data_.value();
  settings.anonymous_mode = anonymous_mode_.value();
  settings.k = send_queue_size_.value();
  settings.w = receive_queue_size_.value();
  settings.t1 = send_timeout_.value();
  settings.t2 = receive_timeout_.value();
  settings.t3 = idle_timeout_.value();
  settings.device_address_size = device_address_size_.value();
  settings.cot_size = cot_size_.value();
  settings.info_address_size = info_address_size_.value();
  // Both checks work on the local copy. If one throws, `settings_` keeps its former content and no
  // connection is attempted.
  ValidateLinkSettings(settings);
  CheckAtLeastOneSecond("ConnectTimeout", connect_timeout_property_.value());
  // Must be stored before `Connect`, since `CreateTransport`, `CreateConnection` and
  // `CreateEngine` read `settings_`.
  settings_ = std::move(settings);
  set_connect_timeout(connect_timeout_property_.value());
  Connect();
}

void IecLink::OnStop() { Disconnect(); }

// Called from the constructor of `IecConnection`, so each connection has an engine with its own
// protocol state. The window sizes and T1 to T3 exist only for IEC 104 and are set while the
// concrete type is still known; the rest goes through the common interface.
std::unique_ptr<Iec> IecLink::CreateEngine(Iec::Delegate& delegate) {
  std::unique_ptr<Iec> engine;
  if (settings_.protocol == kProtocolIec101) {
    engine = std::make_unique<Iec101>(&delegate, tick_clock_);
  } else {
    auto iec104 = std::make_unique<Iec104>(&delegate, tick_clock_);
    iec104->SetK(settings_.k);
    iec104->SetW(settings_.w);
    iec104->SetT1(settings_.t1);
    iec104->SetT2(settings_.t2);
    iec104->SetT3(settings_.t3);
    engine = std::move(iec104);
  }
  engine->SetRole(settings_.collect_data);
  // Converts back to the configured seconds, for example 5 s to 5000 ms to 5. The value came from
  // an `int` property, so the cast loses nothing.
  engine->SetConfirmationTimeout(
      static_cast<int>(settings_.confirmation_timeout / 1000));
  engine->SetDeviceAddressSize(settings_.device_address_size);
  engine->SetCotSize(settings_.cot_size);
  engine->SetInfoAddressSize(settings_.info_address_size);
  return engine;
}

// Does not return null: a missing factory and a factory that yields nothing both end in the
// exception.
std::unique_ptr<net::Transport> IecLink::CreateTransport() {
  std::unique_ptr<net::Transport> transport =
      transport_factory_ ? transport_factory_->CreateTransport(
                               settings_.transport_string, nullptr)
                         : nullptr;
  if (!transport) throw std::runtime_error("Can't create connecting transport");
  return transport;
}

std::unique_ptr<DeviceConnection> IecLink::CreateConnection(
    std::unique_ptr<net::Transport> transport) {
  // A byte stream has no message borders, so it is wrapped in a reader that cuts it into frames of
  // the chosen protocol. A transport that already delivers whole messages is passed on as it is.
  // Either way the connection gets one complete message at a time.
  if (!transport->IsMessageOriented()) {
    std::unique_ptr<net::MessageReader> reader;
    if (settings_.protocol == kProtocolIec101)
      reader = std::make_unique<MessageReaderIec101>(settings_.crc_protection);
    else
      reader = std::make_unique<MessageReaderIec104>(settings_.crc_protection);
    transport = std::make_unique<net::MessageTransport>(std::move(transport),
                                                        std::move(reader));
  }
  return std::make_unique<IecConnection>(io_context_, *this,
                                         std::move(transport));
}

// The key is the device's snapshot address, so the device must have stored its settings first. A
// device already registered under that address is replaced in the map.
void IecLink::AddDevice(IecDevice& device) {
  devices_[device.settings().address] = &device;
}

// Searches by pointer and not by address. If device B has taken address 7 over from device A,
// removing A finds no entry and B stays registered. A device that is not in the map is ignored.
void IecLink::RemoveDevice(IecDevice& device) {
  for (auto i = devices_.begin(); i != devices_.end(); ++i) {
    if (i->second == &device) {
      devices_.erase(i);
      return;
    }
  }
}

IecDevice* IecLink::FindDevice(int address) const {
  // The range is checked before the cast, which would otherwise wrap: 65537 would become 1 and
  // find station 1.
  if (address < 0 || address > 0xFFFF) return nullptr;
  auto i = devices_.find(static_cast<uint16_t>(address));
  return i != devices_.end() ? i->second : nullptr;
}

// The downcast relies on `CreateConnection`, which makes only `IecConnection` objects.
void IecLink::NotifyDeviceAdded(IecDevice& device) {
  for (auto& connection : connections())
    static_cast<IecConnection&>(*connection).OnDeviceAdded(device);
}

// When it returns null the callback has already been answered, so the caller must not answer
// again. An unknown address gives `Bad_WrongDeviceId`; a known device without a state on a working
// connection gives `Bad_Disconnected`.
IecDeviceState* IecLink::FindDeviceState(
    int address, const scada::StatusCallback& callback) {
  IecDevice* device = FindDevice(address);
  if (!device) {
    callback(scada::StatusCode::Bad_WrongDeviceId);
    return nullptr;
  }
  for (auto& connection : connections()) {
    // A failed connection may still be in the list, and a command given to it would be lost, so
    // the search goes on to the next one.
    if (connection->failed()) continue;
    auto& iec_connection = static_cast<IecConnection&>(*connection);
    auto i = iec_connection.device_states().find(device);
    if (i != iec_connection.device_states().end())
      return static_cast<IecDeviceState*>(i->second);
  }
  callback(scada::StatusCode::Bad_Disconnected);
  return nullptr;
}

// The callback is lent to `FindDeviceState` by reference and moved on only when a state was found,
// so just one of the two gets to answer it. The clock and write requests below follow the same
// pattern.
void IecLink::Interrogate(int address, scada::StatusCallback callback) {
  if (IecDeviceState* state = FindDeviceState(address, callback))
    state->Interrogate(0, std::move(callback));
}

void IecLink::SynchronizeClock(int address, scada::StatusCallback callback) {
  if (IecDeviceState* state = FindDeviceState(address, callback))
    state->SynchronizeClock(std::move(callback));
}

void IecLink::Write(int type, int address, const InfoObject& object,
                    bool select, scada::StatusCallback callback) {
  if (IecDeviceState* state = FindDeviceState(address, callback))
    state->Write(type, object, select, std::move(callback));
}

// IecDevice

namespace {

// The order matters: entry 0 is group 1 and entry 15 is group 16, and `OnStart` copies the periods
// by index. The table holds addresses, so building it does not depend on the ids being initialized
// already.
const scada::NodeId* const kGroupPollPeriodIds[16] = {
    &id::Group1PollPeriod,  &id::Group2PollPeriod,  &id::Group3PollPeriod,
    &id::Group4PollPeriod,  &id::Group5PollPeriod,  &id::Group6PollPeriod,
    &id::Group7PollPeriod,  &id::Group8PollPeriod,  &id::Group9PollPeriod,
    &id::Group10PollPeriod, &id::Group11PollPeriod, &id::Group12PollPeriod,
    &id::Group13PollPeriod, &id::Group14PollPeriod, &id::Group15PollPeriod,
    &id::Group16PollPeriod,
};

}  // namespace

IecDevice::IecDevice(scada::NodeBuilder& builder, const DeviceContext& context)
    : Device(builder, context),
      address_(builder, *this, id::Iec60870DeviceType_Address),
      link_address_(builder, *this, id::LinkAddress),
      interrogate_on_start_(builder, *this, id::InterrogateOnStart),
      interrogation_period_(builder, *this, id::InterrogationPeriod),
      synchronize_clock_on_start_(builder, *this, id::SynchronizeClockOnStart),
      clock_synchronization_period_(builder, *this,
                                    id::ClockSynchronizationPeriod),
      utc_time_(builder, *this, id::UtcTime),
      data_timeout_timer_(std::make_unique<Timer>(context.io_context_)) {
  for (const scada::NodeId* group_id : kGroupPollPeriodIds) {
    group_poll_periods_.push_back(
        std::make_unique<scada::Property<int>>(builder, *this, *group_id));
  }
}

// `link_` is null here if the device was stopped or the link was destroyed first.
IecDevice::~IecDevice() {
  StopDataTimeout();
  if (link_) link_->RemoveDevice(*this);
}

// Reads the properties into a local snapshot and registers with the link last, so an address that
// is refused leaves `settings_` unchanged and the link unaware of this start.
void IecDevice::OnStart() {
  IecDeviceSettings settings;
  settings.link_address = static_cast<uint16_t>(link_address_.value());
  settings.synchronize_clock_on_start = synchronize_clock_on_start_.value();
  settings.clock_synchronization_period =
      PeriodMilliseconds(clock_synchronization_period_.value());
  settings.interrogate_on_start = interrogate_on_start_.value();
  settings.interrogation_period =
      PeriodMilliseconds(interrogation_period_.value());
  for (size_t i = 0; i < group_poll_periods_.size(); ++i) {
    settings.group_poll_periods[i] =
        PeriodMilliseconds(group_poll_periods_[i]->value());
  }
  settings.utc_time = utc_time_.value();

  // Stays null when the parent is not an IEC link. The device then starts without one, and its
  // commands are answered with `Bad_Disconnected`.
  IecLink* link = nullptr;
  scada::Node* parent = scada::GetParent(*this);
  if (parent && scada::IsInstanceOf(parent, id::Iec60870LinkType))
    link = dynamic_cast<IecLink*>(parent);

  // An address the common address octets cannot carry would be cut and
  // take another station's data.
  const int address = address_.value();
  // With one address octet, 300 would go out as 44, so the limit follows the link's configured
  // size. Address 0 is refused for both sizes.
  const int max_address =
      link && link->settings().device_address_size == 1 ? 0xFF : 0xFFFF;
  if (address < 1 || address > max_address)
    throw std::runtime_error(
        base::StringPrintf("Incorrect device address %d", address));
  settings.address = static_cast<uint16_t>(address);
  // Must precede `AddDevice`, which takes the map key from it.
  settings_ = settings;

  if (link) {
    link_ = link;
    link_->AddDevice(*this);
    // Comes after the registration, so that a lookup by address made while the connections are
    // told already finds the device.
    link_->NotifyDeviceAdded(*this);
  }
}

void IecDevice::OnStop() {
  StopDataTimeout();
  if (link_) {
    link_->RemoveDevice(*this);
    // From here on commands are answered with `Bad_Disconnected` and `GetIecDeviceStates` returns
    // nothing.
    link_ = nullptr;
  }
}

void IecDevice::DetachLink(IecLink& link) {
  if (link_ == &link) link_ = nullptr;
}

void IecDevice::OnOnlineChanged() {
  if (!online()) StopDataTimeout();
  Device::OnOnlineChanged();
}

void IecDevice::RestartDataTimeout() {
  // Only stations that connect to a listening link are watched this way, and only while online.
  if (!link_ || !online() || link_->settings().mode != kModeListening) return;
  // The timer is armed once and, when it fires early, armed again for what
  // is left: restarting it for every received value would cost more than
  // taking the value in.
  last_data_time_ = base::TimeTicks::Now();
  if (!data_timeout_armed_) ArmDataTimeout(kDataTimeout);
}

// The callback keeps a bare `this`; the destructor stops the timer, which the device owns.
void IecDevice::ArmDataTimeout(base::TimeDelta delay) {
  data_timeout_armed_ = true;
  data_timeout_timer_->StartOnce(delay, [this] { OnDataTimeout(); });
}

// The flag has to be cleared together with the timer, or `RestartDataTimeout` would take the timer
// for running and not arm it again.
void IecDevice::StopDataTimeout() {
  data_timeout_armed_ = false;
  data_timeout_timer_->Stop();
}

// Decides by the time of the last value and not by the timer firing. With values at 0 s and 3 s
// the timer fires at 5 s, finds 5 - (5 - 3) = 3 s left and is armed again; at 8 s nothing is left
// and the device goes offline.
void IecDevice::OnDataTimeout() {
  // The one-shot timer has run out; a flag left set would keep later values from arming it.
  data_timeout_armed_ = false;
  const base::TimeDelta left =
      kDataTimeout - (base::TimeTicks::Now() - last_data_time_);
  if (left > base::TimeDelta()) {
    ArmDataTimeout(left);
    return;
  }
  logger()->WriteF(kLogSeverityWarning, "Data timeout (%zu sec)",
                   static_cast<size_t>(kDataTimeoutSeconds));
  SetOnline(false);
}

// Rethrows the exception to sort it by type, so `error` must not be null. A thrown `scada::Status`
// is passed on unchanged, a busy engine becomes `Bad_ObjectIsBusy`, and other standard exceptions
// become plain `Bad`.
scada::Status IecDevice::HandleControlError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const scada::Status& status) {
    logger()->Write(kLogSeverityError, "Error on IOCtrl");
    return status;
  } catch (const BusyError& e) {
    logger()->WriteF(kLogSeverityError, "Error on IOCtrl - %s", e.what());
    return scada::StatusCode::Bad_ObjectIsBusy;
  } catch (const std::exception& e) {
    logger()->WriteF(kLogSeverityError, "Error on IOCtrl - %s", e.what());
  }
  return scada::StatusCode::Bad;
}

// An analog write becomes a float set point, any other write a single command. Refusals found
// before the request is handed over are answered directly through the callback.
void IecDevice::Write(uint32_t address, double value,
                      const scada::NodeId& user_id,
                      const scada::WriteFlags& flags,
                      scada::StatusCallback callback) {
  if (!link_) {
    callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  InfoObject object;
  object.address = address;
  int type = kSingleCommand;
  if (flags.analog()) {
    // A set point the float cannot carry would go out as garbage, and the
    // set point command has no select phase.
    if (flags.select() || !std::isfinite(value) ||
        std::fabs(value) > std::numeric_limits<float>::max()) {
      logger()->WriteF(kLogSeverityError, "Error on IOCtrl - %s",
                       flags.select() ? "select is not possible"
                                      : "value out of range");
      callback(scada::StatusCode::Bad_WrongCallArguments);
      return;
    }
    type = kSetPointFloat;
    object.kind = ValueKind::Float;
    object.float_value = static_cast<float>(value);
  } else {
    object.kind = ValueKind::SinglePoint;
    // For a single command the state travels in the `quality` field: 0.0 gives 0 and any other
    // value, such as 0.5, gives 1.
    object.quality = value != 0.0 ? 1 : 0;
  }
  // The callback is moved into the request only when nothing threw; a
  // refused command is answered here, once.
  auto shared = std::make_shared<scada::StatusCallback>(std::move(callback));
  try {
    link_->Write(type, settings_.address, object, flags.select(),
                 [shared](scada::Status&& status) {
                   (*shared)(std::move(status));
                 });
  } catch (...) {
    (*shared)(HandleControlError(std::current_exception()));
  }
}

// `address` and `arguments` play no part: the supported methods act on the whole station.
void IecDevice::Call(uint32_t address, const scada::NodeId& method_id,
                     const std::vector<scada::Variant>& arguments,
                     const scada::NodeId& user_id,
                     scada::StatusCallback callback) {
  // Each copy of `forward` shares the one callback, so the handler below can still answer after a
  // copy has been passed to the link.
  auto shared = std::make_shared<scada::StatusCallback>(std::move(callback));
  auto forward = [shared](scada::Status&& status) {
    (*shared)(std::move(status));
  };
  try {
    // Checked before the link, so an unsupported method is reported as a wrong argument even while
    // disconnected. Both interrogation methods lead to the same interrogation of this station.
    if (method_id != id::Interrogate && method_id != id::InterrogateChannel &&
        method_id != id::SynchronizeClock) {
      throw scada::Status(scada::StatusCode::Bad_WrongCallArguments);
    }
    if (!link_) {
      forward(scada::StatusCode::Bad_Disconnected);
      return;
    }
    if (method_id == id::SynchronizeClock)
      link_->SynchronizeClock(settings_.address, forward);
    else
      link_->Interrogate(settings_.address, forward);
  } catch (...) {
    forward(HandleControlError(std::current_exception()));
  }
}

void IecDevice::OnItemChanged(size_t index) {
  TransmissionMap* map = GetTransmissionMap();
  // A device without a transmission map sends nothing upstream, and an index past the current
  // items is ignored.
  if (!map || index >= map->items().size()) return;
  const TransmissionMap::Item& item = map->items()[index];
  // An item with neither a value nor a qualifier has nothing to report. A null value with a
  // qualifier set is still queued, so that the change of quality gets through.
  if (item.value.value.is_null() && item.value.qualifier == 0) return;
  const InfoObject object = ToInfoObject(item, settings_.utc_time);
  for (IecDeviceState* state : GetIecDeviceStates()) state->QueueChange(object);
}

// A running interrogation keeps its place as an index into the item list, which would no longer
// fit the new list.
void IecDevice::OnItemsReset() {
  for (IecDeviceState* state : GetIecDeviceStates())
    state->StopUpstreamInterrogation();
}

// Returns a separate list, so callers do not walk the link's containers while they call into the
// states. The `const_cast` only forms the lookup key.
std::vector<IecDeviceState*> IecDevice::GetIecDeviceStates() const {
  std::vector<IecDeviceState*> states;
  if (!link_) return states;
  for (auto& connection : link_->connections()) {
    auto i = connection->device_states().find(const_cast<IecDevice*>(this));
    if (i != connection->device_states().end())
      states.push_back(static_cast<IecDeviceState*>(i->second));
  }
  return states;
}

// Sends at most one ASDU per call. Its objects share one type, 30 for discrete items and 36 for
// the rest, so a batch ends where the kind changes. For items D D A D with room for two, the calls
// send D D, then A, then D, leaving `position` at 2, 3 and 4; the fourth call returns false.
bool IecDevice::TransmitInterrogationData(Iec& engine, size_t& position) {
  TransmissionMap* map = GetTransmissionMap();
  if (!map) return false;
  const auto& items = map->items();
  std::vector<InfoObject> batch;
  bool discrete = false;
  unsigned limit = 0;
  for (; position < items.size(); ++position) {
    const TransmissionMap::Item& item = items[position];
    // Entries left behind by an item's earlier starts carry addresses that
    // may have been changed away.
    if (item.value.value.is_null() || !map->IsLive(position)) continue;
    // The first item that can be sent fixes the type of the whole batch and with it the limit.
    if (batch.empty()) {
      discrete = item.discrete;
      limit = engine.GetMaxObjectCount(discrete ? 30 : 36);
      // Not even one object fits. Going on would still add one, because the size is compared only
      // after the push.
      if (limit == 0) return false;
    } else if (item.discrete != discrete) {
      // `position` stays on this item, which opens the next batch.
      break;
    }
    logger()->WriteF(kLogSeverityNormal,
                     "Transmit interragation data: address %u = %s",
                     static_cast<unsigned>(item.info_address),
                     scada::ToString(item.value.value).c_str());
    batch.push_back(ToInfoObject(item, settings_.utc_time));
    if (batch.size() >= limit) {
      // `break` skips the loop's own increment; without this the last object would be sent again
      // by the next call.
      ++position;
      break;
    }
  }
  // Reached with an empty batch when the remaining items were all skipped.
  if (batch.empty()) return false;
  engine.SendData(discrete ? 30 : 36, settings_.address,
                  static_cast<unsigned>(batch.size()), batch.data());
  return true;
}

// The null result lets the caller tell that the type does not belong to this protocol.
std::unique_ptr<scada::Node> CreateIec60870Node(
    const DeviceContext& context, const scada::TypeDefinition& type_definition,
    scada::NodeBuilder& builder) {
  if (scada::IsSubtypeOf(&type_definition, id::Iec60870LinkType))
    return std::make_unique<IecLink>(builder, context);
  if (scada::IsSubtypeOf(&type_definition, id::Iec60870DeviceType))
    return std::make_unique<IecDevice>(builder, context);
  return nullptr;
}

}  // namespace iec60870
