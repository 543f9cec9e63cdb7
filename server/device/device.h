// `Device`: the base of every field-device node (protocol devices and their
// links). It owns what does not depend on the protocol:
// - the enabled state, from the `Disabled` property of the device and of the
//   devices above it; every change of the configuration restarts an enabled
//   device;
// - the online state, published in `Online` and as the OFFLINE qualifier on
//   the device's values;
// - the device's values by numeric address and the live handles
//   (`DeviceDataVariable`) through which subscribers see them;
// - device events: start, stop and deletion go to the event notifier; log
//   lines (`DeviceLogger`) go only to subscribers of the device's events and
//   of the devices above it (`DeviceEventSource`);
// - the lines of the server's log on its connection: failures, losses and
//   restorations, folded (`ConnectionLogFold`);
// - a 30 s suspension that protocol engines poll after repeated failures;
// - its retransmission map.
//
// Owned by the address space; everything runs on the io thread, without
// locks. Handles and event sources may outlive the device: it detaches them
// when it is destroyed, and a detached one answers Bad_Disconnected.

#ifndef SERVER_DEVICE_DEVICE_H_
#define SERVER_DEVICE_DEVICE_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strings/string16.h"
#include "base/time/time.h"
#include "common/logger.h"
#include "core/address_space/node.h"
#include "core/address_space/property.h"
#include "core/address_space/variable_handle.h"
#include "core/monitored_item_service.h"
#include "server/device/connection_log_fold.h"
#include "server/device/device_context.h"
#include "server/device/transmission_item.h"
#include "server/device/transmission_map.h"

class Device;
class DeviceState;
class DeviceTransmissionMap;

// The `Logger` of a device: every line becomes a device event
// (`Device::WriteLogEvent`). Shared with the device's connections and device
// states; once the device is gone the lines are dropped.
class DeviceLogger : public Logger {
 public:
  explicit DeviceLogger(Device* device) : device_(device) {}

  void Detach() { device_ = nullptr; }

  // Logger:
  void Write(LogSeverity severity, const char* message) override;

 private:
  Device* device_;
};

// The live value of one device address. Made only by
// `Device::GetVariableHandle`; registered with the device while it lives.
class DeviceDataVariable : public scada::VariableHandle {
 public:
  // Starts from the device's last value of the address, with OFFLINE as the
  // device's state says.
  DeviceDataVariable(Device& device, uint32_t address);
  ~DeviceDataVariable() override;

  Device* device() const { return device_; }
  uint32_t address() const { return address_; }

  // scada::VariableHandle. Value writes of numbers go to `Device::Write`;
  // other values Bad_WrongCallArguments, other attributes 0x8020. Calls go
  // to `Device::Call`. A detached handle answers both with
  // Bad_Disconnected.
  void Write(scada::AttributeId attribute_id, const scada::Variant& value,
             const scada::WriteFlags& flags, const scada::NodeId& user_id,
             scada::StatusCallback callback) override;
  void Call(const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override;

 private:
  friend class Device;

  Device* device_;
  const uint32_t address_;
};

// A subscription to the events of a device (its log lines and those of the
// devices below it). A detached source (device gone) answers Subscribe with
// one empty event of status Bad.
class DeviceEventSource : public scada::MonitoredItem {
 public:
  explicit DeviceEventSource(Device* device) : device_(device) {}
  ~DeviceEventSource() override;

  bool subscribed() const { return subscribed_; }

  // scada::MonitoredItem:
  void Subscribe() override;

 private:
  friend class Device;

