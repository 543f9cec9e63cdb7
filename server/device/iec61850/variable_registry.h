// `iec61850::VariableRegistry`: the live variables of one IEC 61850 device's
// browsable model, by MMS-form reference. The device's data handler hands it
// every batch of values from reports and interrogations; the model attaches
// and detaches it with the device's session (the OFFLINE qualifier); the
// Model's shut-down hook detaches every variable for good.
//
// A member of the device; io thread only. Its weak pointers guard work that
// was posted to the io thread before the device went away. Receivers of a
// value may create and destroy variables, their own and others, while a
// value is being delivered.

#ifndef SERVER_DEVICE_IEC61850_VARIABLE_REGISTRY_H_
#define SERVER_DEVICE_IEC61850_VARIABLE_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "core/callbacks.h"
#include "core/data_value.h"
#include "core/node_id.h"
#include "core/variant.h"
#include "server/device/iec61850/mms_reference.h"

namespace iec61850 {

class Variable;

class VariableRegistry {
 public:
  // A method called on a variable: its reference, the method, the
  // arguments and the completion.
  using CommandHandler = std::function<void(
      const mms::reference& reference, const scada::NodeId& method_id,
      const std::vector<scada::Variant>& arguments,
      scada::StatusCallback callback)>;

  explicit VariableRegistry(CommandHandler command_handler);
  // Detaches and fails the variables still registered, as Clear does:
  // their monitored items may outlive the device.
  ~VariableRegistry();

  VariableRegistry(const VariableRegistry&) = delete;
  VariableRegistry& operator=(const VariableRegistry&) = delete;

  // Called by the variables themselves.
  void Register(Variable& variable);
  void Unregister(Variable& variable);

  // One value per reference, in the same order. A value with no value and
  // qualifier 0 stands for a member that a report did not include and is
  // skipped; every other value goes to each variable of its reference.
  void ApplyValues(const std::vector<mms::reference>& references,
                   const std::vector<scada::DataValue>& values);
  // The same, for a member list that the session keeps from report to
  // report (a report control block's data set): which variables each member
  // has is remembered for the list while no variable comes or goes.
  void ApplyValues(
      const std::shared_ptr<const std::vector<mms::reference>>& references,
      const std::vector<scada::DataValue>& values);

  // Clears the OFFLINE qualifier of every variable when online, sets it
  // otherwise.
  void SetOnline(bool online);

  // Unregisters and detaches every variable and marks each FAILED.
  void Clear();

  void Command(const mms::reference& reference, const scada::NodeId& method_id,
               const std::vector<scada::Variant>& arguments,
               scada::StatusCallback callback);

  size_t size() const { return size_; }

  base::WeakPtr<VariableRegistry> GetWeakPtr() {
    return weak_factory_.GetWeakPtr();
  }

 private:
  // Strong references to every variable, for the rare walks (online
  // changes, Clear) that may run receivers which drop variables.
  std::vector<std::shared_ptr<Variable>> TakeLive() const;

  using VariableList = std::vector<Variable*>;

  // `lists`, when given, holds the variable list of each reference as it
  // was at `version_` when the walk starts.
  void Deliver(const std::vector<mms::reference>& references,
               const std::vector<scada::DataValue>& values,
               const std::vector<const VariableList*>* lists);
  // The variable list of each member, remembered or looked up.
  void Resolve(
      const std::shared_ptr<const std::vector<mms::reference>>& references,
      std::vector<const VariableList*>& lists);

  const CommandHandler command_handler_;
  // The variables of each reference, in the order they were registered. A
  // report's values are looked up one reference at a time, and a
  // reference's variables then lie side by side.
  std::unordered_map<std::string, VariableList> variables_;
  size_t size_ = 0;
  // Bumped whenever a variable comes or goes: remembered lists are stale.
  uint64_t version_ = 0;

  // The lists of the last few member lists seen (one per report control
  // block), by the identity of the shared list.
  struct ResolvedMembers {
    std::weak_ptr<const std::vector<mms::reference>> members;
    uint64_t version = 0;
    std::vector<const VariableList*> lists;
  };
  static constexpr size_t kResolvedMembers = 16;
  std::vector<ResolvedMembers> resolved_;
  size_t next_resolved_ = 0;
  std::vector<const VariableList*> lists_;

  // ApplyValues is the hot path of every report, so it walks raw pointers
  // instead of taking a strong reference per variable: the variables that
  // are unregistered while a walk runs are noted and skipped, and a Clear
  // ends the walk.
  std::vector<Variable*> walk_;
  int walking_ = 0;
  std::vector<const Variable*> dropped_;
  uint64_t clear_count_ = 0;

  base::WeakPtrFactory<VariableRegistry> weak_factory_{this};
};

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_VARIABLE_REGISTRY_H_
