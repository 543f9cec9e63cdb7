// `Link`: the `Device` that owns a transport. It creates the transport from
// its `TransportString` through the server's transport factory and keeps it
// connected: opens it (wrapped in a `DeferredTransport`), abandons an attempt
// after the connect time-out, reconnects after the reconnect delay, accepts
// clients when it listens, and turns each open transport into a protocol
// `DeviceConnection`. It publishes six counters and is online exactly while
// it has a connection; the devices below it follow it offline. Failed
// attempts, the loss of its last connection and the next connection also
// go to the server's log (`Device::LogConnection`).
//
// Owned by the address space; io thread only. Connections and transports
// that fail are deleted on a fresh stack (posted to the io_context and
// guarded by this link's weak pointer), never inside their own callbacks;
// the destructor deletes what is left at once.

#ifndef SERVER_DEVICE_LINK_H_
#define SERVER_DEVICE_LINK_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "core/address_space/property.h"
#include "net/transport.h"
#include "server/device/device.h"

class DeferredTransport;
class DeviceConnection;
class Timer;

class Link : public Device, public net::Transport::Delegate {
 public:
  Link(scada::NodeBuilder& builder, const DeviceContext& context);
  ~Link() override;

  // A new transport from the TransportString; throws std::runtime_error
  // "Can't create connecting transport" when the factory makes none.
  virtual std::unique_ptr<net::Transport> CreateTransport();
  // Device:
  std::string GetConnectionAddress() const override;
  // The protocol connection of an open or accepted transport; it calls
  // `DeviceConnection::Init` with this link and the transport.
  virtual std::unique_ptr<DeviceConnection> CreateConnection(
      std::unique_ptr<net::Transport> transport) = 0;

  void Connect();
  // Stops the timer, drops the connecting transport and every connection,
  // and goes offline.
  void Disconnect();
  void Reconnect();

  // A connection whose transport closed or that failed; deletes it.
  void OnConnectionClosed(DeviceConnection& connection);

  // scada::Node:
  void Shutdown() override;

  // Seconds; a subclass may change them before it connects.
  int64_t connect_timeout() const { return connect_timeout_; }
  void set_connect_timeout(int64_t seconds) { connect_timeout_ = seconds; }
  int64_t reconnect_delay() const { return reconnect_delay_; }
  void set_reconnect_delay(int64_t seconds) { reconnect_delay_ = seconds; }

  const std::list<std::unique_ptr<DeviceConnection>>& connections() const {
    return connections_;
  }
  bool connecting() const { return connecting_transport_ != nullptr; }

  scada::Property<std::string>& transport_string() {
    return transport_string_;
  }
  scada::DataVariable<int>& active_connections() {
    return active_connections_;
  }
  scada::DataVariable<int>& connect_count() { return connect_count_; }
  scada::DataVariable<int>& bytes_in() { return bytes_in_; }
  scada::DataVariable<int>& bytes_out() { return bytes_out_; }
  scada::DataVariable<int>& messages_in() { return messages_in_; }
  scada::DataVariable<int>& messages_out() { return messages_out_; }

  // net::Transport::Delegate, for the connecting transport:
  void OnTransportOpened() override;
  void OnTransportClosed(net::Error error) override;
  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override;

 private:
  void OnConnectTimeout();
  void ScheduleReconnect();
  // A Warning for each key of the transport string that no transport reads.
  void WarnUnknownTransportKeys();
  void AddConnection(std::unique_ptr<net::Transport> transport);
  void UpdateActiveConnections();
  // Keeps the objects until a fresh stack deletes them.
  void DeleteLater(std::unique_ptr<DeferredTransport> transport);
  void DeleteLater(std::unique_ptr<DeviceConnection> connection);
  void PostCleanup();

  scada::Property<std::string> transport_string_;
  scada::DataVariable<int> connect_count_;
  scada::DataVariable<int> active_connections_;
  scada::DataVariable<int> messages_in_;
  scada::DataVariable<int> messages_out_;
  scada::DataVariable<int> bytes_in_;
  scada::DataVariable<int> bytes_out_;

  int64_t connect_timeout_ = 5;
  int64_t reconnect_delay_ = 1;

  std::list<std::unique_ptr<DeviceConnection>> connections_;
  std::unique_ptr<DeferredTransport> connecting_transport_;
  // The transport string whose unknown keys were last warned about.
  std::string warned_transport_string_;
  std::unique_ptr<Timer> timer_;
  // Tells the log fold that a connection has stayed up (`kStable`).
  std::unique_ptr<Timer> stable_timer_;

  std::vector<std::unique_ptr<DeviceConnection>> doomed_connections_;
  std::vector<std::unique_ptr<DeferredTransport>> doomed_transports_;
  bool cleanup_posted_ = false;

  base::WeakPtrFactory<Link> weak_factory_{this};
};

#endif  // SERVER_DEVICE_LINK_H_
