// Read, Browse and TranslateBrowsePathsToNodeIds of `OpcUaServer`: each
// converts the request, calls the server's services and builds the answer in
// their callbacks (on the io thread). Browse chains up to three calls; the
// follow-up calls start from the callback of the one before.

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/attribute_service.h"
#include "core/standard_node_ids.h"
#include "core/view_service.h"
#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/opcua_server.h"

namespace opcua::server::detail {

inline constexpr OpcUa_UInt32 kMaskNodeClass = 0x04;
inline constexpr OpcUa_UInt32 kMaskBrowseName = 0x08;
inline constexpr OpcUa_UInt32 kMaskDisplayName = 0x10;
inline constexpr OpcUa_UInt32 kMaskTypeDefinition = 0x20;

// Runs `build`; when it throws, the client gets a fault with the exception's
// status instead. `callback` is the completion, which answers once.
template <class Response, class Build>
void AnswerGuarded(const std::function<void(Owned<Response>&&)>& callback,
                   Build&& build) {
  Owned<Response> response;
  try {
    build(response.get());
  } catch (...) {
    Owned<Response> fault;
    fault->ResponseHeader.ServiceResult = StatusOfCurrentException();
    callback(std::move(fault));
    return;
  }
  callback(std::move(response));
}

// 0 source, 1 server, 2 both; 3 (neither) and anything else clear both.
void ApplyTimestampsToReturn(OpcUa_TimestampsToReturn which,
                             OpcUa_DataValue& value) {
  const bool keep_source = which == 0 || which == 2;
  const bool keep_server = which == 1 || which == 2;
  if (!keep_source) {
    value.SourceTimestamp = 0;
    value.SourcePicoseconds = 0;
  }
  if (!keep_server) {
    value.ServerTimestamp = 0;
    value.ServerPicoseconds = 0;
  }
}

// The state of one Browse while its chain of calls runs.
struct BrowseChain {
  scada::AttributeService* attributes = nullptr;
  scada::ViewService* views = nullptr;
  std::function<void(BrowseResponse&&)> callback;
  // The result masks of the request's descriptions, in order.
  std::vector<OpcUa_UInt32> result_masks;
  std::vector<scada::BrowseResult> results;
  Vector<OpcUa_BrowseResult> converted;

  bool Usable(size_t i) const { return !scada::IsBad(results[i].status_code); }

  void ResolveTypeDefinitions(const std::shared_ptr<BrowseChain>& self);
  void ReadAttributes(const std::shared_ptr<BrowseChain>& self);
  void Finish();
};

// Runs one step of the chain; when it throws, the client gets a fault.
template <class Step>
void AnswerGuardedStep(const std::shared_ptr<BrowseChain>& chain, Step&& step) {
  try {
    step();
  } catch (...) {
    BrowseResponse fault;
    fault->ResponseHeader.ServiceResult = StatusOfCurrentException();
    chain->callback(std::move(fault));
  }
}

void BrowseChain::ResolveTypeDefinitions(
    const std::shared_ptr<BrowseChain>& self) {
  std::vector<scada::BrowseDescription> descriptions;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!(result_masks[i] & kMaskTypeDefinition) || !Usable(i)) continue;
    for (const auto& reference : results[i].references) {
      descriptions.push_back({reference.node_id,
                              scada::BrowseDirection::Forward,
                              scada::id::HasTypeDefinition, false});
    }
  }
  if (descriptions.empty()) return ReadAttributes(self);
  views->Browse(
      descriptions, [self](scada::Status&& status,
                           std::vector<scada::BrowseResult>&& type_results) {
        AnswerGuardedStep(self, [&] {
          if (!status.bad()) {
            size_t k = 0;
            for (size_t i = 0; i < self->results.size(); ++i) {
              if (!(self->result_masks[i] & kMaskTypeDefinition) ||
                  !self->Usable(i))
                continue;
              OpcUa_BrowseResult& target =
                  self->converted[static_cast<OpcUa_Int32>(i)];
              for (OpcUa_Int32 r = 0; r < target.NoOfReferences; ++r, ++k) {
                if (k >= type_results.size()) continue;
                const auto& found = type_results[k];
                if (static_cast<uint16_t>(found.status_code) < 0x4000 &&
                    found.references.size() == 1) {
                  Convert(found.references[0].node_id,
                          target.References[r].TypeDefinition.NodeId);
                }
              }
            }
          }
          self->ReadAttributes(self);
        });
      });
}

