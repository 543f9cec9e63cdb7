// Feeds arbitrary bytes, cut at arbitrary points, to one UA TCP connection's
// protocol: HEL, OPN, MSG and CLO framing, chunk assembly and request
// decoding, with the time-outs of a channel that no session uses. Every
// request is dispatched and answered at once, so that the response chunking
// runs too. The first byte chooses the connection's state: bit 0 set
// activates a session once the channel opens (lifting the message limit
// for unknown peers), bit 1 set ends it after the first half of the input,
// and bits 2-7 are how far a test clock moves after each piece, in steps of
// 250 ms, so that the 30 s and 10 s time-outs can pass. The second byte
// picks the size of the pieces. Whatever the bytes, nothing may crash, read
// out of bounds or leak, nothing is sent after the connection closed, and
// no time-out passes while a session is active. The endpoint's own sweep,
// which closes the connections whose time-outs passed, is fuzzed over
// loopback by opcua_endpoint_sweep_fuzzer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/time/tick_clock.h"
#include "server/opcua/stack/opcua_secure_channel.h"
#include "server/opcua/stack/opcua_stack.h"

namespace {

using opcua_stack_detail::PreSessionDeadlines;

class FuzzChannelDelegate : public opcua_stack_detail::SecureChannel::Delegate {
 public:
  opcua_stack_detail::SecureChannel* channel = nullptr;
  PreSessionDeadlines* deadlines = nullptr;
  const base::TickClock* clock = nullptr;
  bool session_on_open = false;
  bool closed = false;

  void SendBytes(std::string bytes) override {
    if (closed || bytes.size() < 8) std::abort();
  }
  void CloseConnection(OpcUa_StatusCode) override { closed = true; }
  bool HasService(uint32_t type_id) override { return type_id != 525; }
  void DispatchRequest(uint32_t request_id, uint32_t request_handle,
                       const OpcUa_EncodeableType* type,
                       void* request) override {
    std::string body;
    opcua_stack_detail::EncodeMessageBody(type, request, &body);
    OpcUa_EncodeableObject_Delete(type, &request);
    channel->OnRequestDone();
    channel->SendResponse(request_id, request_handle, body);
  }
  void OnChannelEvent(uint32_t event, uint32_t) override {
    deadlines->OnChannelOpened(clock->NowTicks());
    if (session_on_open && event == OpcUa_Endpoint_Event_SecureChannelOpened)
      SetSessionActive(true);
  }

  void SetSessionActive(bool active) {
    channel->SetSessionActive(active);
    if (!active) deadlines->OnSessionEnded(clock->NowTicks());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const bool end_session = mode & 2;
  const base::TimeDelta step =
      base::TimeDelta::FromMilliseconds(250 * (mode >> 2));
  const size_t piece = size_t(data[1]) * 7 + 1;
  data += 2;
  size -= 2;

  base::TestTickClock clock;
  PreSessionDeadlines deadlines;
  FuzzChannelDelegate delegate;
  opcua_stack_detail::ChannelLimits limits;
  limits.max_message_size = 1 << 20;
  opcua_stack_detail::SecureChannel channel(&delegate, 1, limits);
  delegate.channel = &channel;
  delegate.deadlines = &deadlines;
  delegate.clock = &clock;
  delegate.session_on_open = mode & 1;
  for (size_t offset = 0; offset < size && !channel.closed(); offset += piece) {
    if (end_session && offset >= size / 2 && channel.session_active())
      delegate.SetSessionActive(false);
    channel.OnData(data + offset, std::min(piece, size - offset));
    deadlines.NoteAssembly(channel, clock.NowTicks());
    clock.Advance(step);
    const PreSessionDeadlines::Expired expired =
        deadlines.Check(channel, clock.NowTicks());
    if (expired == PreSessionDeadlines::Expired::kNone) continue;
    if (channel.session_active()) std::abort();
    // The connection is dropped: no more input is read.
    break;
  }
  return 0;
}
