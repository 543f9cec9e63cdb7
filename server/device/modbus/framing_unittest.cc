/*
 * Checks the framing functions against literal frames, and the readers by feeding byte streams
 * through a real net::MessageTransport over a fake stream. The first tests pin the wire layout and
 * the error texts. The later ones mostly build their input with EncodeAdu, so they rely on the
 * layout tested before them. ReaderHarness joins fake stream, transport and recording delegate,
 * and the tests compare the messages the delegate collected with the frames fed in.
 */
#include "server/device/modbus/framing.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/message_transport.h"
#include "net/net_test_util.h"

namespace modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// A request to read ten holding registers (function 3) from address 0.
const Bytes kReadPdu = {0x03, 0x00, 0x00, 0x00, 0x0A};

// Turns the exception into its text so that a table can compare it. An empty result means that the
// frame decoded; exceptions other than std::runtime_error pass through and fail the test.
std::string DecodeError(int protocol, const Bytes& frame) {
  uint8_t unit = 0;
  try {
    DecodeAdu(protocol, frame, unit);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ModbusFramingTest, RtuFrameCarriesCrcHighByteFirst) {
  // Unit, the five PDU bytes, then the CRC 0xC5CD with its high byte first.
  const Bytes frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  EXPECT_EQ(EncodeAdu(0, 1, kReadPdu), frame);
  // "ASCII" and every other value frame as RTU.
  EXPECT_EQ(EncodeAdu(1, 1, kReadPdu), frame);
  EXPECT_EQ(EncodeAdu(7, 1, kReadPdu), frame);

  uint8_t unit = 0;
  EXPECT_EQ(DecodeAdu(0, frame, unit), kReadPdu);
  EXPECT_EQ(unit, 1);
}

TEST(ModbusFramingTest, TcpFrameCarriesTransactionAndLength) {
  EXPECT_EQ(EncodeAdu(kModbusProtocolTcp, 1, kReadPdu),
            (Bytes{0, 0, 0, 0, 0, 6, 1, 0x03, 0x00, 0x00, 0x00, 0x0A}));
  // A transaction id with two different bytes shows a swapped order, which the default of 0 above
  // can't.
  const Bytes numbered = EncodeAdu(kModbusProtocolTcp, 9, kReadPdu, 0x1234);
  EXPECT_EQ(numbered[0], 0x12);
  EXPECT_EQ(numbered[1], 0x34);

  uint8_t unit = 0;
  uint16_t transaction_id = 0;
  EXPECT_EQ(DecodeAdu(kModbusProtocolTcp, numbered, unit, &transaction_id),
            kReadPdu);
  EXPECT_EQ(unit, 9);
  EXPECT_EQ(transaction_id, 0x1234);
}

// The two "Bad CRC" rows differ in kind: one has the right CRC bytes in the wrong order, the other
// a changed data byte under the old CRC. The six-byte TCP row announces one byte after the header
// but ends before it.
TEST(ModbusFramingTest, RejectsShortAndCorruptFrames) {
  struct Case {
    int protocol;
    Bytes frame;
    const char* error;
  } cases[] = {
      {kModbusProtocolTcp, {0, 0, 0, 0, 0}, "Message too short"},
      {kModbusProtocolTcp, {0, 0, 0, 0, 0, 1}, "read error"},
      {0, {}, "Message too short"},
      {0, {0x01}, "Message too short"},
      {0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xCD, 0xC5}, "Bad CRC"},
      {0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0B, 0xC5, 0xCD}, "Bad CRC"},
      // Only a CRC, of nothing: no unit.
      {0, {0xFF, 0xFF}, "read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.frame));
    EXPECT_EQ(DecodeError(c.protocol, c.frame), c.error);
  }
}

// Feeds a stream through the framing with a reader and collects the frames.
struct ReaderHarness {
  explicit ReaderHarness(std::unique_ptr<net::MessageReader> reader) {
    auto child = std::make_unique<net::test::FakeStreamTransport>();
    // Keep the raw pointer before the move below empties `child`; Feed needs it later.
    stream = child.get();
    // Lets the transport go on after bytes the reader rejects, as the unknown function test needs.
    // It must be set while the reader is still held here.
    reader->resync = true;
    transport = std::make_unique<net::MessageTransport>(std::move(child),
                                                        std::move(reader));
    EXPECT_EQ(transport->Open(delegate), net::OK);
  }
  void Feed(const Bytes& bytes) { stream->Feed(bytes.data(), bytes.size()); }
  // `i` isn't checked, so tests assert the message count first.
  Bytes Message(size_t i) const {
    return Bytes(delegate.messages[i].begin(), delegate.messages[i].end());
  }

