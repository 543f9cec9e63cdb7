#include "server/device/iec61850/variable_registry.h"

#include <utility>

#include "server/device/iec61850/variable.h"

namespace iec61850 {

VariableRegistry::VariableRegistry(CommandHandler command_handler)
    : command_handler_(std::move(command_handler)) {}

VariableRegistry::~VariableRegistry() {
  // Nothing posted may reach a registry that is going.
  weak_factory_.InvalidateWeakPtrs();
  Clear();
}

void VariableRegistry::Register(Variable& variable) {
  variables_.emplace(variable.reference(), &variable);
}

void VariableRegistry::Unregister(Variable& variable) {
  auto [first, last] = variables_.equal_range(variable.reference());
  for (auto i = first; i != last; ++i) {
    if (i->second == &variable) {
      variables_.erase(i);
      return;
    }
  }
}

template <class Range>
void VariableRegistry::TakeLive(Range range) {
  for (auto i = range.first; i != range.second; ++i) {
    // A variable whose last owner is letting go has nothing to deliver to.
    if (auto strong = std::static_pointer_cast<Variable>(
            i->second->weak_from_this().lock()))
      live_.push_back(std::move(strong));
  }
}

void VariableRegistry::ApplyValues(
    const std::vector<mms::reference>& references,
    const std::vector<scada::DataValue>& values) {
  // A receiver may start a walk of its own: it then gets a buffer of its
  // own.
  std::vector<std::shared_ptr<Variable>> live;
  live.swap(live_);
  const size_t count = std::min(references.size(), values.size());
  for (size_t i = 0; i < count; ++i) {
    const scada::DataValue& value = values[i];
    if (value.value.is_null() && value.qualifier == 0) continue;
    live_.clear();
    TakeLive(variables_.equal_range(references[i]));
    for (auto& variable : live_) variable->UpdateData(value);
  }
  live_.clear();
  live_.swap(live);
}

void VariableRegistry::SetOnline(bool online) {
  std::vector<std::shared_ptr<Variable>> live;
  live.swap(live_);
  TakeLive(std::pair(variables_.begin(), variables_.end()));
  for (auto& variable : live_) {
    if (online)
      variable->UpdateQualifier(scada::qualifier::OFFLINE, 0);
    else
      variable->UpdateQualifier(0, scada::qualifier::OFFLINE);
  }
  live_.clear();
  live_.swap(live);
}

void VariableRegistry::Clear() {
  std::vector<std::shared_ptr<Variable>> live;
  TakeLive(std::pair(variables_.begin(), variables_.end()));
  live.swap(live_);
  // Detached before anyone hears FAILED: a receiver that drops its item
  // then destroys a variable that no longer reaches this registry.
  for (auto& [reference, variable] : variables_) variable->registry_ = nullptr;
  variables_.clear();
  for (auto& variable : live) variable->SetFailed();
}

void VariableRegistry::Command(const mms::reference& reference,
                               const scada::NodeId& method_id,
                               const std::vector<scada::Variant>& arguments,
                               scada::StatusCallback callback) {
  if (!command_handler_) {
    if (callback) callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  command_handler_(reference, method_id, arguments, std::move(callback));
}

}  // namespace iec61850
