/*
 * Carries out the select and operate steps of a command through the client library and keeps their
 * outcome in the caller's ControlState. SelectControl builds a new ControlObject and stores it as
 * pending only once the device has accepted the select. OperateControl moves that object to
 * operated before it sends, so one select serves at most one operate attempt. The object stays
 * alive after the operate, which lets OnTermination still log a late termination. Both steps
 * report failure by the returned code together with a warning line.
 */
#include "server/device/iec61850/pending_control.h"

#include <utility>

#include "common/logger.h"

namespace iec61850 {

namespace {

// Used for log lines only; the zeroed buffer is an empty string if nothing is printed into it.
std::string ControlValueText(const MmsValue* value) {
  char text[64] = {};
  MmsValue_printToBuffer(value, text, sizeof(text));
  return text;
}

}  // namespace

std::unique_ptr<ControlObject> ControlObject::Create(
    IedConnection connection, std::string object_reference, std::string label,
    std::shared_ptr<Logger> logger) {
  ControlObjectClient control =
      ControlObjectClient_create(object_reference.c_str(), connection);
  if (!control) return nullptr;
  // The library gets a raw pointer to this record, so it lives on the heap: its address stays the
  // same while ownership moves into the object.
  auto termination = std::make_unique<const Termination>(
      Termination{std::move(label), std::move(logger)});
  // From here the object's destructor releases the control handle. The constructor is private,
  // which rules out make_unique.
  std::unique_ptr<ControlObject> object(new ControlObject(
      control, std::move(object_reference), std::move(termination)));
  // Bay control, no identifier; both checks; the select's T for the
  // operate.
  ControlObjectClient_setOrigin(control, nullptr, 1);
  ControlObjectClient_setInterlockCheck(control, true);
  ControlObjectClient_setSynchroCheck(control, true);
  ControlObjectClient_useConstantT(control, true);
  ControlObjectClient_setCommandTerminationHandler(
      control, &ControlObject::OnTermination,
      const_cast<Termination*>(object->termination_.get()));
  return object;
}

ControlObject::ControlObject(ControlObjectClient control,
                             std::string object_reference,
                             std::unique_ptr<const Termination> termination)
    : control_(control),
      object_reference_(std::move(object_reference)),
      termination_(std::move(termination)) {}

// The body runs before the members are destroyed, so termination_ is still valid while the library
// waits for a handler.
ControlObject::~ControlObject() {
  // Waits for a running termination handler; none runs after.
  ControlObjectClient_destroy(control_);
}

// static
void ControlObject::OnTermination(void* parameter, ControlObjectClient,
                                  const CommandTermination&) {
  const auto* termination = static_cast<const Termination*>(parameter);
  termination->logger->WriteF(kLogSeverityWarning, "%s: command terminated",
                              termination->label.c_str());
}

std::string ControlObjectReference(const mms::reference& reference) {
  std::string object = mms::ToObjectReference(reference);
  // The suffix is four characters long, two brackets around a two-letter constraint: a trailing
  // "[CO]" is cut off.
  if (mms::HasConstraintSuffix(object)) object.resize(object.size() - 4);
  return object;
}

IedClientError SelectControl(IedConnection connection, ControlState* state,
                             const mms::reference& reference,
                             const MmsValue* value,
                             const std::shared_ptr<Logger>& logger) {
  const std::string label = "Select " + reference;
  logger->WriteF(kLogSeverityNormal, "%s: set value %s", label.c_str(),
                 ControlValueText(value).c_str());
  if (!connection) {
    logger->WriteF(kLogSeverityWarning, "%s: failed - device disconnected",
                   label.c_str());
    return IED_ERROR_NOT_CONNECTED;
  }
  // The old select goes before the new one is tried, so if creating or selecting fails below,
  // nothing is left pending.
  if (state->pending) {
    logger->WriteF(kLogSeverityWarning, "%s: Cancel last select",
                   label.c_str());
    ControlObjectClient_cancel(state->pending->control());
    state->pending.reset();
  }
  // Ends the termination logging of the previous operate, whose object is destroyed here.
  state->operated.reset();
  auto control = ControlObject::Create(
      connection, ControlObjectReference(reference), label, logger);
  if (!control) {
    logger->WriteF(kLogSeverityWarning,
                   "%s: failed - can't create control object", label.c_str());
    return IED_ERROR_WRONG_CALL_ARGUMENTS;
  }
  // On failure the local control object is destroyed on return and a later operate finds no
  // select.
  if (!ControlObjectClient_selectWithValue(control->control(), value)) {
    logger->WriteF(kLogSeverityWarning, "%s: failed - device error",
                   label.c_str());
    return IED_ERROR_UNKNOWN;
  }
  logger->WriteF(kLogSeverityNormal, "%s: successful", label.c_str());
  state->pending = std::move(control);
  return IED_ERROR_OK;
}

// Objects are compared by ControlObjectReference, so a select through LD1/CSWI1$ST$Pos matches an
// operate through LD1/CSWI1$CO$Pos.
IedClientError OperateControl(ControlState* state,
                              const mms::reference& reference,
                              const MmsValue* value,
                              const std::shared_ptr<Logger>& logger) {
  const std::string label = "Control " + reference;
  logger->WriteF(kLogSeverityNormal, "%s: set value %s", label.c_str(),
                 ControlValueText(value).c_str());
  // A select of another object (another operator's) is no select for this
  // one, and stays as it is.
  if (!state->pending ||
      state->pending->object_reference() != ControlObjectReference(reference)) {
    logger->WriteF(kLogSeverityWarning, "%s: failed - select wasn't performed",
                   label.c_str());
    return IED_ERROR_WRONG_CALL_ARGUMENTS;
  }
  // Moved before the call, so that pending is empty even when the operate fails and a retry needs
  // a new select. The assignment also destroys the object operated before. The time 0 below asks
  // for immediate execution.
  state->operated = std::move(state->pending);
  if (!ControlObjectClient_operate(state->operated->control(), value, 0)) {
    logger->WriteF(kLogSeverityWarning, "%s: failed - device error",
                   label.c_str());
    return IED_ERROR_UNKNOWN;
  }
  logger->WriteF(kLogSeverityNormal, "%s: successful", label.c_str());
  return IED_ERROR_OK;
}

}  // namespace iec61850
