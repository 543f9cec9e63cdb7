#include "server/opcua/opcua_endpoint.h"

#include <atomic>
#include <cmath>
#include <new>
#include <utility>

namespace opcua::server {

namespace {

std::atomic<int64_t> g_minimum_session_timeout_us{10'000'000};
constexpr int64_t kMaximumSessionTimeoutUs = 3'600'000'000;
constexpr int64_t kDefaultSessionTimeoutUs = 60'000'000;

base::TimeDelta ReviseSessionTimeout(double requested_ms) {
  const int64_t minimum = g_minimum_session_timeout_us.load();
  if (std::isnan(requested_ms))
    return base::TimeDelta::FromMicroseconds(
        std::max(kDefaultSessionTimeoutUs, minimum));
  const double us = requested_ms * 1000.0;
  if (!(us >= static_cast<double>(minimum)))
    return base::TimeDelta::FromMicroseconds(minimum);
  if (us > static_cast<double>(kMaximumSessionTimeoutUs))
    return base::TimeDelta::FromMicroseconds(kMaximumSessionTimeoutUs);
  return base::TimeDelta::FromMicroseconds(static_cast<int64_t>(us));
}

}  // namespace

void SetMinimumSessionTimeoutForTesting(base::TimeDelta minimum) {
  g_minimum_session_timeout_us =
      minimum.is_zero() ? 10'000'000 : minimum.InMicroseconds();
}

// ---- Session ----

Session::Session(SessionParams&& params, const base::TickClock* clock)
    : session_id_(std::move(params.session_id)),
      name_(std::move(params.name)),
      authentication_token_(std::move(params.authentication_token)),
      handlers_(std::move(params.handlers)),
      clock_(clock),
      timeout_(params.timeout),
      last_activity_(clock->NowTicks()) {}

Session::~Session() {
  opcua::Timer timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer = std::move(timer_);
  }
}

void Session::Touch() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_activity_ = clock_->NowTicks();
}

bool Session::IsExpired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_->NowTicks() - last_activity_ >= timeout_;
}

bool Session::Close() {
  opcua::Timer timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    timer = std::move(timer_);
  }
  // Stopped outside the lock: a running tick may want it.
  return true;
}

bool Session::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void Session::StartTimer(std::function<void()> on_tick) {
  opcua::Timer timer = opcua::Timer::Make(timer_period_, std::move(on_tick));
  std::lock_guard<std::mutex> lock(mutex_);
  timer_ = std::move(timer);
}

namespace detail {

OpcUa_StatusCode StatusOfCurrentException() {
  try {
    throw;
  } catch (const StatusCodeException& e) {
    return e.status();
  } catch (const std::bad_alloc&) {
    return OpcUa_BadOutOfMemory;
  } catch (...) {
    return OpcUa_BadInternalError;
  }
}

// ---- Registry ----

EndpointRegistry& EndpointRegistry::Get() {
  static EndpointRegistry* const registry = new EndpointRegistry;
  return *registry;
}

void EndpointRegistry::Register(OpcUa_Endpoint handle,
                                std::shared_ptr<EndpointImpl> endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  endpoints_.emplace(handle, std::move(endpoint));
}

std::shared_ptr<EndpointImpl> EndpointRegistry::Find(OpcUa_Endpoint handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = endpoints_.find(handle);
  return it == endpoints_.end() ? nullptr : it->second;
}

void EndpointRegistry::Unregister(OpcUa_Endpoint handle) {
  std::shared_ptr<EndpointImpl> endpoint;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = endpoints_.find(handle);
  if (it == endpoints_.end()) return;
  endpoint = std::move(it->second);
  endpoints_.erase(it);
  // `endpoint` goes after the lock is released (declared before it).
}

void EndpointRegistry::ForEach(
    const std::function<void(const EndpointImpl&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [handle, endpoint] : endpoints_) visit(*endpoint);
}

size_t EndpointRegistry::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return endpoints_.size();
}

// ---- Endpoint ----

EndpointImpl::EndpointImpl(OpcUa_Endpoint_SerializerType serializer,
                           const base::TickClock* clock)
    : clock_(clock) {
  Check(OpcUa_Endpoint_Create(&handle_, serializer, GetServiceTable()));
}

