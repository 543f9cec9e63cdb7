// The service table and the steps every request takes before its service
// body: find the endpoint, keep the answer's context, find the session; and
// the completion that answers once, as a fault when the service result is
// Uncertain or Bad or when building the answer throws.

#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "server/logging/fold_by_kind.h"
#include "server/opcua/opcua_endpoint.h"

namespace opcua::server::detail {

namespace {

// Carries each OPC UA request from the stack's service table to a service body and carries one
// answer back. A table row points to an instantiation of BeginInvokeService, which builds a shared
// ServiceCompletion, checks session, channel, activation and operation count, and then hands the
// body a ServiceCall. The body either answers at once or passes callback() to a handler of the
// session or a subscription, which may answer after the body has returned. For that reason the
// completion holds the endpoint, the context and its own copy of the request header. Complete()
// and Fail() share one atomic flag, so the first of them to run decides the answer and later ones
// do nothing.
template <class Response>
class ServiceCompletion {
 public:
  ResponseContext response_context;

  void Complete(Owned<Response>&& response) {
    // The exchange sets the flag and reads its old value in one step, so two threads cannot both
    // pass. It also covers a handler that answers and then throws: the Fail() in
    // BeginInvokeService's catch finds the flag set and sends nothing more.
    if (answered_.exchange(true)) return;
    EndpointImpl& endpoint = *response_context.endpoint;
    const OpcUa_RequestHeader& request_header =
        response_context.request_header.get();
    try {
      OpcUa_ResponseHeader& header = response->ResponseHeader;
      // The top two bits of a status code give its severity: Good codes end at 0x3FFFFFFF,
      // Uncertain starts at 0x40000000 and Bad at 0x80000000. A result of 0x40000000 therefore
      // goes out as a fault and its response body is not sent.
      if (header.ServiceResult > 0x3FFFFFFF) {
        endpoint.SendFault(response_context.context, request_header,
                           header.ServiceResult, &header);
      } else {
        endpoint.SendResponse(response_context.context, request_header, header,
                              &response.get(), *StackTraits<Response>::Type());
      }
    } catch (...) {
      // The flag is already set here, so calling Fail() would return without sending. The fault
      // has to go straight to the endpoint.
      endpoint.SendFault(response_context.context, request_header,
                         StatusOfCurrentException());
    }
  }

  // Answers without a response object, for refusals and exceptions. It takes the same flag as
  // Complete(), so it is harmless to call once an answer has gone out.
  void Fail(OpcUa_StatusCode status) {
    if (answered_.exchange(true)) return;
    response_context.endpoint->SendFault(response_context.context,
                                         response_context.request_header.get(),
                                         status);
  }

 private:
  // Goes from false to true once and is not reset, so a completion serves a single request.
  std::atomic<bool> answered_{false};
};

// What a service body gets to work with. The endpoint, session and request are references that
// hold only while BeginInvokeService is running; work that finishes later must copy the shared
// pointers and values it needs, as ActivateSessionBody does, or use callback(). The session
// pointer is null for services whose row does not ask for a session.
template <class Request, class Response>
struct ServiceCall {
  EndpointImpl& endpoint;
  const std::shared_ptr<Session>& session;
  Request& request;
  std::shared_ptr<ServiceCompletion<Response>> completion;

