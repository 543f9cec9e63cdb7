/*
 * Runs a small OPC UA server on a loopback port for tests, on the stack's endpoint API. Start sets
 * up the platform, the proxy stub and an endpoint with a table of five service handlers, then
 * opens it; Stop takes this down in reverse. The handlers are free functions that reach the server
 * through g_stub, so a process can run one StubServer at a time. They answer through StubAnswer,
 * except that a Read goes to read_hook when one is set. The endpoint learns which channels have a
 * session, and whose, from a query over state guarded by active_mutex_.
 */
#include "server/opcua/stack/testing/stub_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace opcua_testing {

namespace {

// Set by Start before the endpoint opens and reset by Stop after the endpoint is deleted, so the
// handlers use it without a null check.
StubServer* g_stub = nullptr;

// Binds port 0 so that the system chooses a port, reads the number back and closes the socket to
// let the endpoint have it. Another process can take the port in between, so the result is only a
// candidate. Returns 0 when binding fails.
uint16_t StubFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

void StubHeader(const OpcUa_RequestHeader& request,
                OpcUa_ResponseHeader* response) {
  // Echoed so that the client can match the answer to its request.
  response->RequestHandle = request.RequestHandle;
  response->Timestamp = OpcUa_DateTime_UtcNow();
}

// Describes one endpoint, with policy None and a single user token policy. The arrays come from
// OpcUa_Memory_Alloc because they pass to the response, whose Clear releases them.
void StubEndpoints(OpcUa_Int32* count, OpcUa_EndpointDescription** out) {
  auto* e = static_cast<OpcUa_EndpointDescription*>(
      OpcUa_Memory_Alloc(sizeof(OpcUa_EndpointDescription)));
  // The allocated memory is raw, so it has to be initialised before strings are attached to it.
  OpcUa_EndpointDescription_Initialize(e);
  OpcUa_String_AttachCopy(&e->EndpointUrl, g_stub->url().c_str());
  OpcUa_String_AttachCopy(&e->Server.ApplicationUri, "urn:test:stub");
  OpcUa_String_AttachCopy(&e->Server.ProductUri, "urn:test:stub");
  OpcUa_String_AttachCopy(&e->Server.ApplicationName.Text, "Stub");
  e->Server.DiscoveryUrls = static_cast<OpcUa_String*>(
      OpcUa_Memory_Alloc(sizeof(OpcUa_String)));
  OpcUa_String_Initialize(e->Server.DiscoveryUrls);
  OpcUa_String_AttachCopy(e->Server.DiscoveryUrls, g_stub->url().c_str());
  e->Server.NoOfDiscoveryUrls = 1;
  e->SecurityMode = OpcUa_MessageSecurityMode_None;
  OpcUa_String_AttachCopy(&e->SecurityPolicyUri, OpcUa_SecurityPolicy_None);
  OpcUa_String_AttachCopy(&e->TransportProfileUri,
                          OpcUa_TransportProfile_UaTcp);
  e->UserIdentityTokens = static_cast<OpcUa_UserTokenPolicy*>(
      OpcUa_Memory_Alloc(sizeof(OpcUa_UserTokenPolicy)));
  OpcUa_UserTokenPolicy_Initialize(e->UserIdentityTokens);
  OpcUa_String_AttachCopy(&e->UserIdentityTokens->PolicyId, "0");
  e->NoOfUserIdentityTokens = 1;
  *count = 1;
  *out = e;
}

// Sends a good answer and then clears the response whatever the outcome. The struct itself lives
// on the handler's stack, but its strings and arrays are on the heap. The caller must not use its
// contents afterwards.
template <typename Response>
OpcUa_StatusCode StubAnswer(OpcUa_Endpoint endpoint,
                            OpcUa_EndpointContext context, Response* response,
                            const OpcUa_EncodeableType* type) {
  OpcUa_StatusCode s = OpcUa_Endpoint_EndSendResponse(
      endpoint, &context, OpcUa_Good, response, type);
  type->Clear(response);
  return s;
}

OpcUa_StatusCode StubGetEndpoints(OpcUa_Endpoint endpoint,
                                  OpcUa_EndpointContext context,
                                  void** request,
                                  const OpcUa_EncodeableType*) {
  auto* req = static_cast<OpcUa_GetEndpointsRequest*>(*request);
  OpcUa_GetEndpointsResponse response;
  OpcUa_GetEndpointsResponse_Initialize(&response);
  StubHeader(req->RequestHeader, &response.ResponseHeader);
  StubEndpoints(&response.NoOfEndpoints, &response.Endpoints);
  StubAnswer(endpoint, context, &response,
             &OpcUa_GetEndpointsResponse_EncodeableType);
  return OpcUa_Good;
}

OpcUa_StatusCode StubCreateSession(OpcUa_Endpoint endpoint,
                                   OpcUa_EndpointContext context,
                                   void** request,
                                   const OpcUa_EncodeableType*) {
  auto* req = static_cast<OpcUa_CreateSessionRequest*>(*request);
  // The running number identifies both the session (namespace 100) and its authentication token
  // (namespace 101). The first session gets 1 in both, so a test can tell the ids in advance.
  int n = ++g_stub->sessions_created;
  OpcUa_CreateSessionResponse response;
  OpcUa_CreateSessionResponse_Initialize(&response);
  StubHeader(req->RequestHeader, &response.ResponseHeader);
  response.SessionId.NamespaceIndex = 100;
  response.SessionId.Identifier.Numeric = uint32_t(n);
  response.AuthenticationToken.NamespaceIndex = 101;
  response.AuthenticationToken.Identifier.Numeric = uint32_t(n);
  // Any requested timeout is granted unchanged.
  response.RevisedSessionTimeout = req->RequestedSessionTimeout;
  StubEndpoints(&response.NoOfServerEndpoints, &response.ServerEndpoints);
  StubAnswer(endpoint, context, &response,
             &OpcUa_CreateSessionResponse_EncodeableType);
  return OpcUa_Good;
}

OpcUa_StatusCode StubActivateSession(OpcUa_Endpoint endpoint,
                                     OpcUa_EndpointContext context,
                                     void** request,
                                     const OpcUa_EncodeableType*) {
  auto* req = static_cast<OpcUa_ActivateSessionRequest*>(*request);
  OpcUa_ActivateSessionResponse response;
  OpcUa_ActivateSessionResponse_Initialize(&response);
  // Only the request header is read: every identity gets the same good answer, and the stub
  // records nothing about the session.
  StubHeader(req->RequestHeader, &response.ResponseHeader);
  StubAnswer(endpoint, context, &response,
             &OpcUa_ActivateSessionResponse_EncodeableType);
  return OpcUa_Good;
}

OpcUa_StatusCode StubCloseSession(OpcUa_Endpoint endpoint,
                                  OpcUa_EndpointContext context,
                                  void** request,
                                  const OpcUa_EncodeableType*) {
  auto* req = static_cast<OpcUa_CloseSessionRequest*>(*request);
  OpcUa_CloseSessionResponse response;
  OpcUa_CloseSessionResponse_Initialize(&response);
  StubHeader(req->RequestHeader, &response.ResponseHeader);
  StubAnswer(endpoint, context, &response,
             &OpcUa_CloseSessionResponse_EncodeableType);
  return OpcUa_Good;
}

OpcUa_StatusCode StubRead(OpcUa_Endpoint endpoint,
                          OpcUa_EndpointContext context, void** request,
                          const OpcUa_EncodeableType*) {
  auto* req = static_cast<OpcUa_ReadRequest*>(*request);
  ++g_stub->reads;
  // The hook takes over the answer: nothing is sent here, so the hook has to complete `context`
  // itself and can use FillReadResponse for the contents. The read has been counted by then in
  // both cases.
  if (g_stub->read_hook) {
    g_stub->read_hook(context, *req);
    return OpcUa_Good;
  }
  OpcUa_ReadResponse response;
  OpcUa_ReadResponse_Initialize(&response);
  FillReadResponse(*req, &response);
  StubAnswer(endpoint, context, &response,
             &OpcUa_ReadResponse_EncodeableType);
  return OpcUa_Good;
}

OpcUa_ServiceType g_stub_get_endpoints = {
    426, &OpcUa_GetEndpointsResponse_EncodeableType, &StubGetEndpoints,
    nullptr};
OpcUa_ServiceType g_stub_create_session = {
    459, &OpcUa_CreateSessionResponse_EncodeableType, &StubCreateSession,
    nullptr};
OpcUa_ServiceType g_stub_activate_session = {
    465, &OpcUa_ActivateSessionResponse_EncodeableType, &StubActivateSession,
    nullptr};
OpcUa_ServiceType g_stub_close_session = {
    471, &OpcUa_CloseSessionResponse_EncodeableType, &StubCloseSession,
    nullptr};
OpcUa_ServiceType g_stub_read = {629, &OpcUa_ReadResponse_EncodeableType,
                                 &StubRead, nullptr};
// Handed to OpcUa_Endpoint_Create without a length, so the closing nullptr marks the end. A new
// service goes in front of it.
OpcUa_ServiceType* g_stub_table[] = {
    &g_stub_get_endpoints, &g_stub_create_session, &g_stub_activate_session,
    &g_stub_close_session, &g_stub_read, nullptr};

// `data` is the StubServer that Start passed to OpcUa_Endpoint_Open. Events other than opened and
// closed are ignored.
OpcUa_StatusCode StubChannelEvent(OpcUa_Endpoint endpoint, void* data,
                                  OpcUa_Endpoint_Event event, OpcUa_StatusCode,
                                  OpcUa_UInt32 channel_id) {
  auto* stub = static_cast<StubServer*>(data);
  if (event == OpcUa_Endpoint_Event_SecureChannelOpened) {
    // Done before the counter goes up, so a test that waits for channels_opened finds the refresh
    // already made.
    if (stub->activate_channels)
      OpcUa_Endpoint_RefreshChannelSession(endpoint, channel_id);
    ++stub->channels_opened;
  }
  if (event == OpcUa_Endpoint_Event_SecureChannelClosed) ++stub->channels_closed;
  return OpcUa_Good;
}

}  // namespace

