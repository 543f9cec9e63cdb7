// Parses arbitrary text as a MODBUS channel address. A parsed address must
// stay inside the 16-bit address space and its bits inside one register,
// and its value must decode and encode without reading past its registers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "server/device/modbus/channel_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256)
    return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  modbus::ModbusChannelAddress address;
  try {
    address = modbus::ParseChannelAddress(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (uint64_t{address.offset} + address.register_count >
      modbus::kModbusAddressSpace) {
    std::abort();
  }
  if (address.register_count != 1 && address.register_count != 2 &&
      address.register_count != 4) {
    std::abort();
  }
  if (address.bit_shift < 0 || address.bit_count < 1 ||
      address.bit_shift + address.bit_count > 16) {
    std::abort();
  }
  std::vector<uint16_t> registers(address.register_count, 0xA55A);
  double value = modbus::DecodeChannelValue(registers.data(), address);
  std::vector<uint16_t> written;
  if (modbus::EncodeChannelValue(value, address, written) &&
      written.size() != static_cast<size_t>(address.register_count)) {
    std::abort();
  }
  return 0;
}
