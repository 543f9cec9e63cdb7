// Throughput of the message framing against a plain memcpy of the same
// bytes, and TCP loopback round trips through our transports against a
// plain Boost.Asio echo, all in one run.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/asio_tcp_transport.h"
#include "net/message_transport.h"
#include "net/net_test_util.h"

namespace {

using boost::asio::ip::tcp;

constexpr size_t kStreamSize = 4 * 1024 * 1024;
// Both stream benchmarks step by this size, so they touch the data in equal pieces: 4 MiB makes 64
// chunks. The frame sizes in use, 64 and 4096, divide it evenly, so a chunk holds 1,024 or 16
// whole frames.
constexpr size_t kChunk = 65536;
using Reader = net::test::LengthPrefixedReader<8192>;

// Whole frames of `frame_size` bytes filling about kStreamSize.
std::string MakeStream(size_t frame_size, size_t* frames) {
  // The header is taken off so that header and payload together make `frame_size`. A frame size
  // below the header size would wrap around, as the subtraction is unsigned.
  std::string payload(frame_size - Reader::kHeaderSize, 'p');
  std::string frame = Reader::MakeFrame(payload);
  std::string stream;
  *frames = kStreamSize / frame_size;
  for (size_t i = 0; i < *frames; ++i) stream += frame;
  return stream;
}

void BM_MemcpyStream(benchmark::State& state) {
  size_t frames = 0;
  std::string stream = MakeStream(state.range(0), &frames);
  std::vector<char> target(kChunk);
  for (auto _ : state) {
    // Every chunk is copied over the previous one in a single 64 KiB buffer, so the target stays
    // small while the source runs through the whole stream.
    for (size_t pos = 0; pos < stream.size(); pos += kChunk) {
      size_t n = std::min(kChunk, stream.size() - pos);
      std::memcpy(target.data(), stream.data() + pos, n);
      benchmark::DoNotOptimize(target.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * stream.size());
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_MemcpyStream)->Arg(64)->Arg(4096);

// Does next to nothing per message, so the time measured is that of the framing; the count serves
// to check that no frame was lost.
class CountingDelegate : public net::Transport::Delegate {
 public:
  void OnTransportMessageReceived(const char* data, size_t size) override {
    ++messages;
    benchmark::DoNotOptimize(data);
  }
  size_t messages = 0;
};

void BM_MessageFraming(benchmark::State& state) {
  size_t frames = 0;
  std::string stream = MakeStream(state.range(0), &frames);
  auto child = std::make_unique<net::test::FakeStreamTransport>();
  // The raw pointer is taken before ownership moves into the transport. It is valid only as long
  // as `transport` lives, and is needed to feed bytes in from below.
  net::test::FakeStreamTransport* fake = child.get();
  net::MessageTransport transport(std::move(child), std::make_unique<Reader>());
  CountingDelegate delegate;
  // Has to come before the first `Feed`, since this is where the delegate that counts the messages
  // is attached.
  transport.Open(delegate);
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size(); pos += kChunk)
      fake->Feed(stream.data() + pos, std::min(kChunk, stream.size() - pos));
  }
  // The delegate's count runs over all passes and is never reset, so it is compared with frames
  // times iterations.
  if (delegate.messages != frames * state.iterations())
    state.SkipWithError("frames lost");
  state.SetBytesProcessed(state.iterations() * stream.size());
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_MessageFraming)->Arg(64)->Arg(4096);

constexpr size_t kEchoSize = 64;

// Baseline: a client and an echo server written directly on Boost.Asio.
void BM_AsioEchoRoundTrip(benchmark::State& state) {
  boost::asio::io_context io_context;
  // Port 0 lets the system choose a free port. The acceptor is listening once constructed, so the
  // blocking `connect` below completes on this same thread before `accept` is called.
  tcp::acceptor acceptor(
      io_context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket server(io_context);
  tcp::socket client(io_context);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));

  std::vector<char> server_buffer(kEchoSize);
  // Held in a named std::function so that the write handler can call it again: read 64 bytes,
  // write them back, read the next. An error in either step ends the chain.
  std::function<void()> serve = [&] {
    boost::asio::async_read(
        server, boost::asio::buffer(server_buffer),
        [&](const boost::system::error_code& error, size_t) {
          if (error) return;
          boost::asio::async_write(
              server, boost::asio::buffer(server_buffer),
              [&](const boost::system::error_code& error, size_t) {
                if (!error) serve();
              });
        });
  };
  // Starts the first read; from here on the server side advances only while the loop below runs
  // the io_context.
  serve();

  std::string request(kEchoSize, 'r');
  std::vector<char> reply(kEchoSize);
  for (auto _ : state) {
    bool done = false;
    // Asio does not copy the buffer, so `request` is declared outside the loop and outlives the
    // write.
    boost::asio::async_write(client, boost::asio::buffer(request),
                             [](const boost::system::error_code&, size_t) {});
    // Completes only when all 64 bytes have arrived or an error occurs. One thread drives both
    // ends, so `run_one` is repeated until this handler sets `done`.
    boost::asio::async_read(
        client, boost::asio::buffer(reply),
        [&](const boost::system::error_code&, size_t) { done = true; });
    while (!done) io_context.run_one();
  }
  state.SetItemsProcessed(state.iterations());
}
// Round trips wait on the loopback, so they count in wall time.
BENCHMARK(BM_AsioEchoRoundTrip)->UseRealTime();

// The same exchange through a connecting transport and an accepted one.
void BM_TransportEchoRoundTrip(benchmark::State& state) {
  boost::asio::io_context io_context;
  net::test::RecordingDelegate listener_delegate;
  net::AsioTcpTransport listener(io_context, "127.0.0.1", "0", false);
  listener.Open(listener_delegate);
  // The port is known only once the listener is open, and the client's constructor below asks for
  // it.
  net::test::RunUntil(io_context, [&] { return listener_delegate.opened; });

  net::AsioTcpTransport client(
      io_context, "127.0.0.1",
      std::to_string(listener.GetLocalEndpoint().port()), true);
  net::test::RecordingDelegate client_delegate;
  client.Open(client_delegate);
  // The two ends may be ready in either order. Both are awaited, because `accepted[0]` is read
  // next and must exist.
  net::test::RunUntil(io_context, [&] {
    return client_delegate.opened && !listener_delegate.accepted.empty();
  });
  net::Transport& server = *listener_delegate.accepted[0];

  char server_buffer[4096];
  net::test::RecordingDelegate server_delegate;
  // Set before `Open`, so the handler is there for the first bytes. It reads until nothing is
  // left, echoing each piece as it comes.
  server_delegate.on_data = [&] {
    int n;
    while ((n = server.Read(server_buffer, sizeof(server_buffer))) > 0)
      server.Write(server_buffer, n);
  };
  server.Open(server_delegate);

  std::string request(kEchoSize, 'r');
  char reply[kEchoSize];
  size_t received = 0;
  // A reply may arrive in pieces, so only the total is kept; later pieces overwrite earlier ones
  // in `reply`.
  client_delegate.on_data = [&] {
    int n;
    while ((n = client.Read(reply, sizeof(reply))) > 0) received += n;
  };
  for (auto _ : state) {
    // Reset before the write, or the total left from the last pass would end the wait at once.
    received = 0;
    client.Write(request.data(), request.size());
    while (received < kEchoSize) io_context.run_one();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransportEchoRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
