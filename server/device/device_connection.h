// `DeviceConnection`: one protocol connection of a `Link` over one
// transport. It counts and logs the traffic, passes each received message to
// the protocol (`ProcessMessage`), and on any failure (the transport closed,
// a send failed, the protocol threw) marks itself failed and hands itself
// back to its link on a fresh stack of the io thread, so that the link never
// deletes it from inside its own work. A failed connection drops every later
// message, tick and send.
//
// `DeviceState`: the protocol state of one device on one connection; the
// device is online while any of its states is.
//
// Both live on the io thread. A connection is owned by its link; a device
// state by its protocol engine, and is also deleted by its connection and by
// its device (on stop and shutdown), unregistering itself from both.
// Link and connection call each other by design: an owner and its parts.

#ifndef SERVER_DEVICE_DEVICE_CONNECTION_H_
#define SERVER_DEVICE_DEVICE_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/memory/weak_ptr.h"
#include "common/logger.h"
#include "net/transport.h"

class Device;
class DeviceState;
class Link;

namespace scada {
class Variable;
}

class DeviceConnection : public net::Transport::Delegate {
 public:
  // Takes the next number of the process.
  DeviceConnection();
  virtual ~DeviceConnection();

  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  // Stores both and opens the transport with this connection as its
  // delegate (a failure reports itself through OnTransportClosed).
  void Init(Link& link, std::unique_ptr<net::Transport> transport);

  // Logs "$TX" and writes the bytes; throws std::runtime_error "Transport
  // write failed" when the transport takes fewer. Nothing is sent once the
  // connection failed.
  void Send(const void* data, size_t size);

  // The one failure path: marks the connection failed and asks the link,
  // on a fresh stack, to close it. Later calls do nothing.
  void Fail();
  // Logs the exception at the error severity, then Fail().
  void FailWith(const std::exception& e);
  bool failed() const { return failed_; }

  void AddDeviceState(DeviceState& state);
  void RemoveDeviceState(DeviceState& state);

  // A device of this connection is being removed. Nothing here.
  virtual void OnDeviceRemoved(Device& device) {}

  uint32_t number() const { return number_; }
  // The numeric address of the station that connected to a listening link;
  // empty for a connection the link opened itself.
  const std::string& peer_address() const { return peer_address_; }
  void set_peer_address(std::string address) {
    peer_address_ = std::move(address);
  }
  Link* link() const { return link_; }
  net::Transport* transport() const { return transport_.get(); }
  const std::shared_ptr<NestedLogger>& logger() const { return logger_; }
  const std::map<Device*, DeviceState*>& device_states() const {
    return device_states_;
  }

  // net::Transport::Delegate:
  void OnTransportClosed(net::Error error) override;
  void OnTransportMessageReceived(const char* data, size_t size) override;

 protected:
  // One received message. Exceptions fail the connection.
  virtual void ProcessMessage(const char* data, size_t size) = 0;

 private:
  Link* link_ = nullptr;
  const uint32_t number_;
  std::shared_ptr<NestedLogger> logger_;
  std::unique_ptr<net::Transport> transport_;
  std::string peer_address_;
  std::map<Device*, DeviceState*> device_states_;
  bool failed_ = false;

  base::WeakPtrFactory<DeviceConnection> weak_factory_{this};
};

class DeviceState {
 public:
  DeviceState(DeviceConnection& connection, Device& device, bool online);
  virtual ~DeviceState();

  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;

  bool online() const { return online_; }
  void SetOnline(bool online);

  DeviceConnection& connection() const { return connection_; }
  Device& device() const { return device_; }
  const std::shared_ptr<NestedLogger>& logger() const { return logger_; }

 protected:
  void UpdateDeviceOnline();

 private:
  bool online_;
  DeviceConnection& connection_;
  Device& device_;
  std::shared_ptr<NestedLogger> logger_;
};

// Counters of a link (written as doubles whatever the variable's type).
// Adds `amount` to the current value (0 when it is no number); qualifier
// and status stay, both times become now.
void IncrementCounter(scada::Variable& variable, double amount);
// A fresh value: qualifier 0, both times now, Good.
void SetCounter(scada::Variable& variable, double value);

// The bytes as uppercase hexadecimal text, two digits each.
std::string HexDump(const void* data, size_t size);

#endif  // SERVER_DEVICE_DEVICE_CONNECTION_H_
