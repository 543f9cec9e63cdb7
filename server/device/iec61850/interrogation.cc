/*
 * Reads one object synchronously, converts it to a data value, logs it and passes it on as a batch
 * of one. Failures travel as client errors to the single catch block, which logs them and returns
 * their code, so the data handler runs just for a successful read.
 */
#include "server/device/iec61850/interrogation.h"

#include "base/time/time.h"
#include "common/logger.h"
#include "common/win_util.h"
#include "core/variant.h"
#include "server/device/iec61850/client_error.h"
#include "server/device/iec61850/connection.h"
#include "server/device/iec61850/value_conversion.h"

namespace iec61850 {

IedClientError InterrogateObject(IedConnection connection,
                                 const mms::reference& reference,
                                 Logger& logger,
                                 const InterrogationDataHandler& data_handler) {
  logger.WriteF(kLogSeverityNormal, "Interrogate object: %s",
                reference.c_str());
  try {
    // Thrown inside the try block so that a missing connection is logged and returned like a
    // failed read.
    if (!connection) throw ied::client_error(IED_ERROR_NOT_CONNECTED);
    ::mms::ValuePtr value =
        ReadObject(connection, mms::ToObjectReference(reference));
    // One clock reading serves both time arguments, so they cannot differ.
    const base::Time now = base::Time::Now();
    scada::DataValue data_value =
        ToDataValue(value.get(), now, now, mms::GetFunctionalConstraint(reference));
    value.reset();
    // Must precede the handler call, which moves the data value away.
    logger.WriteF(kLogSeverityNormal, "%s [val: %s; qual: %d; time: %s]",
                  reference.c_str(),
                  scada::ToString(data_value.value).c_str(),
                  (data_value.qualifier & scada::qualifier::BAD) ? 0 : 1,
                  FormatTime(data_value.source_time, 0x700).c_str());
    // An empty handler is allowed: the value is then read and logged without being delivered.
    if (data_handler) {
      data_handler(
          std::make_shared<const std::vector<mms::reference>>(1, reference),
          std::vector<scada::DataValue>{std::move(data_value)});
    }
    return IED_ERROR_OK;
  } catch (const ied::client_error& e) {
    logger.WriteF(kLogSeverityWarning,
                  "Interrogation failed - device error: %s", e.what());
    return e.code();
  }
}

}  // namespace iec61850
