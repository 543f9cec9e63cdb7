// `iec61850::Variable`: the live value of one object of an IEC 61850
// server, made for a monitored item on a node of the browsable model. The
// device's reports and interrogations feed it through the registry it is
// registered with (by its MMS-form reference); a method called on it goes to
// the device's command handler through the same registry.
//
// Owned by `std::shared_ptr` (its monitored items); registered from its
// construction until its destruction or until the registry detaches it
// (`VariableRegistry::Clear` or the registry's destruction), after which it
// receives nothing and answers calls with Bad_Disconnected. io thread only.

#ifndef SERVER_DEVICE_IEC61850_VARIABLE_H_
#define SERVER_DEVICE_IEC61850_VARIABLE_H_

#include <vector>

#include "core/address_space/variable_handle.h"
#include "server/device/iec61850/mms_reference.h"

namespace iec61850 {

class VariableRegistry;

class Variable : public scada::VariableHandle {
 public:
  Variable(VariableRegistry& registry, mms::reference reference);
  ~Variable() override;

  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

  const mms::reference& reference() const { return reference_; }
  bool attached() const { return registry_ != nullptr; }

  // scada::VariableHandle. Write keeps its default (Bad_WrongMethodId):
  // commands are methods, never value writes.
  void Call(const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override;

 private:
  friend class VariableRegistry;

  // Null once detached.
  VariableRegistry* registry_;
  const mms::reference reference_;
};

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_VARIABLE_H_
