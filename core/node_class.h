// `scada::NodeClass`: the OPC UA node-class numbers.

#ifndef CORE_NODE_CLASS_H_
#define CORE_NODE_CLASS_H_

#include <cstdint>

namespace scada {

enum class NodeClass : uint32_t {
  Object = 1,
  Variable = 2,
  Method = 4,
  ObjectType = 8,
  VariableType = 16,
  ReferenceType = 32,
  DataType = 64,
  View = 128,
};

}  // namespace scada

#endif  // CORE_NODE_CLASS_H_
