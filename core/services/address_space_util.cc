/*
 * Resolves names and checks rules by walking the node graph from a given starting node. Alias
 * search goes down through Organizes children, the device and simulation switches go up through
 * parents, and data type lookup goes up through supertypes; these walks each keep a visited set,
 * so a cycle ends them. ResolveDataValueField cuts the text at the separator and passes the name
 * to ResolveNodeIdByName, which tries it as a node id before searching aliases. Nested ids take a
 * separate path through FindNestedNode, which descends by browse name.
 */
#include "core/services/address_space_util.h"

#include <vector>

#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/scada_node_ids.h"
#include "core/services/cp1251_case.h"
#include "core/standard_node_ids.h"
#include "core/variant.h"

namespace scada {

namespace {

// The Variant kind that values of a data type are stored in. The table is
// searched at each level of the supertype chain, in this order.
struct DataTypeKind {
  NumericId data_type;
  Variant::Type kind;
};
constexpr DataTypeKind kDataTypeKinds[] = {
    {1, Variant::BOOL},
    {4, Variant::INT16},
    {5, Variant::UINT16},
    {6, Variant::INT32},
    {11, Variant::DOUBLE},
    {12, Variant::STRING},
    {21, Variant::LOCALIZED_TEXT},
    {17, Variant::NODE_ID},
};

// The nearest listed ancestor wins: a type not in the table whose supertype has id 6 gives INT32.
// EMPTY means that no type on the chain is listed, or that the pointer was null.
Variant::Type GetDataTypeKind(const DataType* data_type) {
  VisitedNodes visited;
  for (const TypeDefinition* type = data_type; type && visited.Insert(type);
       type = type->supertype()) {
    for (const DataTypeKind& entry : kDataTypeKinds) {
      if (type->id() == entry.data_type) return entry.kind;
    }
  }
  return Variant::EMPTY;
}

// An EMPTY scalar or an array of EMPTY elements.
bool IsEmptyValue(const Variant& value) {
  return value.element_type() == Variant::EMPTY;
}

bool GetBoolProperty(const Node& node, const NodeId& declaration_id) {
  return GetPropertyValue(node, declaration_id).GetOr(false);
}

// Groups and items declare Simulated under different ids (292 and 143), so the node's type has to
// pick the property to read.
bool IsSimulatedItself(const Node& node) {
  if (IsInstanceOf(&node, id::DataGroupType))
    return GetBoolProperty(node, id::DataGroupType_Simulated);
  if (IsInstanceOf(&node, id::DataItemType))
    return GetBoolProperty(node, id::DataItemType_Simulated);
  return false;
}

// Depth first, pre-order over the Organizes children, skipping nodes met
// before so that a loop made through node management cannot hang the
// search.
Node* FindItemByAlias(const Node& root, base::StringPiece alias) {
  VisitedNodes visited;
  visited.Insert(&root);
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    // The root is never a match itself. A node that is not a data item is still expanded, so items
    // inside nested folders are reached.
    if (node != &root && IsInstanceOf(node, id::DataItemType)) {
      std::string item_alias =
          GetPropertyValue(*node, id::Alias).GetOr(std::string());
      if (EqualsIgnoreCase1251(item_alias, alias))
        return const_cast<Node*>(node);
    }
    // Children are pushed last to first, so they are taken in list order.
    std::vector<const Node*> children;
    for (const Reference& reference : FilterReferences(*node, id::Organizes))
      children.push_back(reference.node);
    for (auto i = children.rbegin(); i != children.rend(); ++i) {
      // Nodes are marked when pushed, not when popped, so one with two parents enters the stack
      // only once.
      if (visited.Insert(*i)) pending.push_back(*i);
    }
  }
  return nullptr;
}

}  // namespace

Node* FindNestedNode(const AddressSpace& address_space, const NodeId& node_id,
                     base::StringPiece& rest) {
  rest = base::StringPiece();
  // An exact match comes first, so a node stored under the full nested id takes precedence over
  // descending from its parent.
  if (Node* node = address_space.GetNode(node_id)) return node;

  NodeId parent_id;
  base::StringPiece nested_name;
  if (!SplitNestedNodeId(node_id, parent_id, nested_name)) return nullptr;
  Node* node = address_space.GetNode(parent_id);
  if (!node) return nullptr;

  rest = nested_name;
  while (!rest.empty()) {
    size_t separator = rest.find('!');
    base::StringPiece name = rest.substr(0, separator);
    Node* child = FindChild(*node, name);
    // Stopping before rest is advanced keeps the failed name in it. For the names Pump!State where
    // only Pump exists, the result is Pump with rest "State", so a caller must check rest before
    // treating the node as an exact match.
    if (!child) break;
    node = child;
    if (separator == base::StringPiece::npos)
      rest = base::StringPiece();
    else
      rest.remove_prefix(separator + 1);
  }
  return node;
}

