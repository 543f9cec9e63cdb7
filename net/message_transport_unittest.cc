/*
 * Checks that a MessageTransport cuts the byte stream of a child transport into the messages its
 * MessageReader measures, and that closing, reopening or destroying it midway is handled. Tests
 * built on Harness push bytes through FakeStreamTransport::Feed, which notifies the transport on
 * the spot, so the RecordingDelegate can be checked on the next line without an event loop. The
 * last two tests use real TCP and pipe children, where data arrives while the io_context runs. A
 * frame is three header bytes and its payload, and messages are delivered with the header still
 * on, so expectations compare against Frame(...) and not the bare payload.
 */
#include "net/message_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "net/asio_tcp_transport.h"
#include "net/net_test_util.h"
#include "net/pipe_transport.h"

namespace net {
namespace {

using test::FakeStreamTransport;
using test::RecordingDelegate;
using Reader = test::LengthPrefixedReader<64>;

std::string Frame(const std::string& payload) {
  return Reader::MakeFrame(payload);
}

// A message transport over an in-memory stream, opened and connected.
struct Harness {
  // A null reader selects the 64-byte length-prefixed one. The child's address and the resync flag
  // are dealt with before the moves, since the transport owns both objects afterwards.
  explicit Harness(bool resync = false,
                   std::unique_ptr<MessageReader> reader = nullptr) {
    auto child = std::make_unique<FakeStreamTransport>();
    stream = child.get();
    if (!reader) reader = std::make_unique<Reader>();
    reader->resync = resync;
    transport =
        std::make_unique<MessageTransport>(std::move(child), std::move(reader));
    EXPECT_EQ(OK, transport->Open(delegate));
  }

