// Reading and writing the big-endian fields of one MODBUS PDU, checked
// against its ends: reading past the end of a received PDU throws
// std::runtime_error "read error", and writing beyond the 253 bytes of a PDU
// throws std::runtime_error "Write error". Used by the request engine and
// the register image; plain values, any thread.

#ifndef SERVER_DEVICE_MODBUS_MODBUS_PDU_H_
#define SERVER_DEVICE_MODBUS_MODBUS_PDU_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "server/device/modbus/framing.h"

namespace modbus {

class PduReader {
 public:
  explicit PduReader(std::span<const uint8_t> pdu) : pdu_(pdu) {}

  uint8_t Byte() {
    if (pos_ >= pdu_.size())
      throw std::runtime_error("read error");
    return pdu_[pos_++];
  }
  uint16_t Word() {
    const uint16_t high = Byte();
    return static_cast<uint16_t>((high << 8) | Byte());
  }
  size_t remaining() const { return pdu_.size() - pos_; }
  std::span<const uint8_t> Rest() const { return pdu_.subspan(pos_); }

 private:
  std::span<const uint8_t> pdu_;
  size_t pos_ = 0;
};

class PduWriter {
 public:
  // The low 8 or 16 bits of `value`.
  void Byte(uint32_t value) {
    if (pdu_.size() >= kMaxPduSize)
      throw std::runtime_error("Write error");
    pdu_.push_back(static_cast<uint8_t>(value));
  }
  void Word(uint32_t value) {
    Byte(value >> 8);
    Byte(value);
  }
  std::vector<uint8_t> Take() { return std::move(pdu_); }

 private:
  std::vector<uint8_t> pdu_;
};

}  // namespace modbus

#endif  // SERVER_DEVICE_MODBUS_MODBUS_PDU_H_
