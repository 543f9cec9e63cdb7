/*
 * Gives failed reads a server time taken from the clock.
 */
#include "core/data_value.h"

namespace scada {

DataValue::DataValue(StatusCode status_code)
    : server_time(base::Time::Now()), status_code(status_code) {}

}  // namespace scada
