// `modbus::ModbusRequestReaderSerial`: cuts the requests that an upstream
// master sends over a serial line into RTU frames. A request's length
// follows from its function code, with the request lengths of the MODBUS
// serial-line standard for the functions the register image answers: 1 to
// 5 are eight bytes (unit, function, two 16-bit fields, CRC), and 16 is
// seven header bytes, the byte count of values, and the CRC. Any other
// function cannot start a request here: the reader answers false (the
// framing drops one byte when resynchronisation is on), as the response
// reader does.
//
// Owned by one `net::MessageTransport`; io thread only.

#ifndef SERVER_DEVICE_MODBUS_MODBUS_REQUEST_READER_H_
#define SERVER_DEVICE_MODBUS_MODBUS_REQUEST_READER_H_

#include <cstddef>
#include <memory>

#include "net/message_reader.h"

namespace modbus {

// Unit, at most a 253-byte PDU, CRC.
class ModbusRequestReaderSerial : public net::MessageReaderImpl<256> {
 public:
  std::unique_ptr<net::MessageReader> Clone() override;
  bool GetMessageSize(const char* data, size_t size,
                      size_t& message_size) override;
};

}  // namespace modbus

#endif  // SERVER_DEVICE_MODBUS_MODBUS_REQUEST_READER_H_
