// Decodes arbitrary bytes as a MODBUS RTU or TCP frame (the first byte picks
// the protocol). A decoded PDU must be the frame less its header and CRC,
// and an RTU frame must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "server/device/modbus/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 300)
    return 0;
  const int protocol = data[0] & 1 ? modbus::kModbusProtocolTcp : data[0] >> 1;
  std::span<const uint8_t> frame(data + 1, size - 1);
  uint8_t unit = 0;
  uint16_t transaction_id = 0;
  std::vector<uint8_t> pdu;
  try {
    pdu = modbus::DecodeAdu(protocol, frame, unit, &transaction_id);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (protocol == modbus::kModbusProtocolTcp) {
    if (pdu.size() + 7 != frame.size() || unit != frame[6])
      std::abort();
    return 0;
  }
  if (pdu.size() + 3 != frame.size())
    std::abort();
  auto encoded = modbus::EncodeAdu(protocol, unit, pdu);
  if (!std::equal(encoded.begin(), encoded.end(), frame.begin(), frame.end()))
    std::abort();
  return 0;
}
