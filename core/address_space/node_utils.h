// Navigation over the node graph: reference lookups by type (subtypes
// included), parents and children by name, type definitions and their
// declarations, subtype tests and property values.
//
// Every walk along a chain (supertypes, parents) stops at a node it has
// already passed, so a loop that a client made with node management ends
// the walk instead of hanging it.
//
// Free functions over nodes of the io thread; no locks.

#ifndef CORE_ADDRESS_SPACE_NODE_UTILS_H_
#define CORE_ADDRESS_SPACE_NODE_UTILS_H_

#include <array>
#include <cstddef>
#include <ranges>
#include <string_view>
#include <vector>

#include "core/address_space/node.h"
#include "core/localized_text.h"
#include "core/node_id.h"
#include "core/status.h"
#include "core/variant.h"

namespace scada {

class AddressSpace;

// The nodes that a walk has passed. The first few are kept inline, so the
// usual short chains allocate nothing.
class VisitedNodes {
 public:
  // False when `node` was inserted before.
  bool Insert(const void* node);

 private:
  static constexpr size_t kInline = 16;
  std::array<const void*, kInline> inline_;
  size_t inline_size_ = 0;
  std::vector<const void*> overflow_;
};

// True when the type or one of its supertypes has `type_id`; false for a
// null type.
bool IsSubtypeOf(const TypeDefinition* type, const NodeId& type_id);
// The same for the type that `type_id` names in the address space.
bool IsSubtypeOf(const AddressSpace& address_space, const NodeId& type_id,
                 const NodeId& base_type_id);

// The node has a type definition that is `type_id` or a subtype of it.
bool IsInstanceOf(const Node* node, const NodeId& type_id);

// A reference type matches when its id equals `reference_type_id` or, with
// `include_subtypes`, when it is a subtype of it.
struct ReferenceTypeFilter {
  bool Matches(const ReferenceType& type) const;

  NodeId reference_type_id;
  bool include_subtypes = true;
};

// The node's forward references whose type is `reference_type_id` or a
// subtype, in list order, as a lazy range of `Reference`.
inline auto FilterReferences(const Node& node, NodeId reference_type_id) {
  return node.forward_references() |
         std::views::filter(
             [filter = ReferenceTypeFilter{std::move(reference_type_id)}](
                 const Reference& reference) {
               return filter.Matches(*reference.type);
             });
}

// The first reference of the forward or inverse list whose type is
// `reference_type_id` or a subtype (and whose other node has `node_id`);
// the empty reference when there is none.
Reference FindReference(const Node& node, const NodeId& reference_type_id,
                        bool forward);
Reference FindReference(const Node& node, const NodeId& reference_type_id,
                        bool forward, const NodeId& node_id);

// The node's first inverse hierarchical reference, and its other node.
Reference GetParentReference(const Node& node);
Node* GetParent(const Node& node);

// The first hierarchical child whose browse name text is `browse_name`
// (compared byte for byte; the namespace index is not compared).
Node* FindChild(const Node& node, std::string_view browse_name);
// The same by display name, compared exactly.
Node* FindChildByDisplayName(const Node& node,
                             const LocalizedText& display_name);

// FindChild on the type, then on each supertype; the first hit.
Node* FindChildDeclaration(const TypeDefinition& type,
                           std::string_view browse_name);

// On the type, then each supertype: the other node of the first forward
// reference of `reference_type_id` (or a subtype).
Node* FindTypeReferenceTarget(const TypeDefinition& type,
                              const NodeId& reference_type_id);

// On the type, then each supertype: the forward HasProperty (Aggregates)
// target whose id is `declaration_id`. The node forms start at the node's
// type definition (none: null).
Node* FindPropertyDeclaration(const TypeDefinition& type,
                              const NodeId& declaration_id);
Node* FindPropertyDeclaration(const Node& node, const NodeId& declaration_id);
Node* FindAggregateDeclaration(const TypeDefinition& type,
                               const NodeId& declaration_id);
Node* FindAggregateDeclaration(const Node& node, const NodeId& declaration_id);

// The id of the node's type definition, or the null id.
NodeId GetTypeDefinitionId(const Node& node);

// The property of `node` that instantiates the HasProperty declaration
// `declaration_id` of its type: the child variable named like the
// declaration. Null when the type declares no such property or the node
// lacks it.
Variable* FindProperty(const Node& node, const NodeId& declaration_id);

// The current value of that property; EMPTY when there is none.
Variant GetPropertyValue(const Node& node, const NodeId& declaration_id);

// Sets that property to `value` (qualifier 0, null times, Good) through its
// SetValue and returns its status; Bad when there is no such property.
Status SetPropertyValue(Node& node, const NodeId& declaration_id,
                        const Variant& value);

}  // namespace scada

#endif  // CORE_ADDRESS_SPACE_NODE_UTILS_H_
