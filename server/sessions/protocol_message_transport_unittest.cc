/*
 * Checks framing, reassembly, size limits and teardown against a fake byte stream. Feed plays the
 * peer's bytes in, the recording delegate collects messages and close reports, and the probe's
 * written string shows what went out. Expectations are read straight after Feed, so delivery has
 * to happen inside that call. Tests that need a fresh connection build their own transport beside
 * the fixture's.
 */
#include "server/sessions/protocol_message_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "net/base/message_limits.h"
#include "net/net_test_util.h"

namespace {

using net::test::FakeStreamTransport;
using net::test::RecordingDelegate;

// Builds the length separately from the transport's code, so that its byte order is checked and
// not just mirrored. Prefix(1001) gives E9 03 00 00.
std::string Prefix(uint32_t size) {
  std::string prefix(4, '\0');
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<char>(size >> (8 * i));
  return prefix;
}

std::string Frame(const std::string& payload) {
  return Prefix(static_cast<uint32_t>(payload.size())) + payload;
}

// Records the largest read asked for; can fail reads and writes.
class ProbeTransport : public FakeStreamTransport {
 public:
  int Read(char* buffer, size_t size) override {
    // Recorded before the error check, so a failing read counts too.
    largest_read = std::max(largest_read, size);
    if (read_error) return read_error;
    return FakeStreamTransport::Read(buffer, size);
  }
  int Write(const char* data, size_t size) override {
    // Claims one byte less than asked and passes nothing on to the fake stream.
    if (short_write) return static_cast<int>(size) - 1;
    return FakeStreamTransport::Write(data, size);
  }
  size_t largest_read = 0;
  int read_error = 0;
  bool short_write = false;
};

class ProtocolMessageTransportTest : public testing::Test {
 protected:
  ProtocolMessageTransportTest() {
    auto inner = std::make_unique<ProbeTransport>();
    inner_ = inner.get();
    transport_ = std::make_unique<ProtocolMessageTransport>(std::move(inner));
    EXPECT_EQ(transport_->Open(delegate_), net::OK);
  }

