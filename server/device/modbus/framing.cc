/*
 * Builds and parses MODBUS frames, and tells a stream transport how long the next frame is. A
 * reader sizes a frame from its opening bytes; DecodeAdu then takes the whole frame and strips the
 * header or the CRC. The readers don't check the CRC, and DecodeAdu doesn't compare the TCP length
 * field with the frame it gets.
 */
#include "server/device/modbus/framing.h"

#include <stdexcept>

#include "server/device/crc16.h"

namespace modbus {

std::vector<uint8_t> EncodeAdu(int protocol, uint8_t unit,
                               std::span<const uint8_t> pdu,
                               uint16_t transaction_id) {
  std::vector<uint8_t> frame;
  if (protocol == kModbusProtocolTcp) {
    // The length field counts the unit byte too, so a 5-byte PDU gives 6 in a 12-byte frame.
    const size_t length = pdu.size() + 1;
    frame.reserve(7 + pdu.size());
    frame.push_back(static_cast<uint8_t>(transaction_id >> 8));
    frame.push_back(static_cast<uint8_t>(transaction_id));
    frame.push_back(0);
    frame.push_back(0);
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length));
    frame.push_back(unit);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
  }
  frame.reserve(pdu.size() + 3);
  frame.push_back(unit);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  const uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc));
  return frame;
}

std::vector<uint8_t> DecodeAdu(int protocol, std::span<const uint8_t> frame,
                               uint8_t& unit, uint16_t* transaction_id) {
  if (protocol == kModbusProtocolTcp) {
    // The header's length was used by the reader that cut the frame.
    if (frame.size() < 6)
      throw std::runtime_error("Message too short");
    // A length field of 0 makes the TCP reader cut such a frame: byte 6, the unit, is missing.
    if (frame.size() == 6)
      throw std::runtime_error("read error");
    if (transaction_id)
      *transaction_id = static_cast<uint16_t>((frame[0] << 8) | frame[1]);
    unit = frame[6];
    return std::vector<uint8_t>(frame.begin() + 7, frame.end());
  }
  if (frame.size() < 2)
    throw std::runtime_error("Message too short");
  // The size check above keeps this subtraction from wrapping.
  const size_t body = frame.size() - 2;
  const uint16_t crc = Crc16(frame.data(), body);
  if (frame[body] != static_cast<uint8_t>(crc >> 8) ||
      frame[body + 1] != static_cast<uint8_t>(crc)) {
    throw std::runtime_error("Bad CRC");
  }
  // Two bytes with a matching CRC carry no unit.
  if (body == 0)
    throw std::runtime_error("read error");
  // Set only after the checks, so a throw leaves the caller's `unit` as it was.
  unit = frame[0];
  return std::vector<uint8_t>(frame.begin() + 1, frame.begin() + body);
}

std::unique_ptr<net::MessageReader> ModbusMessageReaderTcp::Clone() {
  return std::make_unique<ModbusMessageReaderTcp>();
}

bool ModbusMessageReaderTcp::GetMessageSize(const char* data, size_t size,
                                            size_t& message_size) {
  if (size < 6) {
    message_size = 6;
    return true;
  }
  // Where char is signed, a length byte of 0x80 or more would otherwise turn negative.
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  message_size = 6 + ((size_t{bytes[4]} << 8) | bytes[5]);
  return true;
}

std::unique_ptr<net::MessageReader> ModbusMessageReaderSerial::Clone() {
  return std::make_unique<ModbusMessageReaderSerial>();
}

bool ModbusMessageReaderSerial::GetMessageSize(const char* data, size_t size,
                                               size_t& message_size) {
  if (size < 2) {
    message_size = 2;
    return true;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const uint8_t function = bytes[1];
  // Exception responses are unit, function, code and CRC, whatever the function.
  if (function & 0x80) {
    message_size = 5;
    return true;
  }
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
      // Byte 2 counts the data bytes; unit, function, count and CRC add 5, so 4 data bytes make 9.
      // Until the count is there, ask for 3 bytes.
      message_size = size < 3 ? 3 : size_t{bytes[2]} + 5;
      return true;
    case 5:
    case 16:
      // Unit, function, address, value or quantity, CRC: 1 + 1 + 2 + 2 + 2.
      message_size = 8;
      return true;
    default:
      logger->WriteF(kLogSeverityError, "Bad function - %02Xh", function);
      return false;
  }
}

}  // namespace modbus
