// `modbus::ModbusSlaveConnection`: serves an upstream master over one
// transport of a MODBUS link from the register images of the link's
// devices. Each request goes to the first enabled device whose unit it
// names; a request for any other unit gets no answer. A TCP answer echoes
// the request's transaction id (masters match answers by it), with
// protocol id 0. A request that fails, malformed or not supported or beyond
// the limits, ends the connection: no MODBUS exception response is sent, and
// a standard master connects again.
//
// Owned by its link; io thread only. Only a link switched to slave mode
// makes one (`ModbusLink::SetSlaveModeForTesting`).

#ifndef SERVER_DEVICE_MODBUS_MODBUS_SLAVE_CONNECTION_H_
#define SERVER_DEVICE_MODBUS_MODBUS_SLAVE_CONNECTION_H_

#include <cstddef>
#include <memory>

#include "server/device/modbus/connection.h"

namespace modbus {

class ModbusSlaveConnection : public ModbusConnection {
 protected:
  // ModbusConnection:
  std::unique_ptr<net::MessageReader> CreateSerialReader() const override;

  // DeviceConnection:
  void ProcessMessage(const char* data, size_t size) override;
};

}  // namespace modbus

#endif  // SERVER_DEVICE_MODBUS_MODBUS_SLAVE_CONNECTION_H_
