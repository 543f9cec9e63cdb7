// Feeds arbitrary bytes, cut at arbitrary points, through the message
// framing with a length-prefixed reader. Input: one flags byte (bit 0:
// resync), one count of split sizes, the split sizes (one byte each, cycled;
// 0 means 1), then the stream. Every delivered message must be one whole
// frame that fits the reader; an oversize length must close the connection
// once, never throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/message_transport.h"
#include "net/net_test_util.h"

namespace {

constexpr size_t kCapacity = 256;
using Reader = net::test::LengthPrefixedReader<kCapacity>;

class CheckingDelegate : public net::Transport::Delegate {
 public:
  void OnTransportMessageReceived(const char* data, size_t size) override {
    if (size < Reader::kHeaderSize || size > kCapacity ||
        static_cast<uint8_t>(data[0]) != Reader::kStart) {
      std::abort();
    }
    size_t length =
        static_cast<uint8_t>(data[1]) | (static_cast<uint8_t>(data[2]) << 8);
    if (length + Reader::kHeaderSize != size) std::abort();
  }
  void OnTransportClosed(net::Error error) override {
    if (error != net::ERR_FAILED || ++closed > 1) std::abort();
  }
  int closed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool resync = data[0] & 1;
  size_t split_count = data[1];
  if (size < 2 + split_count) return 0;
  std::vector<size_t> splits;
  for (size_t i = 0; i < split_count; ++i)
    splits.push_back(data[2 + i] ? data[2 + i] : 1);
  if (splits.empty()) splits.push_back(size);
  const uint8_t* stream = data + 2 + split_count;
  size_t stream_size = size - 2 - split_count;

  auto child = std::make_unique<net::test::FakeStreamTransport>();
  net::test::FakeStreamTransport* fake = child.get();
  auto reader = std::make_unique<Reader>();
  reader->resync = resync;
  net::MessageTransport transport(std::move(child), std::move(reader));
  CheckingDelegate delegate;
  if (transport.Open(delegate) != net::OK) std::abort();

  for (size_t pos = 0, i = 0; pos < stream_size && !delegate.closed; ++i) {
    size_t n = std::min(splits[i % splits.size()], stream_size - pos);
    fake->Feed(stream + pos, n);
    pos += n;
    if (transport.reader()->size > kCapacity) std::abort();
  }
  return 0;
}
