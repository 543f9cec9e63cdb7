/*
 * Encodes transmission item values into per-area byte arrays and answers request PDUs from them.
 * Reset picks the map and passes its live items to UpdateItem, which stores each value;
 * BuildResponse decodes a request, then reads through GetBit and GetRegister or writes through
 * WriteCoil and WriteRegisters. Writes go to the map and leave the bytes alone, so a read right
 * after a write can still return the old value.
 */
#include "server/device/modbus/modbus_register_image.h"

#include <exception>
#include <stdexcept>

#include "core/variant.h"
#include "server/device/modbus/modbus_pdu.h"

namespace modbus {

void ModbusRegisterImage::Reset(TransmissionMap* map) {
  for (auto& area : areas_)
    area.clear();
  map_ = map;
  if (!map_)
    return;
  const auto& items = map_->items();
  // When two live items share a number, the later one in map order wins, because each update
  // overwrites the same bytes.
  for (size_t i = 0; i < items.size(); ++i) {
    if (map_->IsLive(i))
      UpdateItem(items[i]);
  }
}

void ModbusRegisterImage::UpdateItem(const TransmissionMap::Item& item) {
  ModbusArea area;
  uint32_t offset = 0;
  if (!DecodeAreaAddress(static_cast<uint32_t>(item.info_address), area,
                         offset)) {
    return;
  }
  std::vector<uint8_t>& bytes = areas_[area];
  if (IsBitArea(area)) {
    // Offset 9 needs 9 / 8 + 1 = 2 bytes. New bytes are zero, so the gap below a high offset reads
    // as unset.
    if (bytes.size() < offset / 8 + 1)
      bytes.resize(offset / 8 + 1);
    const uint8_t mask = static_cast<uint8_t>(1u << (offset % 8));
    if (item.value.value.GetOr(false))
      bytes[offset / 8] |= mask;
    else
      bytes[offset / 8] &= static_cast<uint8_t>(~mask);
    return;
  }
  if (bytes.size() < 2 * offset + 2)
    bytes.resize(2 * offset + 2);
  // Only the low 16 bits are kept: -2 is stored as 0xFFFE and 70000 (0x11170) as 0x1170.
  const auto value = static_cast<uint16_t>(item.value.value.GetOr(0));
  bytes[2 * offset] = static_cast<uint8_t>(value >> 8);
  bytes[2 * offset + 1] = static_cast<uint8_t>(value);
}

bool ModbusRegisterImage::GetBit(ModbusArea area, uint32_t offset) const {
  const std::vector<uint8_t>& bytes = areas_[area];
  const uint32_t index = offset / 8;
  return index < bytes.size() && (bytes[index] >> (offset % 8)) & 1;
}

uint16_t ModbusRegisterImage::GetRegister(ModbusArea area,
                                          uint32_t offset) const {
  const std::vector<uint8_t>& bytes = areas_[area];
  // 64 bits: an offset near the top of 32 bits must not wrap onto 0.
  const uint64_t index = uint64_t{offset} * 2;
  if (index + 1 >= bytes.size())
    return 0;
  return static_cast<uint16_t>((bytes[index] << 8) | bytes[index + 1]);
}

std::vector<uint8_t> ModbusRegisterImage::BuildResponse(
    std::span<const uint8_t> pdu) {
  PduReader in(pdu);
  PduWriter out;
  const uint8_t function = in.Byte();
  switch (function) {
    case 1:
    case 2: {
      // Start and quantity are 16-bit on the wire; their sum is not.
      const uint32_t start = in.Word();
      const uint32_t quantity = in.Word();
      // The lower bound also keeps quantity - 1 below from wrapping; the upper one keeps the byte
      // count at 100 or less, so it fits its one-byte field.
      if (quantity < 1 || quantity > kMaxReadBits)
        throw std::exception();
      const ModbusArea area = function == 1 ? COIL : DISCINPUT;
      const uint32_t byte_count = (quantity - 1) / 8 + 1;
      out.Byte(function);
      out.Byte(static_cast<uint8_t>(byte_count));
      for (uint32_t i = 0; i < byte_count; ++i) {
        uint8_t packed = 0;
        // The first bit asked for goes to the lowest bit. With a quantity of 10 the second byte
        // carries bits 8 and 9, and its upper six stay 0 whatever the image holds there.
        for (uint32_t bit = 0; bit < 8 && i * 8 + bit < quantity; ++bit) {
          if (GetBit(area, start + i * 8 + bit))
            packed |= static_cast<uint8_t>(1u << bit);
        }
        out.Byte(packed);
      }
      break;
    }
    case 3:
    case 4: {
      const uint32_t start = in.Word();
      const uint32_t quantity = in.Word();
      if (quantity < 1 || quantity > kMaxReadRegisters)
        throw std::exception();
      const ModbusArea area = function == 3 ? HOLDREG : INPUTREG;
      out.Byte(function);
      out.Byte(static_cast<uint8_t>(2 * quantity));
      for (uint32_t i = 0; i < quantity; ++i)
        out.Word(GetRegister(area, start + i));
      break;
    }
    case 5: {
      const uint16_t address = in.Word();
      const uint16_t value = in.Word();
      if (value != 0xFF00 && value != 0x0000)
        throw std::exception();
      WriteCoil(address, value == 0xFF00);
      out.Byte(function);
      out.Word(address);
      out.Word(value);
      break;
    }
    case 16: {
      const uint16_t start = in.Word();
      const uint16_t quantity = in.Word();
      const uint8_t byte_count = in.Byte();
      // Compared as int, so a quantity of 128 gives 256 and cannot match a one-byte count; at most
      // 127 registers pass.
      if (byte_count != 2 * quantity)
        throw std::exception();
      // All values are read before the first write, so a PDU that ends early throws with no source
      // changed.
      std::vector<uint16_t> values(quantity);
      for (uint16_t& value : values)
        value = in.Word();
      WriteRegisters(start, values);
      out.Byte(function);
      out.Word(start);
      out.Word(quantity);
      break;
    }
    default:
      throw std::exception();
  }
  return out.Take();
}

void ModbusRegisterImage::WriteCoil(uint32_t offset, bool on) {
  if (!map_)
    throw std::exception();
  // Indexed: a write that completes at once may append entries.
  for (size_t i = 0; i < map_->items().size(); ++i) {
    ModbusArea area;
    uint32_t item_offset = 0;
    if (!map_->IsLive(i) ||
        !DecodeAreaAddress(static_cast<uint32_t>(map_->items()[i].info_address),
                           area, item_offset) ||
        area != COIL || item_offset != offset) {
      continue;
    }
    // The result is dropped: the master gets its echo whether or not the source accepts the write.
    map_->Write(i, on ? 1.0 : 0.0, scada::NodeId(), scada::WriteFlags(),
                [](scada::Status&&) {});
  }
}

void ModbusRegisterImage::WriteRegisters(uint32_t start,
                                         const std::vector<uint16_t>& values) {
  if (!map_)
    throw std::exception();
  const uint64_t end = uint64_t{start} + values.size();
  for (size_t i = 0; i < map_->items().size(); ++i) {
    ModbusArea area;
    uint32_t offset = 0;
    if (!map_->IsLive(i) ||
        !DecodeAreaAddress(static_cast<uint32_t>(map_->items()[i].info_address),
                           area, offset) ||
        area != HOLDREG || offset < start || offset >= end) {
      continue;
    }
    // The range check above keeps the index valid: with start 0, the item at 40002 takes
    // values[1]. Registers go out unsigned, so 0xFFFE is written as 65534.
    map_->Write(i, static_cast<double>(values[offset - start]),
                scada::NodeId(), scada::WriteFlags(),
                [](scada::Status&&) {});
  }
}

}  // namespace modbus
