// Binary frames per second from a WebSocketConnection to a client over
// loopback, against the same bytes pushed through a plain poll/send loop on
// a loopback TCP socket, in one run. A reader thread drains the client side
// in both cases; a batch counts once all its bytes have arrived.
//
// The round trip of one small message echoed by a WebSocketConnection whose
// listener runs on an io thread of its own, as in the server, against the
// same bytes echoed by the TCP transport, in one run: what one request in
// flight waits for its answer.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/asio_tcp_transport.h"
#include "net/websocket/websocket_test_util.h"
#include "net/websocket/websocket_transport.h"

namespace {

constexpr int kBatch = 256;

// Drains a socket on its own thread, counting bytes.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  void WaitFor(uint64_t total) const {
    while (received_.load(std::memory_order_acquire) < total) {
    }
  }
  uint64_t received() const { return received_.load(); }

 private:
  void Run() {
    char buffer[1 << 16];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) received_.fetch_add(n, std::memory_order_release);
      if (n == 0) return;
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

struct Accepting : net::Transport::Delegate {
  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override {
    transport->Open(*this);
    accepted = std::move(transport);
    return net::OK;
  }
  std::unique_ptr<net::Transport> accepted;
};

void BM_WebSocketServerToClient(benchmark::State& state) {
  boost::asio::io_context io_context;
  Accepting delegate;
  WebSocketListener listener(io_context, "127.0.0.1:0");
  listener.Open(delegate);
  auto pump = [&] { listener.Poll(); };
  websocket_test::TestClient client;
  client.Connect(static_cast<uint16_t>(std::stoi(listener.GetListeningPort())));
  if (!client.Handshake(pump) ||
      !websocket_test::PumpUntil(pump, [&] { return !!delegate.accepted; })) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::string payload(state.range(0), 'p');
  size_t frame_size = payload.size() + (payload.size() < 126 ? 2 : 4);
  Reader reader(client.fd());
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      delegate.accepted->Write(payload.data(), payload.size());
    expected += kBatch * frame_size;
    while (reader.received() < expected) listener.Poll();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * frame_size);
}
BENCHMARK(BM_WebSocketServerToClient)->Arg(64)->Arg(4096);

// The same bytes through poll and send on a plain loopback connection.
void BM_PlainPollSendLoop(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  websocket_test::TestClient client;
  client.Connect(ntohs(address.sin_port));
  int server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  ::close(listener);

  std::string payload(state.range(0), 'p');
  std::string frame = "\x82";
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += '\x7e';
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size());
  }
  frame += payload;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += frame;

  Reader reader(client.fd());
  uint64_t expected = 0;
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < batch.size()) {
      pollfd p{server, POLLOUT, 0};
      ::poll(&p, 1, 0);
      ssize_t n = ::send(server, batch.data() + sent, batch.size() - sent,
                         MSG_NOSIGNAL);
      if (n > 0) sent += n;
    }
    expected += batch.size();
    reader.WaitFor(expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * batch.size());
  ::close(server);
}
BENCHMARK(BM_PlainPollSendLoop)->Arg(64)->Arg(4096);

// Echoes each message (or each read of a stream) of every connection it
// accepts. Lives on the io thread.
class Echo : public net::Transport::Delegate {
 public:
  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override {
    auto connection = std::make_unique<Connection>();
    connection->transport = std::move(transport);
    connection->transport->Open(*connection);
    connections_.push_back(std::move(connection));
    return net::OK;
  }

  void CloseAll() { connections_.clear(); }

 private:
  struct Connection : net::Transport::Delegate {
    void OnTransportMessageReceived(const char* data, size_t size) override {
      transport->Write(data, size);
    }
    void OnTransportDataReceived() override {
      char buffer[65536];
      int n;
      while ((n = transport->Read(buffer, sizeof(buffer))) > 0)
        transport->Write(buffer, n);
    }
    std::unique_ptr<net::Transport> transport;
  };

  std::vector<std::unique_ptr<Connection>> connections_;
};

// An io_context run by a thread of its own, as the server's io thread.
class IoThread {
 public:
  explicit IoThread(boost::asio::io_context& io_context)
      : io_context_(io_context),
        guard_(io_context.get_executor()),
        thread_([this] { io_context_.run(); }) {}
  // Runs `task` on the io thread and waits for it.
  template <class Task>
  void Run(Task task) {
    std::promise<void> done;
    boost::asio::post(io_context_, [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }
  ~IoThread() {
    guard_.reset();
    io_context_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context& io_context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      guard_;
  std::thread thread_;
};

// Sends `bytes` and waits, blocking, until `expected` bytes have come back.
bool RoundTrip(int fd, const std::string& bytes, size_t expected) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(bytes.size())) {
    return false;
  }
  char buffer[65536];
  size_t received = 0;
  while (received < expected) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    received += n;
  }
  return true;
}

void BM_WebSocketEchoRoundTrip(benchmark::State& state) {
  boost::asio::io_context io_context;
  Echo echo;
  WebSocketListener listener(io_context, "127.0.0.1:0");
  listener.Open(echo);
  const auto port =
      static_cast<uint16_t>(std::stoi(listener.GetListeningPort()));
  {
    IoThread io_thread(io_context);
    websocket_test::TestClient client;
    const websocket_test::Pump wait = [] {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    if (!client.Connect(port) || !client.Handshake(wait)) {
      state.SkipWithError("handshake failed");
    } else {
      const std::string payload(state.range(0), 'r');
      const std::string frame = websocket_test::ClientFrame(0x82, payload);
      const size_t answer = payload.size() + (payload.size() < 126 ? 2 : 4);
      for (auto _ : state) {
        if (!RoundTrip(client.fd(), frame, answer)) {
          state.SkipWithError("echo failed");
          break;
        }
      }
    }
    io_thread.Run([&] {
      echo.CloseAll();
      listener.Close();
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebSocketEchoRoundTrip)->Arg(64)->UseRealTime();

// The baseline: the same bytes through the TCP transport.
void BM_TcpEchoRoundTrip(benchmark::State& state) {
  boost::asio::io_context io_context;
  Echo echo;
  net::AsioTcpTransport listener(io_context, "127.0.0.1", "0", false);
  listener.Open(echo);
  while (listener.GetLocalEndpoint().port() == 0)
    io_context.run_one_for(std::chrono::milliseconds(10));
  io_context.restart();
  const uint16_t port = listener.GetLocalEndpoint().port();
  {
    IoThread io_thread(io_context);
    websocket_test::TestClient client;
    if (!client.Connect(port)) {
      state.SkipWithError("connect failed");
    } else {
      const std::string payload(state.range(0), 'r');
      const std::string bytes = websocket_test::ClientFrame(0x82, payload);
      for (auto _ : state) {
        if (!RoundTrip(client.fd(), bytes, bytes.size())) {
          state.SkipWithError("echo failed");
          break;
        }
      }
    }
    io_thread.Run([&] {
      echo.CloseAll();
      listener.Close();
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TcpEchoRoundTrip)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
