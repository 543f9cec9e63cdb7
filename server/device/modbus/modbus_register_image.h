// `modbus::ModbusRegisterImage`: what a MODBUS unit shows an upstream master
// when the server serves it as a slave. The device's transmission items fill
// it: each item's information address is a five-digit MODBUS number (1 is
// coil 0, 10001 discrete input 0, 30001 input register 0, 40001 holding
// register 0), and its source's last value is the bit or register there.
// `BuildResponse` answers the read functions 1 to 4 from the image and
// passes the writes of functions 5 and 16 to the items' sources; the image
// itself changes only when the sources' values come back through the map.
//
// Owned by its `modbus::ModbusDevice`, which keeps it in step with its
// transmission map; io thread only.

#ifndef SERVER_DEVICE_MODBUS_MODBUS_REGISTER_IMAGE_H_
#define SERVER_DEVICE_MODBUS_MODBUS_REGISTER_IMAGE_H_

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "server/device/modbus/channel_address.h"
#include "server/device/transmission_map.h"

namespace modbus {

class ModbusRegisterImage {
 public:
  // Reads of more than these are refused: an answer must fit one PDU.
  static constexpr uint32_t kMaxReadBits = 800;
  static constexpr uint32_t kMaxReadRegisters = 50;

  ModbusRegisterImage() = default;
  ModbusRegisterImage(const ModbusRegisterImage&) = delete;
  ModbusRegisterImage& operator=(const ModbusRegisterImage&) = delete;

  // Empties the image and fills it again from the live entries of `map`
  // (null: none). Entries that no longer follow their source keep an old
  // value and are skipped, so that they never hide the live one.
  void Reset(TransmissionMap* map);
  // Puts the item's value at its number; an item whose number names no
  // area is left out.
  void UpdateItem(const TransmissionMap::Item& item);

  // The answer to one request PDU. Throws std::runtime_error "read error"
  // for a PDU that ends early, and std::exception for an unsupported
  // function, a quantity beyond the limits, a bad coil value or a byte count
  // that does not match. No MODBUS exception response is ever built: a
  // request that fails ends the master's connection.
  std::vector<uint8_t> BuildResponse(std::span<const uint8_t> pdu);

  // Write to the source of every live coil item at `offset`, or of every
  // live holding-register item in the range. Throw std::exception while no
  // map is known.
  void WriteCoil(uint32_t offset, bool on);
  void WriteRegisters(uint32_t start, const std::vector<uint16_t>& values);

  // Bits and registers past the end of an area read as 0.
  bool GetBit(ModbusArea area, uint32_t offset) const;
  uint16_t GetRegister(ModbusArea area, uint32_t offset) const;

  TransmissionMap* transmission_map() const { return map_; }

 private:
  static bool IsBitArea(ModbusArea area) {
    return area == COIL || area == DISCINPUT;
  }

  TransmissionMap* map_ = nullptr;
  // Bit areas: bit i is bit (i % 8) of byte i / 8. Register areas:
  // register i is bytes 2i (high) and 2i + 1 (low). Grown on demand,
  // shrunk only by Reset.
  std::array<std::vector<uint8_t>, kModbusAreaCount> areas_;
};

}  // namespace modbus

#endif  // SERVER_DEVICE_MODBUS_MODBUS_REGISTER_IMAGE_H_
