// `modbus::Crc16`: the CRC-16 of MODBUS RTU frames (reflected polynomial
// 0xA001, initial register 0xFFFF, no final XOR). The optional CRC protection
// of IEC 60870-5 connections appends the same value, low byte first, so it
// lives here, in the device framework, where both protocols reach it without
// one protocol engine linking the other. Pure function, any thread.

#ifndef SERVER_DEVICE_CRC16_H_
#define SERVER_DEVICE_CRC16_H_

#include <cstddef>
#include <cstdint>

namespace modbus {

// The register as hi * 256 + lo: an RTU frame carries hi first, then lo.
// An empty input gives 0xFFFF.
uint16_t Crc16(const void* data, size_t length);

}  // namespace modbus

#endif  // SERVER_DEVICE_CRC16_H_
