// Binary frames per second from a WebSocketConnection to a client over
// loopback, against the same bytes pushed through a plain poll/send loop on
// a loopback TCP socket, in one run. A reader thread drains the client side
// in both cases; a batch counts once all its bytes have arrived.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace

BENCHMARK_MAIN();
