// `scada::AttributeId`: the attribute numbers of OPC UA, which the remote
// protocol's AttributeId enumeration shares. The attribute service answers
// NODE_CLASS, BROWSE_NAME, DISPLAY_NAME, VALUE and DATA_TYPE from the nodes.

#ifndef CORE_ATTRIBUTE_ID_H_
#define CORE_ATTRIBUTE_ID_H_

#include <cstdint>

namespace scada {

enum class AttributeId : uint32_t {
  NODE_ID = 1,
  NODE_CLASS = 2,
  BROWSE_NAME = 3,
  DISPLAY_NAME = 4,
  DESCRIPTION = 5,
  WriteMask = 6,
  UserWriteMask = 7,
  IsAbstract = 8,
  Symmetric = 9,
  InverseName = 10,
  ContainsNoLoops = 11,
  EVENT_NOTIFIER = 12,
  VALUE = 13,
  DATA_TYPE = 14,
  ValueRank = 15,
  ArrayDimensions = 16,
  AccessLevel = 17,
  UserAccessLevel = 18,
  MinimumSamplingInterval = 19,
  Historizing = 20,
  Executable = 21,
  UserExecutable = 22,
};

}  // namespace scada

#endif  // CORE_ATTRIBUTE_ID_H_