EndpointImpl::~EndpointImpl() {
  if (handle_) OpcUa_Endpoint_Delete(&handle_);
}

void EndpointImpl::SetApplicationDescription(const char* application_uri,
                                             const char* product_uri,
                                             const char* application_name) {
  CopyString(application_uri, application_uri_.get());
  CopyString(product_uri, product_uri_.get());
  OpcUa_LocalizedText_Clear(&application_name_.get());
  CopyString(application_name, application_name_->Text);
}

namespace {
OpcUa_StatusCode OnEndpointEvent(OpcUa_Endpoint, void*, OpcUa_Endpoint_Event,
                                 OpcUa_StatusCode, OpcUa_UInt32) {
  return OpcUa_Good;
}
}  // namespace

void EndpointImpl::Open(
    const char* url, bool listen_on_all, const OpcUa_ByteString& certificate,
    const OpcUa_Key& private_key,
    const OpcUa_CertificateStoreConfiguration& pki_config,
    OpcUa_UInt32 policy_count,
    const OpcUa_Endpoint_SecurityPolicyConfiguration* policies) {
  std::shared_ptr<EndpointImpl> self = shared_from_this();
  EndpointRegistry::Get().Register(handle_, self);
  try {
    CopyString(url, url_.get());
    Check(OpcUa_Endpoint_Open(handle_, url, listen_on_all, &OnEndpointEvent,
                              this, &certificate, &private_key, &pki_config,
                              policy_count, policies));
  } catch (...) {
    EndpointRegistry::Get().Unregister(handle_);
    throw;
  }
}

void EndpointImpl::Close() {
  OpcUa_Endpoint_Close(handle_);
  std::map<NodeIdKey, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions.swap(sessions_);
  }
  for (auto& [token, session] : sessions) session->Close();
  EndpointRegistry::Get().Unregister(handle_);
}

std::shared_ptr<Session> EndpointImpl::CreateSession(
    const OpcUa_String& name, double requested_timeout_ms) {
  SessionParams params;
  params.timeout = ReviseSessionTimeout(requested_timeout_ms);
  if (OpcUa_String_IsEmpty(&name))
    CopyString("Session", params.name.get());
  else
    CopyString(name, params.name.get());
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_.size() >= kMaxSessions ||
        next_session_number_ == 0xFFFFFFFF || next_token_number_ == 0xFFFFFFFF)
      throw StatusCodeException(kBadTooManySessions);
    OpcUa_NodeId id;
    OpcUa_NodeId_Initialize(&id);
    id.NamespaceIndex = 100;
    id.Identifier.Numeric = next_session_number_;
    params.session_id = NodeIdKey(id);
    id.NamespaceIndex = 101;
    id.Identifier.Numeric = next_token_number_;
    params.authentication_token = NodeIdKey(id);
    params.handlers = handlers_;
    session = std::make_shared<Session>(std::move(params), clock_);
    ++next_session_number_;
    ++next_token_number_;
    sessions_.emplace(NodeIdKey(session->authentication_token()), session);
  }
  // The timer starts outside the endpoint's lock; its tick closes the
  // session once no request came during its time-out.
  std::weak_ptr<EndpointImpl> weak_endpoint = weak_from_this();
  try {
    session->StartTimer([weak_endpoint] {
      if (auto endpoint = weak_endpoint.lock()) endpoint->ExpireSessions();
    });
  } catch (...) {
    std::shared_ptr<Session> erased;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sessions_.find(NodeIdKey(session->authentication_token()));
      if (it != sessions_.end()) {
        erased = std::move(it->second);
        sessions_.erase(it);
      }
    }
    throw;
  }
  return session;
}

std::shared_ptr<Session> EndpointImpl::FindSession(const OpcUa_NodeId& token) {
  std::shared_ptr<Session> session;
  {
    // Compared in place: a token that cannot be copied finds nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (CompareNodeIds(it->first.get(), token) == 0) {
        session = it->second;
        break;
      }
    }
  }
  if (session) session->Touch();
  return session;
}

size_t EndpointImpl::session_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

void EndpointImpl::ExpireSessions() {
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->IsExpired()) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& session : expired) session->Close();
}

