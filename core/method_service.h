// `scada::MethodService`: calls of a method on a node (device commands,
// manual input). Implemented by the address space's method service and the
// node managers; called on the io thread.

#ifndef CORE_METHOD_SERVICE_H_
#define CORE_METHOD_SERVICE_H_

#include <vector>

#include "core/callbacks.h"
#include "core/node_id.h"
#include "core/variant.h"

namespace scada {

class MethodService {
 public:
  virtual ~MethodService() {}

  virtual void Call(const NodeId& node_id, const NodeId& method_id,
                    const std::vector<Variant>& arguments,
                    const NodeId& user_id, StatusCallback callback) = 0;
};

}  // namespace scada

#endif  // CORE_METHOD_SERVICE_H_
