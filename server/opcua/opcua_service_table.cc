// The service table and the steps every request takes before its service
// body: find the endpoint, keep the answer's context, find the session; and
// the completion that answers once, as a fault when the service result is
// Uncertain or Bad or when building the answer throws.

#include <atomic>
#include <memory>
#include <utility>

#include "server/opcua/opcua_endpoint.h"

namespace opcua::server::detail {

namespace {

template <class Response>
class ServiceCompletion {
 public:
  ResponseContext response_context;

  void Complete(Owned<Response>&& response) {
    if (answered_.exchange(true)) return;
    EndpointImpl& endpoint = *response_context.endpoint;
    const OpcUa_RequestHeader& request_header =
        response_context.request_header.get();
    try {
      OpcUa_ResponseHeader& header = response->ResponseHeader;
      if (header.ServiceResult > 0x3FFFFFFF) {
        endpoint.SendFault(response_context.context, request_header,
                           header.ServiceResult, &header);
      } else {
        endpoint.SendResponse(response_context.context, request_header, header,
                              &response.get(), *StackTraits<Response>::Type());
      }
    } catch (...) {
      endpoint.SendFault(response_context.context, request_header,
                         StatusOfCurrentException());
    }
  }

  void Fail(OpcUa_StatusCode status) {
    if (answered_.exchange(true)) return;
    response_context.endpoint->SendFault(response_context.context,
                                         response_context.request_header.get(),
                                         status);
  }

 private:
  std::atomic<bool> answered_{false};
};

template <class Request, class Response>
struct ServiceCall {
  EndpointImpl& endpoint;
  const std::shared_ptr<Session>& session;
  Request& request;
  std::shared_ptr<ServiceCompletion<Response>> completion;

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
};

// Answers a request whose endpoint is gone, through the stack's handle.
void FaultUnknownEndpoint(OpcUa_Endpoint handle, OpcUa_EndpointContext context,
                          const OpcUa_RequestHeader& request_header) {
  void* fault = nullptr;
  const OpcUa_EncodeableType* fault_type = nullptr;
  if (OpcUa_IsBad(OpcUa_ServerApi_CreateFault(&request_header, OpcUa_Bad,
                                              nullptr, nullptr, nullptr, &fault,
                                              &fault_type)))
    return;
  OpcUa_Endpoint_EndSendResponse(handle, &context, OpcUa_Good, fault,
                                 fault_type);
  OpcUa_EncodeableObject_Delete(fault_type, &fault);
}

template <class Request, class Response, bool kNeedsSession,
          void (*Body)(const ServiceCall<Request, Response>&)>
OpcUa_StatusCode BeginInvokeService(OpcUa_Endpoint handle,
                                    OpcUa_EndpointContext context,
                                    void** request_ptr,
                                    const OpcUa_EncodeableType*) {
  if (!request_ptr || !*request_ptr) return OpcUa_Good;
  Request& request = *static_cast<Request*>(*request_ptr);
  std::shared_ptr<EndpointImpl> endpoint = EndpointRegistry::Get().Find(handle);
  if (!endpoint) {
    FaultUnknownEndpoint(handle, context, request.RequestHeader);
    return OpcUa_Good;
  }
  std::shared_ptr<ServiceCompletion<Response>> completion;
  try {
    completion = std::make_shared<ServiceCompletion<Response>>();
    completion->response_context.endpoint = endpoint;
    completion->response_context.context = context;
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
    }
    Body(ServiceCall<Request, Response>{*endpoint, session, request,
                                        completion});
  } catch (...) {
    completion->Fail(StatusOfCurrentException());
  }
  return OpcUa_Good;
}

// ---- Service bodies ----

void GetEndpointsBody(const ServiceCall<OpcUa_GetEndpointsRequest,
                                        OpcUa_GetEndpointsResponse>& call) {
  GetEndpointsResponse response;
  if (call.request.NoOfProfileUris != 0) {
    response->ResponseHeader.ServiceResult = OpcUa_BadNotImplemented;
  } else {
    EndpointImpl::GetEndpoints().release(&response->NoOfEndpoints,
                                         &response->Endpoints);
  }
  call.Answer(std::move(response));
}

void FindServersBody(const ServiceCall<OpcUa_FindServersRequest,
                                       OpcUa_FindServersResponse>& call) {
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
  std::shared_ptr<Session> session = call.endpoint.CreateSession(
      call.request.SessionName, call.request.RequestedSessionTimeout,
      call.channel_id());
  CreateSessionResponse response;
  Check(CopyNodeId(&session->session_id(), &response->SessionId));
  Check(CopyNodeId(&session->authentication_token(),
                   &response->AuthenticationToken));
  response->RevisedSessionTimeout =
      static_cast<double>(session->timeout().InMicroseconds()) / 1000.0;
  EndpointImpl::GetEndpoints().release(&response->NoOfServerEndpoints,
                                       &response->ServerEndpoints);
  response->MaxRequestMessageSize = call.request.MaxResponseMessageSize;
  call.Answer(std::move(response));
}

void ActivateSessionBody(
    const ServiceCall<OpcUa_ActivateSessionRequest,
                      OpcUa_ActivateSessionResponse>& call) {
  call.session->Activate(call.channel_id());
  call.Answer(Owned<OpcUa_ActivateSessionResponse>());
}

// The session ends at once. Its subscriptions go with it whatever
// DeleteSubscriptions says: without a service that transfers them, no other
// session could take them over.
void CloseSessionBody(const ServiceCall<OpcUa_CloseSessionRequest,
                                        OpcUa_CloseSessionResponse>& call) {
  call.endpoint.CloseSession(call.session);
  call.Answer(Owned<OpcUa_CloseSessionResponse>());
}

void ReadBody(const ServiceCall<OpcUa_ReadRequest, OpcUa_ReadResponse>& call) {
  const auto& handler = call.session->handlers().read;
  if (!handler) return call.Fail(OpcUa_Bad);
  handler(call.request, call.callback());
}

void BrowseBody(
    const ServiceCall<OpcUa_BrowseRequest, OpcUa_BrowseResponse>& call) {
  const auto& handler = call.session->handlers().browse;
  if (!handler) return call.Fail(OpcUa_Bad);
  handler(call.request, call.callback());
}

void TranslateBrowsePathsBody(
    const ServiceCall<OpcUa_TranslateBrowsePathsToNodeIdsRequest,
                      OpcUa_TranslateBrowsePathsToNodeIdsResponse>& call) {
  const auto& handler = call.session->handlers().translate_browse_paths;
  if (!handler) return call.Fail(OpcUa_Bad);
  handler(call.request, call.callback());
}

void CreateSubscriptionBody(
    const ServiceCall<OpcUa_CreateSubscriptionRequest,
                      OpcUa_CreateSubscriptionResponse>& call) {
  std::shared_ptr<Subscription> subscription =
      call.session->CreateSubscription(call.request);
  Owned<OpcUa_CreateSubscriptionResponse> response;
  response->SubscriptionId = subscription->id();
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
  call.session->DeleteSubscriptions(call.request)
      .release(&response->NoOfResults, &response->Results);
  call.Answer(std::move(response));
}

void PublishBody(
    const ServiceCall<OpcUa_PublishRequest, OpcUa_PublishResponse>& call) {
  call.session->Publish(call.request, call.callback());
}

void CreateMonitoredItemsBody(
    const ServiceCall<OpcUa_CreateMonitoredItemsRequest,
                      OpcUa_CreateMonitoredItemsResponse>& call) {
  auto subscription =
      call.session->FindSubscription(call.request.SubscriptionId);
  if (!subscription) return call.Fail(OpcUa_Bad);
  subscription->CreateMonitoredItems(call.request, call.callback());
}

void DeleteMonitoredItemsBody(
    const ServiceCall<OpcUa_DeleteMonitoredItemsRequest,
                      OpcUa_DeleteMonitoredItemsResponse>& call) {
  auto subscription =
      call.session->FindSubscription(call.request.SubscriptionId);
  if (!subscription) return call.Fail(OpcUa_Bad);
  subscription->DeleteMonitoredItems(call.request, call.callback());
}

#define SCADA_OPCUA_ROW(Name, kSession, Body)                              \
  OpcUa_ServiceType {                                                      \
    OpcUa_##Name##Request_EncodeableType.TypeId,                           \
        &OpcUa_##Name##Response_EncodeableType,                            \
        &BeginInvokeService<OpcUa_##Name##Request, OpcUa_##Name##Response, \
                            kSession, Body>,                               \
        nullptr                                                            \
  }

}  // namespace

