// `scada::NodeAttributes`: the optional attributes of a node to create or
// modify, and `scada::NodeProperties`, property values by declaration id.
// An attribute counts as given when it differs from its empty state. Plain
// values, any thread.

#ifndef CORE_NODE_ATTRIBUTES_H_
#define CORE_NODE_ATTRIBUTES_H_

#include <optional>
#include <utility>
#include <vector>

#include "core/localized_text.h"
#include "core/node_id.h"
#include "core/qualified_name.h"
#include "core/variant.h"

namespace scada {

struct NodeAttributes {
  // Chainable setters: NodeAttributes().SetBrowseName(...).SetDataType(...).
  NodeAttributes& SetBrowseName(QualifiedName name) {
    browse_name = std::move(name);
    return *this;
  }
  NodeAttributes& SetDisplayName(LocalizedText name) {
    display_name = std::move(name);
    return *this;
  }
  NodeAttributes& SetDataType(NodeId data_type_id) {
    data_type = std::move(data_type_id);
    return *this;
  }
  NodeAttributes& SetValue(Variant new_value) {
    value = std::move(new_value);
    return *this;
  }

  // Given when the text is not empty or the namespace is not 0.
  QualifiedName browse_name;
  // Given when not empty.
  LocalizedText display_name;
  // Given when not null.
  NodeId data_type;
  // Given when engaged.
  std::optional<Variant> value;
};

// {property declaration id, value}.
using NodeProperty = std::pair<NodeId, Variant>;
using NodeProperties = std::vector<NodeProperty>;

}  // namespace scada

#endif  // CORE_NODE_ATTRIBUTES_H_
