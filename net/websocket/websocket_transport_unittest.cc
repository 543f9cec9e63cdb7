#include "net/websocket/websocket_transport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "net/asio_tcp_transport.h"
#include "net/asio_transport.h"
#include "net/websocket/websocket_test_util.h"

namespace {

using websocket_test::ClientFrame;
using websocket_test::TestClient;

// Owns what it accepts; records messages and closes per connection.
class OwningDelegate : public net::Transport::Delegate {
 public:
  struct Connection : net::Transport::Delegate {
    OwningDelegate* owner = nullptr;
    std::unique_ptr<net::Transport> transport;
    std::vector<std::string> messages;
    std::vector<net::Error> closes;
    // What the transport held for sending when it said it queued its own.
    size_t output_held_calls = 0;
    size_t most_output_held = 0;
    // Destroys its transport inside the next message callback.
    bool destroy_on_message = false;

    void OnTransportMessageReceived(const char* data, size_t size) override {
      messages.emplace_back(data, size);
      if (destroy_on_message) transport.reset();
    }
    void OnTransportOutputHeld() override {
      ++output_held_calls;
      most_output_held =
          std::max(most_output_held, transport->GetWriteQueueSize());
    }
    void OnTransportClosed(net::Error error) override {
      closes.push_back(error);
      // The owner drops the transport here, as the session connection does.
      transport.reset();
    }
  };

  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override {
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    EXPECT_EQ(transport->Open(*connection), net::OK);
    connection->transport = std::move(transport);
    connections.push_back(std::move(connection));
    return net::OK;
  }

  std::vector<std::unique_ptr<Connection>> connections;
};

class WebSocketTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<WebSocketListener>(io_context_, "127.0.0.1:0");
    ASSERT_EQ(listener_->Open(delegate_), net::OK);
    ASSERT_TRUE(listener_->open_error().empty());
    port_ = static_cast<uint16_t>(std::stoi(listener_->GetListeningPort()));
  }

  // One turn of the io_context; the listener's own timer polls the server.
  websocket_test::Pump pump() {
    return [this] { io_context_.run_for(std::chrono::milliseconds(2)); };
  }

  std::unique_ptr<TestClient> Accepted() {
    auto client = std::make_unique<TestClient>();
    size_t before = delegate_.connections.size();
    EXPECT_TRUE(client->Connect(port_));
    EXPECT_TRUE(client->Handshake(pump()));
    EXPECT_TRUE(websocket_test::PumpUntil(
        pump(), [&] { return delegate_.connections.size() == before + 1; }));
    return client;
  }

  boost::asio::io_context io_context_;
  OwningDelegate delegate_;
  std::unique_ptr<WebSocketListener> listener_;
  uint16_t port_ = 0;
};

TEST_F(WebSocketTransportTest, AcceptsAndCarriesFramesBothWays) {
  EXPECT_EQ(listener_->GetName(), "WebSocketListener");
  EXPECT_TRUE(listener_->IsMessageOriented());
  EXPECT_FALSE(listener_->IsConnected());
  EXPECT_TRUE(listener_->IsActive());
  char buffer[4];
  EXPECT_EQ(listener_->Read(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(listener_->Write("x", 1), 0);

  auto client = Accepted();
  ASSERT_EQ(delegate_.connections.size(), 1u);
  auto& connection = *delegate_.connections[0];
  net::Transport& transport = *connection.transport;
  EXPECT_EQ(transport.GetName(), "WebSocketConnection");
  EXPECT_TRUE(transport.IsMessageOriented());
  EXPECT_TRUE(transport.IsConnected());
  EXPECT_FALSE(transport.IsActive());
  EXPECT_EQ(transport.Read(buffer, sizeof(buffer)), 0);

  client->Send(ClientFrame(0x82, "first") + ClientFrame(0x82, "second"));
  client->Send(ClientFrame(0x81, "third"));
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return connection.messages.size() == 3; }));
  EXPECT_EQ(connection.messages,
            (std::vector<std::string>{"first", "second", "third"}));

  EXPECT_EQ(transport.Write("reply", 5), 5);
  EXPECT_EQ(transport.Write("", 0), 0);  // accepted: zero bytes
  auto frame = client->ReadFrame(pump());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first_byte, 0x82);
  EXPECT_EQ(frame->payload, "reply");
  frame = client->ReadFrame(pump());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first_byte, 0x82);
  EXPECT_EQ(frame->payload, "");
}

