/*
 * Turns channel address text into a checked ModbusChannelAddress, and converts between raw
 * registers and a double according to it. Parsing runs left to right, cutting each token off the
 * front: area, type, number, bit part, then the options after the semicolon. Decoding and encoding
 * follow the type and swap flags found there, and must keep the same byte and word order, or a
 * written value would read back differently. Nothing is kept between calls.
 */
#include "server/device/modbus/channel_address.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"

namespace modbus {

namespace {

// Indexed by the enum's numeric value in both directions, so the order must follow ModbusArea; the
// type names below are tied to ModbusDataType in the same way.
constexpr const char* kChannelAreaNames[] = {"DISCINPUT", "COIL", "INPUTREG",
                                      "HOLDREG"};
constexpr const char* kChannelTypeNames[] = {"BOOL",  "UINT8", "UINT16",
                                      "UINT32", "INT8", "INT16",
                                      "INT32", "FLOAT", "DOUBLE"};

bool FindAreaName(std::string_view token, ModbusArea& area) {
  for (int i = 0; i < static_cast<int>(std::size(kChannelAreaNames)); ++i) {
    if (base::EqualsCaseInsensitiveASCII(token, kChannelAreaNames[i])) {
      area = static_cast<ModbusArea>(i);
      return true;
    }
  }
  return false;
}

bool FindTypeName(std::string_view token, ModbusDataType& type) {
  for (int i = 0; i < static_cast<int>(std::size(kChannelTypeNames)); ++i) {
    if (base::EqualsCaseInsensitiveASCII(token, kChannelTypeNames[i])) {
      type = static_cast<ModbusDataType>(i);
      return true;
    }
  }
  return false;
}

// Splits `text` at the first `separator`: returns the part before it and
// leaves the rest (empty when there is no separator) in `text`.
std::string_view TakeAddressToken(std::string_view& text, char separator,
                           bool* had_separator = nullptr) {
  // The flag tells a text without a separator from one that ends in it, as both leave the rest
  // empty.
  auto pos = text.find(separator);
  if (had_separator)
    *had_separator = pos != std::string_view::npos;
  if (pos == std::string_view::npos) {
    auto token = text;
    text = {};
    return token;
  }
  auto token = text.substr(0, pos);
  text.remove_prefix(pos + 1);
  return token;
}

[[noreturn]] void FailAddress(const char* text) {
  throw std::runtime_error(text);
}

uint16_t SwapRegisterBytes(uint16_t value) {
  return static_cast<uint16_t>((value << 8) | (value >> 8));
}

}  // namespace

const char* ToString(ModbusArea area) {
  int index = static_cast<int>(area);
  return index >= 0 && index < static_cast<int>(std::size(kChannelAreaNames))
             ? kChannelAreaNames[index]
             : "UNKNOWN";
}

const char* ToString(ModbusDataType type) {
  int index = static_cast<int>(type);
  return index >= 0 && index < static_cast<int>(std::size(kChannelTypeNames))
             ? kChannelTypeNames[index]
             : "UNKNOWN";
}

bool DecodeAreaAddress(uint32_t number, ModbusArea& area, uint32_t& offset) {
  // Zero wraps to 4294967295 and so fails the range check below. 40001 gives 40000, which is block
  // 4 and offset 0; 50000 gives block 4 and offset 9999.
  const uint32_t a = number - 1;
  if (a > 49999)
    return false;
  switch (a / 10000) {
    case 0:
      area = COIL;
      break;
    case 1:
      area = DISCINPUT;
      break;
    case 3:
      area = INPUTREG;
      break;
    case 4:
      area = HOLDREG;
      break;
    default:
      return false;
  }
  offset = a % 10000;
  return true;
}

ModbusChannelAddress ParseChannelAddress(std::string_view text) {
  ModbusChannelAddress address;

  std::string_view options = text;
  std::string_view item = TakeAddressToken(options, ';');

  bool more = false;
  std::string_view token = TakeAddressToken(item, ':', &more);
  bool area_known = FindAreaName(token, address.area);
  if (area_known)
    token = TakeAddressToken(item, ':', &more);

  bool type_known = false;
  // A colon after the token means it must be a type, so a bit part needs an explicit one:
  // "UINT16:40001:3" parses, while "40001:3" fails with "Wrong MODBUS data type".
  if (more) {
    if (!FindTypeName(token, address.type))
      FailAddress("Wrong MODBUS data type");
    type_known = true;
    token = TakeAddressToken(item, ':', &more);
  }

  unsigned number = 0;
  if (!base::StringToUint(token, &number) || number == 0)
    FailAddress("Wrong MODBUS address");
  // With a named area the five-digit blocks do not apply: "HOLDREG:5" is offset 4 and
  // "HOLDREG:40001" is offset 40000.
  if (area_known) {
    address.offset = number - 1;
  } else if (!DecodeAreaAddress(number, address.area, address.offset)) {
    FailAddress("Wrong MODBUS address");
  }

  const bool bit_area = address.area == DISCINPUT || address.area == COIL;
  if (!type_known)
    address.type = bit_area ? BOOL : UINT16;
  if (bit_area && address.type != BOOL)
    FailAddress("Only BOOL data type allowed for coils");

  // Whatever follows the number is the bit part.
  std::string_view bits = item;
  if (!bits.empty()) {
    switch (address.type) {
      case BOOL:
      case UINT8:
      case UINT16:
      case INT8:
      case INT16:
        break;
      default:
        FailAddress("Wrong data type");
    }
    address.bit_mode = true;
    bool has_count = false;
    std::string_view first_text = TakeAddressToken(bits, '+', &has_count);
    unsigned first = 0;
    uint64_t count = 1;
    if (!base::StringToUint(first_text, &first))
      FailAddress("Wrong bit part");
    // The number after '+' counts extra bits: "3+2" covers bits 3 to 5, giving shift 2 and count
    // 3. A bare "3+" means one bit.
    if (has_count && !bits.empty()) {
      unsigned extra = 0;
      if (!base::StringToUint(bits, &extra))
        FailAddress("Wrong bit part");
      count = uint64_t{extra} + 1;
    }
    // Checked apart so that no sum can wrap.
    if (first == 0 || first > 16 || count > 17 - first)
      FailAddress("Wrong bit part");
    address.bit_shift = static_cast<int>(first - 1);
    address.bit_count = static_cast<int>(count);
  }

  // The range check below needs this count: "HOLDREG:65536" is offset 65535, which fits as UINT16
  // but not as a two-register FLOAT.
  switch (address.type) {
    case UINT32:
    case INT32:
    case FLOAT:
      address.register_count = 2;
      break;
    case DOUBLE:
      address.register_count = 4;
      break;
    default:
      address.register_count = 1;
      break;
  }

  // An explicit area takes any offset, but requests carry it in 16 bits.
  if (uint64_t{address.offset} + address.register_count > kModbusAddressSpace)
    FailAddress("Wrong MODBUS address");

  // Unknown options are passed over without an error.
  while (!options.empty()) {
    std::string_view option = TakeAddressToken(options, ';');
    if (base::EqualsCaseInsensitiveASCII(option, "SwapBytes"))
      address.swap_bytes = true;
    else if (base::EqualsCaseInsensitiveASCII(option, "SwapWords"))
      address.swap_words = true;
  }

  return address;
}

double DecodeChannelValue(const uint16_t* registers,
                          const ModbusChannelAddress& address) {
  const uint16_t r0 = registers[0];
  if (address.bit_mode) {
    // For shift 2 and count 3 the mask is 7, so register 0x0014 gives 5. A BOOL reports whether
    // any of the selected bits is set.
    uint32_t mask = (uint32_t{1} << address.bit_count) - 1;
    uint32_t v = (uint32_t{r0} >> address.bit_shift) & mask;
    return address.type == BOOL ? (v != 0 ? 1.0 : 0.0) : static_cast<double>(v);
  }

  switch (address.type) {
    case BOOL:
      return r0 != 0 ? 1.0 : 0.0;
    case UINT8:
      return static_cast<uint8_t>(r0 & 0xFF);
    case INT8:
      return static_cast<int8_t>(static_cast<uint8_t>(r0 & 0xFF));
    case UINT16:
    case INT16: {
      uint16_t v = address.swap_bytes ? SwapRegisterBytes(r0) : r0;
      return address.type == UINT16 ? static_cast<double>(v)
                                    : static_cast<int16_t>(v);
    }
    case UINT32:
    case INT32:
    case FLOAT: {
      uint16_t r[2] = {r0, registers[1]};
      if (address.swap_bytes) {
        r[0] = SwapRegisterBytes(r[0]);
        r[1] = SwapRegisterBytes(r[1]);
      }
      if (address.swap_words)
        std::swap(r[0], r[1]);
      // The first register is the low word: registers 1 and 2 give 0x00020001, or 131073, and with
      // SwapWords 0x00010002, or 65538.
      uint32_t bits = uint32_t{r[0]} | (uint32_t{r[1]} << 16);
      if (address.type == UINT32)
        return bits;
      if (address.type == INT32)
        return static_cast<int32_t>(bits);
      return std::bit_cast<float>(bits);
    }
    case DOUBLE: {
      uint16_t r[4] = {r0, registers[1], registers[2], registers[3]};
      if (address.swap_bytes) {
        for (auto& reg : r)
          reg = SwapRegisterBytes(reg);
      }
      // Words trade places within each pair only, so 1, 2, 3, 4 becomes 2, 1, 4, 3;
      // EncodeChannelValue does the same.
      if (address.swap_words) {
        std::swap(r[0], r[1]);
        std::swap(r[2], r[3]);
      }
      uint64_t bits = uint64_t{r[0]} | (uint64_t{r[1]} << 16) |
                      (uint64_t{r[2]} << 32) | (uint64_t{r[3]} << 48);
      return std::bit_cast<double>(bits);
    }
  }
  return 0;
}

// Works out the bit pattern first, cuts it into 16-bit pieces, low word first, and swaps last.
// Each swap undoes itself and byte and word swaps do not affect each other, so the order used in
// decoding serves here too. On false the vector is left empty.
bool EncodeChannelValue(double value, const ModbusChannelAddress& address,
                        std::vector<uint16_t>& registers) {
  registers.clear();
  uint64_t bits = 0;
  int count = 1;
  switch (address.type) {
    case FLOAT: {
      // NaN and infinities pass, as a float can carry them; a finite value beyond its range is
      // refused before the cast, whose result would be undefined.
      if (std::isfinite(value) &&
          std::fabs(value) > std::numeric_limits<float>::max()) {
        return false;
      }
      bits = std::bit_cast<uint32_t>(static_cast<float>(value));
      count = 2;
      break;
    }
    case DOUBLE:
      bits = std::bit_cast<uint64_t>(value);
      count = 4;
      break;
    default: {
      // Truncation through int64 keeps the two's-complement pattern of
      // negative values; outside this range no 32-bit pattern is meant.
      if (!std::isfinite(value) || value < -2147483648.0 ||
          value >= 4294967296.0) {
        return false;
      }
      // -1 becomes 0xFFFFFFFF, stored as 0xFFFF in each register, and 2.9 becomes 2.
      bits = static_cast<uint32_t>(static_cast<int64_t>(value));
      count = address.type == UINT32 || address.type == INT32 ? 2 : 1;
      break;
    }
  }

  registers.resize(count);
  for (int i = 0; i < count; ++i)
    registers[i] = static_cast<uint16_t>(bits >> (16 * i));

  if (count == 1) {
    // The 8-bit types and BOOL skip the byte swap because DecodeChannelValue reads them unswapped.
    if (address.swap_bytes && (address.type == UINT16 || address.type == INT16))
      registers[0] = SwapRegisterBytes(registers[0]);
    return true;
  }
  if (address.swap_bytes) {
    for (auto& reg : registers)
      reg = SwapRegisterBytes(reg);
  }
  if (address.swap_words) {
    std::swap(registers[0], registers[1]);
    if (count == 4)
      std::swap(registers[2], registers[3]);
  }
  return true;
}

}  // namespace modbus
