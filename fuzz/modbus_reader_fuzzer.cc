// Feeds arbitrary bytes, cut at arbitrary points, through the message
// framing with the MODBUS frame readers. Input: one flags octet (bit 0
// resync, bit 1 the TCP reader instead of the serial one, bit 2 the
// serial reader of a slave, which cuts requests, instead of the one that
// cuts responses), a count of split sizes, the split sizes (0 means 1), then
// the stream. Every delivered message must be one whole frame that fits the
// reader's buffer; a bad prefix or an oversized frame closes the connection
// once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/message_transport.h"
#include "net/net_test_util.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_request_reader.h"

namespace {

class ModbusFrameChecker : public net::Transport::Delegate {
 public:
  ModbusFrameChecker(bool tcp, bool requests)
      : tcp_(tcp), requests_(requests) {}

  void OnTransportMessageReceived(const char* data, size_t size) override {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    size_t expected = 0;
    if (tcp_) {
      if (size < 6)
        std::abort();
      expected = 6 + ((size_t{bytes[4]} << 8) | bytes[5]);
      if (size > 260)
        std::abort();
    } else if (requests_) {
      if (size < 2)
        std::abort();
      const uint8_t function = bytes[1];
      if (function >= 1 && function <= 5)
        expected = 8;
      else if (function == 16)
        expected = size < 7 ? 7 : size_t{bytes[6]} + 9;
      else
        std::abort();
      if (size > 256)
        std::abort();
    } else {
      if (size < 2)
        std::abort();
      const uint8_t function = bytes[1];
      if (function & 0x80)
        expected = 5;
      else if (function >= 1 && function <= 4)
        expected = size < 3 ? 3 : size_t{bytes[2]} + 5;
      else if (function == 5 || function == 16)
        expected = 8;
      else
        std::abort();
      if (size > 256)
        std::abort();
    }
    if (size != expected)
      std::abort();
  }
  void OnTransportClosed(net::Error error) override {
    if (++closed > 1)
      std::abort();
  }

  int closed = 0;

 private:
  const bool tcp_;
  const bool requests_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024)
    return 0;
  const bool resync = data[0] & 1;
  const bool tcp = data[0] & 2;
  const bool requests = !tcp && (data[0] & 4);
  const size_t split_count = data[1];
  if (size < 2 + split_count)
    return 0;
  std::vector<size_t> splits;
  for (size_t i = 0; i < split_count; ++i)
    splits.push_back(data[2 + i] ? data[2 + i] : 1);
  const uint8_t* stream = data + 2 + split_count;
  const size_t stream_size = size - 2 - split_count;
  if (splits.empty())
    splits.push_back(stream_size ? stream_size : 1);

  auto child = std::make_unique<net::test::FakeStreamTransport>();
  net::test::FakeStreamTransport* fake = child.get();
  std::unique_ptr<net::MessageReader> reader;
  if (tcp)
    reader = std::make_unique<modbus::ModbusMessageReaderTcp>();
  else if (requests)
    reader = std::make_unique<modbus::ModbusRequestReaderSerial>();
  else
    reader = std::make_unique<modbus::ModbusMessageReaderSerial>();
  reader->resync = resync;
  net::MessageTransport transport(std::move(child), std::move(reader));
  ModbusFrameChecker checker(tcp, requests);
  if (transport.Open(checker) != net::OK)
    std::abort();
  for (size_t pos = 0, i = 0; pos < stream_size && !checker.closed; ++i) {
    const size_t n = std::min(splits[i % splits.size()], stream_size - pos);
    fake->Feed(stream + pos, n);
    pos += n;
    if (transport.reader()->size > transport.reader()->capacity)
      std::abort();
  }
  return 0;
}