TEST_F(WebSocketTransportTest, DisconnectedClientClosesItsConnection) {
  auto client = Accepted();
  auto& connection = *delegate_.connections[0];
  client->Close();
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return connection.closes.size() == 1; }));
  EXPECT_EQ(connection.closes[0], net::OK);
  EXPECT_EQ(connection.transport, nullptr);
}

TEST_F(WebSocketTransportTest, DestroyedConnectionIsClosedAndHearsNothing) {
  auto client = Accepted();
  auto& connection = *delegate_.connections[0];
  // Destroyed inside its own message callback, with a second frame queued
  // behind the first.
  connection.destroy_on_message = true;
  client->Send(ClientFrame(0x82, "bye") + ClientFrame(0x82, "late"));
  EXPECT_TRUE(client->WaitClosed(pump()));
  EXPECT_EQ(connection.messages, std::vector<std::string>{"bye"});
  EXPECT_TRUE(connection.closes.empty());

  // Close (without destroying) also lets the socket go.
  auto second = Accepted();
  delegate_.connections[1]->transport->Close();
  EXPECT_TRUE(second->WaitClosed(pump()));
  EXPECT_TRUE(delegate_.connections[1]->closes.empty());
}

TEST_F(WebSocketTransportTest, ConnectionOutlivingItsSocketIsHarmless) {
  // A delegate that keeps the transport past the close.
  struct Keeper : net::Transport::Delegate {
    net::Error OnTransportAccepted(
        std::unique_ptr<net::Transport> transport) override {
      transport->Open(*this);
      kept = std::move(transport);
      return net::OK;
    }
    void OnTransportClosed(net::Error error) override { ++closes; }
    std::unique_ptr<net::Transport> kept;
    int closes = 0;
  } keeper;
  WebSocketListener listener(io_context_, "127.0.0.1:0");
  listener.Open(keeper);
  TestClient client;
  ASSERT_TRUE(client.Connect(std::stoi(listener.GetListeningPort())));
  ASSERT_TRUE(client.Handshake(pump()));
  ASSERT_TRUE(websocket_test::PumpUntil(pump(), [&] { return !!keeper.kept; }));
  client.Close();
  ASSERT_TRUE(
      websocket_test::PumpUntil(pump(), [&] { return keeper.closes == 1; }));
  EXPECT_EQ(keeper.kept->Write("x", 1), 0);
  keeper.kept->Close();
  keeper.kept.reset();
}

TEST_F(WebSocketTransportTest, RefusedConnectionIsClosed) {
  struct Refuser : net::Transport::Delegate {
  } refuser;
  WebSocketListener listener(io_context_, "127.0.0.1:0");
  listener.Open(refuser);
  TestClient client;
  ASSERT_TRUE(client.Connect(std::stoi(listener.GetListeningPort())));
  ASSERT_TRUE(client.Handshake(pump()));
  EXPECT_TRUE(client.WaitClosed(pump()));
}

TEST_F(WebSocketTransportTest, ClosingTheListenerClosesEveryConnection) {
  auto first = Accepted();
  auto second = Accepted();
  listener_->Close();
  EXPECT_FALSE(listener_->IsActive());
  ASSERT_EQ(delegate_.connections.size(), 2u);
  for (auto& connection : delegate_.connections)
    EXPECT_EQ(connection->closes, std::vector<net::Error>{net::OK});
  EXPECT_TRUE(first->WaitClosed(pump()));
  EXPECT_TRUE(second->WaitClosed(pump()));

  // Destroying an open listener does the same.
  OwningDelegate other;
  auto listener =
      std::make_unique<WebSocketListener>(io_context_, "127.0.0.1:0");
  listener->Open(other);
  TestClient client;
  ASSERT_TRUE(client.Connect(std::stoi(listener->GetListeningPort())));
  ASSERT_TRUE(client.Handshake(pump()));
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return other.connections.size() == 1; }));
  listener.reset();
  EXPECT_EQ(other.connections[0]->closes, std::vector<net::Error>{net::OK});
  EXPECT_TRUE(client.WaitClosed(pump()));
}