void EndpointImpl::FillApplicationDescription(
    OpcUa_ApplicationDescription& target) const {
  OpcUa_ApplicationDescription_Clear(&target);
  CopyString(application_uri_.get(), target.ApplicationUri);
  CopyString(product_uri_.get(), target.ProductUri);
  CopyString(application_name_->Locale, target.ApplicationName.Locale);
  CopyString(application_name_->Text, target.ApplicationName.Text);
  target.ApplicationType = 0;
  Vector<OpcUa_String> urls(1);
  CopyString(url_.get(), urls[0]);
  urls.release(&target.NoOfDiscoveryUrls, &target.DiscoveryUrls);
}

void EndpointImpl::FillEndpointDescription(
    OpcUa_EndpointDescription& target) const {
  OpcUa_EndpointDescription_Clear(&target);
  CopyString(url_.get(), target.EndpointUrl);
  FillApplicationDescription(target.Server);
  target.SecurityMode = OpcUa_MessageSecurityMode_None;
  CopyString(OpcUa_SecurityPolicy_None, target.SecurityPolicyUri);
  Vector<OpcUa_UserTokenPolicy> policies(2);
  CopyString("3", policies[0].PolicyId);
  policies[0].TokenType = 1;
  CopyString(OpcUa_SecurityPolicy_None, policies[0].SecurityPolicyUri);
  CopyString("0", policies[1].PolicyId);
  policies[1].TokenType = 0;
  policies.release(&target.NoOfUserIdentityTokens, &target.UserIdentityTokens);
  CopyString(OpcUa_TransportProfile_UaTcp, target.TransportProfileUri);
  target.SecurityLevel = 0;
}

template <class T>
Vector<T> EndpointImpl::DescribeAll(void (EndpointImpl::*fill)(T&) const) {
  auto& registry = EndpointRegistry::Get();
  std::lock_guard<std::mutex> lock(registry.mutex_);
  Vector<T> result(static_cast<OpcUa_Int32>(registry.endpoints_.size()));
  OpcUa_Int32 i = 0;
  for (const auto& [handle, endpoint] : registry.endpoints_)
    ((*endpoint).*fill)(result[i++]);
  return result;
}

Vector<OpcUa_EndpointDescription> EndpointImpl::GetEndpoints() {
  return DescribeAll(&EndpointImpl::FillEndpointDescription);
}

Vector<OpcUa_ApplicationDescription> EndpointImpl::FindServers() {
  return DescribeAll(&EndpointImpl::FillApplicationDescription);
}

void EndpointImpl::SendResponse(OpcUa_EndpointContext context,
                                const OpcUa_RequestHeader& request_header,
                                OpcUa_ResponseHeader& response_header,
                                void* response,
                                const OpcUa_EncodeableType& type) {
  const OpcUa_StatusCode result = response_header.ServiceResult;
  OpcUa_ResponseHeader_Clear(&response_header);
  OpcUa_ResponseHeader_Initialize(&response_header);
  response_header.ServiceResult = result;
  response_header.RequestHandle = request_header.RequestHandle;
  response_header.Timestamp = OpcUa_DateTime_UtcNow();
  if (request_header.ReturnDiagnostics != 0) {
    auto& d = response_header.ServiceDiagnostics;
    d.SymbolicId = d.NamespaceUri = d.Locale = d.LocalizedText = -1;
  }
  OpcUa_Endpoint_EndSendResponse(handle_, &context, OpcUa_Good, response,
                                 &type);
}

void EndpointImpl::SendFault(OpcUa_EndpointContext context,
                             const OpcUa_RequestHeader& request_header,
                             OpcUa_StatusCode service_result,
                             OpcUa_ResponseHeader* response_header) {
  void* fault = nullptr;
  const OpcUa_EncodeableType* fault_type = nullptr;
  if (OpcUa_IsBad(OpcUa_ServerApi_CreateFault(
          &request_header, service_result,
          response_header ? &response_header->ServiceDiagnostics : nullptr,
          response_header ? &response_header->NoOfStringTable : nullptr,
          response_header ? &response_header->StringTable : nullptr, &fault,
          &fault_type)))
    return;
  OpcUa_Endpoint_EndSendResponse(handle_, &context, OpcUa_Good, fault,
                                 fault_type);
  OpcUa_EncodeableObject_Delete(fault_type, &fault);
}

}  // namespace detail
}  // namespace opcua::server
