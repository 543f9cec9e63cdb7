// `NodeFactory`: turns a `scada::NodeState` into a node of the address
// space. The server node manager's factory makes the server's own node
// classes; `GenericNodeFactory` (generic_node_factory.h) makes plain nodes.
// The type-model builder drives both. io thread (or the start-up thread).

#ifndef CORE_ADDRESS_SPACE_NODE_FACTORY_H_
#define CORE_ADDRESS_SPACE_NODE_FACTORY_H_

#include <utility>

#include "core/node_state.h"
#include "core/status.h"

namespace scada {
class Node;
}  // namespace scada

class NodeFactory {
 public:
  // The status and, when it is good, the new node (owned by the address
  // space).
  using Result = std::pair<scada::Status, scada::Node*>;

  virtual ~NodeFactory() = default;

  virtual Result CreateNode(const scada::NodeState& node_state) = 0;
};

#endif  // CORE_ADDRESS_SPACE_NODE_FACTORY_H_
