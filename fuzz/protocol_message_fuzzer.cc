// Parses arbitrary bytes as one operator-protocol Message and converts every
// field that the server reads into server values. Nothing may crash, hang or
// allocate without bound; a message that parses must also serialise again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"

namespace {

void ConvertAttributes(const protocol::Attributes& attributes) {
  (void)FromProtocol(attributes);
}

void ConvertRequest(const protocol::Request& request) {
  for (const auto& value_id : request.read().value_id())
    (void)FromProtocol(value_id);
  if (request.has_write()) {
    (void)FromProtocol(request.write().node_id());
    (void)FromProtocol(request.write().value());
  }
  for (const auto& argument : request.call().device_command().argument())
    (void)FromProtocol(argument);
  if (request.has_create_monitored_item())
    (void)FromProtocol(request.create_monitored_item().monitoring_parameters());
  if (request.has_history_read_raw())
    (void)FromProtocol(request.history_read_raw().aggregate_filter());
  if (request.has_create_node())
    ConvertAttributes(request.create_node().attributes());
  for (const auto& modify : request.modify_node())
    ConvertAttributes(modify.attributes());
  for (const auto& node : request.browse().nodes())
    (void)FromProtocol(node.node_id());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protocol::Message message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return 0;
  for (const auto& request : message.requests()) ConvertRequest(request);
  std::string bytes;
  if (!message.AppendToString(&bytes)) std::abort();
  return 0;
}
