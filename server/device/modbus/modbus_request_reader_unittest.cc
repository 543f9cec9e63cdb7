#include "server/device/modbus/modbus_request_reader.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "net/message_transport.h"
#include "net/net_test_util.h"
#include "server/device/modbus/framing.h"

namespace modbus {
namespace {

std::string RtuFrame(uint8_t unit, const std::vector<uint8_t>& pdu) {
  const std::vector<uint8_t> frame = EncodeAdu(0, unit, pdu);
  return std::string(frame.begin(), frame.end());
}

// The framing of a serial slave: a stream of requests, fed in pieces.
class ModbusRequestReaderTest : public ::testing::Test {
 protected:
  ModbusRequestReaderTest() {
    auto stream = std::make_unique<net::test::FakeStreamTransport>();
    stream_ = stream.get();
    auto reader = std::make_unique<ModbusRequestReaderSerial>();
    reader->resync = true;
    transport_ = std::make_unique<net::MessageTransport>(std::move(stream),
                                                         std::move(reader));
    EXPECT_EQ(transport_->Open(delegate_), net::OK);
  }

  void FeedBytewise(const std::string& bytes) {
    for (char c : bytes)
      stream_->Feed(&c, 1);
  }

  net::test::FakeStreamTransport* stream_ = nullptr;
  std::unique_ptr<net::MessageTransport> transport_;
  net::test::RecordingDelegate delegate_;
};

TEST_F(ModbusRequestReaderTest, CutsTheRequestsOfEveryAnsweredFunction) {
  const std::vector<std::string> requests = {
      RtuFrame(1, {1, 0, 0, 0, 10}),
      RtuFrame(1, {2, 0, 0, 0, 10}),
      RtuFrame(1, {3, 0, 0, 0, 50}),
      RtuFrame(7, {4, 0, 0, 0, 1}),
      RtuFrame(1, {5, 0, 3, 0xFF, 0}),
      RtuFrame(1, {16, 0, 0, 0, 2, 4, 0, 1, 0, 2}),
      // The largest register write that the buffer holds.
      RtuFrame(1, [] {
        std::vector<uint8_t> pdu = {16, 0, 0, 0, 123, 246};
        pdu.resize(pdu.size() + 246, 0x5A);
        return pdu;
      }()),
  };
  std::string stream;
  for (const auto& request : requests)
    stream += request;
  FeedBytewise(stream);
  EXPECT_EQ(delegate_.messages, requests);
  EXPECT_EQ(delegate_.closed, 0);
}

TEST_F(ModbusRequestReaderTest, DropsAByteOfAnUnknownFunctionAndResyncs) {
  // Function 6 is not answered: the bytes are shed one by one until a
  // request of a known function lines up (unit 17 is no function either).
  const std::string request = RtuFrame(17, {3, 0, 0, 0, 2});
  stream_->Feed(std::string("\x01\x06", 2) + request);
  ASSERT_EQ(delegate_.messages.size(), 1u);
  EXPECT_EQ(delegate_.messages[0], request);
}

TEST_F(ModbusRequestReaderTest, AByteCountBeyondTheBufferClosesTheStream) {
  stream_->Feed(std::string("\x01\x10\x00\x00\x00\x7F\xFE", 7));
  EXPECT_EQ(delegate_.closed, 1);
  EXPECT_TRUE(delegate_.messages.empty());
}

}  // namespace
}  // namespace modbus