  // Owned by transport: the pointer dangles once a test resets transport.
  FakeStreamTransport* stream;
  std::unique_ptr<MessageTransport> transport;
  RecordingDelegate delegate;
};

TEST(MessageTransportTest, CutsFramesWhateverTheChunking) {
  // The frames take 4, 3, 14, 64 and 6 bytes, 91 in all. The empty payload gives a frame that is
  // complete with its header, and the 61-byte one fills the 64-byte reader exactly.
  const std::vector<std::string> payloads = {"a", "", "hello world",
                                             std::string(61, 'x'), "end"};
  std::string stream;
  for (const auto& p : payloads) stream += Frame(p);

  const struct {
    const char* name;
    std::vector<size_t> chunks;  // Cycled until the stream is fed.
  } kCases[] = {
      {"all at once", {stream.size()}},
      {"one byte at a time", {1}},
      {"two bytes", {2}},
      {"uneven", {5, 1, 17, 3}},
      {"split header", {2, 100}},
  };
  for (const auto& c : kCases) {
    Harness h;
    int notifications = 0;
    for (size_t pos = 0, i = 0; pos < stream.size(); ++i) {
      // The last chunk is cut to what is left: with chunks of two, the 91 bytes end in a chunk of
      // one.
      size_t n = std::min(c.chunks[i % c.chunks.size()], stream.size() - pos);
      h.stream->Feed(stream.data() + pos, n);
      pos += n;
      ++notifications;
    }
    std::vector<std::string> expected;
    for (const auto& p : payloads) expected.push_back(Frame(p));
    EXPECT_EQ(expected, h.delegate.messages) << c.name;
    // The framing never reads past the frame it assembles.
    EXPECT_EQ(0u, h.stream->unread()) << c.name;
  }
}

TEST(MessageTransportTest, FrameSplitOverThreeReadsArrivesWithLastByte) {
  Harness h;
  // Nine bytes, fed as 2, 4 and 3: first an incomplete header, then the rest of it with three
  // payload bytes, then the last three.
  std::string frame = Frame("abcdef");
  h.stream->Feed(frame.substr(0, 2));
  h.stream->Feed(frame.substr(2, 4));
  EXPECT_TRUE(h.delegate.messages.empty());
  h.stream->Feed(frame.substr(6));
  ASSERT_EQ(1u, h.delegate.messages.size());
  EXPECT_EQ(frame, h.delegate.messages[0]);
}

TEST(MessageTransportTest, ResyncSkipsGarbage) {
  Harness h(/*resync=*/true);
  // None of the stray bytes equals the start byte 0x68, so the reader refuses each as a prefix.
  // They stand both before the first frame and between two frames, to show that skipping works
  // from either state.
  h.stream->Feed("\x01\x02\x03" + Frame("ok") + "\x7F" + Frame("two"));
  ASSERT_EQ(2u, h.delegate.messages.size());
  EXPECT_EQ(Frame("ok"), h.delegate.messages[0]);
  EXPECT_EQ(Frame("two"), h.delegate.messages[1]);
}

TEST(MessageTransportTest, WithoutResyncBadPrefixDropsWhatIsHeld) {
  Harness h;
  h.stream->Feed("\x01\x68\x00");
  EXPECT_TRUE(h.delegate.messages.empty());
  // The 0x68 behind the bad byte is dropped too, although it could start a frame: without resync
  // the transport does not search the held bytes for one.
  EXPECT_EQ(0u, h.transport->reader()->size);
  // The stream goes on with the next frame.
  h.stream->Feed(Frame("next"));
  ASSERT_EQ(1u, h.delegate.messages.size());
  EXPECT_EQ(Frame("next"), h.delegate.messages[0]);
  EXPECT_EQ(0, h.delegate.closed);
}

TEST(MessageTransportTest, FrameLongerThanBufferClosesTheConnection) {
  // Resync makes no difference here: the start byte is valid and the reader gives a size, 3 +
  // 0x03E8 = 1003 bytes, which can never fit, so there is no bad prefix to skip.
  for (bool resync : {false, true}) {
    Harness h(resync);
    // Announces 1000 payload bytes to a 64-byte reader.
    h.stream->Feed(std::string("\x68\xE8\x03", 3) + std::string(100, 'z'));
    EXPECT_EQ(1, h.delegate.closed);
    EXPECT_EQ(ERR_FAILED, h.delegate.close_error);
    // The transport closes the child itself; the fake's peer never hung up.
    EXPECT_EQ(1, h.stream->close_count);
    EXPECT_TRUE(h.delegate.messages.empty());
    EXPECT_EQ(0u, h.transport->reader()->size);
  }
}

// Readers that break their contract must not hang or underflow the
// framing: their answer counts as a rejected prefix.
TEST(MessageTransportTest, ContractBreakingReadersAreRejectedPrefixes) {
  // Each kind gives an answer that would upset a loop computing "size minus held": a refusal
  // before any byte is there, a size smaller than what is held, or a size of zero.
  struct BadReader : MessageReaderImpl<16> {
    enum Kind { kFalseAtZero, kBelowHeld, kZero } kind;
    explicit BadReader(Kind k) : kind(k) {}
    std::unique_ptr<MessageReader> Clone() override {
      return std::make_unique<BadReader>(kind);
    }
    bool GetMessageSize(const char* data, size_t size,
                        size_t& message_size) override {
      switch (kind) {
        case kFalseAtZero:
          return false;
        case kBelowHeld:
          // Asks for 4 bytes first so that some get held, then answers one less than that. With 4
          // held the answer is 3, and an unchecked 3 - 4 in size_t would wrap to a huge read.
          message_size = size == 0 ? 4 : size - 1;
          return true;
        case kZero:
          message_size = 0;
          return true;
      }
      return false;
    }
  };
  for (auto kind :
       {BadReader::kFalseAtZero, BadReader::kBelowHeld, BadReader::kZero}) {
    for (bool resync : {false, true}) {
      Harness h(resync, std::make_unique<BadReader>(kind));
      // More than the 16-byte buffer takes, so a framing that kept reading without dropping
      // anything would run out of room. A hang would show as Feed not returning.
      h.stream->Feed(std::string(40, 'q'));
      EXPECT_TRUE(h.delegate.messages.empty()) << kind;
      // How many bytes stay held is left open; the bound is the reader's capacity.
      EXPECT_LE(h.transport->reader()->size, 16u);
    }
  }
}

TEST(MessageTransportTest, CloseInsideMessageStopsDelivery) {
  for (bool destroy : {false, true}) {
    Harness h;
    // Runs inside Feed, while the transport is still in its delivery of the first of three frames.
    h.delegate.on_message = [&] {
      if (destroy)
        h.transport.reset();
      else
        h.transport->Close();
    };
    FakeStreamTransport* stream = h.stream;
    std::string frames = Frame("1") + Frame("2") + Frame("3");
    // In the destroy case the fake goes away with its owner during this call. That works because
    // Feed touches no member after notifying its delegate, and it is why close_count is read only
    // in the other case.
    stream->Feed(frames);
    EXPECT_EQ(1u, h.delegate.messages.size());
    if (!destroy) {
      EXPECT_EQ(1, stream->close_count);
    }
  }
}

TEST(MessageTransportTest, OpenAgainForgetsPartialFrame) {
  Harness h;
  // Header and "ab" of a nine-byte frame, four bytes short. If they survived the reopening, the
  // first four bytes of Frame("new") would be taken as the missing end.
  h.stream->Feed(Frame("abcdef").substr(0, 5));
  h.stream->PeerClose(ERR_CONNECTION_RESET);
  EXPECT_EQ(1, h.delegate.closed);
  EXPECT_EQ(ERR_CONNECTION_RESET, h.delegate.close_error);
  ASSERT_EQ(OK, h.transport->Open(h.delegate));
  h.stream->Feed(Frame("new"));
  ASSERT_EQ(1u, h.delegate.messages.size());
  EXPECT_EQ(Frame("new"), h.delegate.messages[0]);
}

TEST(MessageTransportTest, CloseWhileConnectingSilencesTheChild) {
  auto child = std::make_unique<FakeStreamTransport>();
  // Open then succeeds with the connection still pending, as with a real asynchronous connect.
  child->connect_on_open = false;
  FakeStreamTransport* stream = child.get();
  MessageTransport transport(std::move(child), std::make_unique<Reader>());
  RecordingDelegate delegate;
  ASSERT_EQ(OK, transport.Open(delegate));
  EXPECT_FALSE(transport.IsConnected());
  transport.Close();
  EXPECT_EQ(1, stream->close_count);
  // The late connection finds no delegate, because Close on the child cleared it. The stream
  // pointer is still valid, since the transport that owns the child is only closed.
  stream->Connect();
  EXPECT_EQ(0, delegate.opened);
}

TEST(MessageTransportTest, PassesThroughToChild) {
  Harness h;
  EXPECT_TRUE(h.transport->IsMessageOriented());
  EXPECT_TRUE(h.transport->IsConnected());
  EXPECT_TRUE(h.transport->IsActive());
  EXPECT_EQ("MSG:FAKE", h.transport->GetName());
  char buffer[4];
  // Messages come through the delegate alone, so pulling bytes is refused even while connected.
  EXPECT_EQ(ERR_UNEXPECTED, h.transport->Read(buffer, sizeof(buffer)));
  // Written bytes reach the child as they are: no header is added, the caller passes whole frames.
  EXPECT_EQ(3, h.transport->Write("abc", 3));
  EXPECT_EQ("abc", h.stream->written);
  // The fake's Open marks itself connected without a callback, so this explicit call is the one
  // that accounts for opened == 1.
  h.stream->Connect();
  EXPECT_EQ(1, h.delegate.opened);
}

TEST(MessageTransportTest, OverTcp) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io_context;
  // Port 0 lets the system pick a free port, which is read back below for the transport to connect
  // to.
  tcp::acceptor acceptor(
      io_context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io_context);
  acceptor.async_accept(peer, [](const boost::system::error_code&) {});
  MessageTransport transport(
      std::make_unique<AsioTcpTransport>(
          io_context, "127.0.0.1",
          std::to_string(acceptor.local_endpoint().port()), true),
      std::make_unique<Reader>());
  EXPECT_EQ("MSG:TCP", transport.GetName());
  RecordingDelegate delegate;
  ASSERT_EQ(OK, transport.Open(delegate));
  ASSERT_TRUE(test::RunUntil(
      io_context, [&] { return delegate.opened && peer.is_open(); }));