// Gives node i the value i as a Double, so three nodes read 0.0, 1.0 and 2.0 and a test can check
// their order. Needs an initialised response, which the caller clears later.
void FillReadResponse(const OpcUa_ReadRequest& request,
                      OpcUa_ReadResponse* response) {
  StubHeader(request.RequestHeader, &response->ResponseHeader);
  // A null array can arrive with a count of -1; it is treated as empty.
  int32_t n = request.NoOfNodesToRead > 0 ? request.NoOfNodesToRead : 0;
  response->Results = static_cast<OpcUa_DataValue*>(
      OpcUa_Memory_Alloc(sizeof(OpcUa_DataValue) * size_t(n)));
  response->NoOfResults = n;
  OpcUa_DateTime now = OpcUa_DateTime_UtcNow();
  for (int32_t i = 0; i < n; ++i) {
    OpcUa_DataValue& v = response->Results[i];
    OpcUa_DataValue_Initialize(&v);
    v.Value.Datatype = OpcUaType_Double;
    v.Value.Value.Double = double(i);
    v.SourceTimestamp = now;
    v.ServerTimestamp = now;
  }
}

StubServer::StubServer() = default;

void StubServer::SetChannelActive(uint32_t channel_id, bool active) {
  {
    std::lock_guard<std::mutex> lock(active_mutex_);
    if (active)
      active_channels_.insert(channel_id);
    else
      active_channels_.erase(channel_id);
  }
  // Called after the change, so the new state is what a query sees, and outside the lock: the
  // query takes active_mutex_ too, and std::mutex can't be locked twice by one thread.
  OpcUa_Endpoint_RefreshChannelSession(endpoint_, channel_id);
}

