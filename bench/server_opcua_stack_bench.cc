// Speed of the OPC UA stack. Encoding plus decoding a 100-value ReadResponse
// runs beside a plain copy of its encoded bytes, the baseline; a 1-value Read
// round trip through the stack over loopback runs beside a plain Boost.Asio
// echo of the same request bytes over loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "server/opcua/stack/opcua_codec.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/stack/testing/stub_server.h"

namespace {

// Builds its inputs once, outside the timed loops, so that each benchmark and its baseline work on
// the same bytes. The codec pair takes its encoded response from here. The network pair shares
// OneValueReadBody: one benchmark sends it through a client that has completed the handshake, the
// other wraps it in a ready chunk and sends that over a bare connection. Stack structures are
// initialized before use, and filled or decoded responses are cleared once nothing reads them any
// more.
std::string EncodedReadResponse(int values) {
  OpcUa_ReadRequest request;
  OpcUa_ReadRequest_Initialize(&request);
  // Only the count is set; the node array stays null as Initialize left it, so the request owns no
  // memory that would need a Clear.
  request.NoOfNodesToRead = values;
  OpcUa_ReadResponse response;
  OpcUa_ReadResponse_Initialize(&response);
  opcua_testing::FillReadResponse(request, &response);
  std::string bytes;
  opcua_stack_detail::EncodeToString(&OpcUa_ReadResponse_EncodeableType,
                                     &response, &bytes);
  OpcUa_ReadResponse_Clear(&response);
  return bytes;
}

void BM_ReadResponseEncodeDecode(benchmark::State& state) {
  const std::string encoded = EncodedReadResponse(100);
  OpcUa_ReadResponse response;
  OpcUa_ReadResponse_Initialize(&response);
  opcua_stack_detail::DecodeFromBytes(
      &OpcUa_ReadResponse_EncodeableType,
      reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(),
      &response);
  std::string out;
  // Reserving the full message size up front keeps the growth of the string out of the timed loop.
  out.reserve(encoded.size());
  for (auto _ : state) {
    out.clear();
    opcua_stack_detail::EncodeToString(&OpcUa_ReadResponse_EncodeableType,
                                       &response, &out);
    // A fresh structure per iteration puts the allocation of the decoded arrays, and their release
    // by Clear, inside the measured time.
    OpcUa_ReadResponse decoded;
    OpcUa_ReadResponse_Initialize(&decoded);
    opcua_stack_detail::DecodeFromBytes(
        &OpcUa_ReadResponse_EncodeableType,
        reinterpret_cast<const uint8_t*>(out.data()), out.size(), &decoded);
    benchmark::DoNotOptimize(decoded.Results);
    OpcUa_ReadResponse_Clear(&decoded);
  }
  OpcUa_ReadResponse_Clear(&response);
  // Each iteration counts the encoded size once although it both encodes and decodes; the copy
  // baseline counts alike, so the two rates compare directly.
  state.SetBytesProcessed(int64_t(state.iterations() * encoded.size()));
}
BENCHMARK(BM_ReadResponseEncodeDecode);

// Baseline: a plain copy of the same encoded bytes.
void BM_ReadResponseCopyBaseline(benchmark::State& state) {
  const std::string encoded = EncodedReadResponse(100);
  std::vector<char> copy(encoded.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), encoded.data(), encoded.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the repeated copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * encoded.size()));
}
BENCHMARK(BM_ReadResponseCopyBaseline);

std::string OneValueReadBody() {
  OpcUa_ReadRequest read;
  OpcUa_ReadRequest_Initialize(&read);
  OpcUa_ReadValueId id;
  OpcUa_ReadValueId_Initialize(&id);
  id.AttributeId = 13;
  // The request only borrows this stack variable, so it must not be cleared, which would try to
  // free the array.
  read.NodesToRead = &id;
  read.NoOfNodesToRead = 1;
  return opcua_testing::RawClient::Body(&OpcUa_ReadRequest_EncodeableType,
                                        &read);
}

void BM_ReadRoundTrip(benchmark::State& state) {
  opcua_testing::StubServer server;
  if (!server.Start()) {
    state.SkipWithError("stack did not start");
    return;
  }
  opcua_testing::RawClient client;
  if (!client.Handshake(server.port())) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::string body = OneValueReadBody();
  for (auto _ : state) {
    client.SendBody(body);
    auto response = client.ReadResponse();
    if (!response) {
      state.SkipWithError("no response");
      break;
    }
    benchmark::DoNotOptimize(response->structure.data());
  }
}
BENCHMARK(BM_ReadRoundTrip)->UseRealTime();

// Baseline: the same request bytes echoed by a plain Boost.Asio server on
// its own thread, read back by the same blocking client.
void BM_AsioEchoRoundTrip(benchmark::State& state) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  const std::string chunk = opcua_testing::RawClient::Chunk(
      "MSG", 'F', 1, 1, 1, 1, OneValueReadBody());
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so the client can
  // connect before the thread reaches accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  uint16_t port = acceptor.local_endpoint().port();
  std::thread echo([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    // The buffer is exactly one chunk long and read returns only when it is full, so every request
    // is echoed whole.
    std::vector<char> buffer(chunk.size());
    boost::system::error_code ec;
    for (;;) {
      asio::read(socket, asio::buffer(buffer), ec);
      if (ec) break;
      asio::write(socket, asio::buffer(buffer), ec);
      if (ec) break;
    }
  });
  opcua_testing::RawClient client;
  client.Connect(port);
  for (auto _ : state) {
    client.Send(chunk);
    auto message = client.Receive();
    if (!message) {
      state.SkipWithError("no echo");
      break;
    }
    benchmark::DoNotOptimize(message->body.data());
  }
  // Closing the connection ends the blocking read in the echo thread with an error; joining first
  // would wait forever.
  client.Disconnect();
  echo.join();
}
BENCHMARK(BM_AsioEchoRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
