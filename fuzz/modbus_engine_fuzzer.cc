// Plays arbitrary requests and responses into a MODBUS request engine.
// Input: a channel count, then per channel an area/type octet and a 16-bit
// offset; then records of one op octet: 0 prepares the next request, 1
// queues a write to the first channel, 2 gives the request up, anything
// else is a response of up to 253 bytes (a length octet, then the PDU).
// Only std::runtime_error may escape the engine, and every write must
// complete exactly once, by the end at the latest.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/time/tick_clock.h"
#include "common/logger.h"
#include "server/device/modbus/channel.h"
#include "server/device/modbus/request_engine.h"

namespace {

class EngineFuzzLogger : public Logger {
 public:
  void Write(LogSeverity severity, const char* message) override {}
};

class EngineFuzzDevice : public modbus::ModbusChannelDevice {
 public:
  void WriteChannel(const modbus::ModbusChannelAddress& address, double value,
                    const scada::NodeId& user_id,
                    const scada::WriteFlags& flags,
                    scada::StatusCallback callback) override {
    engine->QueueChannelWrite(address, value, flags, false,
                              std::move(callback));
  }
  void CallChannel(const scada::NodeId& method_id,
                   const std::vector<scada::Variant>& arguments,
                   const scada::NodeId& user_id,
                   scada::StatusCallback callback) override {}

  modbus::ModbusRequestEngine* engine = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024)
    return 0;
  boost::asio::io_context io_context;
  base::TestTickClock clock;
  EngineFuzzDevice device;
  int writes = 0;
  int completions = 0;
  {
    auto engine = std::make_unique<modbus::ModbusRequestEngine>(
        std::make_shared<EngineFuzzLogger>(), io_context, &clock, [] {},
        [](modbus::ExceptionCode) {});
    device.engine = engine.get();

    size_t pos = 0;
    const size_t channel_count = data[pos++] % 17;
    std::vector<std::shared_ptr<modbus::ModbusChannel>> channels;
    for (size_t i = 0; i < channel_count && pos + 3 <= size; ++i, pos += 3) {
      modbus::ModbusChannelAddress address;
      address.area = static_cast<modbus::ModbusArea>(data[pos] & 3);
      const bool bits =
          address.area == modbus::COIL || address.area == modbus::DISCINPUT;
      address.type = bits ? modbus::BOOL
                          : static_cast<modbus::ModbusDataType>((data[pos] >> 2) % 9);
      address.register_count = address.type == modbus::DOUBLE ? 4
                               : address.type == modbus::UINT32 ||
                                       address.type == modbus::INT32 ||
                                       address.type == modbus::FLOAT
                                   ? 2
                                   : 1;
      address.offset = std::min<uint32_t>((data[pos + 1] << 8) | data[pos + 2],
                                          65536 - address.register_count);
      channels.push_back(
          modbus::ModbusChannel::Create(&device, engine.get(), address));
    }
    engine->Rebuild();

    while (pos < size) {
      const uint8_t op = data[pos++];
      try {
        if (op == 0) {
          engine->PrepareNextRequest();
        } else if (op == 1) {
          if (!channels.empty()) {
            ++writes;
            channels[0]->Write(scada::AttributeId::VALUE, scada::Variant(1.0),
                               scada::WriteFlags(), scada::NodeId(),
                               [&completions](scada::Status&&) {
                                 ++completions;
                               });
          }
        } else if (op == 2) {
          engine->OnTimeout();
        } else {
          if (pos >= size)
            break;
          size_t length = data[pos++] % 254;
          if (length > size - pos)
            length = size - pos;
          engine->HandleResponse(std::span<const uint8_t>(data + pos, length));
          pos += length;
        }
      } catch (const std::exception& e) {
        if (typeid(e) != typeid(std::runtime_error))
          std::abort();
      }
    }
  }
  io_context.run();
  if (completions != writes)
    std::abort();
  return 0;
}