TEST_F(WebSocketTransportTest, BusyPortIsReportedButOpenSucceeds) {
  // A port no outgoing connection takes while it is free.
  port_ = websocket_test::PortOutsideEphemeralRange();
  ASSERT_NE(port_, 0);
  listener_ = std::make_unique<WebSocketListener>(
      io_context_, "127.0.0.1:" + std::to_string(port_));
  ASSERT_EQ(listener_->Open(delegate_), net::OK);
  ASSERT_TRUE(listener_->open_error().empty());
  WebSocketListener other(io_context_, std::to_string(port_));
  EXPECT_EQ(other.Open(delegate_), net::OK);
  EXPECT_EQ(other.open_error(), "Cannot bind to port " + std::to_string(port_) +
                                    ": Address already in use");
  EXPECT_TRUE(other.IsActive());

  // Once the first listener has gone, the port is free again at once.
  auto client = Accepted();
  listener_.reset();
  WebSocketListener again(io_context_, std::to_string(port_));
  again.Open(delegate_);
  EXPECT_TRUE(again.open_error().empty());
}

TEST_F(WebSocketTransportTest, PeerThatStopsReadingIsCutOffAtTheSendCap) {
  auto client = Accepted();  // and never reads again
  auto& connection = *delegate_.connections[0];
  std::string message(1024 * 1024, 'm');
  size_t accepted = 0;
  // What the transport says it holds: up to its cap.
  size_t most_held = 0;
  int result = 0;
  while (connection.transport && (result = connection.transport->Write(
                                      message.data(), message.size())) > 0) {
    accepted += result;
    most_held = std::max(most_held, connection.transport->GetWriteQueueSize());
    io_context_.run_for(std::chrono::milliseconds(1));
    ASSERT_LT(accepted, 2 * net::AsioTransport::kMaxWriteQueueSize);
  }
  EXPECT_EQ(result, 0);
  EXPECT_GE(accepted, net::AsioTransport::kMaxWriteQueueSize - message.size());
  EXPECT_GE(most_held,
            net::AsioTransport::kMaxWriteQueueSize - 2 * message.size());
  EXPECT_LE(most_held, net::AsioTransport::kMaxWriteQueueSize);
  ASSERT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return connection.closes.size() == 1; }));
  EXPECT_TRUE(client->WaitClosed(pump()));
}

// A peer that pings without reading its pongs: once the socket takes no
// more, the server holds one pong at a time (for the latest ping) and says
// so to its delegate, instead of queueing a pong per ping up to the cap.
TEST_F(WebSocketTransportTest, PingsWithoutReadingHoldOnePongAtATime) {
  auto client = Accepted();
  auto& connection = *delegate_.connections[0];
  const size_t kPings = 64 * 1024;  // about 8 MB of pongs
  auto payload = [](size_t i) {
    std::string text = std::to_string(i);
    return text + std::string(125 - text.size(), 'p');
  };
  std::string pings;
  for (size_t i = 0; i < kPings; ++i) pings += ClientFrame(0x89, payload(i));
  size_t sent = 0;
  size_t most_held = 0;
  ASSERT_TRUE(websocket_test::PumpUntil(pump(), [&] {
    while (sent < pings.size()) {
      ssize_t n = ::send(client->fd(), pings.data() + sent, pings.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += n;
    }
    if (connection.transport)
      most_held =
          std::max(most_held, connection.transport->GetWriteQueueSize());
    return sent == pings.size() &&
           (!connection.transport ||
            connection.transport->GetReadBufferSize() == 0);
  }));
  ASSERT_NE(connection.transport, nullptr);
  EXPECT_GT(connection.output_held_calls, 0u);
  EXPECT_LE(std::max(most_held, connection.most_output_held), 2 * 127u);
  // Read at last: the final pong answers the final ping.
  std::string last;
  size_t pongs = 0;
  while (last != payload(kPings - 1)) {
    auto frame = client->ReadFrame(pump());
    ASSERT_TRUE(frame);
    if (frame->first_byte != 0x8A) continue;
    ++pongs;
    last = frame->payload;
  }
  EXPECT_LT(pongs, kPings);
}

// Out of descriptors, the listener rests instead of spinning on a listening
// socket that stays readable; its client is taken once there are again.
TEST_F(WebSocketTransportTest, ListenerOutOfDescriptorsRestsAndAcceptsLater) {
  TestClient client;
  ASSERT_TRUE(client.Connect(port_));  // waits in the backlog
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto cpu = [] {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec +
                                     usage.ru_stime.tv_usec);
  };
  const auto before = cpu();
  io_context_.run_for(std::chrono::milliseconds(500));
  const auto spent = cpu() - before;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(spent, std::chrono::milliseconds(200));
  EXPECT_TRUE(delegate_.connections.empty());
  EXPECT_TRUE(client.Handshake(pump()));
  EXPECT_TRUE(websocket_test::PumpUntil(
      pump(), [&] { return delegate_.connections.size() == 1; }));
}

