// Feeds arbitrary bytes, cut at arbitrary points, through the message
// framing with the IEC 60870-5 frame readers. Input: one flags octet (bit 0
// resync, bit 1 CRC, bit 2 the 101 reader instead of the 104 one), a count
// of split sizes, the split sizes (0 means 1), then the stream. Every
// delivered message must be one whole frame of its protocol; a bad prefix
// without resync must close the connection once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/iec_fuzz_util.h"
#include "net/message_transport.h"
#include "net/net_test_util.h"
#include "server/device/iec60870/iec101.h"
#include "server/device/iec60870/iec104.h"

namespace {

class FrameChecker : public net::Transport::Delegate {
 public:
  FrameChecker(bool iec101, bool crc) : iec101_(iec101), crc_(crc ? 2 : 0) {}

  void OnTransportMessageReceived(const char* data, size_t size) override {
    const auto* octets = reinterpret_cast<const uint8_t*>(data);
    if (size < 2 + crc_) std::abort();
    size_t expected;
    if (!iec101_) {
      if (octets[0] != 0x68 || octets[1] <= 2) std::abort();
      expected = octets[1] + 2;
    } else if (octets[0] == 0x10) {
      expected = 5;
    } else if (octets[0] == 0x68 && size >= 4 && octets[1] == octets[2]) {
      expected = octets[1] + 6;
    } else {
      std::abort();
    }
    // Length octets bound a frame: 255 + 6 octets in 101, 255 + 2 in 104.
    if (size != expected + crc_ || size > (iec101_ ? 261 : 257) + crc_)
      std::abort();
  }
  void OnTransportClosed(net::Error error) override {
    if (++closed > 1) std::abort();
  }

  int closed = 0;

 private:
  const bool iec101_;
  const size_t crc_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > iec_fuzz::kMaxInput) return 0;
  const bool resync = data[0] & 1;
  const bool crc = data[0] & 2;
  const bool iec101 = data[0] & 4;
  const size_t split_count = data[1];
  if (size < 2 + split_count) return 0;
  std::vector<size_t> splits;
  for (size_t i = 0; i < split_count; ++i)
    splits.push_back(data[2 + i] ? data[2 + i] : 1);
  const uint8_t* stream = data + 2 + split_count;
  const size_t stream_size = size - 2 - split_count;
  if (splits.empty()) splits.push_back(stream_size ? stream_size : 1);

  auto child = std::make_unique<net::test::FakeStreamTransport>();
  net::test::FakeStreamTransport* fake = child.get();
  std::unique_ptr<net::MessageReader> reader;
  if (iec101)
    reader = std::make_unique<iec60870::MessageReaderIec101>(crc);
  else
    reader = std::make_unique<iec60870::MessageReaderIec104>(crc);
  reader->resync = resync;
  net::MessageTransport transport(std::move(child), std::move(reader));
  FrameChecker checker(iec101, crc);
  if (transport.Open(checker) != net::OK) std::abort();
  for (size_t pos = 0, i = 0; pos < stream_size && !checker.closed; ++i) {
    const size_t n = std::min(splits[i % splits.size()], stream_size - pos);
    fake->Feed(stream + pos, n);
    pos += n;
    if (transport.reader()->size > transport.reader()->capacity) std::abort();
  }
  return 0;
}
