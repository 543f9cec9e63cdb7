/*
 * Keeps the last value of each address, the enabled and online state and the event listeners of a
 * device, and passes changes on to whoever watches them. Values enter through UpdateData and go to
 * the live handle of their address; device states decide the online flag, which marks the handles
 * and, when it falls, the child devices. Lines written to the logger come back through
 * WriteLogEvent as events for the listeners of this device and its ancestors. Handles and event
 * sources are held by raw pointer, so both sides clear the link when they die. Receivers may drop
 * them during a notification, so the loops run over locked or copied lists.
 */
#include "server/device/device.h"

#include <algorithm>
#include <atomic>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <utility>

#include "base/strings/string_number_conversions.h"
#include "base/strings/sys_string_conversions.h"
#include "base/time/tick_clock.h"
#include "core/address_space/node_utils.h"
#include "core/event.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"
#include "server/device/device_connection.h"
#include "server/device/device_transmission_map.h"
#include "server/device/transmission_item.h"
#include "server/interfaces/event_notifier.h"
#include "server/logging/log.h"

namespace id = scada::id;

// DeviceLogger

void DeviceLogger::Write(LogSeverity severity, const char* message) {
  // The logger is shared and can outlive the device, whose destructor detaches it; without a
  // device the line is dropped.
  if (device_) device_->WriteLogEvent(severity, message);
}

// DeviceDataVariable

DeviceDataVariable::DeviceDataVariable(Device& device, uint32_t address)
    : VariableHandle(
          [&device, address] {
            // The stored qualifier may predate the last online change, which updates live handles
            // but not stored values. The OFFLINE bit is therefore set afresh from the present
            // state.
            scada::DataValue value = device.GetLastValue(address);
            if (device.online())
              value.qualifier &= ~scada::qualifier::OFFLINE;
            else
              value.qualifier |= scada::qualifier::OFFLINE;
            return value;
          }(),
          base::Time()),
      device_(&device),
      address_(address) {}

// The entry is this handle's only while it points to it: a successor made for the same address may
// have taken it over and must stay registered. An entry with a value is kept, with its pointer
// cleared, so that a later handle starts from that value; one without a value has no further use
// and is erased.
DeviceDataVariable::~DeviceDataVariable() {
  if (!device_) return;
  auto i = device_->addresses_.find(address_);
  if (i == device_->addresses_.end() || i->second.handle != this) return;
  if (i->second.has_value)
    i->second.handle = nullptr;
  else
    device_->addresses_.erase(i);
}

