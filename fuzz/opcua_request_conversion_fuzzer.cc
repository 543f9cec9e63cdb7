// Decodes arbitrary bytes as the request of one of the OPC UA server's 13
// services (picked by the first byte) and runs what the server takes from it
// through the conversions: node ids, read value ids, browse descriptions,
// monitoring parameters with their filters, extension objects, strings,
// times, the session-map key and a deep copy of the whole request. Nothing
// may crash, and the only exception allowed is opcua::StatusCodeException.

#include <cstddef>
#include <cstdint>

#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/stack/opcua_codec.h"

namespace {

void FuzzNodeIdBothWays(const OpcUa_NodeId& id) {
  const scada::NodeId read = opcua::ConvertNodeId(id);
  const scada::NodeId browse = opcua::ConvertBrowseNodeId(id);
  opcua::Owned<OpcUa_NodeId> back;
  opcua::Convert(read, back.get());
  opcua::Convert(browse, back.get());
  opcua::NodeIdKey key(id);
  if (opcua::CompareNodeIds(key.get(), id) != 0) __builtin_trap();
}

void FuzzRequestConversions(const OpcUa_EncodeableType& type, void* value) {
  const auto& header = *static_cast<const OpcUa_RequestHeader*>(value);
  FuzzNodeIdBothWays(header.AuthenticationToken);
  opcua::ConvertDateTime(header.Timestamp);
  const uint32_t id = type.TypeId;
  if (id == OpcUa_ReadRequest_EncodeableType.TypeId) {
    const auto& r = *static_cast<const OpcUa_ReadRequest*>(value);
    for (OpcUa_Int32 i = 0; i < r.NoOfNodesToRead; ++i)
      opcua::Convert(r.NodesToRead[i]);
  } else if (id == OpcUa_BrowseRequest_EncodeableType.TypeId) {
    const auto& r = *static_cast<const OpcUa_BrowseRequest*>(value);
    opcua::ConvertDateTime(r.View.Timestamp);
    for (OpcUa_Int32 i = 0; i < r.NoOfNodesToBrowse; ++i)
      opcua::Convert(r.NodesToBrowse[i]);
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
      opcua::Convert(r.ItemsToCreate[i].RequestedParameters);
      opcua::Owned<OpcUa_ExtensionObject> filter;
      opcua::CopyExtensionObject(r.ItemsToCreate[i].RequestedParameters.Filter,
                                 filter.get());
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
  const OpcUa_ServiceType& row = *table[data[0] % 13];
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
