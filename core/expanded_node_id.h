// `scada::ExpandedNodeId`: a node identifier with a namespace URI and a
// server index, as OPC UA carries it. Plain value, any thread.

#ifndef CORE_EXPANDED_NODE_ID_H_
#define CORE_EXPANDED_NODE_ID_H_

#include <cstdint>
#include <string>

#include "core/node_id.h"

namespace scada {

struct ExpandedNodeId {
  ExpandedNodeId() = default;
  ExpandedNodeId(NodeId node_id, std::string namespace_uri = std::string(),
                 uint32_t server_index = 0)
      : node_id(std::move(node_id)),
        namespace_uri(std::move(namespace_uri)),
        server_index(server_index) {}

  bool operator==(const ExpandedNodeId& other) const {
    return node_id == other.node_id && namespace_uri == other.namespace_uri &&
           server_index == other.server_index;
  }

  NodeId node_id;
  std::string namespace_uri;
  uint32_t server_index = 0;
};

}  // namespace scada

#endif  // CORE_EXPANDED_NODE_ID_H_
