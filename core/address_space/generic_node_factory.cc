/*
 * Builds a node from its description in a fixed order: the id and types are checked, the node is
 * filled while the factory still owns it, linked to its type, handed to the address space, and
 * tied to its parent. Its children then take the same path recursively, and its property values
 * come last. Two free functions link nodes by id and report a missing piece through a log line and
 * a status.
 */
#include "core/address_space/generic_node_factory.h"

#include <memory>
#include <string>
#include <utility>

#include "core/address_space/address_space.h"
#include "core/address_space/address_space_impl.h"
#include "core/address_space/node.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/data_value.h"
#include "core/standard_node_ids.h"

namespace scada {

namespace {

// Status 0x80200000: a value given for a node that has none.
constexpr uint32_t kAttributeNotSupported = 0x80200000;

void LogSkippedReference(AddressSpace& address_space,
                         const NodeId& reference_type_id,
                         const std::string& source, const std::string& target,
                         const char* missing) {
  // The logger is reached through AddressSpaceImpl. With another kind of address space, or with no
  // logger, the skip goes unlogged and only the returned status tells the caller.
  auto* impl = dynamic_cast<AddressSpaceImpl*>(&address_space);
  if (!impl || !impl->logger()) return;
  impl->logger()->WriteF(kLogSeverityWarning,
                         "Reference %s from %s to %s is skipped: no %s",
                         reference_type_id.ToString().c_str(), source.c_str(),
                         target.c_str(), missing);
}

}  // namespace

Status AddReference(AddressSpace& address_space,
                    const NodeId& reference_type_id, Node& source,
                    Node& target) {
  const ReferenceType* type =
      AsReferenceType(address_space.GetNode(reference_type_id));
  if (!type) {
    LogSkippedReference(address_space, reference_type_id,
                        source.id().ToString(), target.id().ToString(),
                        "reference type");
    return StatusCode::Bad_WrongReferenceId;
  }
  AddReference(*type, source, target);
  return StatusCode::Good;
}

Status AddReference(AddressSpace& address_space,
                    const NodeId& reference_type_id, const NodeId& source_id,
                    const NodeId& target_id) {
  const ReferenceType* type =
      AsReferenceType(address_space.GetNode(reference_type_id));
  Node* source = address_space.GetNode(source_id);
  Node* target = address_space.GetNode(target_id);
  // One missing piece is named, in the order type, source, target. If the type and the source are
  // both absent, the log says reference type and the status is Bad_WrongReferenceId; if both nodes
  // are absent, it says source node with Bad_WrongNodeId.
  if (!type || !source || !target) {
    LogSkippedReference(
        address_space, reference_type_id, source_id.ToString(),
        target_id.ToString(),
        !type ? "reference type" : (!source ? "source node" : "target node"));
    return !type ? StatusCode::Bad_WrongReferenceId
                 : StatusCode::Bad_WrongNodeId;
  }
  AddReference(*type, *source, *target);
  return StatusCode::Good;
}

}  // namespace scada

GenericNodeFactory::Result GenericNodeFactory::CreateNode(
    const scada::NodeState& node_state) {
  return CreateNode(node_state, node_state.parent_id);
}

GenericNodeFactory::Result GenericNodeFactory::CreateNode(
    const scada::NodeState& state, const scada::NodeId& parent_id) {
  using scada::StatusCode;

  if (address_space_.GetNode(state.node_id))
    throw scada::Status(StatusCode::Bad_DuplicateNodeId);

  scada::TypeDefinition* type =
      scada::AsTypeDefinition(address_space_.GetNode(state.type_definition_id));
  // Looked up for every node class, but a null result matters only for Variable and VariableType,
  // which are constructed with it.
  const scada::DataType* data_type =
      scada::AsDataType(address_space_.GetNode(state.attributes.data_type));
  const Result wrong_type{StatusCode::Bad_WrongTypeId, nullptr};

  std::unique_ptr<scada::Node> node;
  switch (state.node_class) {
    case scada::NodeClass::Object:
      if (!scada::AsObjectType(type)) return wrong_type;
      node = std::make_unique<scada::GenericObject>();
      break;
    case scada::NodeClass::Variable:
      if (!scada::AsVariableType(type) || !data_type) return wrong_type;
      node = std::make_unique<scada::GenericVariable>(data_type);
      break;
    case scada::NodeClass::ObjectType:
      node = std::make_unique<scada::ObjectType>();
      break;
    case scada::NodeClass::ReferenceType:
      node = std::make_unique<scada::ReferenceType>();
      break;
    case scada::NodeClass::DataType:
      node = std::make_unique<scada::DataType>();
      break;
    case scada::NodeClass::VariableType:
      if (!data_type) return wrong_type;
      node = std::make_unique<scada::VariableType>(data_type);
      break;
    default:
      return {StatusCode::Bad_WrongNodeClass, nullptr};
  }

  node->SetNodeId(state.node_id);
  if (!state.attributes.browse_name.empty())
    node->SetBrowseName(state.attributes.browse_name);
  if (!state.attributes.display_name.empty())
    node->SetDisplayName(state.attributes.display_name);

  // A value is refused before the type link is made. Links run both ways, so dropping the node
  // after linking would leave the type referring to a destroyed node.
  if (state.attributes.value.has_value()) {
    scada::Variable* variable = scada::AsVariable(node.get());
    if (!variable)
      return {scada::Status::FromFullCode(scada::kAttributeNotSupported),
              nullptr};
    variable->SetValue(scada::DataValue(*state.attributes.value, 0,
                                        base::Time(), base::Time()));
  }

  if (type)
    scada::AddReference(address_space_, scada::id::HasTypeDefinition, *node,
                        *type);

  // Ownership moves to the address space and node is empty afterwards, so the remaining steps use
  // the returned pointer. Children have to wait until this is done, because they find their parent
  // by id.
  scada::Node* created = address_space_.AddNode(std::move(node));
  if (!created) return {StatusCode::Bad_DuplicateNodeId, nullptr};

  // With a null parent id the node stays unattached and its reference type id is not looked at.
  if (!parent_id.IsNull()) {
    scada::Node* parent = address_space_.GetNode(parent_id);
    if (!parent) throw scada::Status(StatusCode::Bad_WrongParentId);
    const scada::ReferenceType* reference_type =
        scada::AsReferenceType(address_space_.GetNode(state.reference_type_id));
    if (!reference_type) throw scada::Status(StatusCode::Bad_WrongReferenceId);
    scada::AddReference(*reference_type, *parent, *created);
  }

  for (const scada::NodeState& child : state.children) {
    // The new node's id is passed as the parent, so a child's own parent_id is ignored. A refusal
    // returned by the nested call becomes a throw here.
    auto [status, child_node] = CreateNode(child, created->id());
    if (status.bad()) throw status;
  }

  // Values follow the children because the property nodes that receive them can be among those
  // children. The key is the declaration's id.
  for (const auto& [declaration_id, value] : state.properties) {
    scada::Status status =
        scada::SetPropertyValue(*created, declaration_id, value);
    if (status.bad()) return {status, nullptr};
  }

  return {StatusCode::Good, created};
}
