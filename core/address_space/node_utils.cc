/*
 * Answers queries on the node graph by scanning reference lists in order and taking the first
 * match. IsSubtypeOf decides whether a reference's type counts, and WalkSupertypes repeats a
 * lookup on a type and then on its ancestors. Property access chains these: a declaration id is
 * resolved on the node's type, the declaration's browse name picks the node's own child, and that
 * variable is read or written.
 */
#include "core/address_space/node_utils.h"

#include <algorithm>

#include "core/address_space/address_space.h"
#include "core/address_space/variable.h"
#include "core/data_value.h"
#include "core/standard_node_ids.h"

namespace scada {

bool VisitedNodes::Insert(const void* node) {
  // The array has no initializer, so only its first inline_size_ slots hold written pointers and
  // the search must end there.
  const auto inline_end = inline_.begin() + inline_size_;
  if (std::find(inline_.begin(), inline_end, node) != inline_end) return false;
  if (inline_size_ < kInline) {
    inline_[inline_size_++] = node;
    return true;
  }
  if (std::find(overflow_.begin(), overflow_.end(), node) != overflow_.end())
    return false;
  overflow_.push_back(node);
  return true;
}

namespace {

// Calls `visit` on the type and each supertype until it returns a non-null
// result; stops at a type met before.
template <class Visit>
auto WalkSupertypes(const TypeDefinition* type, Visit&& visit)
    -> decltype(visit(*type)) {
  VisitedNodes visited;
  // Insert runs before each visit and ends the loop on a repeat: for a chain A, B, A it visits A
  // and B, then stops at the second A.
  for (; type && visited.Insert(type); type = type->supertype()) {
    // The result doubles as the signal to go on: false or a null pointer moves to the supertype,
    // and the same empty value is returned when the chain ends.
    if (auto result = visit(*type)) return result;
  }
  return {};
}

}  // namespace

bool IsSubtypeOf(const TypeDefinition* type, const NodeId& type_id) {
  // The common case, a type compared with itself, needs no walk.
  if (!type) return false;
  if (type->id() == type_id) return true;
  return WalkSupertypes(type->supertype(), [&](const TypeDefinition& t) {
    return t.id() == type_id;
  });
}

bool IsSubtypeOf(const AddressSpace& address_space, const NodeId& type_id,
                 const NodeId& base_type_id) {
  return IsSubtypeOf(AsTypeDefinition(address_space.GetNode(type_id)),
                     base_type_id);
}

bool IsInstanceOf(const Node* node, const NodeId& type_id) {
  return node && IsSubtypeOf(node->type_definition(), type_id);
}

bool ReferenceTypeFilter::Matches(const ReferenceType& type) const {
  if (type.id() == reference_type_id) return true;
  return include_subtypes && IsSubtypeOf(&type, reference_type_id);
}

Reference FindReference(const Node& node, const NodeId& reference_type_id,
                        bool forward) {
  const References& references =
      forward ? node.forward_references() : node.inverse_references();
  for (const Reference& reference : references) {
    if (IsSubtypeOf(reference.type, reference_type_id)) return reference;
  }
  return {};
}

Reference FindReference(const Node& node, const NodeId& reference_type_id,
                        bool forward, const NodeId& node_id) {
  const References& references =
      forward ? node.forward_references() : node.inverse_references();
  for (const Reference& reference : references) {
    // The id is tested first, so the supertype walk runs only for references to the wanted node.
    if (reference.node->id() == node_id &&
        IsSubtypeOf(reference.type, reference_type_id)) {
      return reference;
    }
  }
  return {};
}

Reference GetParentReference(const Node& node) {
  // The parent holds the forward reference, so the child sees it in its inverse list; with several
  // parents, list order decides.
  return FindReference(node, id::HierarchicalReferences, false);
}

Node* GetParent(const Node& node) { return GetParentReference(node).node; }

Node* FindChild(const Node& node, std::string_view browse_name) {
  for (const Reference& reference : node.forward_references()) {
    if (IsSubtypeOf(reference.type, id::HierarchicalReferences) &&
        reference.node->GetBrowseName().name == browse_name) {
      return reference.node;
    }
  }
  return nullptr;
}

Node* FindChildByDisplayName(const Node& node,
                             const LocalizedText& display_name) {
  for (const Reference& reference : node.forward_references()) {
    if (IsSubtypeOf(reference.type, id::HierarchicalReferences) &&
        reference.node->GetDisplayName() == display_name) {
      return reference.node;
    }
  }
  return nullptr;
}

Node* FindChildDeclaration(const TypeDefinition& type,
                           std::string_view browse_name) {
  // The nearest type wins: a child declared on a subtype hides one of the same name on its
  // supertypes.
  return WalkSupertypes(&type, [&](const TypeDefinition& t) {
    return FindChild(t, browse_name);
  });
}

Node* FindTypeReferenceTarget(const TypeDefinition& type,
                              const NodeId& reference_type_id) {
  return WalkSupertypes(&type, [&](const TypeDefinition& t) {
    // A default Reference must have a null node, since that null is what sends the walk on to the
    // supertype.
    return FindReference(t, reference_type_id, true).node;
  });
}

Node* FindPropertyDeclaration(const TypeDefinition& type,
                              const NodeId& declaration_id) {
  return WalkSupertypes(&type, [&](const TypeDefinition& t) {
    return FindReference(t, id::HasProperty, true, declaration_id).node;
  });
}

Node* FindPropertyDeclaration(const Node& node, const NodeId& declaration_id) {
  const TypeDefinition* type = node.type_definition();
  return type ? FindPropertyDeclaration(*type, declaration_id) : nullptr;
}

Node* FindAggregateDeclaration(const TypeDefinition& type,
                               const NodeId& declaration_id) {
  return WalkSupertypes(&type, [&](const TypeDefinition& t) {
    // Aggregates is the supertype of HasProperty and HasComponent in OPC UA, so with that
    // hierarchy this lookup covers component declarations as well as properties.
    return FindReference(t, id::Aggregates, true, declaration_id).node;
  });
}

Node* FindAggregateDeclaration(const Node& node, const NodeId& declaration_id) {
  const TypeDefinition* type = node.type_definition();
  return type ? FindAggregateDeclaration(*type, declaration_id) : nullptr;
}

NodeId GetTypeDefinitionId(const Node& node) {
  const TypeDefinition* type = node.type_definition();
  return type ? type->id() : NodeId();
}

Variable* FindProperty(const Node& node, const NodeId& declaration_id) {
  Node* declaration = FindPropertyDeclaration(node, declaration_id);
  if (!declaration) return nullptr;
  // The id belongs to the declaration, not to the node's own property, so the two are matched by
  // browse name.
  return AsVariable(FindChild(node, declaration->GetBrowseName().name));
}

Variant GetPropertyValue(const Node& node, const NodeId& declaration_id) {
  Variable* property = FindProperty(node, declaration_id);
  return property ? property->GetValue().value : Variant();
}

Status SetPropertyValue(Node& node, const NodeId& declaration_id,
                        const Variant& value) {
  Variable* property = FindProperty(node, declaration_id);
  if (!property) return StatusCode::Bad;
  // The property may refuse too: Property<int> returns Bad for a value that does not convert, so
  // Bad alone does not show that the property is absent.
  return property->SetValue(DataValue(value, 0, base::Time(), base::Time()));
}

}  // namespace scada