OpcUa_ServiceType** GetServiceTable() {
  static OpcUa_ServiceType rows[] = {
      SCADA_OPCUA_ROW(GetEndpoints, false, &GetEndpointsBody),
      SCADA_OPCUA_ROW(FindServers, false, &FindServersBody),
      SCADA_OPCUA_ROW(CreateSession, false, &CreateSessionBody),
      SCADA_OPCUA_ROW(ActivateSession, true, &ActivateSessionBody),
      SCADA_OPCUA_ROW(CloseSession, true, &CloseSessionBody),
      SCADA_OPCUA_ROW(Read, true, &ReadBody),
      SCADA_OPCUA_ROW(Browse, true, &BrowseBody),
      SCADA_OPCUA_ROW(TranslateBrowsePathsToNodeIds, true,
                      &TranslateBrowsePathsBody),
      SCADA_OPCUA_ROW(CreateSubscription, true, &CreateSubscriptionBody),
      SCADA_OPCUA_ROW(DeleteSubscriptions, true, &DeleteSubscriptionsBody),
      SCADA_OPCUA_ROW(CreateMonitoredItems, true, &CreateMonitoredItemsBody),
      SCADA_OPCUA_ROW(DeleteMonitoredItems, true, &DeleteMonitoredItemsBody),
      SCADA_OPCUA_ROW(Publish, true, &PublishBody),
  };
  static OpcUa_ServiceType* table[] = {
      &rows[0], &rows[1], &rows[2], &rows[3],  &rows[4],  &rows[5],  &rows[6],
      &rows[7], &rows[8], &rows[9], &rows[10], &rows[11], &rows[12], nullptr,
  };
  return table;
}

#undef SCADA_OPCUA_ROW

}  // namespace opcua::server::detail