  // Declared before `transport`, so it is destroyed after it and the transport never outlives its
  // delegate.
  net::test::RecordingDelegate delegate;
  // Not owned: the object went into the transport with `child`.
  net::test::FakeStreamTransport* stream = nullptr;
  std::unique_ptr<net::MessageTransport> transport;
};

TEST(ModbusFramingTest, SerialReaderCutsResponsesByFunction) {
  ReaderHarness harness(std::make_unique<ModbusMessageReaderSerial>());
  // One frame for each way the reader finds a length: 5 bytes for the exception, 4 + 5 = 9 for the
  // read with its byte count of 4, and 8 each for functions 5 and 16.
  const Bytes exception = EncodeAdu(0, 1, Bytes{0x83, 0x02});
  const Bytes read = EncodeAdu(0, 1, Bytes{0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
  const Bytes coil = EncodeAdu(0, 1, Bytes{0x05, 0x00, 0x09, 0x00, 0x00});
  const Bytes write = EncodeAdu(0, 1, Bytes{0x10, 0x00, 0x01, 0x00, 0x02});
  Bytes stream;
  for (const Bytes* frame : {&exception, &read, &coil, &write})
    stream.insert(stream.end(), frame->begin(), frame->end());
  // Byte by byte, as a slow serial line delivers it.
  for (uint8_t byte : stream)
    harness.Feed(Bytes{byte});
  ASSERT_EQ(harness.delegate.messages.size(), 4u);
  EXPECT_EQ(harness.Message(0), exception);
  EXPECT_EQ(harness.Message(1), read);
  EXPECT_EQ(harness.Message(2), coil);
  EXPECT_EQ(harness.Message(3), write);
  EXPECT_EQ(harness.delegate.closed, 0);
}

TEST(ModbusFramingTest, SerialReaderDropsOneByteOfAnUnknownFunction) {
  ModbusMessageReaderSerial reader;
  // Function 6 isn't among those the reader can size.
  const char bad[] = {0x01, 0x06};
  size_t size = 0;
  EXPECT_FALSE(reader.GetMessageSize(bad, 2, size));

  // 01 06 loses its first byte; the 06 left over is the unit of the
  // exception response that follows.
  ReaderHarness harness(std::make_unique<ModbusMessageReaderSerial>());
  const Bytes exception = EncodeAdu(0, 6, Bytes{0x83, 0x02});
  Bytes stream = {0x01};
  stream.insert(stream.end(), exception.begin(), exception.end());
  // The stream is 01 06 83 02 and the CRC. Read from 01, the function is 06 and is refused; read
  // from 06, it is 83, an exception of 5 bytes.
  harness.Feed(stream);
  ASSERT_EQ(harness.delegate.messages.size(), 1u);
  EXPECT_EQ(harness.Message(0), exception);
  EXPECT_EQ(harness.delegate.closed, 0);
}

TEST(ModbusFramingTest, ReadersCloseOnLengthsBeyondTheirBuffers) {
  {
    ReaderHarness harness(std::make_unique<ModbusMessageReaderTcp>());
    // A length of 255 asks for a 261-byte frame.
    harness.Feed(Bytes{0, 1, 0, 0, 0, 255, 1, 3});
    EXPECT_EQ(harness.delegate.closed, 1);
    EXPECT_TRUE(harness.delegate.messages.empty());
  }
  {
    ReaderHarness harness(std::make_unique<ModbusMessageReaderSerial>());
    // A byte count of 252 asks for 257 bytes.
    harness.Feed(Bytes{1, 3, 252, 0});
    EXPECT_EQ(harness.delegate.closed, 1);
  }
  {
    // The largest frames fit.
    ReaderHarness harness(std::make_unique<ModbusMessageReaderTcp>());
    // 253 bytes and the 7-byte header fill the reader's 260-byte buffer exactly.
    Bytes pdu(253, 0);
    pdu[0] = 3;
    const Bytes frame = EncodeAdu(kModbusProtocolTcp, 1, pdu, 7);
    harness.Feed(frame);
    ASSERT_EQ(harness.delegate.messages.size(), 1u);
    EXPECT_EQ(harness.Message(0), frame);
  }
}

TEST(ModbusFramingTest, ReadersCloneTheirKind) {
  ModbusMessageReaderTcp tcp;
  ModbusMessageReaderSerial serial;
  // Clone returns the base type, so only a cast shows the kind. The temporary pointer lives until
  // the end of the statement.
  EXPECT_NE(dynamic_cast<ModbusMessageReaderTcp*>(tcp.Clone().get()), nullptr);
  EXPECT_NE(dynamic_cast<ModbusMessageReaderSerial*>(serial.Clone().get()),
            nullptr);
}

}  // namespace
}  // namespace modbus