bool WantsReference(const AddressSpace& address_space,
                    const BrowseDescription& description,
                    const NodeId& reference_type_id, bool forward) {
  switch (description.direction) {
    case BrowseDirection::Both:
      break;
    case BrowseDirection::Forward:
      if (!forward) return false;
      break;
    // Any direction other than Both or Forward is handled as inverse.
    default:
      if (forward) return false;
      break;
  }
  if (description.include_subtypes) {
    return IsSubtypeOf(address_space, reference_type_id,
                       description.reference_type_id);
  }
  return reference_type_id == description.reference_type_id;
}

bool WantsOrganizes(const AddressSpace& address_space,
                    const BrowseDescription& description) {
  return WantsReference(address_space, description, id::Organizes, true);
}

bool WantsTypeDefinition(const AddressSpace& address_space,
                         const BrowseDescription& description) {
  return WantsReference(address_space, description, id::HasTypeDefinition,
                        true);
}

ObjectType* GetObjectType(const AddressSpace& address_space,
                          const NodeId& type_id) {
  return AsObjectType(address_space.GetNode(type_id));
}

VariableType* GetVariableType(const AddressSpace& address_space,
                              const NodeId& type_id) {
  return AsVariableType(address_space.GetNode(type_id));
}

Status ValidateNodeProperties(const Node& node, NodeProperties& properties) {
  // Conversion happens in place, so when a later entry fails, the earlier ones stay converted.
  for (auto& [declaration_id, value] : properties) {
    const Variable* declaration =
        AsVariable(FindAggregateDeclaration(node, declaration_id));
    if (!declaration) return StatusCode::Bad_WrongPropertyId;
    // This test follows the declaration check, so an unknown property id is rejected even when its
    // value is empty.
    if (IsEmptyValue(value)) continue;
    const DataType* data_type = declaration->GetDataType();
    // BaseDataType accepts a value of any kind. It has to be tested before GetDataTypeKind, which
    // has no entry for it and would return EMPTY.
    if (data_type && data_type->id() == id::BaseDataType) continue;
    if (!value.ChangeType(GetDataTypeKind(data_type))) return StatusCode::Bad;
  }
  return StatusCode::Good;
}

bool IsDeviceDisabled(const Node& node, bool recursive) {
  VisitedNodes visited;
  for (const Node* current = &node; current && visited.Insert(current);
       current = GetParent(*current)) {
    // The climb ends at the first node that is not a device, so a disabled device above such a
    // node has no effect. IsSimulated differs: it climbs past nodes of other types.
    if (!IsInstanceOf(current, id::DeviceType)) return false;
    if (GetBoolProperty(*current, id::Disabled)) return true;
    if (!recursive) return false;
  }
  return false;
}

bool IsSimulated(const Node& node, bool recursive) {
  VisitedNodes visited;
  for (const Node* current = &node; current && visited.Insert(current);
       current = GetParent(*current)) {
    if (IsSimulatedItself(*current)) return true;
    if (!recursive) return false;
  }
  return false;
}

NodeId ResolveNodeIdByName(const AddressSpace& address_space,
                           base::StringPiece text) {
  // Node id syntax takes precedence, so an alias that also parses as a node id cannot be reached
  // by that text.
  NodeId node_id = NodeIdFromScadaString(text);
  if (!node_id.IsNull()) return node_id;
  // An empty text names nothing: an item without an alias has an empty
  // one, and must not be found by it.
  if (text.empty() || text.find('.') != base::StringPiece::npos)
    return NodeId();
  const Node* objects = address_space.GetNode(id::ObjectsFolder);
  if (!objects) return NodeId();
  const Node* item = FindItemByAlias(*objects, text);
  return item ? item->id() : NodeId();
}

DataValueFieldRef ResolveDataValueField(const AddressSpace& address_space,
                                        base::StringPiece text) {
  // Only the first separator splits: "Pump!Quality" gives name "Pump" and field "Quality", while
  // in "A!B!Quality" the field is "B!Quality", which matches no entry.
  size_t separator = text.find('!');
  if (separator == base::StringPiece::npos) {
    NodeId node_id = ResolveNodeIdByName(address_space, text);
    if (node_id.IsNull()) return {};
    return {std::move(node_id), DataValueFieldRef::kValue};
  }

  NodeId node_id =
      ResolveNodeIdByName(address_space, text.substr(0, separator));
  if (node_id.IsNull()) return {};
  base::StringPiece field_name = text.substr(separator + 1);
  static constexpr struct {
    const char* name;
    DataValueFieldRef::Field field;
  } kFields[] = {
      {"Quality", DataValueFieldRef::kQuality},
      {"SourceTimeStamp", DataValueFieldRef::kSourceTimeStamp},
      {"ServerTimeStamp", DataValueFieldRef::kServerTimeStamp},
  };
  for (const auto& entry : kFields) {
    if (EqualsIgnoreCase1251(field_name, entry.name))
      return {std::move(node_id), entry.field};
  }
  // The default field equals kQuality, so only the null node id tells a failure from a quality
  // reference.
  return {};
}

Node* GetTsFormat(const Node& node) {
  return FindReference(node, id::HasTsFormat, true).node;
}

}  // namespace scada
