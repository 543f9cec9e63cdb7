/*
 * Ties a variable's lifetime to its registry entry and forwards method calls to the registry's
 * command handler, or refuses them once detached.
 */
#include "server/device/iec61850/variable.h"

#include <utility>

#include "server/device/iec61850/variable_registry.h"

namespace iec61850 {

Variable::Variable(VariableRegistry& registry, mms::reference reference)
    : registry_(&registry), reference_(std::move(reference)) {
  registry_->Register(*this);
}

Variable::~Variable() {
  if (registry_) registry_->Unregister(*this);
}

void Variable::Call(const scada::NodeId& method_id,
                    const std::vector<scada::Variant>& arguments,
                    const scada::NodeId& user_id,
                    scada::StatusCallback callback) {
  // The refusal reaches the callback before Call returns, so callers must expect it inside their
  // own call.
  if (!registry_) {
    if (callback) callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  registry_->Command(reference_, method_id, arguments, std::move(callback));
}

}  // namespace iec61850
