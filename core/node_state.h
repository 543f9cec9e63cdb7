// `scada::NodeState`: the full description of one node, as the configuration
// database reads it and the node factory creates it; it mirrors the remote
// protocol's Node message. Plain value, any thread; children are copied
// recursively.

#ifndef CORE_NODE_STATE_H_
#define CORE_NODE_STATE_H_

#include <vector>

#include "core/node_attributes.h"
#include "core/node_class.h"
#include "core/node_id.h"
#include "core/view_service.h"

namespace scada {

struct NodeState {
  NodeId node_id;
  NodeClass node_class = NodeClass::Object;
  NodeId type_definition_id;
  // Null for none.
  NodeId parent_id;
  // The reference from the parent.
  NodeId reference_type_id;
  NodeAttributes attributes;
  NodeProperties properties;
  // Further references of the node.
  std::vector<ReferenceDescription> references;
  std::vector<NodeState> children;
};

}  // namespace scada

#endif  // CORE_NODE_STATE_H_