// Each refusal is answered through the callback, if there is one: no device left, an attribute
// other than VALUE, or a value that does not convert to a number. Otherwise the callback moves on
// to the device, which then has to answer.
void DeviceDataVariable::Write(scada::AttributeId attribute_id,
                               const scada::Variant& value,
                               const scada::WriteFlags& flags,
                               const scada::NodeId& user_id,
                               scada::StatusCallback callback) {
  if (!device_) {
    if (callback) callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  if (attribute_id != scada::AttributeId::VALUE) {
    if (callback) callback(static_cast<scada::StatusCode>(0x8020));
    return;
  }
  double number = 0;
  if (!value.Get(number)) {
    if (callback) callback(scada::StatusCode::Bad_WrongCallArguments);
    return;
  }
  device_->Write(address_, number, user_id, flags, std::move(callback));
}

void DeviceDataVariable::Call(const scada::NodeId& method_id,
                              const std::vector<scada::Variant>& arguments,
                              const scada::NodeId& user_id,
                              scada::StatusCallback callback) {
  if (!device_) {
    if (callback) callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  device_->Call(address_, method_id, arguments, user_id, std::move(callback));
}

// DeviceEventSource

DeviceEventSource::~DeviceEventSource() {
  // The device holds a raw pointer, so the source leaves its set before its memory goes. The set
  // has then changed, which is why the listeners' version is raised after it.
  if (device_) device_->event_sources_.erase(this);
  Device::LogListenersChanged();
}

void DeviceEventSource::Subscribe() {
  // DispatchEvent and Shutdown skip a source until this flag is set. If the device is already
  // gone, the subscriber hears Bad at once with an empty event, just as Shutdown tells the others.
  subscribed_ = true;
  if (!device_)
    ForwardEvent(scada::StatusCode::Bad, scada::Event{});
}

// Device

Device::Device(scada::NodeBuilder& builder, const DeviceContext& context)
    : DeviceContext(context),
      disabled_(builder, *this, id::Disabled),
      online_variable_(builder, *this, id::Online),
      enabled_variable_(builder, *this, id::Enabled),
      logger_(std::make_shared<DeviceLogger>(this)),
      online_change_time_(base::Time::Now()) {
  WriteOnlineVariable();
  transmission_map_ = std::make_unique<DeviceTransmissionMap>(
      DeviceTransmissionMapContext{attribute_service_, method_service_,
                                   monitored_item_service_});
  transmission_map_->AddObserver(*this);
}

Device::~Device() {
  LogListenersChanged();
  // Detached before the rest is taken apart, so that a line written during the teardown no longer
  // enters WriteLogEvent.
  logger_->Detach();
  // Whoever still holds a handle or an event source must not reach this
  // device any more.
  for (auto& [address, state] : addresses_) {
    if (state.handle) state.handle->device_ = nullptr;
  }
  addresses_.clear();
  for (DeviceEventSource* source : event_sources_) source->device_ = nullptr;
  event_sources_.clear();
  DeleteDeviceStates();
  transmission_map_->RemoveObserver(*this);
}

std::shared_ptr<scada::VariableHandle> Device::CreateVariableHandle(
    const std::string& address) {
  // The relative path is a plain unsigned number: "12" means address 12. Text that does not parse
  // gives a warning and null, which CreateMonitoredItem passes on to its caller.
  unsigned number = 0;
  if (!base::StringToUint(address, &number)) {
    logger_->WriteF(kLogSeverityWarning, "Can't parse relative path: %s",
                    address.c_str());
    return nullptr;
  }
  return GetVariableHandle(number);
}

void Device::OnStop() {
  // Cleared so that a suspension does not carry over into the next start.
  suspended_ = false;
  SetOnline(false);
}

void Device::Write(uint32_t address, double value, const scada::NodeId& user_id,
                   const scada::WriteFlags& flags,
                   scada::StatusCallback callback) {
  if (callback) callback(scada::StatusCode::Bad_WrongMethodId);
}

void Device::Call(uint32_t address, const scada::NodeId& method_id,
                  const std::vector<scada::Variant>& arguments,
                  const scada::NodeId& user_id,
                  scada::StatusCallback callback) {
  // The address plays no part here: the call is handled as a method call on the device node
  // itself.
  scada::Object::Call(method_id, arguments, user_id, std::move(callback));
}

void Device::Startup() {
  // With false, no start event goes to the notifier. The log line and the enabled variable are
  // still written if the state changes.
  UpdateEnabled(false);
  PublishOnline();
  logger_->WriteF(kLogSeverityNormal, "Transmission map contains %zu items",
                  transmission_map_->items().size());
  transmission_map_->Start();
  OnItemsReset();
}

void Device::Shutdown() {
  // Comes before the handles fail, so that the device is taken offline while they can still be
  // told.
  if (enabled_) OnStop();

  // Subscribers may drop handles while they hear FAILED: take every live
  // handle first, then visit each once.
  std::vector<std::shared_ptr<DeviceDataVariable>> handles = LockHandles();
  for (auto& handle : handles) handle->SetFailed();
  handles.clear();

  // A receiver may destroy its own or another source on the way.
  std::vector<DeviceEventSource*> sources(event_sources_.begin(),
                                          event_sources_.end());
  for (DeviceEventSource* source : sources) {
    // The copy gives the order, the set tells who is still there: a pointer is followed only after
    // it has been found in the set.
    if (event_sources_.count(source) && source->subscribed_)
      source->ForwardEvent(scada::StatusCode::Bad, scada::Event{});
  }

  DeleteDeviceStates();
  transmission_map_->Stop();
}

void Device::OnDeleting() {
  logger_->WriteF(kLogSeverityNormal, "Delete device %s",
                  scada::NodeIdToScadaString(id()).c_str());
  WriteEvent(base::Time::Now(), u"Удаление устройства");
}

void Device::OnModified(scada::AttributeMask changed_attributes,
                        const scada::PropertyIds& changed_properties) {
  // What changed is not examined: an enabled device is stopped and started again, and so is each
  // enabled device below it, so that new settings take effect.
  UpdateEnabledTree(true);
}

void Device::AddReference(const scada::ReferenceType& type, bool forward,
                          scada::Node& other) {
  scada::Object::AddReference(type, forward, other);
  // A new reference may be a new parent, and with it other ancestors whose listeners hear this
  // device, so an earlier subscriber check no longer counts.
  LogListenersChanged();
  // Only the inverse side matters to the map: there this device is the target and `other` is the
  // item that transmits to it. Subtypes of the reference type count as well.
  if (forward || !scada::IsSubtypeOf(&type, id::IecTransmitTargetDevice))
    return;
  auto* item = dynamic_cast<TransmissionItem*>(&other);
  if (!item) return;
  logger_->WriteF(kLogSeverityNormal, "Add transmission item %s",
                  scada::NodeIdToScadaString(item->id()).c_str());
  transmission_map_->AddItem(*item);
}

void Device::DeleteReference(const scada::ReferenceType& type, bool forward,
                             scada::Node& other) {
  scada::Object::DeleteReference(type, forward, other);
  LogListenersChanged();
  if (forward || !scada::IsSubtypeOf(&type, id::IecTransmitTargetDevice))
    return;
  auto* item = dynamic_cast<TransmissionItem*>(&other);
  if (!item) return;
  logger_->WriteF(kLogSeverityNormal, "Delete transmission item %s",
                  scada::NodeIdToScadaString(item->id()).c_str());
  // The counterpart of AddReference, with the same conditions, so that an item taken in there is
  // taken out here.
  transmission_map_->RemoveItem(*item);
}

// Serves two kinds of item: the VALUE of a nested node, whose id ends in the address, and the
// EVENT_NOTIFIER of the device node itself. Anything else gives null, as does an empty or
// unparsable address.
std::shared_ptr<scada::MonitoredItem> Device::CreateMonitoredItem(
    const scada::ReadValueId& value_id,
    const scada::MonitoringParameters& params) {
  if (value_id.attribute_id == scada::AttributeId::VALUE) {
    base::StringPiece address;
    if (!scada::IsNestedNodeIdOf(value_id.node_id, id(), address) ||
        address.empty())
      return nullptr;
    auto handle = CreateVariableHandle(std::string(address));
    if (!handle) return nullptr;
    return scada::CreateMonitoredItem(std::move(handle));
  }
  if (value_id.attribute_id == scada::AttributeId::EVENT_NOTIFIER &&
      value_id.node_id == id()) {
    auto source = std::make_shared<DeviceEventSource>(this);
    // The set does not keep the source alive; the returned pointer does, and the source removes
    // itself when it is destroyed.
    event_sources_.insert(source.get());
    LogListenersChanged();
    return source;
  }
  return nullptr;
}

// Works as a restart, not only as a switch. Enabled before and after: the device is stopped, its
// states are deleted and it starts again, without a "Start" line or an event. Enabled before but
// not now: the "Stop" line and the variable come first, then OnStop, and OnStart is left out.
void Device::UpdateEnabled(bool write_event) {
  const bool was_enabled = enabled_;
  try {
    const bool enabled = !scada::IsDeviceDisabled(*this, true);
    if (enabled != enabled_) {
      enabled_ = enabled;
      logger_->Write(kLogSeverityNormal, enabled ? "Start" : "Stop");
      const base::Time now = base::Time::Now();
      if (write_event) {
        WriteEvent(now, enabled ? u"Запуск устройства"
                                : u"Остановка устройства");
      }
      enabled_variable_.SetValue(
          scada::DataValue(scada::Variant(enabled), 0, now, now));
    }
    if (was_enabled) {
      OnStop();
      DeleteDeviceStates();
    }
    if (enabled_) OnStart();
  } catch (const std::exception& e) {
    // Caught here so that one device that cannot start does not keep UpdateEnabledTree from
    // reaching the others.
    logger_->WriteF(kLogSeverityError, "Device failed to update {%s} - %s",
                    scada::NodeIdToScadaString(id()).c_str(), e.what());
  }
}

void Device::UpdateEnabledTree(bool write_events) {
  UpdateEnabled(write_events);
  for (Device* child : GetChildDevices()) child->UpdateEnabledTree(write_events);
}

std::vector<Device*> Device::GetChildDevices() const {
  std::vector<Device*> children;
  for (const scada::Reference& reference :
       scada::FilterReferences(*this, id::Organizes)) {
    if (!scada::IsInstanceOf(reference.node, id::DeviceType)) continue;
    // The type check looks at the address space, the cast at the C++ class; a node has to pass
    // both.
    if (auto* device = dynamic_cast<Device*>(reference.node))
      children.push_back(device);
  }
  return children;
}

void Device::SetOnline(bool online) {
  // Returning here keeps `online_change_time_` at the last real change, however often the same
  // state is reported.
  if (online == online_) return;
  // Only going online needs an enabled device. UpdateEnabled clears `enabled_` before it calls
  // OnStop, so going offline must work on a disabled one.
  if (online && !enabled_) {
    logger_->Write(kLogSeverityWarning,
                   "An attempt to set the disabled device to online");
    return;
  }
  online_ = online;
  online_change_time_ = base::Time::Now();
  OnOnlineChanged();
}

// One online state is enough, and a device without states is offline. With two states of which one
// is online the device is online; once that one is removed it goes offline.
void Device::UpdateOnline() {
  bool online = false;
  for (DeviceState* state : device_states_) {
    if (state->online()) {
      online = true;
      break;
    }
  }
  SetOnline(online);
}

void Device::OnOnlineChanged() {
  // The strong pointers keep each handle alive through the loop, even if a subscriber drops the
  // last other reference to it.
  std::vector<std::shared_ptr<DeviceDataVariable>> handles = LockHandles();
  for (auto& handle : handles) {
    // The first argument holds the qualifier bits to clear, the second those to set.
    if (online_)
      handle->UpdateQualifier(scada::qualifier::OFFLINE, 0);
    else
      handle->UpdateQualifier(0, scada::qualifier::OFFLINE);
  }
  handles.clear();

  WriteOnlineVariable();
  if (online_)
    logger_->Write(kLogSeverityNormal, "Device now is online");
  else
    logger_->Write(kLogSeverityWarning, "Device now is offline");
  PublishOnline();
}

void Device::WriteOnlineVariable() {
  online_variable_.SetValue(scada::DataValue(
      scada::Variant(online_), 0, online_change_time_, base::Time::Now()));
}

// Only offline spreads downwards; a child does not become online because its parent did.
// SetOnline(false) on a child leads back here through OnOnlineChanged, so the whole branch
// follows, except below a child that was offline already, where SetOnline returns early.
void Device::PublishOnline() {
  WriteOnlineVariable();
  if (online_) return;
  for (Device* child : GetChildDevices()) child->SetOnline(false);
}

void Device::UpdateData(uint32_t address, const scada::DataValue& data_value) {
  // Creates the entry if this is the first sign of the address. The value is stored before the
  // delivery, and the entry is not touched after it, because a receiver may change the map.
  AddressState& state = addresses_[address];
  state.has_value = true;
  state.last_value = data_value;
  // An address without a live handle only keeps its value, from which a
  // handle made later starts. A handle clears itself as it dies, so the one
  // found is alive; a receiver may still destroy it during the delivery,
  // which the handle allows for.
  if (state.handle) state.handle->UpdateData(data_value);
}

// Gives callers of one address the same handle while it lives. If the registered handle is just
// being destroyed, the lock fails and a new one takes over the entry; the old one's destructor
// then sees a foreign pointer and leaves it alone.
std::shared_ptr<DeviceDataVariable> Device::GetVariableHandle(
    uint32_t address) {
  auto i = addresses_.find(address);
  if (i != addresses_.end() && i->second.handle) {
    if (auto strong = std::static_pointer_cast<DeviceDataVariable>(
            i->second.handle->weak_from_this().lock()))
      return strong;
  }
  // Made before the entry: it starts from the last value.
  auto handle = std::make_shared<DeviceDataVariable>(*this, address);
  // A raw pointer: the entry does not keep the handle alive, its users do.
  addresses_[address].handle = handle.get();
  return handle;
}

scada::DataValue Device::GetLastValue(uint32_t address) const {
  auto i = addresses_.find(address);
  // An entry may exist for its handle alone, before any value has arrived; it then gives the
  // default value, like an unknown address.
  return i != addresses_.end() && i->second.has_value ? i->second.last_value
                                                      : scada::DataValue();
}

std::vector<std::shared_ptr<DeviceDataVariable>> Device::LockHandles() const {
  std::vector<std::pair<uint32_t, DeviceDataVariable*>> by_address;
  for (auto& [address, state] : addresses_) {
    if (state.handle) by_address.emplace_back(address, state.handle);
  }
  // Sorting makes the handles hear in order of address, whatever order the map yields.
  std::sort(by_address.begin(), by_address.end());
  std::vector<std::shared_ptr<DeviceDataVariable>> handles;
  handles.reserve(by_address.size());
  for (auto& [address, handle] : by_address) {
    if (auto strong = std::static_pointer_cast<DeviceDataVariable>(
            handle->weak_from_this().lock()))
      handles.push_back(std::move(strong));
  }
  return handles;
}

void Device::AddDeviceState(DeviceState& state) {
  device_states_.insert(&state);
  // The new state may be online already, so the flag is worked out again at once.
  UpdateOnline();
}

void Device::RemoveDeviceState(DeviceState& state) {
  // During DeleteDeviceStates the set is already empty, so erase finds nothing and the online flag
  // is not recomputed from states that are being destroyed.
  if (device_states_.erase(&state)) UpdateOnline();
}

void Device::DeleteDeviceStates() {
  // Each state unregisters itself on the way out; walk a detached copy.
  std::set<DeviceState*> states;
  // The swap lets the states unregister without disturbing the loop. The device owns its states:
  // they are deleted here, so nobody else may delete one that is still registered.
  states.swap(device_states_);
  for (DeviceState* state : states) delete state;
}

base::TimeTicks Device::NowTicks() const {
  return (tick_clock_ ? tick_clock_ : base::DefaultTickClock())->NowTicks();
}

void Device::Suspend() {
  logger_->WriteF(kLogSeverityWarning, "Device is suspened for %u s.",
                  static_cast<unsigned>(kSuspendSeconds));
  suspended_ = true;
  // A repeated call starts the period anew.
  suspension_start_ = NowTicks();
  SetOnline(false);
}

// More than a query: no timer ends the suspension, so the flag falls at the first call made after
// the period, which also writes the log line. Time is compared in whole seconds.
bool Device::IsSuspended() {
  if (suspended_ &&
      (NowTicks() - suspension_start_).InSeconds() >= kSuspendSeconds) {
    logger_->Write(kLogSeverityNormal, "Device is resumed from suspension");
    suspended_ = false;
  }
  return suspended_;
}

void Device::WriteEvent(base::Time time, const base::string16& message) {
  // No notifier yet (a server without event storage): the event is dropped.
  if (!event_notifier_) return;
  scada::Event event;
  event.time = time;
  event.node_id = id();
  event.message = message;
  event_notifier_->NotifyEvent(event);
}

void Device::LogConnection(ConnectionLogFold::Event event,
                           std::string_view reason) {
  const bool restored = event == ConnectionLogFold::Event::kRestored ||
                        event == ConnectionLogFold::Event::kStable;
  // Empty attributes are left out of the line.
  const std::string error_string =
      restored ? std::string()
               : std::string(reason.empty() ? last_problem_ : reason);
  // The fold compares the text that would be shown. A failure without a reason thus counts as the
  // same as the last one if the last logged problem has not changed.
  const std::optional<ConnectionLogFold::Line> line =
      connection_log_fold_.Fold(event, error_string);
  if (!line) return;

  // One logger serves all devices; the attributes added below tell them apart.
  static BoostLogger logger = MakeBoostLogger("Device");
  const char* message = restored ? "Connection restored"
                        : event == ConnectionLogFold::Event::kLost
                            ? "Connection lost"
                            : "Connection failed";
  // The number appears only where it adds something. A failure standing for itself has 1 and shows
  // none, four folded failures show "4"; a restoration shows "1" for a single hidden loss and
  // nothing for 0.
  const std::string count =
      line->count == 0 || (!restored && line->count == 1)
          ? std::string()
          : std::to_string(line->count);
  BOOST_LOG_SEV(logger, restored ? kLogInfo : kLogWarning)
      << boost::log::add_value("Device", display_name())
      << boost::log::add_value("NodeId", scada::NodeIdToScadaString(id()))
      << boost::log::add_value("ErrorString", error_string)
      << boost::log::add_value("Address", GetConnectionAddress())
      << boost::log::add_value("Framing", GetFraming())
      << boost::log::add_value("Count", count) << message;
}

void Device::WriteLogEvent(LogSeverity severity, const char* text) {
  // Kept for LogConnection, which uses it as the reason when the caller gives none.
  if (severity >= kLogSeverityWarning) last_problem_ = text;
  scada::Event event;
  event.time = base::Time::Now();
  // The id remains that of the device that logged, also when its ancestors' listeners receive the
  // event.
  event.node_id = id();
  event.message = base::SysNativeMBToWide(text);
  switch (severity) {
    case kLogSeverityNormal:
      event.severity = 0;
      break;
    case kLogSeverityWarning:
      event.severity = 60;
      break;
    case kLogSeverityError:
      event.severity = 80;
      break;
    case kLogSeverityCritical:
      event.severity = 100;
      break;
    default:
      event.severity = 0;
      break;
  }
  // A loop that node management made in the tree ends the walk.
  DispatchEvent(event);
  scada::VisitedNodes visited;
  visited.Insert(this);
  for (scada::Node* node = scada::GetParent(*this);
       node && visited.Insert(node); node = scada::GetParent(*node)) {
    // The walk ends at the first ancestor that is not a device; devices above such a node hear
    // nothing.
    if (!scada::IsInstanceOf(node, id::DeviceType)) break;
    auto* device = dynamic_cast<Device*>(node);
    if (!device) break;
    device->DispatchEvent(event);
  }
}

// One counter for all devices, because a listener added at one of them changes the answer for
// those below it.
std::atomic<uint64_t> Device::log_listeners_version_{1};

void Device::LogListenersChanged() {
  // Relaxed order makes the count itself atomic but orders no other memory, so the sets of sources
  // are not protected by it.
  log_listeners_version_.fetch_add(1, std::memory_order_relaxed);
}

// Follows the same path as WriteLogEvent, so the answer covers the devices that an event would
// reach, and stops at the first one with a source. A source counts from its creation, even before
// it is subscribed.
bool Device::CheckLogSubscribers(uint64_t version) const {
  bool found = !event_sources_.empty();
  scada::VisitedNodes visited;
  visited.Insert(this);
  for (scada::Node* node = scada::GetParent(*this);
       !found && node && visited.Insert(node); node = scada::GetParent(*node)) {
    if (!scada::IsInstanceOf(node, id::DeviceType)) break;
    auto* device = dynamic_cast<Device*>(node);
    if (!device) break;
    found = !device->event_sources_.empty();
  }
  // The caller's version is stored, not the current one: a change counted since the caller read it
  // still shows as newer than this answer.
  log_check_version_ = version;
  has_log_subscribers_ = found;
  return found;
}

void Device::DispatchEvent(const scada::Event& event) {
  // A receiver may destroy its own or another source while it is told.
  std::vector<DeviceEventSource*> sources(event_sources_.begin(),
                                          event_sources_.end());
  for (DeviceEventSource* source : sources) {
    // If the receiver of the first source destroys the second, the second is no longer in the set
    // and is skipped without being touched.
    if (event_sources_.count(source) && source->subscribed_)
      source->ForwardEvent(scada::StatusCode::Good, event);
  }
}

// The device keeps ownership; the map exists from the constructor on and goes with the device.
TransmissionMap* Device::GetTransmissionMap() {
  return transmission_map_.get();
}

void Device::OnTransmissionItemChanged(TransmissionItem& item) {
  transmission_map_->UpdateItem(item);
}
