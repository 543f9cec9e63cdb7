#include "server/device/crc16.h"

#include <cstdint>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The register shifted bit by bit, returned in the same hi * 256 + lo form.
uint16_t BitwiseCrc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<uint16_t>(crc >> 1);
  }
  return static_cast<uint16_t>((crc << 8) | (crc >> 8));
}

TEST(Crc16Test, KnownAnswers) {
  const struct {
    std::vector<uint8_t> bytes;
    uint16_t crc;
  } kCases[] = {
      {{}, 0xFFFF},
      // Read holding registers 0..9 of slave 1: the frame ends C5 CD.
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xC5CD},
      // Read coils 0x13..0x37 of slave 17: the frame ends 0E 84.
      {{0x11, 0x01, 0x00, 0x13, 0x00, 0x25}, 0x0E84},
      {{0x00}, 0xBF40},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(modbus::Crc16(c.bytes.data(), c.bytes.size()), c.crc)
        << c.bytes.size();
  }
}

TEST(Crc16Test, MatchesBitwiseCrcOnRandomData) {
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> bytes(random() % 300);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    ASSERT_EQ(modbus::Crc16(bytes.data(), bytes.size()),
              BitwiseCrc16(bytes.data(), bytes.size()))
        << "round " << round;
  }
}

}  // namespace
