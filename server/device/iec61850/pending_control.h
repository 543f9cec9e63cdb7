// The select-before-operate controls of a session: the control object of
// the last successful select, and the select and operate steps that use it.
// Everything here runs on the session thread except the command-termination
// lines, which the client library's receive thread writes.

#ifndef SERVER_DEVICE_IEC61850_PENDING_CONTROL_H_
#define SERVER_DEVICE_IEC61850_PENDING_CONTROL_H_

#include <memory>
#include <string>

#include "mms/iec61850_client.h"
#include "mms/iec61850_reports.h"
#include "server/device/iec61850/mms_reference.h"

class Logger;

namespace iec61850 {

// One control object. The termination handler's parameter is the object's
// own record, which never changes after creation, so a termination arriving
// while the session selects or operates reads nothing that is being
// written. Destroying it waits for a running handler, and none runs after.
class ControlObject {
 public:
  // Null when the client library cannot create the control object.
  static std::unique_ptr<ControlObject> Create(
      IedConnection connection, std::string object_reference,
      std::string label, std::shared_ptr<Logger> logger);
  ~ControlObject();

  ControlObject(const ControlObject&) = delete;
  ControlObject& operator=(const ControlObject&) = delete;

  // The object reference (without a bracketed constraint) it acts on.
  const std::string& object_reference() const { return object_reference_; }
  ControlObjectClient control() const { return control_; }

 private:
  struct Termination {
    std::string label;
    std::shared_ptr<Logger> logger;
  };

  ControlObject(ControlObjectClient control, std::string object_reference,
                std::unique_ptr<const Termination> termination);

  static void OnTermination(void* parameter, ControlObjectClient control,
                            const CommandTermination& result);

  const ControlObjectClient control_;
  const std::string object_reference_;
  const std::unique_ptr<const Termination> termination_;
};

// The controls of one session. Reset (Clear) before the connection they
// were made on is destroyed.
struct ControlState {
  // The last successful select.
  std::unique_ptr<ControlObject> pending;
  // The last operated control, kept until the next select or operate so
  // that its command termination is still logged.
  std::unique_ptr<ControlObject> operated;

  // Destroys both without cancelling (a lost connection).
  void Clear() {
    pending.reset();
    operated.reset();
  }
};

// The object reference a control of node `reference` (MMS form) acts on:
// its object-reference form without the bracketed constraint, so that the
// status and the control nodes of one data object name the same object.
std::string ControlObjectReference(const mms::reference& reference);

// Selects `reference` with `value`; a pending select is cancelled first.
// Answers 0, 1 without a connection, 10 when the control object cannot be
// created, 99 when the select fails. Lines go to `logger`.
IedClientError SelectControl(IedConnection connection, ControlState* state,
                             const mms::reference& reference,
                             const MmsValue* value,
                             const std::shared_ptr<Logger>& logger);

// Operates the pending control, taking it out, when it was selected for the
// object of `reference`. Without a select, or with one of another object
// (which stays pending), answers 10; a failed operate answers 99.
IedClientError OperateControl(ControlState* state,
                              const mms::reference& reference,
                              const MmsValue* value,
                              const std::shared_ptr<Logger>& logger);

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_PENDING_CONTROL_H_