  // Two frames in one segment, then one split over three.
  std::string frames = Frame("one") + Frame("two");
  boost::asio::write(peer, boost::asio::buffer(frames));
  ASSERT_TRUE(test::RunUntil(io_context,
                             [&] { return delegate.messages.size() == 2; }));
  std::string split = Frame("three");
  for (size_t pos : {0, 1, 4}) {
    // The eight bytes go out as 1, 3 and 4: the start byte, the length with "t", and "hree".
    size_t len = pos == 4 ? split.size() - 4 : (pos == 0 ? 1 : 3);
    boost::asio::write(peer, boost::asio::buffer(split.data() + pos, len));
    // Gives the transport time to read this piece before the next is written; otherwise the pieces
    // could arrive as one.
    test::RunFor(io_context, std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(test::RunUntil(io_context,
                             [&] { return delegate.messages.size() == 3; }));
  EXPECT_EQ(Frame("one"), delegate.messages[0]);
  EXPECT_EQ(Frame("two"), delegate.messages[1]);
  EXPECT_EQ(Frame("three"), delegate.messages[2]);

  peer.close();
  ASSERT_TRUE(test::RunUntil(io_context, [&] { return delegate.closed; }));
  // An orderly close by the peer is reported with this code, unlike the reset in the fake-stream
  // test.
  EXPECT_EQ(ERR_FILE_NOT_FOUND, delegate.close_error);
  transport.Close();
  EXPECT_FALSE(transport.IsConnected());
  EXPECT_EQ(ERR_FAILED, transport.Write("x", 1));
}

// The pipe reports its opening inside Open and polls for data: the delegate
// may destroy the whole stack in either.
TEST(MessageTransportTest, DelegateMayDestroyItOverAPipe) {
  char dir[] = "/tmp/net_msg_pipe_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const char* old_dir = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv below may invalidate what getenv returned; old_dir itself serves
  // later just as a null check.
  std::string old = old_dir ? old_dir : "";
  setenv("XDG_RUNTIME_DIR", dir, 1);
  boost::asio::io_context io_context;
  // Both rounds use the same pipe name, which works because destroying the server end removes its
  // socket file.
  for (bool in_open : {true, false}) {
    auto pipe = std::make_unique<PipeTransport>(io_context);
    pipe->Init(u"\\\\.\\pipe\\framed", true);
    auto transport = std::make_unique<MessageTransport>(
        std::move(pipe), std::make_unique<Reader>());
    RecordingDelegate delegate;
    (in_open ? delegate.on_opened : delegate.on_message) = [&] {
      transport.reset();
    };
    // The pipe calls OnTransportOpened as its last step before returning, so in the first round
    // the whole stack is already gone when OK comes back.
    EXPECT_EQ(OK, transport->Open(delegate));
    if (!in_open) {
      PipeTransport client(io_context);
      client.Init(u"\\\\.\\pipe\\framed", false);
      RecordingDelegate client_delegate;
      ASSERT_EQ(OK, client.Open(client_delegate));
      std::string frames = Frame("1") + Frame("2");
      // Both frames are waiting when the server end's next poll accepts the client and reads, so
      // the second is at hand when the delegate destroys the stack during the first.
      client.Write(frames.data(), frames.size());
      ASSERT_TRUE(test::RunUntil(io_context, [&] { return !transport; }));
    }
    EXPECT_FALSE(transport);
    // Three poll periods of 10 ms: a timer that outlived the pipe would fire here.
    test::RunFor(io_context, std::chrono::milliseconds(30));
    EXPECT_EQ(in_open ? 0u : 1u, delegate.messages.size());
  }
  if (old_dir)
    setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace net
