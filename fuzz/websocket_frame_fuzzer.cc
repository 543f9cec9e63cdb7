// Feeds arbitrary bytes, cut at arbitrary points, as WebSocket frames after
// a completed handshake; also checks the frame header parser on its own.
// Layout in http_server_fuzz_util.h.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/http_server_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using http_internal::FrameHeader;
  FrameHeader header = http_internal::ParseFrameHeader(data, size);
  if (header.status == FrameHeader::Status::kComplete &&
      (header.header_length > size ||
       header.payload_length > size - header.header_length ||
       header.payload_length > net::kMaxMessagePayload)) {
    std::abort();
  }
  http_fuzz::Run(data, size,
                 "GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  return 0;
}
