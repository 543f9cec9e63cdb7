#include "server/device/iec61850/variable_registry.h"

#include <algorithm>
#include <utility>

#include "server/device/iec61850/variable.h"

namespace iec61850 {

VariableRegistry::VariableRegistry(CommandHandler command_handler)
    : command_handler_(std::move(command_handler)) {
  // Every report looks up each of its members: short bucket chains matter
  // more here than the buckets' memory.
  variables_.max_load_factor(0.25f);
}

VariableRegistry::~VariableRegistry() {
  // Nothing posted may reach a registry that is going.
  weak_factory_.InvalidateWeakPtrs();
  Clear();
}

void VariableRegistry::Register(Variable& variable) {
  variables_[variable.reference()].push_back(&variable);
  ++size_;
}

void VariableRegistry::Unregister(Variable& variable) {
  auto i = variables_.find(variable.reference());
  if (i != variables_.end()) {
    auto& list = i->second;
    auto entry = std::find(list.begin(), list.end(), &variable);
    if (entry != list.end()) {
      list.erase(entry);
      --size_;
      if (list.empty()) variables_.erase(i);
    }
  }
  if (walking_) dropped_.push_back(&variable);
}

std::vector<std::shared_ptr<Variable>> VariableRegistry::TakeLive() const {
  std::vector<std::shared_ptr<Variable>> live;
  live.reserve(size_);
  for (const auto& [reference, list] : variables_) {
    for (Variable* variable : list) {
      // A variable whose last owner is letting go has nothing to deliver
      // to.
      if (auto strong = std::static_pointer_cast<Variable>(
              variable->weak_from_this().lock()))
        live.push_back(std::move(strong));
    }
  }
  return live;
}

void VariableRegistry::ApplyValues(
    const std::vector<mms::reference>& references,
    const std::vector<scada::DataValue>& values) {
  // A receiver may start a walk of its own: it then gets a buffer of its
  // own.
  std::vector<Variable*> walk;
  walk.swap(walk_);
  ++walking_;
  const uint64_t clear_count = clear_count_;
  const size_t count = std::min(references.size(), values.size());
  for (size_t i = 0; i < count && clear_count == clear_count_; ++i) {
    const scada::DataValue& value = values[i];
    if (value.value.is_null() && value.qualifier == 0) continue;
    auto found = variables_.find(references[i]);
    if (found == variables_.end()) continue;
    walk.assign(found->second.begin(), found->second.end());
    for (Variable* variable : walk) {
      // Cleared meanwhile: every variable is detached and hears nothing.
      if (clear_count != clear_count_) break;
      // Gone meanwhile. A variable made by a receiver at the address of one
      // that went may miss the rest of this batch; it had no value yet.
      if (!dropped_.empty() &&
          std::find(dropped_.begin(), dropped_.end(), variable) !=
              dropped_.end())
        continue;
      variable->UpdateData(value);
    }
  }
  if (--walking_ == 0) dropped_.clear();
  walk.clear();
  walk_.swap(walk);
}

void VariableRegistry::SetOnline(bool online) {
  for (auto& variable : TakeLive()) {
    if (online)
      variable->UpdateQualifier(scada::qualifier::OFFLINE, 0);
    else
      variable->UpdateQualifier(0, scada::qualifier::OFFLINE);
  }
}

void VariableRegistry::Clear() {
  ++clear_count_;
  auto live = TakeLive();
  // Detached before anyone hears FAILED: a receiver that drops its item
  // then destroys a variable that no longer reaches this registry.
  for (auto& [reference, list] : variables_) {
    for (Variable* variable : list) variable->registry_ = nullptr;
  }
  variables_.clear();
  size_ = 0;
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
