#include "server/device/modbus/modbus_request_reader.h"

#include <cstdint>

namespace modbus {

std::unique_ptr<net::MessageReader> ModbusRequestReaderSerial::Clone() {
  return std::make_unique<ModbusRequestReaderSerial>();
}

bool ModbusRequestReaderSerial::GetMessageSize(const char* data, size_t size,
                                               size_t& message_size) {
  if (size < 2) {
    message_size = 2;
    return true;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const uint8_t function = bytes[1];
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      message_size = 8;
      return true;
    case 16:
      // Unit, function, start, quantity, byte count; then the values and
      // the CRC. A byte count too large for the buffer closes the stream.
      message_size = size < 7 ? 7 : 9 + size_t{bytes[6]};
      return true;
    default:
      logger->WriteF(kLogSeverityError, "Bad function - %02Xh", function);
      return false;
  }
}

}  // namespace modbus
