// Feeds arbitrary bytes, cut at arbitrary points, to one UA TCP connection's
// protocol: HEL, OPN, MSG and CLO framing, chunk assembly and request
// decoding. Every request is dispatched and answered at once, so that the
// response chunking runs too. Whatever the bytes, nothing may crash, read
// out of bounds or leak, and nothing is sent after the connection closed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/opcua/stack/opcua_secure_channel.h"

namespace {

class FuzzChannelDelegate
    : public opcua_stack_detail::SecureChannel::Delegate {
 public:
  opcua_stack_detail::SecureChannel* channel = nullptr;
  bool closed = false;

  void SendBytes(std::string bytes) override {
    if (closed || bytes.size() < 8) std::abort();
  }
  void CloseConnection(OpcUa_StatusCode) override { closed = true; }
  bool HasService(uint32_t type_id) override { return type_id != 525; }
  void DispatchRequest(uint32_t request_id, uint32_t request_handle,
                       const OpcUa_EncodeableType* type,
                       void* request) override {
    std::string body;
    opcua_stack_detail::EncodeMessageBody(type, request, &body);
    OpcUa_EncodeableObject_Delete(type, &request);
    channel->OnRequestDone();
    channel->SendResponse(request_id, request_handle, body);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the size of the pieces the bytes arrive in.
  size_t piece = size_t(data[0]) * 7 + 1;
  ++data;
  --size;
  FuzzChannelDelegate delegate;
  opcua_stack_detail::ChannelLimits limits;
  limits.max_message_size = 1 << 20;
  opcua_stack_detail::SecureChannel channel(&delegate, 1, limits);
  delegate.channel = &channel;
  for (size_t offset = 0; offset < size && !channel.closed();
       offset += piece) {
    channel.OnData(data + offset, std::min(piece, size - offset));
  }
  return 0;
}
