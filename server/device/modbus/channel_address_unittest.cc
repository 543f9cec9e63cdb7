/*
 * Checks the text form of a channel address and the conversion between raw 16-bit registers and
 * doubles. Most tests are tables: each row's text goes through ParseChannelAddress, and the result
 * is either compared field by field or handed on to DecodeChannelValue or EncodeChannelValue.
 * Refused texts are compared by their exact error. The encode table also decodes what it wrote, so
 * that the two directions cannot drift apart. The tests share no state and need no link or device.
 */
#include "server/device/modbus/channel_address.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace modbus {
namespace {

// An accepted text gives an empty string, which matches no row of the reject table, so a text
// parsed by mistake fails its row. An exception of another kind is not caught here and fails the
// test.
std::string ParseError(std::string_view text) {
  try {
    ParseChannelAddress(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Numbers in the text count from 1, offsets from 0. A number without an area also selects the area
// by its range: 10000 is still a coil, at offset 9999, while 10001 is the first discrete input.
// When no type is given, coils and discrete inputs become BOOL and registers UINT16.
TEST(ModbusChannelAddressTest, ParsesAreasTypesAndNumbering) {
  struct Case {
    const char* text;
    ModbusArea area;
    ModbusDataType type;
    uint32_t offset;
    // Registers that one value spans: two for the 32-bit types, four for DOUBLE. The last row
    // starts at offset 65532, so its four registers end exactly at 65535.
    int register_count;
  } cases[] = {
      {"40001", HOLDREG, UINT16, 0, 1},
      {"HOLDREG:1", HOLDREG, UINT16, 0, 1},
      {"holdreg:uint16:1", HOLDREG, UINT16, 0, 1},
      {"UINT16:40001", HOLDREG, UINT16, 0, 1},
      {"1", COIL, BOOL, 0, 1},
      {"10000", COIL, BOOL, 9999, 1},
      {"10001", DISCINPUT, BOOL, 0, 1},
      {"30001", INPUTREG, UINT16, 0, 1},
      {"50000", HOLDREG, UINT16, 9999, 1},
      {"HOLDREG:FLOAT:1", HOLDREG, FLOAT, 0, 2},
      {"InputReg:Double:7", INPUTREG, DOUBLE, 6, 4},
      {"INT32:30005", INPUTREG, INT32, 4, 2},
      {"COIL:BOOL:65536", COIL, BOOL, 65535, 1},
      {"HOLDREG:DOUBLE:65533", HOLDREG, DOUBLE, 65532, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = ParseChannelAddress(c.text);
    EXPECT_EQ(address.area, c.area);
    EXPECT_EQ(address.type, c.type);
    EXPECT_EQ(address.offset, c.offset);
    EXPECT_EQ(address.register_count, c.register_count);
    EXPECT_FALSE(address.bit_mode);
  }
}

// The address limit holds for the last register of a value, not just the first:
// HOLDREG:DOUBLE:65534 starts at offset 65533 and would need 65536. A bit part gives a first bit
// from 1 to 16 and, after the plus, how many more follow, so 2+15 would end at bit 17. In 32 bits
// 1+4294967295 wraps to 0, which a check of the sum alone would let through.
TEST(ModbusChannelAddressTest, RejectsWithExactTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"0", "Wrong MODBUS address"},
      {"20001", "Wrong MODBUS address"},
      {"50001", "Wrong MODBUS address"},
      {"abc", "Wrong MODBUS address"},
      {"", "Wrong MODBUS address"},
      {"HOLDREG", "Wrong MODBUS address"},
      {"HOLDREG:-1", "Wrong MODBUS address"},
      {"HOLDREG:4294967296", "Wrong MODBUS address"},
      // Offsets past the 16-bit address space of the requests.
      {"HOLDREG:65537", "Wrong MODBUS address"},
      {"HOLDREG:FLOAT:65536", "Wrong MODBUS address"},
      {"HOLDREG:DOUBLE:65534", "Wrong MODBUS address"},
      {"HOLDREG:4294967295", "Wrong MODBUS address"},
      {"COIL:FLOAT:1", "Only BOOL data type allowed for coils"},
      {"UINT16:10001", "Only BOOL data type allowed for coils"},
      {"40001:3", "Wrong MODBUS data type"},
      {"HOLDREG:REAL:1", "Wrong MODBUS data type"},
      {"HOLDREG:FLOAT:1:1", "Wrong data type"},
      {"HOLDREG:DOUBLE:1:1", "Wrong data type"},
      {"HOLDREG:UINT16:1:2+15", "Wrong bit part"},
      {"HOLDREG:UINT16:1:0", "Wrong bit part"},
      {"HOLDREG:UINT16:1:17", "Wrong bit part"},
      {"HOLDREG:UINT16:1:x", "Wrong bit part"},
      {"HOLDREG:UINT16:1:1+x", "Wrong bit part"},
      // Sums that would wrap in 32 bits.
      {"HOLDREG:UINT16:1:1+4294967295", "Wrong bit part"},
      {"HOLDREG:UINT16:1:4294967295+2", "Wrong bit part"},
      {"HOLDREG:UINT16:1:3+4294967290", "Wrong bit part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseError(c.text), c.error);
  }
}

TEST(ModbusChannelAddressTest, ParsesBitPartsAndOptions) {
  auto all = ParseChannelAddress("HOLDREG:UINT16:1:1+15");
  EXPECT_TRUE(all.bit_mode);
  EXPECT_EQ(all.bit_shift, 0);
  EXPECT_EQ(all.bit_count, 16);

  auto third = ParseChannelAddress("HOLDREG:UINT16:1:3");
  EXPECT_TRUE(third.bit_mode);
  EXPECT_EQ(third.bit_shift, 2);
  EXPECT_EQ(third.bit_count, 1);
  // Bit 3, counted from 1, has the weight 4, so shifting by 2 and keeping one bit gives 1.
  uint16_t reg = 4;
  EXPECT_EQ(DecodeChannelValue(&reg, third), 1.0);

  // Here the number supplies the area, so the bit part is the third field, not the fourth.
  auto top = ParseChannelAddress("UINT16:40001:16");
  EXPECT_EQ(top.bit_shift, 15);

  // Option names match in either case, and an unknown one such as Other is ignored, not refused.
  auto options = ParseChannelAddress("HOLDREG:FLOAT:1;swapwords;Other");
  EXPECT_TRUE(options.swap_words);
  EXPECT_FALSE(options.swap_bytes);
  auto both = ParseChannelAddress("INT32:40001;SWAPBYTES;SwapWords");
  EXPECT_TRUE(both.swap_words);
  EXPECT_TRUE(both.swap_bytes);
}

// The low word comes first: {5, 3} is 3 * 65536 + 5 = 196613. For a DOUBLE, SwapWords exchanges
// the words within each pair and does not reverse all four, so 0x3FF0 moves from the fourth place
// to the third. BOOL is true for a register that is not zero, even when its low byte is.
TEST(ModbusChannelAddressTest, DecodesEveryTypeAndSwap) {
  struct Case {
    const char* text;
    // Must hold as many registers as the type spans, because the decoder gets a bare pointer
    // without a length.
    std::vector<uint16_t> registers;
    double value;
  } cases[] = {
      {"HOLDREG:BOOL:1", {0x0100}, 1},
      {"HOLDREG:BOOL:1", {0}, 0},
      {"HOLDREG:UINT8:1", {0x1234}, 0x34},
      {"HOLDREG:UINT8:1;SwapBytes", {0x1234}, 0x34},
      {"HOLDREG:INT8:1", {0x12F0}, -16},
      {"HOLDREG:UINT16:1", {0xFFFE}, 65534},
      {"HOLDREG:UINT16:1;SwapBytes", {0x1234}, 0x3412},
      {"HOLDREG:INT16:1", {0xFFFE}, -2},
      {"HOLDREG:INT16:1;SwapBytes", {0xFEFF}, -2},
      {"HOLDREG:UINT32:1", {5, 3}, 3 * 65536 + 5},
      {"HOLDREG:UINT32:1;SwapWords", {3, 5}, 3 * 65536 + 5},
      {"HOLDREG:UINT32:1;SwapBytes", {0x0500, 0x0300}, 3 * 65536 + 5},
      {"HOLDREG:UINT32:1;SwapBytes;SwapWords", {0x0300, 0x0500},
       3 * 65536 + 5},
      {"HOLDREG:INT32:1", {0xFFFF, 0xFFFF}, -1},
      {"HOLDREG:FLOAT:1", {0x0000, 0x3F80}, 1.0},
      {"HOLDREG:FLOAT:1;SwapWords", {0x3F80, 0x0000}, 1.0},
      {"HOLDREG:FLOAT:1;SwapBytes", {0x0000, 0x803F}, 1.0},
      // 1.0 is 0x3FF0000000000000.
      {"HOLDREG:DOUBLE:1", {0, 0, 0, 0x3FF0}, 1.0},
      {"HOLDREG:DOUBLE:1;SwapWords", {0, 0, 0x3FF0, 0}, 1.0},
      {"HOLDREG:DOUBLE:1;SwapBytes", {0, 0, 0, 0xF03F}, 1.0},
      // Bit parts ignore the swap options and read signed types unsigned.
      {"HOLDREG:INT16:1:9+7;SwapBytes", {0xFF00}, 255},
      {"HOLDREG:BOOL:1:2", {0x0001}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // In the INT16 bit row, 9+7 selects the upper eight bits, 0xFF00 >> 8 = 255; swapping the
    // bytes first would give 0. Exact comparison works because a double holds each expected value
    // without rounding.
    EXPECT_EQ(DecodeChannelValue(c.registers.data(),
                                 ParseChannelAddress(c.text)),
              c.value);
  }
}

// Integer types drop the fraction, so 7.9 is stored as 7. As INT32, -2 is 0xFFFFFFFE, and
// SwapWords puts its high word 0xFFFF first. The rows with 4294967295 and -2147483648 are the
// outermost values that their types accept.
TEST(ModbusChannelAddressTest, EncodesWritesAsTheyDecode) {
  struct Case {
    const char* text;
    double value;
    std::vector<uint16_t> registers;
  } cases[] = {
      {"HOLDREG:UINT32:1", 3 * 65536 + 5, {5, 3}},
      {"HOLDREG:FLOAT:1", 1.5, {0x0000, 0x3FC0}},
      {"HOLDREG:INT16:1", -1, {0xFFFF}},
      {"HOLDREG:UINT16:1", 7.9, {7}},
      {"HOLDREG:UINT16:1;SwapBytes", 0x1234, {0x3412}},
      {"HOLDREG:UINT8:1;SwapBytes", 0x1234, {0x1234}},
      {"HOLDREG:INT32:1;SwapWords", -2, {0xFFFF, 0xFFFE}},
      {"HOLDREG:UINT32:1", 4294967295.0, {0xFFFF, 0xFFFF}},
      {"HOLDREG:INT32:1", -2147483648.0, {0x0000, 0x8000}},
      {"HOLDREG:DOUBLE:1;SwapBytes;SwapWords", 1.0, {0, 0, 0xF03F, 0}},
      {"COIL:1", 1, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = ParseChannelAddress(c.text);
    std::vector<uint16_t> registers;
    // An assertion rather than an expectation: after a refused write the decode below might read
    // registers that are not there.
    ASSERT_TRUE(EncodeChannelValue(c.value, address, registers));
    EXPECT_EQ(registers, c.registers);
    // A fraction need not survive the trip, as 7.9 comes back as 7. UINT8 is left out because its
    // write stores all of 0x1234 while its read returns only 0x34. Each value in the table fits
    // int64_t, which the cast requires.
    if (address.type != UINT8 && c.value == static_cast<int64_t>(c.value)) {
      EXPECT_EQ(DecodeChannelValue(registers.data(), address), c.value);
    }
  }
}

// The finite 32-bit rows lie one past the limits that the encode table accepts. For FLOAT, 1e39 is
// beyond the largest finite value, about 3.4e38.
TEST(ModbusChannelAddressTest, RefusesValuesTheTypeCannotHold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"HOLDREG:UINT16:1", nan},
      {"HOLDREG:UINT16:1", inf},
      {"HOLDREG:INT32:1", -inf},
      {"HOLDREG:UINT32:1", 4294967296.0},
      {"HOLDREG:INT32:1", -2147483649.0},
      {"COIL:1", 1e300},
      {"HOLDREG:FLOAT:1", 1e39},
      {"HOLDREG:FLOAT:1", -1e39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint16_t> registers;
    EXPECT_FALSE(EncodeChannelValue(c.value, ParseChannelAddress(c.text),
                                    registers));
  }
  // Infinity and NaN have encodings of their own in the floating-point types, so these writes
  // succeed where the integer types refuse them.
  std::vector<uint16_t> registers;
  EXPECT_TRUE(EncodeChannelValue(inf, ParseChannelAddress("HOLDREG:FLOAT:1"),
                                 registers));
  EXPECT_TRUE(EncodeChannelValue(nan, ParseChannelAddress("HOLDREG:DOUBLE:1"),
                                 registers));
}

TEST(ModbusChannelAddressTest, NamesAreasAndTypes) {
  EXPECT_STREQ(ToString(HOLDREG), "HOLDREG");
  // A value without a name still gives printable text, so callers can log it without a check.
  EXPECT_STREQ(ToString(static_cast<ModbusArea>(4)), "UNKNOWN");
  EXPECT_STREQ(ToString(DOUBLE), "DOUBLE");
  EXPECT_STREQ(ToString(static_cast<ModbusDataType>(-1)), "UNKNOWN");
}

}  // namespace
}  // namespace modbus
