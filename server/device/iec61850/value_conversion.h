// Conversions of MMS values and client error codes into the server's types.
// Pure functions over values the caller owns; they run on the session thread
// for reads and on the client library's receive thread for reports.

#ifndef SERVER_DEVICE_IEC61850_VALUE_CONVERSION_H_
#define SERVER_DEVICE_IEC61850_VALUE_CONVERSION_H_

#include "base/time/time.h"
#include "core/data_value.h"
#include "core/status.h"
#include "core/variant.h"
#include "mms/mms_types.h"
#include "mms/mms_value.h"

namespace iec61850 {

// A data value from an MMS value read or reported under constraint `fc`.
// ST structures {stVal, q, t} give stVal as a bool; MX structures
// {mag{f}, q, t} give the innermost first element as a double; both take BAD
// from a non-zero quality and their source time from t. Anything else is
// ToVariant of the whole value with source time `time`. The server time is
// `now`, the status Good.
scada::DataValue ToDataValue(const MmsValue* value, base::Time time,
                             base::Time now, FunctionalConstraint fc);

// The scalar value of a boolean, integer, unsigned, float or text; empty for
// every other type and for null. Texts are in code page 1251: an MMS string
// (UTF-8) is converted with '?' for what 1251 lacks, a visible string is
// kept as it is.
scada::Variant ToVariant(const MmsValue* value);

// The time of a binary time or UTC time value since 1970, saturating; null
// for 0 ms, for null and for every other type.
base::Time ToTime(const MmsValue* value);

// 0 Good, 1 Bad_Disconnected, 10 Bad_WrongCallArguments, 99
// Bad_IecUnknownError, anything else Bad.
scada::Status ToStatus(IedClientError error);

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_VALUE_CONVERSION_H_