void StubServer::SetChannelPrincipal(uint32_t channel_id, const Principal& who) {
  {
    std::lock_guard<std::mutex> lock(active_mutex_);
    // Replaces an earlier principal of the channel. There is no removal, and SetChannelActive(id,
    // false) does not undo it, because the query looks at principals_ first.
    principals_.insert_or_assign(channel_id, who);
  }
  OpcUa_Endpoint_RefreshChannelSession(endpoint_, channel_id);
}

StubServer::~StubServer() { Stop(); }

bool StubServer::Start(uint32_t trace_level) {
  g_stub = this;
  if (OpcUa_IsBad(OpcUa_P_Initialize(&platform_))) return false;
  // Set as soon as the platform is up, so Stop cleans up even when a later step of Start fails.
  initialized_ = true;
  OpcUa_ProxyStubConfiguration config;
  // Fills every field with one bits, which a signed integer reads as -1; only the two trace fields
  // are then given values of their own.
  std::memset(&config, 0xFF, sizeof(config));
  config.bProxyStub_Trace_Enabled = trace_level != 0;
  config.uProxyStub_Trace_Level = trace_level;
  if (OpcUa_IsBad(OpcUa_ProxyStub_Initialize(platform_, &config))) return false;
  if (OpcUa_IsBad(OpcUa_Endpoint_Create(
          &endpoint_, OpcUa_Endpoint_SerializerType_Binary, g_stub_table)))
    return false;
  // Clock, limits and session query are set before the endpoint opens, so they are in place for
  // the first connection.
  OpcUa_Endpoint_SetTickClock(endpoint_, tick_clock);
  OpcUa_Endpoint_SetLimits(endpoint_, limits);
  // The lambda keeps `this`, so the endpoint must not outlive the stub; Stop, also run by the
  // destructor, deletes it.
  OpcUa_Endpoint_SetChannelSessionQuery(
      endpoint_, [this](OpcUa_UInt32 id) -> std::optional<Principal> {
        std::lock_guard<std::mutex> lock(active_mutex_);
        // An explicit principal wins. Otherwise an active channel gets a made-up user, "channel 7"
        // for id 7, which makes each channel a different user. No value means that the channel has
        // no session.
        if (auto it = principals_.find(id); it != principals_.end())
          return it->second;
        if (activate_channels || active_channels_.count(id) != 0)
          return Principal::ForUser("channel " + std::to_string(id), false);
        return std::nullopt;
      });
  // A port that was free a moment ago may be taken by now, so up to five candidates are tried.
  // url() follows port_, so the address opened and the one StubEndpoints reports agree.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = StubFreePort();
    if (OpcUa_IsGood(OpcUa_Endpoint_Open(endpoint_, url().c_str(), false,
                                         &StubChannelEvent, this, nullptr,
                                         nullptr, nullptr, 0, nullptr)))
      return true;
  }
  return false;
}

void StubServer::Stop() {
  // The endpoint goes first, as it still needs the proxy stub and platform that are cleaned up
  // below.
  if (endpoint_) OpcUa_Endpoint_Delete(&endpoint_);
  if (initialized_) {
    OpcUa_ProxyStub_Clear();
    OpcUa_P_Clean(&platform_);
    initialized_ = false;
  }
  // Leaves the pointer alone if another stub has been started since.
  if (g_stub == this) g_stub = nullptr;
}

std::string StubServer::url() const {
  return "opc.tcp://127.0.0.1:" + std::to_string(port_);
}

}  // namespace opcua_testing
