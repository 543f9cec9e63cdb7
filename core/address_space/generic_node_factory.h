// `GenericNodeFactory`: makes plain nodes (objects, variables, types) from
// `scada::NodeState`s and hands them to an `AddressSpaceImpl`; the
// type-model builder uses one on its stack for the nodes that need no server
// class. Also the two helpers that link nodes by id through an address
// space. Same thread as the address space.

#ifndef CORE_ADDRESS_SPACE_GENERIC_NODE_FACTORY_H_
#define CORE_ADDRESS_SPACE_GENERIC_NODE_FACTORY_H_

#include "core/address_space/node_factory.h"
#include "core/node_id.h"
#include "core/node_state.h"
#include "core/status.h"

class AddressSpaceImpl;

namespace scada {

class AddressSpace;
class Node;

// Links `source` to `target` both ways with the reference type of that id,
// looked up in the address space. Nothing is linked, and the skip is logged,
// when the reference type (Bad_WrongReferenceId) or a node given by id
// (Bad_WrongNodeId) is missing.
Status AddReference(AddressSpace& address_space,
                    const NodeId& reference_type_id, Node& source,
                    Node& target);
Status AddReference(AddressSpace& address_space,
                    const NodeId& reference_type_id, const NodeId& source_id,
                    const NodeId& target_id);

}  // namespace scada

class GenericNodeFactory : public NodeFactory {
 public:
  explicit GenericNodeFactory(AddressSpaceImpl& address_space)
      : address_space_(address_space) {}

  // NodeFactory. Throws `scada::Status` for an id that is already present
  // (Bad_DuplicateNodeId, before anything is made), a missing parent
  // (Bad_WrongParentId), a reference type from the parent that is missing
  // (Bad_WrongReferenceId) and a failing child; returns Bad_WrongTypeId for a
  // missing or unfit type definition or data type, Bad_WrongNodeClass for a
  // class it cannot make, 0x8020 for a value given to a non-variable, and
  // the first failing property status. The node stays in the address space
  // once it was handed over.
  Result CreateNode(const scada::NodeState& node_state) override;

 private:
  Result CreateNode(const scada::NodeState& node_state,
                    const scada::NodeId& parent_id);

  AddressSpaceImpl& address_space_;
};

#endif  // CORE_ADDRESS_SPACE_GENERIC_NODE_FACTORY_H_