  // The lambda copies the shared pointer to the completion and not `this`, so it still works after
  // the ServiceCall is gone.
  std::function<void(Owned<Response>&&)> callback() const {
    return [completion = completion](Owned<Response>&& response) {
      completion->Complete(std::move(response));
    };
  }
  void Answer(Owned<Response>&& response) const {
    completion->Complete(std::move(response));
  }
  void Fail(OpcUa_StatusCode status) const { completion->Fail(status); }
  // The secure channel the request came on; 0 when the stack no longer
  // knows it.
  uint32_t channel_id() const {
    OpcUa_UInt32 id = 0;
    OpcUa_Endpoint_GetSecureChannelId(endpoint.handle(),
                                      completion->response_context.context,
                                      &id);
    return id;
  }
  // The remote address of that channel; empty when the stack no longer
  // knows it.
  std::string peer_address() const {
    std::string address;
    OpcUa_Endpoint_GetPeerAddress(
        endpoint.handle(), completion->response_context.context, &address);
    return address;
  }
  // The largest response body the channel takes; 0 when the stack no
  // longer knows it (nothing can be sent then).
  size_t max_response_size() const {
    OpcUa_UInt32 size = 0;
    OpcUa_Endpoint_GetMaxResponseSize(
        endpoint.handle(), completion->response_context.context, &size);
    return size;
  }
  // Dereferences the session, so only a service whose row requires one may call this.
  BrowseBudget browse_budget() const {
    // Anonymous clients are one principal; their browses take turns by
    // address group, so that one of them does not hold up the others.
    const std::optional<Principal> place = session->anonymous_place();
    return {session->continuation_points(), max_response_size(),
            place ? place->key : session->principal().key};
  }
};

// The operations `request` carries and how many it may carry; a request
// without a limit gives {0, 0}.
template <class Request>
std::pair<OpcUa_Int32, uint32_t> Operations(const Request& request) {
  // Each count is a member of one request type only, so the tests must be `if constexpr`: with a
  // plain `if`, the branches for the other types would not compile. A new service that needs a
  // limit needs its own branch here, or it falls through to {0, 0} and is not limited.
  if constexpr (std::is_same_v<Request, OpcUa_ReadRequest>)
    return {request.NoOfNodesToRead, kMaxNodesPerRead};
  if constexpr (std::is_same_v<Request, OpcUa_BrowseRequest>)
    return {request.NoOfNodesToBrowse, kMaxNodesPerBrowse};
  // Continuing a browse counts against the same limit as starting one.
  if constexpr (std::is_same_v<Request, OpcUa_BrowseNextRequest>)
    return {request.NoOfContinuationPoints, kMaxNodesPerBrowse};
  if constexpr (std::is_same_v<Request,
                               OpcUa_TranslateBrowsePathsToNodeIdsRequest>)
    return {request.NoOfBrowsePaths, kMaxNodesPerTranslateBrowsePaths};
  if constexpr (std::is_same_v<Request, OpcUa_CreateMonitoredItemsRequest>)
    return {request.NoOfItemsToCreate, kMaxMonitoredItemsPerCall};
  if constexpr (std::is_same_v<Request, OpcUa_ModifyMonitoredItemsRequest>)
    return {request.NoOfItemsToModify, kMaxMonitoredItemsPerCall};
  if constexpr (std::is_same_v<Request, OpcUa_DeleteMonitoredItemsRequest>)
    return {request.NoOfMonitoredItemIds, kMaxMonitoredItemsPerCall};
  return {0, 0};
}

// Answers a request whose endpoint is gone, through the stack's handle.
void FaultUnknownEndpoint(OpcUa_Endpoint handle, OpcUa_EndpointContext context,
                          const OpcUa_RequestHeader& request_header) {
  // With no endpoint there is no EndpointImpl to call SendFault() on, so the fault is built and
  // sent with the stack's own functions. If it cannot be created, there is nothing to send and the
  // function just returns.
  void* fault = nullptr;
  const OpcUa_EncodeableType* fault_type = nullptr;
  if (OpcUa_IsBad(OpcUa_ServerApi_CreateFault(&request_header, OpcUa_Bad,
                                              nullptr, nullptr, nullptr, &fault,
                                              &fault_type)))
    return;
  OpcUa_Endpoint_EndSendResponse(handle, &context, OpcUa_Good, fault,
                                 fault_type);
  // The fault was created for this call, so it is deleted here whether or not the send succeeded.
  OpcUa_EncodeableObject_Delete(fault_type, &fault);
}

// The stack's entry point for one service. The body is a template argument, so every instantiation
// has the same plain function signature and fits in a table row. It returns OpcUa_Good on every
// path that returns, even when it refuses the request: the client learns of a failure from the
// fault, not from this return value.
template <class Request, class Response, bool kNeedsSession,
          void (*Body)(const ServiceCall<Request, Response>&)>
OpcUa_StatusCode BeginInvokeService(OpcUa_Endpoint handle,
                                    OpcUa_EndpointContext context,
                                    void** request_ptr,
                                    const OpcUa_EncodeableType*) {
  // Without a request there is no header to build an answer from.
  if (!request_ptr || !*request_ptr) return OpcUa_Good;
  // The cast relies on the table row: SCADA_OPCUA_ROW forms the registered type id and this
  // Request type from the same name.
  Request& request = *static_cast<Request*>(*request_ptr);
  std::shared_ptr<EndpointImpl> endpoint = EndpointRegistry::Get().Find(handle);
  if (!endpoint) {
    FaultUnknownEndpoint(handle, context, request.RequestHeader);
    return OpcUa_Good;
  }
  std::shared_ptr<ServiceCompletion<Response>> completion;
  // Kept apart from the second try block because a failure here can leave no completion, or one
  // with a half-copied header. The fault is therefore sent with the request's own header, which is
  // still valid at this point.
  try {
    completion = std::make_shared<ServiceCompletion<Response>>();
    completion->response_context.endpoint = endpoint;
    completion->response_context.context = context;
    // The answer may be sent after this function has returned, so the completion needs its own
    // copy of the header and not a reference into the request.
    DeepCopy(request.RequestHeader,
             completion->response_context.request_header.get());
  } catch (...) {
    endpoint->SendFault(context, request.RequestHeader,
                        StatusOfCurrentException());
    return OpcUa_Good;
  }
  try {
    std::shared_ptr<Session> session;
    if (kNeedsSession) {
      session =
          endpoint->FindSession(request.RequestHeader.AuthenticationToken);
      if (!session) {
        completion->Fail(kBadSessionIdInvalid);
        return OpcUa_Good;
      }
      // A session answers only on its own channel; ActivateSession on
      // another one moves it there, as a client that reconnects needs.
      if constexpr (!std::is_same_v<Request, OpcUa_ActivateSessionRequest>) {
        // If a session belongs to channel 7 and its token arrives on channel 9, the request is
        // refused here. CloseSession is held to this check too, although it is exempt from the
        // activation check below.
        OpcUa_UInt32 channel_id = 0;
        OpcUa_Endpoint_GetSecureChannelId(handle, context, &channel_id);
        if (session->channel_id() != channel_id) {
          completion->Fail(OpcUa_BadSecureChannelIdInvalid);
          return OpcUa_Good;
        }
      }
      // Until its client has shown who it is, a session may only be
      // activated or closed.
      if constexpr (!std::is_same_v<Request, OpcUa_ActivateSessionRequest> &&
                    !std::is_same_v<Request, OpcUa_CloseSessionRequest>) {
        if (!session->activated()) {
          completion->Fail(kBadSessionNotActivated);
          return OpcUa_Good;
        }
      }
      // Reached only after the session checks have passed, so a request on the wrong channel or
      // before activation does not touch the session. One refused below for too many operations
      // does.
      session->Touch();
    }
    // Refused before any work: the client splits its request by the limit
    // the Server object publishes.
    if (const auto [count, limit] = Operations(request);
        count > 0 && static_cast<uint32_t>(count) > limit) {
      // The test for a count above 0 comes first, so a null array's count of -1 is not cast to
      // 4294967295 and refused. A count equal to the limit passes, and one more is refused. Types
      // that give {0, 0} do not get here.
      completion->Fail(OpcUa_BadTooManyOperations);
      return OpcUa_Good;
    }
    // What serving an activated session's request logs folds by kind.
    ScopedClientRequest request_log(
        kNeedsSession &&
        !std::is_same_v<Request, OpcUa_ActivateSessionRequest> &&
        !std::is_same_v<Request, OpcUa_CloseSessionRequest>);
    // The body may have answered by the time it returns, or may have left the completion with a
    // handler. Either way the ServiceCall is a temporary that ends with this statement.
    Body(ServiceCall<Request, Response>{*endpoint, session, request,
                                        completion});
  } catch (...) {
    // Turns anything thrown by the checks or the body into a fault, so bodies can simply throw. If
    // the answer has already gone out, this does nothing.
    completion->Fail(StatusOfCurrentException());
  }
  return OpcUa_Good;
}

// ---- Service bodies ----

void GetEndpointsBody(const ServiceCall<OpcUa_GetEndpointsRequest,
                                        OpcUa_GetEndpointsResponse>& call) {
  // Filtering by profile is refused by setting a Bad service result. Complete() sees that result
  // and sends a fault, so the body needs no separate failure path.
  GetEndpointsResponse response;
  if (call.request.NoOfProfileUris != 0) {
    response->ResponseHeader.ServiceResult = OpcUa_BadNotImplemented;
  } else {
    // release() hands the array and its count over to the response, which carries them from here
    // on.
    EndpointImpl::GetEndpoints().release(&response->NoOfEndpoints,
                                         &response->Endpoints);
  }
  call.Answer(std::move(response));
}

void FindServersBody(const ServiceCall<OpcUa_FindServersRequest,
                                       OpcUa_FindServersResponse>& call) {
  // Works like GetEndpointsBody: a filter by server URI gives a Bad result that Complete() turns
  // into a fault.
  FindServersResponse response;
  if (call.request.NoOfServerUris != 0) {
    response->ResponseHeader.ServiceResult = OpcUa_BadNotImplemented;
  } else {
    EndpointImpl::FindServers().release(&response->NoOfServers,
                                        &response->Servers);
  }
  call.Answer(std::move(response));
}

void CreateSessionBody(const ServiceCall<OpcUa_CreateSessionRequest,
                                         OpcUa_CreateSessionResponse>& call) {
  // The session is created for the channel the request came on. BeginInvokeService compares later
  // requests with the session's channel, and only ActivateSession may come from a different one.
  std::shared_ptr<Session> session = call.endpoint.CreateSession(
      call.request.SessionName, call.request.RequestedSessionTimeout,
      call.channel_id(), call.peer_address());
  CreateSessionResponse response;
  Check(CopyNodeId(&session->session_id(), &response->SessionId));
  // The client sends this token back in the header of its later requests, and FindSession() looks
  // the session up by it. The session id is a separate value and is not used for that lookup here.
  Check(CopyNodeId(&session->authentication_token(),
                   &response->AuthenticationToken));
  // The protocol expresses this timeout in milliseconds as a double, so 1,200,500 microseconds
  // becomes 1200.5. The value comes from the session and not from the request, so the client sees
  // the timeout that applies.
  response->RevisedSessionTimeout =
      static_cast<double>(session->timeout().InMicroseconds()) / 1000.0;
  EndpointImpl::GetEndpoints().release(&response->NoOfServerEndpoints,
                                       &response->ServerEndpoints);
  response->MaxRequestMessageSize = call.request.MaxResponseMessageSize;
  call.Answer(std::move(response));
}

// The identity token is checked at every activation: anonymous (no token
// or an AnonymousIdentityToken) is accepted unless the endpoint is closed to
// it (BadIdentityTokenRejected) or anonymous sessions hold their share, a
// user name and password as an operator login checks them; any other token
// is refused. The session moves to the request's channel only once the
// identity is accepted.
void ActivateSessionBody(
    const ServiceCall<OpcUa_ActivateSessionRequest,
                      OpcUa_ActivateSessionResponse>& call) {
  const OpcUa_ExtensionObject& token = call.request.UserIdentityToken;
  // The token's body is a union, so its object and type may be read only when the encoding says it
  // holds a decoded object. For a token left undecoded, type stays null, anonymous is false, and
  // the request ends as BadIdentityTokenInvalid below.
  const bool decoded =
      token.Encoding == OpcUa_ExtensionObjectEncoding_EncodeableObject &&
      token.Body.EncodeableObject.Object;
  const OpcUa_EncodeableType* type =
      decoded ? token.Body.EncodeableObject.Type : nullptr;
  const bool anonymous = token.Encoding == OpcUa_ExtensionObjectEncoding_None ||
                         type == &OpcUa_AnonymousIdentityToken_EncodeableType;
  // A user is known by its name (unique among the users); anonymous
  // clients together are one principal.
  auto activate_as = [&call, anonymous](std::string user) {
    // Everything is captured by value, with shared pointers for the endpoint, session and
    // completion, because the user check may finish after the ServiceCall and the request are
    // gone. The channel id and address are read now for the same reason.
    return [endpoint = call.endpoint.shared_from_this(), session = call.session,
            channel_id = call.channel_id(), address = call.peer_address(),
            anonymous, user = std::move(user),
            completion = call.completion](UserCheck check) {
      if (!check.accepted) return completion->Fail(kBadUserAccessDenied);
      // Closed while the identity was being checked.
      if (session->closed()) return completion->Fail(kBadSessionIdInvalid);
      // The rights found by the check matter only for a named user; the anonymous branch uses
      // neither the name nor full_rights.
      const Principal who = anonymous
                                ? AnonymousPrincipal()
                                : Principal::ForUser(user, check.full_rights);
      const OpcUa_StatusCode status = endpoint->ActivateSession(
          session, channel_id, address, anonymous, who);
      // An accepted identity is not the last word: the endpoint can still refuse the activation,
      // and its status is passed on to the client.
      if (OpcUa_IsBad(status)) return completion->Fail(status);
      completion->Complete(Owned<OpcUa_ActivateSessionResponse>());
    };
  };
  if (anonymous) {
    if (!call.endpoint.anonymous_allowed())
      return call.Fail(kBadIdentityTokenRejected);
    // There is nothing to check, so the callback runs at once, before this function returns.
    // Anonymous and named users thus share the same closed-session test and activation step.
    return activate_as(std::string())(true);
  }
  if (type != &OpcUa_UserNameIdentityToken_EncodeableType)
    return call.Fail(kBadIdentityTokenInvalid);
  // The cast is valid because the type was compared just above, and type is non-null only for a
  // decoded object. The reference points into the request, so the name and password are copied
  // before they are handed on.
  const auto& user = *static_cast<const OpcUa_UserNameIdentityToken*>(
      token.Body.EncodeableObject.Object);
  // The endpoint offers no policy that encrypts the password.
  if (!OpcUa_String_IsEmpty(&user.EncryptionAlgorithm))
    return call.Fail(kBadIdentityTokenInvalid);
  const auto& authorize = call.session->handlers().authorize_user;
  // Without a way to check users, every user name login is denied and none is let through.
  if (!authorize) return call.Fail(kBadUserAccessDenied);
  // A null OPC UA string has length -1. Clamping makes that 0, where a direct cast to size_t would
  // give a huge length.
  std::string name(OpcUa_String_GetRawString(&user.UserName),
                   static_cast<size_t>(std::max(user.UserName.Length, 0)));
  // The password is a byte string with an explicit length, so it is copied by length, and a zero
  // byte does not end it.
  std::string password(reinterpret_cast<const char*>(user.Password.Data),
                       static_cast<size_t>(std::max(user.Password.Length, 0)));
  // The callback takes its own copy of the name before the next statement moves it away. Were it
  // built inside the call to authorize, argument evaluation order could let the move come first
  // and leave the callback with an emptied name.
  auto activate = activate_as(name);
  authorize(std::move(name), std::move(password), call.peer_address(),
            std::move(activate));
}

// The session ends at once. Its subscriptions go with it whatever
// DeleteSubscriptions says: without a service that transfers them, no other
// session could take them over.
void CloseSessionBody(const ServiceCall<OpcUa_CloseSessionRequest,
                                        OpcUa_CloseSessionResponse>& call) {
  // Closing first does not stop the answer: Answer() needs only the endpoint, context and header
  // held by the completion, not the session.
  call.endpoint.CloseSession(call.session);
  call.Answer(Owned<OpcUa_CloseSessionResponse>());
}

void ReadBody(const ServiceCall<OpcUa_ReadRequest, OpcUa_ReadResponse>& call) {
  // The session's handler does the reading and answers through the callback. It is given the
  // channel's response limit so that it can take the size into account before the answer is built.
  // If no handler is set, the request fails at once and the client is not left waiting.
  const auto& handler = call.session->handlers().read;
  if (!handler) return call.Fail(OpcUa_Bad);
  handler(call.request, call.max_response_size(), call.callback());
}

void BrowseBody(
    const ServiceCall<OpcUa_BrowseRequest, OpcUa_BrowseResponse>& call) {
  const auto& handler = call.session->handlers().browse;
  if (!handler) return call.Fail(OpcUa_Bad);
  // The budget ties this browse to the session's continuation points and to the key by which
  // browses take turns.
  handler(call.request, call.browse_budget(), call.callback());
}

void BrowseNextBody(const ServiceCall<OpcUa_BrowseNextRequest,
                                      OpcUa_BrowseNextResponse>& call) {
  const auto& handler = call.session->handlers().browse_next;
  if (!handler) return call.Fail(OpcUa_Bad);
  // Gets a budget built the same way as in BrowseBody, so both services work with the continuation
  // points of the same session.
  handler(call.request, call.browse_budget(), call.callback());
}

void TranslateBrowsePathsBody(
    const ServiceCall<OpcUa_TranslateBrowsePathsToNodeIdsRequest,
                      OpcUa_TranslateBrowsePathsToNodeIdsResponse>& call) {
  const auto& handler = call.session->handlers().translate_browse_paths;
  if (!handler) return call.Fail(OpcUa_Bad);
  // Takes no budget or response size; the number of paths was already limited in
  // BeginInvokeService.
  handler(call.request, call.callback());
}

void CreateSubscriptionBody(
    const ServiceCall<OpcUa_CreateSubscriptionRequest,
                      OpcUa_CreateSubscriptionResponse>& call) {
  // Runs to the end within this call. The result is used without a null test, so a refusal has to
  // arrive as an exception, which BeginInvokeService turns into a fault.
  std::shared_ptr<Subscription> subscription =
      call.session->CreateSubscription(call.request);
  Owned<OpcUa_CreateSubscriptionResponse> response;
  response->SubscriptionId = subscription->id();
  // The interval is read from the subscription, since it can differ from the one requested and the
  // client has to know the one in use.
  response->RevisedPublishingInterval =
      subscription->revised_publishing_interval();
  response->RevisedLifetimeCount = call.request.RequestedLifetimeCount;
  response->RevisedMaxKeepAliveCount = call.request.RequestedMaxKeepAliveCount;
  call.Answer(std::move(response));
}

void DeleteSubscriptionsBody(
    const ServiceCall<OpcUa_DeleteSubscriptionsRequest,
                      OpcUa_DeleteSubscriptionsResponse>& call) {
  Owned<OpcUa_DeleteSubscriptionsResponse> response;
  // The call yields a result array, and release() moves it with its count into the response. The
  // service result itself is not changed here, so outcomes for single subscriptions travel in that
  // array.
  call.session->DeleteSubscriptions(call.request)
      .release(&response->NoOfResults, &response->Results);
  call.Answer(std::move(response));
}

void PublishBody(
    const ServiceCall<OpcUa_PublishRequest, OpcUa_PublishResponse>& call) {
  // The session takes over the callback and may answer long after this returns. Until then the
  // completion inside the callback keeps the endpoint and the request header available.
  call.session->Publish(call.request, call.callback());
}

void CreateMonitoredItemsBody(
    const ServiceCall<OpcUa_CreateMonitoredItemsRequest,
                      OpcUa_CreateMonitoredItemsResponse>& call) {
  // The lookup goes through the caller's session, so an id that this session does not find is
  // refused before any item is created. The subscription then answers through the callback.
  auto subscription =
      call.session->FindSubscription(call.request.SubscriptionId);
  if (!subscription) return call.Fail(OpcUa_Bad);
  subscription->CreateMonitoredItems(call.request, call.callback());
}

void ModifyMonitoredItemsBody(
    const ServiceCall<OpcUa_ModifyMonitoredItemsRequest,
                      OpcUa_ModifyMonitoredItemsResponse>& call) {
  // The same lookup as for creating items: a client can reach only subscriptions its own session
  // finds.
  auto subscription =
      call.session->FindSubscription(call.request.SubscriptionId);
  if (!subscription) return call.Fail(OpcUa_Bad);
  subscription->ModifyMonitoredItems(call.request, call.callback());
}

void DeleteMonitoredItemsBody(
    const ServiceCall<OpcUa_DeleteMonitoredItemsRequest,
                      OpcUa_DeleteMonitoredItemsResponse>& call) {
  // An unknown subscription fails the whole request here; with a known one, the subscription
  // handles the items and answers.
  auto subscription =
      call.session->FindSubscription(call.request.SubscriptionId);
  if (!subscription) return call.Fail(OpcUa_Bad);
  subscription->DeleteMonitoredItems(call.request, call.callback());
}

// Builds one row from a service name. Read, for example, gives the type id of OpcUa_ReadRequest,
// the type of OpcUa_ReadResponse and BeginInvokeService for that pair. Forming all of them from
// one name keeps the id the stack matches in step with the type the entry point casts to.
#define SCADA_OPCUA_ROW(Name, kSession, Body)                              \
  OpcUa_ServiceType {                                                      \
    OpcUa_##Name##Request_EncodeableType.TypeId,                           \
        &OpcUa_##Name##Response_EncodeableType,                            \
        &BeginInvokeService<OpcUa_##Name##Request, OpcUa_##Name##Response, \
                            kSession, Body>,                               \
        nullptr                                                            \
  }

}  // namespace

// Returns the list of row pointers that the stack searches for a request's type. Rows and list are
// static, so the pointer stays valid after the call. Adding a service takes a body, a row here
// and, if it has a limit, a branch in Operations(). The flag is false only for services a client
// can call before it has a session.
OpcUa_ServiceType** GetServiceTable() {
  static OpcUa_ServiceType rows[] = {
      SCADA_OPCUA_ROW(GetEndpoints, false, &GetEndpointsBody),
      SCADA_OPCUA_ROW(FindServers, false, &FindServersBody),
      SCADA_OPCUA_ROW(CreateSession, false, &CreateSessionBody),
      SCADA_OPCUA_ROW(ActivateSession, true, &ActivateSessionBody),
      SCADA_OPCUA_ROW(CloseSession, true, &CloseSessionBody),
      SCADA_OPCUA_ROW(Read, true, &ReadBody),
      SCADA_OPCUA_ROW(Browse, true, &BrowseBody),
      SCADA_OPCUA_ROW(BrowseNext, true, &BrowseNextBody),
      SCADA_OPCUA_ROW(TranslateBrowsePathsToNodeIds, true,
                      &TranslateBrowsePathsBody),
      SCADA_OPCUA_ROW(CreateSubscription, true, &CreateSubscriptionBody),
      SCADA_OPCUA_ROW(DeleteSubscriptions, true, &DeleteSubscriptionsBody),
      SCADA_OPCUA_ROW(CreateMonitoredItems, true, &CreateMonitoredItemsBody),
      SCADA_OPCUA_ROW(ModifyMonitoredItems, true, &ModifyMonitoredItemsBody),
      SCADA_OPCUA_ROW(DeleteMonitoredItems, true, &DeleteMonitoredItemsBody),
      SCADA_OPCUA_ROW(Publish, true, &PublishBody),
  };
  static constexpr size_t kRows = std::size(rows);
  // One entry more than there are rows: the 15 rows fill entries 0 to 14, and entry 15 stays null
  // to mark the end of the list.
  static OpcUa_ServiceType* table[kRows + 1] = {};
  // Initialising a static local runs the lambda exactly once, even if several threads make the
  // first call together, so no caller gets a half-filled table.
  static const bool filled = [] {
    for (size_t i = 0; i < kRows; ++i) table[i] = &rows[i];
    return true;
  }();
  (void)filled;
  return table;
}

#undef SCADA_OPCUA_ROW

}  // namespace opcua::server::detail