  // Owned by transport_, so it dangles once that is reset.
  ProbeTransport* inner_;
  RecordingDelegate delegate_;
  // Declared after the delegate, so it is destroyed first and never outlives the delegate it
  // points to.
  std::unique_ptr<ProtocolMessageTransport> transport_;
};

TEST_F(ProtocolMessageTransportTest, FrameArrivingByteByByteIsDeliveredOnce) {
  const std::string frame = Frame("hello");
  for (size_t i = 0; i < frame.size(); ++i) {
    // Runs before each byte is fed, the last included, so the nine-byte frame must stay
    // undelivered through its first eight bytes, cuts inside the prefix among them.
    EXPECT_TRUE(delegate_.messages.empty()) << i;
    inner_->Feed(frame.substr(i, 1));
  }
  ASSERT_EQ(delegate_.messages.size(), 1u);
  EXPECT_EQ(delegate_.messages[0], "hello");
}

TEST_F(ProtocolMessageTransportTest, SeveralFramesInOneChunkArriveInOrder) {
  // The last frame is whole: its payload is the two letters "fo". The empty one must arrive as an
  // empty message and not be skipped.
  inner_->Feed(Frame("one") + Frame("") + Frame("three") + Frame("fo"));
  EXPECT_EQ(delegate_.messages,
            (std::vector<std::string>{"one", "", "three", "fo"}));
  // A frame split across chunks completes in order.
  inner_->Feed(Frame("split").substr(0, 6));
  // The first six bytes were the prefix and "sp". This chunk brings "lit" and half of the next
  // prefix, so one cut falls in a payload and one in a prefix.
  inner_->Feed(Frame("split").substr(6) + Frame("x").substr(0, 2));
  inner_->Feed(Frame("x").substr(2));
  EXPECT_EQ(delegate_.messages.size(), 6u);
  EXPECT_EQ(delegate_.messages[4], "split");
  EXPECT_EQ(delegate_.messages[5], "x");
}

TEST_F(ProtocolMessageTransportTest, DelegateDestroyingTransportStopsDelivery) {
  // Destroys the transport while its receive loop is still on the stack and "b" is waiting. The
  // loop must notice through its weak reference and touch no member afterwards.
  delegate_.on_message = [this] { transport_.reset(); };
  inner_->Feed(Frame("a") + Frame("b"));
  EXPECT_EQ(delegate_.messages, std::vector<std::string>{"a"});
  EXPECT_EQ(transport_, nullptr);
}

TEST_F(ProtocolMessageTransportTest, WriteFramesThePayload) {
  EXPECT_EQ(transport_->Write("", 0), 0);
  EXPECT_EQ(inner_->written, std::string(4, '\0'));
  EXPECT_EQ(transport_->Write("abc", 3), 3);
  // Skips the four zero bytes of the empty frame before it. The explicit length of 7 is needed
  // because the literal holds zero bytes.
  EXPECT_EQ(inner_->written.substr(4), std::string("\x03\0\0\0abc", 7));

  char buffer[8];
  EXPECT_EQ(transport_->Read(buffer, sizeof(buffer)), net::ERR_ABORTED);
  EXPECT_TRUE(transport_->IsMessageOriented());
  EXPECT_EQ(transport_->GetName(), "FAKE");
}

TEST_F(ProtocolMessageTransportTest, WriteFailures) {
  // Above the limit nothing is written.
  std::string big(net::kMaxMessagePayload + 1, 'x');
  EXPECT_EQ(transport_->Write(big.data(), big.size()), net::ERR_FAILED);
  EXPECT_TRUE(inner_->written.empty());
  // The probe now answers 6 for the 7-byte frame, which must count as a failure and not as a
  // shorter success.
  inner_->short_write = true;
  EXPECT_EQ(transport_->Write("abc", 3), net::ERR_FAILED);
}

TEST_F(ProtocolMessageTransportTest, OversizedPrefixClosesOnce) {
  // The two sizes near 2^32 catch a sum done in 32 bits: 4 + 0xFFFFFFFC would wrap to 0 and 4 +
  // 0xFFFFFFFF to 3, and the frame would look complete or tiny.
  struct Case {
    size_t limit;
    uint32_t size;
  } cases[] = {
      {net::kMaxMessagePayload,
       static_cast<uint32_t>(net::kMaxMessagePayload + 1)},
      {net::kMaxMessagePayload, 0xFFFFFFFCu},
      {net::kMaxMessagePayload, 0xFFFFFFFFu},
      // A lower limit in force; a higher one is held at the most.
      {1000, 1001},
      {net::kMaxMessagePayload * 2,
       static_cast<uint32_t>(net::kMaxMessagePayload + 1)},
  };
  for (const Case& c : cases) {
    const uint32_t size = c.size;
    RecordingDelegate delegate;
    auto inner = std::make_unique<ProbeTransport>();
    ProbeTransport* raw = inner.get();
    // Each case needs its own transport, since an oversized prefix leaves it without a delegate
    // for good.
    ProtocolMessageTransport transport(std::move(inner));
    transport.SetMaxMessageSize(c.limit);
    transport.Open(delegate);
    raw->Feed(Prefix(size) + "payload");
    EXPECT_EQ(delegate.closed, 1) << size;
    EXPECT_EQ(delegate.close_error, net::ERR_MSG_TOO_BIG);
    EXPECT_EQ(raw->close_count, 1);
    EXPECT_TRUE(delegate.messages.empty());
    // Reads stopped with the prefix; nothing more is heard.
    raw->Feed(Prefix(0));
    EXPECT_EQ(delegate.closed, 1);
    EXPECT_TRUE(delegate.messages.empty());
  }
}

TEST_F(ProtocolMessageTransportTest, FrameAtTheLimitInForceIsDelivered) {
  // The limit counts the payload without its prefix and is inclusive: 10 bytes pass although the
  // frame has 14.
  transport_->SetMaxMessageSize(10);
  inner_->Feed(Frame("0123456789"));
  ASSERT_EQ(delegate_.messages.size(), 1u);
  EXPECT_EQ(delegate_.closed, 0);
}

TEST_F(ProtocolMessageTransportTest, LargestFrameIsReadInBoundedChunks) {
  const std::string payload(net::kMaxMessagePayload, 'p');
  // With only 100 payload bytes there, the loop gets less than the chunk it asked for and returns;
  // the next Feed must resume the same frame.
  inner_->Feed(Prefix(static_cast<uint32_t>(payload.size())) +
               payload.substr(0, 100));
  EXPECT_TRUE(delegate_.messages.empty());
  inner_->Feed(payload.substr(100));
  ASSERT_EQ(delegate_.messages.size(), 1u);
  EXPECT_EQ(delegate_.messages[0].size(), payload.size());
  EXPECT_LE(inner_->largest_read, ProtocolMessageTransport::kMaxReadChunk);
  EXPECT_EQ(delegate_.closed, 0);
}

TEST_F(ProtocolMessageTransportTest, ReadErrorIsReported) {
  // The very first read fails, the one for the prefix, so no part of the frame is taken in.
  inner_->read_error = net::ERR_CONNECTION_RESET;
  inner_->Feed(Frame("x"));
  EXPECT_EQ(delegate_.closed, 1);
  EXPECT_EQ(delegate_.close_error, net::ERR_CONNECTION_RESET);
  EXPECT_TRUE(delegate_.messages.empty());
}

TEST_F(ProtocolMessageTransportTest, ClosedPassesThroughAndCloseForgets) {
  inner_->PeerClose(net::ERR_CONNECTION_RESET);
  EXPECT_EQ(delegate_.closed, 1);
  EXPECT_EQ(delegate_.close_error, net::ERR_CONNECTION_RESET);

  RecordingDelegate delegate;
  auto inner = std::make_unique<ProbeTransport>();
  ProbeTransport* raw = inner.get();
  ProtocolMessageTransport transport(std::move(inner));
  transport.Open(delegate);
  transport.Close();
  EXPECT_EQ(raw->close_count, 1);
  // Close has cleared the delegate pointer, so the notification is dropped before anything is
  // read.
  raw->Feed(Frame("x"));
  EXPECT_TRUE(delegate.messages.empty());
}

}  // namespace