void BrowseChain::ReadAttributes(const std::shared_ptr<BrowseChain>& self) {
  static constexpr struct {
    OpcUa_UInt32 bit;
    scada::AttributeId attribute;
  } kAttributes[] = {
      {kMaskNodeClass, scada::AttributeId::NODE_CLASS},
      {kMaskBrowseName, scada::AttributeId::BROWSE_NAME},
      {kMaskDisplayName, scada::AttributeId::DISPLAY_NAME},
  };
  std::vector<scada::ReadValueId> ids;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!Usable(i)) continue;
    for (const auto& reference : results[i].references) {
      for (const auto& a : kAttributes) {
        if (result_masks[i] & a.bit)
          ids.push_back({reference.node_id, a.attribute});
      }
    }
  }
  if (ids.empty()) return Finish();
  attributes->Read(ids, [self](scada::Status&& status,
                               std::vector<scada::DataValue>&& values) {
    AnswerGuardedStep(self, [&] {
      if (!status.bad()) {
        size_t k = 0;
        for (size_t i = 0; i < self->results.size(); ++i) {
          if (!self->Usable(i)) continue;
          const OpcUa_UInt32 mask = self->result_masks[i];
          OpcUa_BrowseResult& target =
              self->converted[static_cast<OpcUa_Int32>(i)];
          for (OpcUa_Int32 r = 0; r < target.NoOfReferences; ++r) {
            OpcUa_ReferenceDescription& reference = target.References[r];
            for (const auto& a : kAttributes) {
              if (!(mask & a.bit)) continue;
              const scada::DataValue* value =
                  k < values.size() ? &values[k] : nullptr;
              ++k;
              if (!value || static_cast<uint16_t>(value->status_code) >= 0x4000)
                continue;
              switch (a.attribute) {
                case scada::AttributeId::NODE_CLASS:
                  if (auto* node_class = value->value.get_if<int32_t>())
                    reference.NodeClass =
                        static_cast<OpcUa_NodeClass>(*node_class);
                  break;
                case scada::AttributeId::BROWSE_NAME:
                  if (auto* name = value->value.get_if<scada::QualifiedName>())
                    Convert(*name, reference.BrowseName);
                  break;
                default:
                  if (auto* text = value->value.get_if<scada::LocalizedText>())
                    Convert(*text, reference.DisplayName);
                  break;
              }
            }
          }
        }
      }
      self->Finish();
    });
  });
}

void BrowseChain::Finish() {
  BrowseResponse response;
  converted.release(&response->NoOfResults, &response->Results);
  callback(std::move(response));
}

}  // namespace opcua::server::detail

using opcua::server::detail::AnswerGuarded;
using opcua::server::detail::AnswerGuardedStep;
using opcua::server::detail::BrowseChain;

void OpcUaServer::Read(scada::AttributeService& attribute_service,
                       OpcUa_ReadRequest& request,
                       std::function<void(opcua::ReadResponse&&)> callback) {
  std::vector<scada::ReadValueId> ids(
      static_cast<size_t>(std::max(request.NoOfNodesToRead, 0)));
  for (size_t i = 0; i < ids.size(); ++i)
    ids[i] = opcua::Convert(request.NodesToRead[i]);
  const OpcUa_TimestampsToReturn timestamps = request.TimestampsToReturn;
  attribute_service.Read(ids, [callback = std::move(callback), timestamps](
                                  scada::Status&& status,
                                  std::vector<scada::DataValue>&& values) {
    AnswerGuarded<OpcUa_ReadResponse>(
        callback, [&](OpcUa_ReadResponse& response) {
          response.ResponseHeader.ServiceResult = opcua::ConvertStatus(status);
          opcua::Vector<OpcUa_DataValue> results(
              static_cast<OpcUa_Int32>(values.size()));
          for (OpcUa_Int32 i = 0; i < results.size(); ++i) {
            opcua::Convert(values[static_cast<size_t>(i)], results[i]);
            opcua::server::detail::ApplyTimestampsToReturn(timestamps,
                                                           results[i]);
          }
          results.release(&response.NoOfResults, &response.Results);
        });
  });
}

void OpcUaServer::Browse(
    scada::AttributeService& attribute_service,
    scada::ViewService& view_service, OpcUa_BrowseRequest& request,
    std::function<void(opcua::BrowseResponse&&)> callback) {
  auto chain = std::make_shared<BrowseChain>();
  chain->attributes = &attribute_service;
  chain->views = &view_service;
  chain->callback = std::move(callback);
  const size_t count =
      static_cast<size_t>(std::max(request.NoOfNodesToBrowse, 0));
  std::vector<scada::BrowseDescription> descriptions(count);
  chain->result_masks.resize(count);
  for (size_t i = 0; i < count; ++i) {
    descriptions[i] = opcua::Convert(request.NodesToBrowse[i]);
    chain->result_masks[i] = request.NodesToBrowse[i].ResultMask;
  }
  view_service.Browse(
      descriptions, [chain](scada::Status&& status,
                            std::vector<scada::BrowseResult>&& results) {
        AnswerGuardedStep(chain, [&] {
          if (status.bad()) {
            opcua::BrowseResponse response;
            response->ResponseHeader.ServiceResult =
                opcua::ConvertStatus(status);
            return chain->callback(std::move(response));
          }
          // A service that answers with fewer results than asked gets empty
          // results for the rest; more are ignored.
          results.resize(chain->result_masks.size());
          chain->results = std::move(results);
          chain->converted = opcua::Vector<OpcUa_BrowseResult>(
              static_cast<OpcUa_Int32>(chain->results.size()));
          for (size_t i = 0; i < chain->results.size(); ++i)
            opcua::Convert(chain->results[i],
                           chain->converted[static_cast<OpcUa_Int32>(i)]);
          chain->ResolveTypeDefinitions(chain);
        });
      });
}

void OpcUaServer::TranslateBrowsePaths(
    OpcUa_TranslateBrowsePathsToNodeIdsRequest&,
    std::function<void(opcua::TranslateBrowsePathsToNodeIdsResponse&&)>
        callback) {
  opcua::TranslateBrowsePathsToNodeIdsResponse response;
  response->ResponseHeader.ServiceResult = OpcUa_Bad;
  callback(std::move(response));
}
