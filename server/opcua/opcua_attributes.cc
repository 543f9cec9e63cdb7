#include "server/opcua/opcua_attributes.h"

#include <cstdint>

#include "base/time/time.h"
#include "core/standard_node_ids.h"
#include "server/opcua/opcua_subscription.h"

namespace opcua::server::detail {

namespace {

using scada::AttributeId;
using scada::NodeClass;

// The code of an attribute that the node does not have.
constexpr scada::StatusCode kAttributeNotSupported =
    static_cast<scada::StatusCode>(0x8020);

// Access level: the current value can be read. The endpoint has no Write
// service, so no more is offered.
constexpr uint8_t kCurrentRead = 1;
constexpr uint8_t kSubscribeToEvents = 1;
constexpr int32_t kScalar = -1;
constexpr int32_t kAnyRank = -2;

// The types of namespace 0 that no node is made of directly. The server's
// own type model marks none of its types so.
bool IsAbstractType(const scada::NodeId& id) {
  return id == scada::id::BaseDataType || id == scada::id::BaseVariableType ||
         id == scada::id::References ||
         id == scada::id::HierarchicalReferences ||
         id == scada::id::NonHierarchicalReferences ||
         id == scada::id::Aggregates;
}

// The reference types of namespace 0 that mean the same in both directions.
bool IsSymmetricReferenceType(const scada::NodeId& id) {
  return id == scada::id::References ||
         id == scada::id::NonHierarchicalReferences;
}

bool IsType(NodeClass node_class) {
  return node_class == NodeClass::ObjectType ||
         node_class == NodeClass::VariableType ||
         node_class == NodeClass::ReferenceType ||
         node_class == NodeClass::DataType;
}

bool IsVariableOrType(NodeClass node_class) {
  return node_class == NodeClass::Variable ||
         node_class == NodeClass::VariableType;
}

scada::DataValue Value(scada::Variant value) {
  return scada::DataValue(std::move(value), 0, base::Time(), base::Time::Now());
}

}  // namespace

bool IsEndpointAttribute(AttributeId attribute_id) {
  switch (attribute_id) {
    case AttributeId::NODE_ID:
    case AttributeId::WriteMask:
    case AttributeId::UserWriteMask:
    case AttributeId::IsAbstract:
    case AttributeId::Symmetric:
    case AttributeId::ContainsNoLoops:
    case AttributeId::EVENT_NOTIFIER:
    case AttributeId::ValueRank:
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel:
    case AttributeId::MinimumSamplingInterval:
    case AttributeId::Historizing:
    case AttributeId::Executable:
    case AttributeId::UserExecutable:
      return true;
    default:
      return false;
  }
}

bool NeedsDataType(AttributeId attribute_id) {
  return attribute_id == AttributeId::ValueRank;
}

bool NeedsHistory(AttributeId attribute_id, NodeClass node_class) {
  return attribute_id == AttributeId::Historizing &&
         node_class == NodeClass::Variable;
}

bool NeedsEventSource(AttributeId attribute_id, NodeClass node_class) {
  return attribute_id == AttributeId::EVENT_NOTIFIER &&
         node_class == NodeClass::Object;
}

scada::DataValue EndpointAttribute(const NodeFacts& node,
                                   AttributeId attribute_id) {
  const NodeClass node_class = node.node_class;
  switch (attribute_id) {
    case AttributeId::NODE_ID:
      return Value(node.node_id);
    case AttributeId::WriteMask:
    case AttributeId::UserWriteMask:
      return Value(uint32_t{0});
    case AttributeId::IsAbstract:
      if (IsType(node_class)) return Value(IsAbstractType(node.node_id));
      break;
    case AttributeId::Symmetric:
      if (node_class == NodeClass::ReferenceType)
        return Value(IsSymmetricReferenceType(node.node_id));
      break;
    case AttributeId::ContainsNoLoops:
      if (node_class == NodeClass::View) return Value(false);
      break;
    case AttributeId::EVENT_NOTIFIER:
      if (node_class == NodeClass::Object || node_class == NodeClass::View) {
        return Value(node.event_source && node_class == NodeClass::Object
                         ? kSubscribeToEvents
                         : uint8_t{0});
      }
      break;
    case AttributeId::ValueRank:
      if (IsVariableOrType(node_class)) {
        return Value(node.data_type.IsNull() ||
                             node.data_type == scada::id::BaseDataType
                         ? kAnyRank
                         : kScalar);
      }
      break;
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel:
      if (node_class == NodeClass::Variable) return Value(kCurrentRead);
      break;
    case AttributeId::MinimumSamplingInterval:
      // What a monitored item is revised to at the least, so that a client
      // that reads it before subscribing asks for what it will get.
      if (node_class == NodeClass::Variable)
        return Value(kMinSamplingIntervalMs);
      break;
    case AttributeId::Historizing:
      if (node_class == NodeClass::Variable) return Value(node.historized);
      break;
    case AttributeId::Executable:
    case AttributeId::UserExecutable:
      // No Call service: no client is invited to call a method.
      if (node_class == NodeClass::Method) return Value(false);
      break;
    default:
      break;
  }
  return scada::DataValue(kAttributeNotSupported);
}

}  // namespace opcua::server::detail
