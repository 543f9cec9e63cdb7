// IEC 60870-5 links and devices as address-space nodes.
//
// `IecLink` (a `Link`) owns the channel: it snapshots its settings when it
// starts, makes one protocol engine and one `IecConnection` per open
// transport, and knows its started devices by common address.
// `IecDevice` is one station behind the link: it carries the station's
// address and polling settings, receives values through its device states
// and forwards client commands and methods to the link.
//
// Settings are checked when a node starts; a value the protocol cannot carry
// makes the start throw, so the device logs the failure and stays idle
// rather than sending with broken parameters.
//
// Io thread only.

#ifndef SERVER_DEVICE_IEC60870_IEC_DEVICE_H_
#define SERVER_DEVICE_IEC60870_IEC_DEVICE_H_

#include <array>
#include <exception>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/address_space/property.h"
#include "net/transport_string.h"
#include "server/device/iec60870/iec.h"
#include "server/device/link.h"

class NodeFactory;
class Timer;

namespace scada {
class TypeDefinition;
}

namespace iec60870 {

class IecConnection;
class IecDevice;
class IecDeviceState;

// The link's `Mode` that waits for the stations to connect.
inline constexpr int kModeListening = 2;

// The link's snapshot; times in milliseconds unless named in seconds.
struct IecLinkSettings {
  int protocol = 0;  // 0 IEC 60870-5-104, 1 IEC 60870-5-101
  int mode = 0;      // 0 polling, 1 retransmission, 2 listening
  net::TransportString transport_string;
  int64_t termination_timeout = 20000;
  int64_t confirmation_timeout = 5000;
  bool crc_protection = false;
  bool collect_data = true;
  bool anonymous_mode = false;
  int k = 12;
  int w = 8;
  int t1 = 5;
  int t2 = 10;
  int t3 = 30;
  int device_address_size = 2;
  int cot_size = 2;
  int info_address_size = 3;
};

// The device's snapshot; periods in milliseconds, 0 = none.
struct IecDeviceSettings {
  uint16_t link_address = 1;
  uint16_t address = 1;
  bool synchronize_clock_on_start = false;
  int64_t clock_synchronization_period = 0;
  bool interrogate_on_start = true;
  int64_t interrogation_period = 0;
  std::array<int64_t, 16> group_poll_periods{};
  bool utc_time = false;
};

// Checks what the engines and the wire can carry; throws std::runtime_error
// naming the first bad setting.
void ValidateLinkSettings(const IecLinkSettings& settings);

class IecLink : public Link {
 public:
  IecLink(scada::NodeBuilder& builder, const DeviceContext& context);
  ~IecLink() override;

  const IecLinkSettings& settings() const { return settings_; }

  // A new engine with the snapshot's parameters, reporting to `delegate`.
  std::unique_ptr<Iec> CreateEngine(Iec::Delegate& delegate);

  void AddDevice(IecDevice& device);
  void RemoveDevice(IecDevice& device);
  IecDevice* FindDevice(int address) const;
  const std::map<uint16_t, IecDevice*>& devices() const { return devices_; }
  void NotifyDeviceAdded(IecDevice& device);

  void Interrogate(int address, scada::StatusCallback callback);
  void SynchronizeClock(int address, scada::StatusCallback callback);
  void Write(int type, int address, const InfoObject& object, bool select,
             scada::StatusCallback callback);

  // Device:
  void OnStart() override;
  void OnStop() override;

  // Link:
  std::unique_ptr<net::Transport> CreateTransport() override;
  // A listening link serves one station or master: a second one gets its
  // own data transfer and interrogations too, worth a Warning.
  bool ServesOneStation() const override { return true; }
  std::unique_ptr<DeviceConnection> CreateConnection(
      std::unique_ptr<net::Transport> transport) override;

 private:
  // The first device state of the address's device, or null after the
  // callback got the reason.
  IecDeviceState* FindDeviceState(int address,
                                  const scada::StatusCallback& callback);

  scada::Property<int> protocol_;
  scada::Property<int> mode_;
  scada::Property<int> send_queue_size_;
  scada::Property<int> receive_queue_size_;
  scada::Property<int> connect_timeout_property_;
  scada::Property<int> confirmation_timeout_;
  scada::Property<int> termination_timeout_;
  scada::Property<int> device_address_size_;
  scada::Property<int> cot_size_;
  scada::Property<int> info_address_size_;
  scada::Property<bool> collect_data_;
  scada::Property<int> send_retries_;
  scada::Property<bool> crc_protection_;
  scada::Property<int> send_timeout_;
  scada::Property<int> receive_timeout_;
  scada::Property<int> idle_timeout_;
  scada::Property<bool> anonymous_mode_;

  std::map<uint16_t, IecDevice*> devices_;
  IecLinkSettings settings_;
};

class IecDevice : public Device {
 public:
  // The listening-mode data time-out.
  static constexpr int kDataTimeoutSeconds = 5;

  IecDevice(scada::NodeBuilder& builder, const DeviceContext& context);
  ~IecDevice() override;

  const IecDeviceSettings& settings() const { return settings_; }
  IecLink* link() const { return link_; }
  // The configured `Address`, as the property holds it now.
  int address_property() const { return address_.value(); }

  // The link is going away.
  void DetachLink(IecLink& link);

  // Sends the next batch of an upstream interrogation from `position`
  // (advanced past what was sent); false when nothing was left.
  bool TransmitInterrogationData(Iec& engine, size_t& position);

  // Restarts the data time-out on a received value (listening links only).
  void RestartDataTimeout();

  // Device:
  void OnStart() override;
  void OnStop() override;
  void OnOnlineChanged() override;
  void Write(uint32_t address, double value, const scada::NodeId& user_id,
             const scada::WriteFlags& flags,
             scada::StatusCallback callback) override;
  void Call(uint32_t address, const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override;
  using Device::Call;
  // TransmissionMap::Observer:
  void OnItemChanged(size_t index) override;
  void OnItemsReset() override;

 private:
  void OnDataTimeout();
  void ArmDataTimeout(base::TimeDelta delay);
  void StopDataTimeout();
  // The device's states on the link's connections.
  std::vector<IecDeviceState*> GetIecDeviceStates() const;
  // The status of an exception raised on the way of a command or method.
  scada::Status HandleControlError(std::exception_ptr error);

  scada::Property<int> address_;
  scada::Property<int> link_address_;
  scada::Property<bool> interrogate_on_start_;
  scada::Property<int> interrogation_period_;
  scada::Property<bool> synchronize_clock_on_start_;
  scada::Property<int> clock_synchronization_period_;
  scada::Property<bool> utc_time_;
  std::vector<std::unique_ptr<scada::Property<int>>> group_poll_periods_;

  IecDeviceSettings settings_;
  IecLink* link_ = nullptr;
  std::unique_ptr<Timer> data_timeout_timer_;
  bool data_timeout_armed_ = false;
  base::TimeTicks last_data_time_;
};

// A link for `Iec60870LinkType` and its subtypes, a device for the subtypes
// of `Iec60870DeviceType`; null for any other type.
std::unique_ptr<scada::Node> CreateIec60870Node(
    const DeviceContext& context, const scada::TypeDefinition& type_definition,
    scada::NodeBuilder& builder);

}  // namespace iec60870

#endif  // SERVER_DEVICE_IEC60870_IEC_DEVICE_H_
