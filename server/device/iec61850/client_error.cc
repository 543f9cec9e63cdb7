/*
 * Puts the numeric code into the what() text and keeps it for code().
 */
#include "server/device/iec61850/client_error.h"

#include <string>

namespace iec61850::ied {

client_error::client_error(IedClientError code)
    : std::runtime_error("IEC-61850 IED client error " +
                         std::to_string(static_cast<int>(code))),
      code_(code) {}

}  // namespace iec61850::ied
