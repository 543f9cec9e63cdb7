/*
 * Finds the node that a call names and hands the call to that node's method service, or completes
 * it at once with an error when either is absent.
 */
#include "core/services/method_service_impl.h"

#include <utility>

#include "core/method_service.h"
#include "core/services/address_space_util.h"

MethodServiceImpl::MethodServiceImpl(scada::AddressSpace* address_space)
    : address_space_(address_space) {}

void MethodServiceImpl::Call(const scada::NodeId& node_id,
                             const scada::NodeId& method_id,
                             const std::vector<scada::Variant>& arguments,
                             const scada::NodeId& user_id,
                             scada::StatusCallback callback) {
  base::StringPiece rest;
  scada::Node* node = scada::FindNestedNode(*address_space_, node_id, rest);
  if (!node) {
    callback(scada::StatusCode::Bad_WrongNodeId);
    return;
  }
  scada::MethodService* service = node->GetMethodService();
  if (!service) {
    callback(scada::StatusCode::Bad_WrongMethodId);
    return;
  }
  // The full `node_id` is passed on, not the id of the node found, so the service still sees the
  // nested part.
  service->Call(node_id, method_id, arguments, user_id, std::move(callback));
}
