// `scada::NodeBuilder`: what node constructors use to find other nodes and
// to link themselves while they are built (typed properties, data
// variables, component objects, enumeration declarations). `NodeBuilderImpl`
// (node_builder_impl.h) implements it over an address space.
//
// Made on the stack by whoever builds the nodes; io thread (or the start-up
// thread before the io_context runs).

#ifndef CORE_ADDRESS_SPACE_NODE_BUILDER_H_
#define CORE_ADDRESS_SPACE_NODE_BUILDER_H_

#include "core/node_id.h"

namespace scada {

class Node;

class NodeBuilder {
 public:
  virtual ~NodeBuilder() = default;

  // Null when absent.
  virtual Node* GetNode(const NodeId& node_id) = 0;

  // Links `source` to `target` both ways with the reference type of that id.
  virtual void AddReference(const NodeId& reference_type_id, Node& source,
                            Node& target) = 0;
};

}  // namespace scada

#endif  // CORE_ADDRESS_SPACE_NODE_BUILDER_H_