// Both transports of the operator protocol count what the peer took, not
// what was handed to the system: a client that reads a large answer slowly
// sees the count follow its reading, though the system holds megabytes and
// the transport's queue stands still until the system takes more.
TEST(TransportSentCountTest, FollowsWhatASlowReaderTakes) {
  for (const bool websocket : {false, true}) {
    SCOPED_TRACE(websocket ? "WebSocket" : "TCP");
    boost::asio::io_context io_context;
    OwningDelegate delegate;
    const websocket_test::Pump pump = [&] {
      io_context.run_for(std::chrono::milliseconds(2));
    };
    std::unique_ptr<net::Transport> listener;
    uint16_t port = 0;
    if (websocket) {
      auto ws = std::make_unique<WebSocketListener>(io_context, "127.0.0.1:0");
      ASSERT_EQ(ws->Open(delegate), net::OK);
      port = static_cast<uint16_t>(std::stoi(ws->GetListeningPort()));
      listener = std::move(ws);
    } else {
      auto tcp = std::make_unique<net::AsioTcpTransport>(
          io_context, "127.0.0.1", "0", false);
      ASSERT_EQ(tcp->Open(delegate), net::OK);
      ASSERT_TRUE(websocket_test::PumpUntil(pump, [&] {
        port = tcp->GetLocalEndpoint().port();
        return port != 0;
      }));
      listener = std::move(tcp);
    }
    TestClient client;
    ASSERT_TRUE(client.Connect(port, nullptr, 16384));
    if (websocket) ASSERT_TRUE(client.Handshake(pump));
    ASSERT_TRUE(websocket_test::PumpUntil(
        pump, [&] { return delegate.connections.size() == 1; }));
    net::Transport& transport = *delegate.connections[0]->transport;
    // The handshake's reply went before.
    const uint64_t before = transport.GetSentByteCount();
    int receive_buffer = 0;
    socklen_t length = sizeof(receive_buffer);
    ASSERT_EQ(::getsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                           &length),
              0);

    const std::string message(size_t{8} << 20, 'm');
    ASSERT_EQ(transport.Write(message.data(), message.size()),
              static_cast<int>(message.size()));
    // The system takes what it can hold.
    io_context.run_for(std::chrono::milliseconds(100));
    uint64_t read = client.received().size();
    for (int step = 0; step < 32; ++step) {
      char buffer[16384];
      ssize_t n = -1;
      ASSERT_TRUE(websocket_test::PumpUntil(pump, [&] {
        n = ::recv(client.fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
        return n > 0;
      }));
      read += n;
      // Acknowledged within a delayed acknowledgement.
      ASSERT_TRUE(websocket_test::PumpUntil(pump, [&] {
        return transport.GetSentByteCount() - before >= read;
      })) << step;
      // No more than the reader holds unread.
      ASSERT_LE(transport.GetSentByteCount() - before,
                read + static_cast<uint64_t>(receive_buffer))
          << step;
    }
    EXPECT_GT(transport.GetWriteQueueSize(), 0u);
  }
}

}  // namespace
