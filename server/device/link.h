// `Link`: the `Device` that owns a transport. It creates the transport from
// its `TransportString` through the server's transport factory and keeps it
// connected: opens it (wrapped in a `DeferredTransport`), abandons an attempt
// after the connect time-out, reconnects after the reconnect delay, accepts
// clients when it listens, and turns each open transport into a protocol
// `DeviceConnection`. It publishes six counters and is online exactly while
// it has a connection; the devices below it follow it offline. Failed
// attempts, the loss of its last connection and the next connection also
// go to the server's log (`Device::LogConnection`), and so does each
// station that connects to a listening link or leaves it, by its address.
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
#include <string_view>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "base/time/time.h"
#include "core/address_space/property.h"
#include "net/transport.h"
#include "server/device/device.h"
#include "server/logging/log_rate_limiter.h"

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

  // Whether the protocol expects one station on a listening link, so that
  // a second one is worth a Warning. False: a MODBUS slave serves any
  // number of masters.
  virtual bool ServesOneStation() const { return false; }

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
  // Once per transport string: a Warning for each key that no transport
  // reads, and one when the link listens beyond loopback.
  void WarnOfTransportString();
  void WarnUnknownTransportKeys();
  void WarnOfListeningBeyondLoopback();
  // `peer`: the station's address for an accepted transport, else empty.
  void AddConnection(std::unique_ptr<net::Transport> transport,
                     std::string peer = {});
  // The Info line of a station that connected or left (`accepted`), with
  // the Warning of a second one; bounded per minute.
  void LogStation(const DeviceConnection& connection, bool accepted,
                  std::string_view reason = {});
  // One Info line naming the stations of `connections` that the link drops
  // as it stops or loses its listener.
  void LogStationsDropped(
      const std::list<std::unique_ptr<DeviceConnection>>& connections);
  // The peers of the connections, but `except`, comma-separated.
  std::string ListStations(const DeviceConnection* except) const;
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
  // A station that connects and leaves at will would fill the log: the
  // first kStationLinesPerMinute lines of a minute are written, the rest
  // folded into one line a minute with their count.
  static constexpr int kStationLinesPerMinute = 20;
  base::TimeTicks station_window_start_;
  int station_window_lines_ = 0;
  LogRateLimiter station_line_limiter_;
  std::unique_ptr<Timer> timer_;
  // Tells the log fold that a connection has stayed up (`kStable`).
  std::unique_ptr<Timer> stable_timer_;

  std::vector<std::unique_ptr<DeviceConnection>> doomed_connections_;
  std::vector<std::unique_ptr<DeferredTransport>> doomed_transports_;
  bool cleanup_posted_ = false;

  base::WeakPtrFactory<Link> weak_factory_{this};
};

#endif  // SERVER_DEVICE_LINK_H_
