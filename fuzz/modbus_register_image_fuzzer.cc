// Answers one request PDU from a register image filled with arbitrary items.
// Input: an item count octet, then per item a 16-bit big-endian number
// (offset by 0 or 40000 by its top bit, so that every area is reached) and
// a 16-bit value; the rest, at most 253 bytes, is the request PDU. The
// request lies in a buffer of its exact size, so that a read past it is
// caught; an answer is never longer than one PDU, and a request that fails
// throws a std::exception and nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_register_image.h"
#include "server/device/transmission_map.h"

namespace {

// Every entry live; upstream writes are counted and answered at once.
class FuzzTransmissionMap : public TransmissionMap {
 public:
  void Add(int32_t info_address, int value) {
    const size_t index = AddItem(info_address);
    SetItemValue(index, scada::DataValue(scada::Variant(value), 0, {}, {}),
                 false);
  }
  bool IsLive(size_t index) const override { return true; }
  void Write(size_t index, double value, const scada::NodeId& user_id,
             const scada::WriteFlags& flags,
             scada::StatusCallback callback) override {
    if (index >= items().size() || value < 0 || value > 65535)
      std::abort();
    ++writes;
    callback(scada::StatusCode::Good);
  }

  size_t writes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const size_t item_count = data[0];
  if (size < 1 + 4 * item_count)
    return 0;
  FuzzTransmissionMap map;
  for (size_t i = 0; i < item_count; ++i) {
    const uint8_t* item = data + 1 + 4 * i;
    const int number = ((item[0] & 0x7F) << 8) | item[1];
    map.Add(number + ((item[0] & 0x80) ? 40000 : 0),
            (item[2] << 8) | item[3]);
  }
  const size_t pdu_start = 1 + 4 * item_count;
  const size_t pdu_size = size - pdu_start;
  if (pdu_size > modbus::kMaxPduSize)
    return 0;
  const std::vector<uint8_t> pdu(data + pdu_start, data + size);

  modbus::ModbusRegisterImage image;
  image.Reset(&map);
  try {
    const std::vector<uint8_t> answer = image.BuildResponse(pdu);
    if (answer.empty() || answer.size() > modbus::kMaxPduSize ||
        answer[0] != pdu[0]) {
      std::abort();
    }
  } catch (const std::exception&) {
    // The connection ends; nothing else to check.
  }
  return 0;
}
