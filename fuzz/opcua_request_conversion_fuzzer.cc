// Decodes arbitrary bytes as the request of one of the OPC UA server's
// services (the first byte picks a row of its service table) and runs what
// the server takes from it through the conversions: node ids, read value
// ids, browse descriptions, monitoring parameters with their filters,
// extension objects, strings, times, the session-map key and a deep copy of
// the whole request. Nothing may crash, and the only exception allowed is
// opcua::StatusCodeException. Besides:
// - a decoded request encodes again, and its encoding decodes to a request
//   that encodes to the same bytes;
// - a node id the well-formed check takes converts to a server id that
//   converts back to the same OPC UA id (a GUID excepted, which names no
//   node here), and a numeric or GUID id is always taken;
// - the data-change filter of a created or modified item is taken exactly
//   when it is none, or a DataChangeFilter with a known trigger and no
//   deadband or a finite absolute one of at least 0; a taken one gives its
//   trigger and deadband, and the same after the filter's round trip
//   through the codec.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/opcua_monitored_item.h"
#include "server/opcua/opcua_subscription.h"
#include "server/opcua/stack/opcua_codec.h"

namespace {

void RequestFuzzCheck(bool condition) {
  if (!condition) __builtin_trap();
}

void FuzzNodeIdBothWays(const OpcUa_NodeId& id) {
  const scada::NodeId read = opcua::ConvertNodeId(id);
  const scada::NodeId browse = opcua::ConvertBrowseNodeId(id);
  opcua::Owned<OpcUa_NodeId> back;
  opcua::Convert(browse, back.get());
  opcua::Convert(read, back.get());
  opcua::NodeIdKey key(id);
  RequestFuzzCheck(opcua::CompareNodeIds(key.get(), id) == 0);
  const bool well_formed = opcua::IsWellFormedNodeId(id);
  if (id.IdentifierType == OpcUa_IdentifierType_Numeric ||
      id.IdentifierType == OpcUa_IdentifierType_Guid) {
    RequestFuzzCheck(well_formed);
  }
  if (!well_formed || id.IdentifierType == OpcUa_IdentifierType_Guid) return;
  // A string the server's text cannot hold converts to the null id, which
  // names no node either.
  if (read.IsNull()) {
    RequestFuzzCheck(id.IdentifierType == OpcUa_IdentifierType_String ||
                     (id.IdentifierType == OpcUa_IdentifierType_Numeric &&
                      id.NamespaceIndex == 0 && id.Identifier.Numeric == 0));
    return;
  }
  RequestFuzzCheck(opcua::CompareNodeIds(back.get(), id) == 0);
}

// The filter as the server takes it, against what the client asked.
void FuzzFilter(const OpcUa_ExtensionObject& filter, bool round_trip = true) {
  opcua::server::DataChangeFilter parsed;
  const OpcUa_StatusCode status =
      opcua::server::ParseDataChangeFilter(filter, parsed);
  if (filter.Encoding == OpcUa_ExtensionObjectEncoding_None) {
    RequestFuzzCheck(status == OpcUa_Good);
    RequestFuzzCheck(
        parsed.trigger ==
            opcua::server::DataChangeFilter::Trigger::kStatusValue &&
        parsed.deadband == 0);
    return;
  }
  if (filter.Encoding != OpcUa_ExtensionObjectEncoding_EncodeableObject ||
      filter.Body.EncodeableObject.Type !=
          &OpcUa_DataChangeFilter_EncodeableType ||
      !filter.Body.EncodeableObject.Object) {
    RequestFuzzCheck(OpcUa_IsBad(status));
    return;
  }
  const auto& asked = *static_cast<const OpcUa_DataChangeFilter*>(
      filter.Body.EncodeableObject.Object);
  const bool known_trigger = asked.Trigger >= 0 && asked.Trigger <= 2;
  const bool absolute = asked.DeadbandType == 1 && asked.DeadbandValue >= 0 &&
                        std::isfinite(asked.DeadbandValue);
  RequestFuzzCheck(OpcUa_IsGood(status) ==
                   (known_trigger && (asked.DeadbandType == 0 || absolute)));
  if (OpcUa_IsGood(status)) {
    RequestFuzzCheck(static_cast<int>(parsed.trigger) == asked.Trigger);
    RequestFuzzCheck(parsed.deadband ==
                     (asked.DeadbandType == 1 ? asked.DeadbandValue : 0.0));
  }
  if (!round_trip) return;
  // Through the codec and back, in the parameters that carry it: the same
  // bytes, the same decision.
  opcua::Owned<OpcUa_MonitoringParameters> carried;
  opcua::CopyExtensionObject(filter, carried->Filter);
  std::string bytes;
  RequestFuzzCheck(OpcUa_IsGood(opcua_stack_detail::EncodeToString(
      &OpcUa_MonitoringParameters_EncodeableType, &carried.get(), &bytes)));
  opcua::Owned<OpcUa_MonitoringParameters> again;
  RequestFuzzCheck(OpcUa_IsGood(opcua_stack_detail::DecodeFromBytes(
      &OpcUa_MonitoringParameters_EncodeableType,
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
      &again.get())));
  std::string bytes_again;
  RequestFuzzCheck(OpcUa_IsGood(opcua_stack_detail::EncodeToString(
      &OpcUa_MonitoringParameters_EncodeableType, &again.get(), &bytes_again)));
  RequestFuzzCheck(bytes_again == bytes);
  opcua::server::DataChangeFilter parsed_again;
  RequestFuzzCheck(opcua::server::ParseDataChangeFilter(
                       again->Filter, parsed_again) == status);
  RequestFuzzCheck(parsed_again.trigger == parsed.trigger &&
                   parsed_again.deadband == parsed.deadband);
}

// A decoded request encodes, and its encoding is the codec's fixed point.
void FuzzReencode(const OpcUa_EncodeableType& type, const void* value) {
  std::string bytes;
  RequestFuzzCheck(
      OpcUa_IsGood(opcua_stack_detail::EncodeToString(&type, value, &bytes)));
  void* again = nullptr;
  if (OpcUa_IsBad(OpcUa_EncodeableObject_Create(&type, &again))) return;
  const OpcUa_StatusCode decoded = opcua_stack_detail::DecodeFromBytes(
      &type, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
      again);
  std::string bytes_again;
  const bool same = OpcUa_IsGood(decoded) &&
                    OpcUa_IsGood(opcua_stack_detail::EncodeToString(
                        &type, again, &bytes_again)) &&
                    bytes_again == bytes;
  OpcUa_EncodeableObject_Delete(&type, &again);
  RequestFuzzCheck(same);
}

void FuzzRequestConversions(const OpcUa_EncodeableType& type, void* value) {
  const auto& header = *static_cast<const OpcUa_RequestHeader*>(value);
  FuzzNodeIdBothWays(header.AuthenticationToken);
  opcua::ConvertDateTime(header.Timestamp);
  const uint32_t id = type.TypeId;
  if (id == OpcUa_ReadRequest_EncodeableType.TypeId) {
    const auto& r = *static_cast<const OpcUa_ReadRequest*>(value);
    for (OpcUa_Int32 i = 0; i < r.NoOfNodesToRead; ++i) {
      opcua::Convert(r.NodesToRead[i]);
      FuzzNodeIdBothWays(r.NodesToRead[i].NodeId);
    }
  } else if (id == OpcUa_BrowseRequest_EncodeableType.TypeId) {
    const auto& r = *static_cast<const OpcUa_BrowseRequest*>(value);
    opcua::ConvertDateTime(r.View.Timestamp);
    for (OpcUa_Int32 i = 0; i < r.NoOfNodesToBrowse; ++i) {
      opcua::Convert(r.NodesToBrowse[i]);
      FuzzNodeIdBothWays(r.NodesToBrowse[i].NodeId);
    }
  } else if (id ==
             OpcUa_TranslateBrowsePathsToNodeIdsRequest_EncodeableType.TypeId) {
    const auto& r =
        *static_cast<const OpcUa_TranslateBrowsePathsToNodeIdsRequest*>(value);
    for (OpcUa_Int32 i = 0; i < r.NoOfBrowsePaths; ++i) {
      FuzzNodeIdBothWays(r.BrowsePaths[i].StartingNode);
      const OpcUa_RelativePath& path = r.BrowsePaths[i].RelativePath;
      for (OpcUa_Int32 j = 0; j < path.NoOfElements; ++j)
        FuzzNodeIdBothWays(path.Elements[j].ReferenceTypeId);
    }
  } else if (id == OpcUa_CreateMonitoredItemsRequest_EncodeableType.TypeId) {
    const auto& r =
        *static_cast<const OpcUa_CreateMonitoredItemsRequest*>(value);
    for (OpcUa_Int32 i = 0; i < r.NoOfItemsToCreate; ++i) {
      opcua::Convert(r.ItemsToCreate[i].ItemToMonitor);
      FuzzNodeIdBothWays(r.ItemsToCreate[i].ItemToMonitor.NodeId);
      opcua::Convert(r.ItemsToCreate[i].RequestedParameters);
      opcua::Owned<OpcUa_ExtensionObject> filter;
      opcua::CopyExtensionObject(r.ItemsToCreate[i].RequestedParameters.Filter,
                                 filter.get());
      FuzzFilter(r.ItemsToCreate[i].RequestedParameters.Filter);
      // The copy is what a request kept past the call holds.
      FuzzFilter(filter.get(), false);
    }
  } else if (id == OpcUa_ModifyMonitoredItemsRequest_EncodeableType.TypeId) {
    const auto& r =
        *static_cast<const OpcUa_ModifyMonitoredItemsRequest*>(value);
    for (OpcUa_Int32 i = 0; i < r.NoOfItemsToModify; ++i) {
      const OpcUa_MonitoringParameters& parameters =
          r.ItemsToModify[i].RequestedParameters;
      opcua::Convert(parameters);
      FuzzFilter(parameters.Filter);
      RequestFuzzCheck(opcua::server::ReviseQueueSize(parameters.QueueSize) >=
                           1 &&
                       opcua::server::ReviseQueueSize(parameters.QueueSize) <=
                           opcua::server::kMaxMonitoredItemQueueSize);
    }
  } else if (id == OpcUa_CreateSessionRequest_EncodeableType.TypeId) {
    const auto& r = *static_cast<const OpcUa_CreateSessionRequest*>(value);
    opcua::Owned<OpcUa_String> name;
    opcua::CopyString(r.SessionName, name.get());
  } else if (id == OpcUa_ActivateSessionRequest_EncodeableType.TypeId) {
    const auto& r = *static_cast<const OpcUa_ActivateSessionRequest*>(value);
    opcua::Owned<OpcUa_ExtensionObject> token;
    opcua::CopyExtensionObject(r.UserIdentityToken, token.get());
  }
  FuzzReencode(type, value);
  void* copy = nullptr;
  if (OpcUa_IsBad(OpcUa_EncodeableObject_Create(&type, &copy))) return;
  try {
    opcua::DeepCopy(type, value, copy);
  } catch (const opcua::StatusCodeException&) {
  }
  OpcUa_EncodeableObject_Delete(&type, &copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  OpcUa_ServiceType** table = opcua::server::detail::GetServiceTable();
  size_t rows = 0;
  while (table[rows]) ++rows;
  const OpcUa_ServiceType& row = *table[data[0] % rows];
  const OpcUa_EncodeableType* type = OpcUa_EncodeableTypeTable_FindByTypeId(
      &OpcUa_ProxyStub_g_KnownTypes, row.RequestTypeId);
  if (!type) __builtin_trap();
  void* value = nullptr;
  if (OpcUa_IsBad(OpcUa_EncodeableObject_Create(type, &value))) return 0;
  if (OpcUa_IsGood(opcua_stack_detail::DecodeFromBytes(type, data + 1, size - 1,
                                                       value))) {
    try {
      FuzzRequestConversions(*type, value);
    } catch (const opcua::StatusCodeException&) {
    }
  }
  OpcUa_EncodeableObject_Delete(type, &value);
  return 0;
}
