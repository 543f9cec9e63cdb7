// A test double of the OPC UA server on the real stack: it initialises the
// stack, opens one endpoint on 127.0.0.1 at a free port and answers
// GetEndpoints, the session services and Read (one Double per node read,
// both time stamps) from a stub service table. One instance at a time per
// process. Its begin-invoke functions run on the stack thread.

#ifndef SERVER_OPCUA_STACK_TESTING_STUB_SERVER_H_
#define SERVER_OPCUA_STACK_TESTING_STUB_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/time/tick_clock.h"
#include "server/opcua/stack/opcua_stack.h"
#include "server/opcua/stack/testing/atomic_test_clock.h"

namespace opcua_testing {

class StubServer {
 public:
  StubServer();
  ~StubServer();

  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // Initialises the stack and opens the endpoint; false on failure.
  bool Start(uint32_t trace_level = 0);
  // Closes and deletes the endpoint and cleans the stack up (also done by
  // the destructor).
  void Stop();

  uint16_t port() const { return port_; }
  std::string url() const;
  OpcUa_Endpoint endpoint() const { return endpoint_; }

  // When set, Read requests go here instead of being answered at once; the
  // hook owns the answer (OpcUa_Endpoint_EndSendResponse).
  std::function<void(OpcUa_EndpointContext, const OpcUa_ReadRequest&)>
      read_hook;

  // Set before Start. The stub keeps no sessions: unless cleared, each
  // channel counts as one with an activated session from its opening, so
  // that the limits for unknown peers do not apply.
  bool activate_channels = true;
  // With `activate_channels` cleared: whether `channel_id` counts as one
  // with an activated session; the stack applies it before any answer sent
  // afterwards.
  // Its principal is a user of its own ("channel <id>") unless set.
  void SetChannelActive(uint32_t channel_id, bool active);
  // Makes `channel_id` one with a session activated by `who`.
  void SetChannelPrincipal(uint32_t channel_id, const Principal& who);
  // Set before Start: the endpoint's limits.
  OpcUaLimits limits;
  // The clock of the stack's time-outs; null for the default.
  const base::TickClock* tick_clock = nullptr;

  std::atomic<int> sessions_created{0};
  std::atomic<int> channels_opened{0};
  std::atomic<int> channels_closed{0};
  std::atomic<int> reads{0};

 private:
  OpcUa_Handle platform_ = nullptr;
  bool initialized_ = false;
  OpcUa_Endpoint endpoint_ = 0;
  uint16_t port_ = 0;
  std::mutex active_mutex_;
  std::set<uint32_t> active_channels_;
  std::map<uint32_t, Principal> principals_;
};

// Answers a Read request with one Double per node (value = index) carrying
// both time stamps.
void FillReadResponse(const OpcUa_ReadRequest& request,
                      OpcUa_ReadResponse* response);

}  // namespace opcua_testing

#endif  // SERVER_OPCUA_STACK_TESTING_STUB_SERVER_H_
