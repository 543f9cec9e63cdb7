// MODBUS channel addresses: the text after the device in a variable
// reference ("40001", "HOLDREG:FLOAT:1;SwapWords", "UINT16:40001:3+2"), its
// parser, the five-digit numbering of areas, and the conversion between a
// channel's registers and its value in both directions. Pure functions, any
// thread.

#ifndef SERVER_DEVICE_MODBUS_CHANNEL_ADDRESS_H_
#define SERVER_DEVICE_MODBUS_CHANNEL_ADDRESS_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace modbus {

enum ModbusArea : int {
  DISCINPUT = 0,
  COIL = 1,
  INPUTREG = 2,
  HOLDREG = 3,
};

inline constexpr int kModbusAreaCount = 4;

enum ModbusDataType : int {
  BOOL = 0,
  UINT8 = 1,
  UINT16 = 2,
  UINT32 = 3,
  INT8 = 4,
  INT16 = 5,
  INT32 = 6,
  FLOAT = 7,
  DOUBLE = 8,
};

// The names of the tables; "UNKNOWN" for any other value.
const char* ToString(ModbusArea area);
const char* ToString(ModbusDataType type);

// The registers of a MODBUS unit are numbered with 16 bits on the wire.
inline constexpr uint32_t kModbusAddressSpace = 65536;

struct ModbusChannelAddress {
  ModbusArea area = DISCINPUT;
  ModbusDataType type = BOOL;
  uint32_t offset = 0;
  int register_count = 1;
  bool bit_mode = false;
  int bit_shift = 0;
  int bit_count = 1;
  bool swap_bytes = false;
  bool swap_words = false;

  bool operator==(const ModbusChannelAddress&) const = default;
};

// Throws std::runtime_error with "Wrong MODBUS data type", "Wrong MODBUS
// address", "Only BOOL data type allowed for coils", "Wrong data type" or
// "Wrong bit part". A parsed address always lies inside the 16-bit address
// space, and its bits inside one register.
ModbusChannelAddress ParseChannelAddress(std::string_view text);

// 1-10000 coils, 10001-20000 discrete inputs, 30001-40000 input registers,
// 40001-50000 holding registers; false for any other number.
bool DecodeAreaAddress(uint32_t number, ModbusArea& area, uint32_t& offset);

// `registers` holds the channel's `register_count` registers in address
// order, already in host order.
double DecodeChannelValue(const uint16_t* registers,
                          const ModbusChannelAddress& address);

// The registers that a write of `value` puts into the channel (the whole
// register, whatever the bit part). False for a value the type cannot hold:
// NaN, an infinity or a value outside [-2^31, 2^32) for the integer types,
// a finite value beyond the float range for FLOAT.
bool EncodeChannelValue(double value, const ModbusChannelAddress& address,
                        std::vector<uint16_t>& registers);

}  // namespace modbus

#endif  // SERVER_DEVICE_MODBUS_CHANNEL_ADDRESS_H_
