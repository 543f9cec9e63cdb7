// The Server object of the OPC UA endpoint: Server (ns=0;i=2253, organized
// by the Objects folder) with ServerArray, NamespaceArray, ServerStatus
// (StartTime, CurrentTime, State, BuildInfo) and ServiceLevel, which
// standard clients read when they connect to map namespace URIs to indexes
// and to watch the server's state, and ServerCapabilities with its
// OperationLimits, which tell them how much one request may carry. The operator protocol has no such
// object, so the endpoint answers these nodes itself and never asks the
// server's services about them.
//
// Made by `OpcUaServer` before its endpoint opens and immutable afterwards:
// any thread.

#ifndef SERVER_OPCUA_OPCUA_SERVER_OBJECT_H_
#define SERVER_OPCUA_OPCUA_SERVER_OBJECT_H_

#include <memory>
#include <string>
#include <vector>

#include "core/attribute_id.h"
#include "core/node_class.h"
#include "core/node_id.h"
#include "core/qualified_name.h"
#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_monitored_item.h"

namespace opcua::server::detail {

struct ServerDescription {
  std::string application_uri;
  std::string product_uri;
  std::string product_name;
  std::string manufacturer_name;
  std::string software_version;
  std::string build_number;
  // The URIs of namespaces 1, 2, ...; namespace 0 is the standard's.
  std::vector<std::string> namespace_uris;
};

// One reference of a node of the Server object, with what a browse tells
// of its target.
struct ServerObjectReference {
  scada::NodeId reference_type_id;
  bool forward = true;
  scada::NodeId target_id;
  scada::NodeClass target_class = scada::NodeClass::Object;
  scada::QualifiedName browse_name;
  scada::NodeId type_definition;
};

class ServerObject {
 public:
  explicit ServerObject(ServerDescription description);

  // One of the Server object's nodes.
  static bool Contains(const scada::NodeId& node_id);

  // The references of `node_id`, both directions: those of the Server
  // object's nodes, and the Objects folder's reference to the Server.
  // Empty for any other node.
  static std::vector<ServerObjectReference> References(
      const scada::NodeId& node_id);

  // True when a reference of `type` answers a browse for `asked` (null:
  // every reference), with or without its subtypes. Knows the types that
  // the Server object's references use.
  static bool ReferenceMatches(const scada::NodeId& type,
                               const scada::NodeId& asked,
                               bool include_subtypes);

  // One attribute of one of its nodes into `result`, with the server time
  // now (and the source time for values); BadAttributeIdInvalid for an
  // attribute the node lacks, BadNodeIdUnknown for another node. Throws
  // StatusCodeException (BadOutOfMemory).
  void Read(const scada::NodeId& node_id, scada::AttributeId attribute_id,
            OpcUa_DataValue& result) const;

 private:
  void ReadValue(const scada::NodeId& node_id, OpcUa_Variant& value) const;

  const ServerDescription description_;
  const OpcUa_DateTime start_time_;
};

// A monitored item of one attribute of one of the Server object's nodes:
// its value at once and, for the values of CurrentTime and ServerStatus,
// again every second. Null for another node and for events (the Server
// object is no event notifier).
std::shared_ptr<MonitoredItem> CreateServerObjectItem(
    std::shared_ptr<const ServerObject> object, const scada::NodeId& node_id,
    scada::AttributeId attribute_id);

}  // namespace opcua::server::detail

#endif  // SERVER_OPCUA_OPCUA_SERVER_OBJECT_H_
