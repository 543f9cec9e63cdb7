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
  ++version_;
}

void VariableRegistry::Unregister(Variable& variable) {
  auto i = variables_.find(variable.reference());
  if (i != variables_.end()) {
    auto& list = i->second;
    auto entry = std::find(list.begin(), list.end(), &variable);
    if (entry != list.end()) {
      list.erase(entry);
      --size_;
      ++version_;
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
  Deliver(references, values, nullptr);
}

void VariableRegistry::ApplyValues(
    const std::shared_ptr<const std::vector<mms::reference>>& references,
    const std::vector<scada::DataValue>& values) {
  if (!references) return;
  // A receiver may deliver a batch of its own: it then gets a buffer of
  // its own.
  std::vector<const VariableList*> lists;
  lists.swap(lists_);
  Resolve(references, lists);
  Deliver(*references, values, &lists);
  lists.clear();
  lists_.swap(lists);
}

void VariableRegistry::Resolve(
    const std::shared_ptr<const std::vector<mms::reference>>& references,
    std::vector<const VariableList*>& lists) {
  // The same control block means the same list: a weak pointer that
  // shares it cannot name a newer list at the same address.
  auto same = [&](const ResolvedMembers& entry) {
    return !entry.members.owner_before(references) &&
           !references.owner_before(entry.members);
  };
  ResolvedMembers* entry = nullptr;
  for (ResolvedMembers& candidate : resolved_) {
    if (same(candidate)) {
      entry = &candidate;
      break;
    }
  }
  if (entry && entry->version == version_) {
    lists = entry->lists;
    return;
  }

  lists.clear();
  for (const mms::reference& reference : *references) {
    auto found = variables_.find(reference);
    lists.push_back(found != variables_.end() ? &found->second : nullptr);
  }

  if (!entry) {
    for (ResolvedMembers& candidate : resolved_) {
      if (candidate.members.expired()) {
        entry = &candidate;
        break;
      }
    }
  }
  if (!entry) {
    if (resolved_.size() < kResolvedMembers) {
      entry = &resolved_.emplace_back();
    } else {
      entry = &resolved_[next_resolved_];
      next_resolved_ = (next_resolved_ + 1) % kResolvedMembers;
    }
  }
  entry->members = references;
  entry->version = version_;
  entry->lists = lists;
}

void VariableRegistry::Deliver(const std::vector<mms::reference>& references,
                               const std::vector<scada::DataValue>& values,
                               const std::vector<const VariableList*>* lists) {
  std::vector<Variable*> walk;
  walk.swap(walk_);
  ++walking_;
  const uint64_t clear_count = clear_count_;
  const uint64_t version = version_;
  const size_t count = std::min(references.size(), values.size());
  for (size_t i = 0; i < count && clear_count == clear_count_; ++i) {
    const scada::DataValue& value = values[i];
    if (value.value.is_null() && value.qualifier == 0) continue;
    // The remembered lists hold while no receiver has made or dropped a
    // variable; after that each reference is looked up again.
    const VariableList* list = nullptr;
    if (lists && version == version_) {
      list = (*lists)[i];
    } else {
      auto found = variables_.find(references[i]);
      if (found != variables_.end()) list = &found->second;
    }
    if (!list) continue;
    walk.assign(list->begin(), list->end());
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
  ++version_;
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
