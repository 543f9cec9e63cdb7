/*
 * Answers each framed request in one pass: it decodes the ADU, finds the device by unit, builds
 * the response from its register image, then encodes that with the same unit and transaction id
 * and sends it.
 */
#include "server/device/modbus/modbus_slave_connection.h"

#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "server/device/modbus/device.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_register_image.h"
#include "server/device/modbus/modbus_request_reader.h"

namespace modbus {

std::unique_ptr<net::MessageReader> ModbusSlaveConnection::CreateSerialReader()
    const {
  return std::make_unique<ModbusRequestReaderSerial>();
}

void ModbusSlaveConnection::ProcessMessage(const char* data, size_t size) {
  try {
    uint8_t unit = 0;
    uint16_t transaction_id = 0;
    const std::vector<uint8_t> request = DecodeAdu(
        protocol_,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), size),
        unit, &transaction_id);
    ModbusDevice* device = static_cast<ModbusLink*>(link())->FindDevice(unit);
    // A plain return, not a throw, so a request for another unit leaves the connection open.
    if (!device)
      return;
    // Built completely before anything is sent, so a request that throws here leaves no partial
    // answer.
    const std::vector<uint8_t> response =
        device->register_image().BuildResponse(request);
    const std::vector<uint8_t> frame =
        EncodeAdu(protocol_, unit, response, transaction_id);
    Send(frame.data(), frame.size());
  } catch (const std::exception& e) {
    logger()->WriteF(kLogSeverityError, "Error on receive message - %s",
                     e.what());
    Fail();
  }
}

}  // namespace modbus
