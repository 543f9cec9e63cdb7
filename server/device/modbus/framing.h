// MODBUS application data units: a PDU and a unit number framed for MODBUS
// RTU (unit, PDU, CRC-16) or MODBUS TCP (MBAP header, PDU), and the two
// frame readers that cut a byte stream into such frames for
// `net::MessageTransport`. The link's `Protocol` 2 selects TCP; every other
// value, "ASCII" included, selects RTU. Encoding and decoding are pure
// functions (any thread); a reader belongs to one transport (io thread).

#ifndef SERVER_DEVICE_MODBUS_FRAMING_H_
#define SERVER_DEVICE_MODBUS_FRAMING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "net/message_reader.h"

namespace modbus {

inline constexpr int kModbusProtocolTcp = 2;
// Function code and data.
inline constexpr size_t kMaxPduSize = 253;

// RTU: unit, PDU, CRC (high byte first). TCP: transaction id, protocol id 0,
// length, unit, PDU.
std::vector<uint8_t> EncodeAdu(int protocol, uint8_t unit,
                               std::span<const uint8_t> pdu,
                               uint16_t transaction_id = 0);

// Returns the PDU and sets `unit` (and, for TCP, `transaction_id` when
// given). Throws std::runtime_error "Message too short", "read error" or
// "Bad CRC".
std::vector<uint8_t> DecodeAdu(int protocol, std::span<const uint8_t> frame,
                               uint8_t& unit,
                               uint16_t* transaction_id = nullptr);

// MBAP frames: 7-byte header and at most a 253-byte PDU.
class ModbusMessageReaderTcp : public net::MessageReaderImpl<260> {
 public:
  std::unique_ptr<net::MessageReader> Clone() override;
  bool GetMessageSize(const char* data, size_t size,
                      size_t& message_size) override;
};

// RTU responses: the length follows from the function code.
class ModbusMessageReaderSerial : public net::MessageReaderImpl<256> {
 public:
  std::unique_ptr<net::MessageReader> Clone() override;
  bool GetMessageSize(const char* data, size_t size,
                      size_t& message_size) override;
};

}  // namespace modbus

#endif  // SERVER_DEVICE_MODBUS_FRAMING_H_
