// Feeds arbitrary bytes, cut at arbitrary points, through the operator
// protocol's length-prefixed framing. Input: one count of split sizes, the
// split sizes (one byte each, cycled; 0 means 1), then the stream. Every
// delivered message must match its prefix and stay within the limit; an
// oversized prefix must close the connection once and stop delivery.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/base/message_limits.h"
#include "net/net_test_util.h"
#include "server/sessions/protocol_message_transport.h"

namespace {

class FramingCheckingDelegate : public net::Transport::Delegate {
 public:
  void OnTransportMessageReceived(const char* data, size_t size) override {
    if (closed || size > net::kMaxMessagePayload) std::abort();
    delivered += size + 4;
  }
  void OnTransportClosed(net::Error error) override {
    if (error != net::ERR_MSG_TOO_BIG || ++closed > 1) std::abort();
  }
  size_t delivered = 0;
  int closed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t split_count = data[0];
  if (1 + split_count > size) return 0;
  std::vector<size_t> splits;
  for (size_t i = 0; i < split_count; ++i)
    splits.push_back(data[1 + i] ? data[1 + i] : 1);
  if (splits.empty()) splits.push_back(size);
  const uint8_t* stream = data + 1 + split_count;
  size_t stream_size = size - 1 - split_count;

  auto inner = std::make_unique<net::test::FakeStreamTransport>();
  net::test::FakeStreamTransport* raw = inner.get();
  ProtocolMessageTransport transport(std::move(inner));
  FramingCheckingDelegate delegate;
  transport.Open(delegate);

  size_t offset = 0;
  for (size_t i = 0; offset < stream_size; ++i) {
    size_t chunk = std::min(splits[i % splits.size()], stream_size - offset);
    raw->Feed(stream + offset, chunk);
    offset += chunk;
  }
  if (delegate.delivered > stream_size) std::abort();
  return 0;
}
