// Interrogation of one object: its current value read and handed to the
// session's data handler. Session thread.

#ifndef SERVER_DEVICE_IEC61850_INTERROGATION_H_
#define SERVER_DEVICE_IEC61850_INTERROGATION_H_

#include <functional>
#include <memory>
#include <vector>

#include "core/data_value.h"
#include "mms/iec61850_client.h"
#include "server/device/iec61850/mms_reference.h"

class Logger;

namespace iec61850 {

using InterrogationDataHandler =
    std::function<void(std::shared_ptr<const std::vector<mms::reference>>,
                       std::vector<scada::DataValue>)>;

// Reads `reference` (MMS form), logs its value with the source time in local
// time, and gives the data handler that one value. Answers 0, or the read's
// error (1 without a connection).
IedClientError InterrogateObject(IedConnection connection,
                                 const mms::reference& reference,
                                 Logger& logger,
                                 const InterrogationDataHandler& data_handler);

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_INTERROGATION_H_
