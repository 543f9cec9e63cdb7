// Feeds arbitrary bytes to a real OPC UA endpoint over loopback, on a
// channel that the harness has opened first and on which no session is
// ever activated, then moves the endpoint's clock so that its periodic
// sweep closes what the time-outs before a session cover: first by 10 s
// (an unfinished chunked message), then past 30 s (an idle channel). In
// the bytes, the little-endian words CAFE0001 and CAFE0002 become the
// channel's id and token, and each CAFE0003 the next sequence number, so
// that chunks reach the open channel. The first byte picks the size of the
// pieces the bytes are sent in. Whatever the bytes, nothing may crash, read
// out of bounds or leak; a channel left with an unfinished message must be
// closed by the 10 s rule once the clock passes it, any other within
// seconds of the clock passing 30 s. The handshake may be refused, as any
// client's may (the channel of the input before is gone from the client's
// side before the endpoint has let go of its place): it is tried again for
// a while, and the input skipped if it is still refused; only an endpoint
// that refuses a lone client for many inputs in a row is a fault.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/time/tick_clock.h"
#include "server/opcua/stack/opcua_stack.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/stack/testing/stub_server.h"

namespace {

// Read by the stack thread while the harness moves it.
opcua_testing::AtomicTestTickClock& Clock() {
  static auto* clock = new opcua_testing::AtomicTestTickClock;
  return *clock;
}

// One endpoint for the whole run, never stopped: the stack thread reads the
// clock until the process ends.
opcua_testing::StubServer* Server() {
  static opcua_testing::StubServer* server = [] {
    auto* stub = new opcua_testing::StubServer;
    stub->limits.handshake_time = base::TimeDelta::FromMilliseconds(500);
    stub->activate_channels = false;
    stub->tick_clock = &Clock();
    if (!stub->Start()) std::abort();
    return stub;
  }();
  return server;
}

void Replace(std::string& bytes, uint32_t placeholder,
             const std::function<uint32_t()>& value) {
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k)
      word |= uint32_t(static_cast<uint8_t>(bytes[i + k])) << (8 * k);
    if (word != placeholder) continue;
    const uint32_t v = value();
    for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<char>(v >> (8 * k));
    i += 3;
  }
}

// A client whose handshake the endpoint took, or null when it refused
// every try for about a second.
std::unique_ptr<opcua_testing::RawClient> HandshakeWithRetries(uint16_t port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto client = std::make_unique<opcua_testing::RawClient>();
    if (client->Handshake(port)) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t(data[0]) * 5 + 1;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  opcua_testing::StubServer* server = Server();
  // Inputs in a row whose handshake was refused throughout.
  static int refused_inputs = 0;
  std::unique_ptr<opcua_testing::RawClient> handshaken =
      HandshakeWithRetries(server->port());
  if (!handshaken) {
    if (++refused_inputs >= 20) std::abort();
    return 0;
  }
  refused_inputs = 0;
  opcua_testing::RawClient& client = *handshaken;
  Replace(bytes, 0xCAFE0001, [&] { return client.channel_id; });
  Replace(bytes, 0xCAFE0002, [&] { return client.token_id; });
  Replace(bytes, 0xCAFE0003, [&] { return client.next_sequence++; });
  for (size_t offset = 0; offset < bytes.size(); offset += piece) {
    if (!client.Send(bytes.substr(offset, piece))) break;
  }
  // The stack reads on its own thread; give it the bytes before the clock
  // moves, and the sweep (every 250 ms) a turn after each step.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool unfinished =
      OpcUa_Test_CountAssemblingChannels(server->endpoint()) > 0;
  const OpcUa_Test_SweepCloses before = OpcUa_Test_GetSweepCloses();
  Clock().Advance(base::TimeDelta::FromSeconds(10));
  // An unfinished message closes the channel 10 s after its first chunk
  // (or bytes read late close it for a fault): the idle rule, 30 s after
  // the channel opened, never comes to it.
  if (unfinished) {
    if (!client.WaitForClose(5000)) std::abort();
    if (OpcUa_Test_GetSweepCloses().idle_channels != before.idle_channels)
      std::abort();
    return 0;
  }
  if (client.WaitForClose(400)) return 0;
  // A renewal read late restarts the idle time, so a few more steps.
  for (int step = 0; step < 3; ++step) {
    Clock().Advance(base::TimeDelta::FromSeconds(21));
    if (client.WaitForClose(5000)) {
      // A message begun after the bytes were looked at may close it too.
      const OpcUa_Test_SweepCloses after = OpcUa_Test_GetSweepCloses();
      if (after.idle_channels + after.unfinished_messages !=
          before.idle_channels + before.unfinished_messages + 1)
        std::abort();
      return 0;
    }
  }
  std::abort();
}
