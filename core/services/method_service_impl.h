// `MethodServiceImpl`: passes a method call to the method service of the
// node that it names (resolving nested ids). A member of the server node
// manager, made with the shared address space; io thread. Keeps no state.

#ifndef CORE_SERVICES_METHOD_SERVICE_IMPL_H_
#define CORE_SERVICES_METHOD_SERVICE_IMPL_H_

#include <vector>

#include "core/address_space/address_space.h"
#include "core/callbacks.h"
#include "core/node_id.h"
#include "core/variant.h"

class MethodServiceImpl {
 public:
  explicit MethodServiceImpl(scada::AddressSpace* address_space);

  // An unknown node completes with Bad_WrongNodeId, a node without a method
  // service of its own with Bad_WrongMethodId; otherwise that service
  // completes the call.
  void Call(const scada::NodeId& node_id, const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id, scada::StatusCallback callback);

 private:
  scada::AddressSpace* const address_space_;
};

#endif  // CORE_SERVICES_METHOD_SERVICE_IMPL_H_