  Device* device_;
  bool subscribed_ = false;
};

class Device : public DeviceContext,
               public scada::Object,
               public TransmissionMap::Observer,
               public TransmissionItem::Target,
               public scada::MonitoredItemService {
 public:
  // How long a suspension lasts.
  static constexpr int kSuspendSeconds = 30;

  Device(scada::NodeBuilder& builder, const DeviceContext& context);
  ~Device() override;

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The address as an unsigned decimal number; null, with the warning
  // "Can't parse relative path: %s", for any other text.
  virtual std::shared_ptr<scada::VariableHandle> CreateVariableHandle(
      const std::string& address);
  virtual void OnStart() {}
  // How the device frames its messages, named in its connection lines
  // ("MODBUS RTU"); empty when there is only one way.
  virtual std::string GetFraming() const { return std::string(); }
  // Where the device connects, named in its connection lines
  // ("TCP localhost:502"); empty when it connects nowhere of its own.
  virtual std::string GetConnectionAddress() const { return std::string(); }
  // Clears the suspension and goes offline.
  virtual void OnStop();
  virtual void OnOnlineChanged();
  // Bad_WrongMethodId: a device without commands.
  virtual void Write(uint32_t address, double value,
                     const scada::NodeId& user_id,
                     const scada::WriteFlags& flags,
                     scada::StatusCallback callback);
  // scada::Object::Call; the address is not used.
  virtual void Call(uint32_t address, const scada::NodeId& method_id,
                    const std::vector<scada::Variant>& arguments,
                    const scada::NodeId& user_id,
                    scada::StatusCallback callback);
  using scada::Object::Call;

  // scada::Node:
  void Startup() override;
  void Shutdown() override;
  void OnDeleting() override;
  void OnModified(scada::AttributeMask changed_attributes,
                  const scada::PropertyIds& changed_properties) override;
  void AddReference(const scada::ReferenceType& type, bool forward,
                    scada::Node& other) override;
  void DeleteReference(const scada::ReferenceType& type, bool forward,
                       scada::Node& other) override;
  scada::MonitoredItemService* GetMonitoredItemService() override {
    return this;
  }

  // scada::MonitoredItemService: "<device>!<address>" with Value, or the
  // device's own id with EventNotifier; null otherwise.
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override;

  // Only an enabled device goes online.
  void SetOnline(bool online);
  // Online while any registered device state is.
  void UpdateOnline();

  void UpdateData(uint32_t address, const scada::DataValue& data_value);
  std::shared_ptr<DeviceDataVariable> GetVariableHandle(uint32_t address);
  scada::DataValue GetLastValue(uint32_t address) const;

  void AddDeviceState(DeviceState& state);
  void RemoveDeviceState(DeviceState& state);

  void Suspend();
  bool IsSuspended();
  // When the present suspension ends; meaningful while IsSuspended().
  base::TimeTicks suspension_end() const {
    return suspension_start_ + base::TimeDelta::FromSeconds(kSuspendSeconds);
  }

  // A stored device event (severity 50) through the event notifier.
  void WriteEvent(base::Time time, const base::string16& message);
  // A log line as an event to the subscribers of this device and of the
  // devices above it.
  void WriteLogEvent(LogSeverity severity, const char* text);

  // Writes what the fold lets through to the server's log: failures and
  // losses at Warning with their reason, restorations (and held-back ones
  // that have held, `kStable`) at Info, with the framing. An empty
  // reason is the device log's last warning or error line, which is where
  // connections and protocol sessions say why they ended.
  void LogConnection(ConnectionLogFold::Event event,
                     std::string_view reason = {});

  TransmissionMap* GetTransmissionMap();
  // TransmissionItem::Target: restarts the item in the map.
  void OnTransmissionItemChanged(TransmissionItem& item) override;

  // Runs UpdateEnabled on this device and the devices below it.
  void UpdateEnabledTree(bool write_events);

  // Someone listens to the events of this device or of a device above it,
  // so log lines are worth formatting (hex dumps of traffic are costly).
  // Asked for every received value: the answer is kept until an event
  // source or a reference of any device changes.
  bool HasLogSubscribers() const {
    const uint64_t version =
        log_listeners_version_.load(std::memory_order_relaxed);
    return version == log_check_version_ ? has_log_subscribers_
                                         : CheckLogSubscribers(version);
  }

  bool enabled() const { return enabled_; }
  bool online() const { return online_; }
  std::shared_ptr<Logger> logger() const { return logger_; }

  scada::Property<bool>& disabled() { return disabled_; }
  scada::DataVariable<bool>& online_variable() { return online_variable_; }
  scada::DataVariable<bool>& enabled_variable() { return enabled_variable_; }

 protected:
  void UpdateEnabled(bool write_event);
  void PublishOnline();
  // Delivers the event with a Good status to every subscribed source.
  void DispatchEvent(const scada::Event& event);

  // The devices organized below this one.
  std::vector<Device*> GetChildDevices() const;

  // The device log's last warning or error line.
  const std::string& last_problem() const { return last_problem_; }

 private:
  friend class DeviceDataVariable;
  friend class DeviceEventSource;

  void DeleteDeviceStates();
  // Walks the tree and keeps the answer for `version`.
  bool CheckLogSubscribers(uint64_t version) const;
  // Counts the changes that may change a HasLogSubscribers answer: event
  // sources made or destroyed, references of devices added or deleted,
  // devices destroyed. Devices of other io threads (tests run several) only
  // ask again for nothing.
  static std::atomic<uint64_t> log_listeners_version_;
  static void LogListenersChanged();
  // The live handles in address order, held: a receiver may drop handles
  // while they are visited.
  std::vector<std::shared_ptr<DeviceDataVariable>> LockHandles() const;
  void WriteOnlineVariable();
  base::TimeTicks NowTicks() const;

  scada::Property<bool> disabled_;
  scada::DataVariable<bool> online_variable_;
  scada::DataVariable<bool> enabled_variable_;

  std::shared_ptr<DeviceLogger> logger_;
  std::unique_ptr<DeviceTransmissionMap> transmission_map_;

  // What the device holds of one address: its last value and its live
  // handle. One hashed entry, since every received value looks up both.
  struct AddressState {
    bool has_value = false;
    scada::DataValue last_value;
    // Cleared by the handle as it dies; an entry left with neither goes.
    DeviceDataVariable* handle = nullptr;
  };
  std::unordered_map<uint32_t, AddressState> addresses_;

  bool enabled_ = false;
  bool online_ = false;
  base::Time online_change_time_;
  bool suspended_ = false;
  base::TimeTicks suspension_start_;

  std::set<DeviceEventSource*> event_sources_;
  std::set<DeviceState*> device_states_;

  // HasLogSubscribers's last answer, and the version of the device tree's
  // listeners it was given for.
  mutable uint64_t log_check_version_ = 0;
  mutable bool has_log_subscribers_ = false;

  ConnectionLogFold connection_log_fold_{tick_clock_};
  std::string last_problem_;
};

#endif  // SERVER_DEVICE_DEVICE_H_
