/*
 * Maps MMS values to the server's variants, times and statuses. ToDataValue first tries the status
 * and measurand shapes, where value, quality and time stamp come as one structure, and otherwise
 * falls back to ToVariant with the caller's time. ToTime serves the embedded stamps. The functions
 * keep no state, so calls don't depend on one another.
 */
#include "server/device/iec61850/value_conversion.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/strings/sys_string_conversions.h"

namespace iec61850 {

namespace {

// Quality and time stamp of an {x, q, t} structure.
void ApplyQualityAndTime(const MmsValue* structure, scada::DataValue* result) {
  const MmsValue* quality = MmsValue_getElement(structure, 1);
  // One set bit is enough: a quality of 0x1000 marks the value BAD just as 0x1 does.
  if (quality && MmsValue_getBitStringAsInteger(quality) != 0)
    result->qualifier = scada::qualifier::BAD;
  // Assigned even when ToTime gives null, so a zero stamp is not replaced by the report's time.
  result->source_time = ToTime(MmsValue_getElement(structure, 2));
}

}  // namespace

scada::DataValue ToDataValue(const MmsValue* value, base::Time time,
                             base::Time now, FunctionalConstraint fc) {
  scada::DataValue result;
  result.server_time = now;
  result.status_code = scada::StatusCode::Good;

  if (MmsValue_getType(value) == MMS_STRUCTURE) {
    if (fc == IEC61850_FC_ST) {
      const MmsValue* state = MmsValue_getElement(value, 0);
      // Element 2 must exist: a two-element {true, quality} fails here and ends as an empty
      // variant at the bottom.
      if (state && MmsValue_getElement(value, 2)) {
        result.value = scada::Variant(MmsValue_getBoolean(state));
        ApplyQualityAndTime(value, &result);
        return result;
      }
    } else if (fc == IEC61850_FC_MX) {
      // mag.f, or deeper nestings of first elements.
      const MmsValue* magnitude = MmsValue_getElement(value, 0);
      // Descends through first elements, so {{-1.0}} yields -1.0; an empty structure ends the walk
      // with null.
      while (magnitude && MmsValue_getType(magnitude) == MMS_STRUCTURE)
        magnitude = MmsValue_getElement(magnitude, 0);
      if (magnitude && MmsValue_getElement(value, 2)) {
        result.value = scada::Variant(MmsValue_toDouble(magnitude));
        ApplyQualityAndTime(value, &result);
        return result;
      }
    }
  }

  result.value = ToVariant(value);
  result.source_time = time;
  return result;
}

scada::Variant ToVariant(const MmsValue* value) {
  if (!value) return {};
  switch (MmsValue_getType(value)) {
    case MMS_BOOLEAN:
      return scada::Variant(MmsValue_getBoolean(value));
    case MMS_INTEGER:
    case MMS_UNSIGNED:
      // Signed and unsigned integers share int64_t, so clients see one integer type.
      return scada::Variant(static_cast<int64_t>(MmsValue_toInt64(value)));
    case MMS_FLOAT:
      return scada::Variant(MmsValue_toDouble(value));
    case MMS_VISIBLE_STRING:
      return scada::Variant(std::string(MmsValue_toString(value)));
    case MMS_STRING:
      return scada::Variant(base::SysWideToNativeMB(
          base::SysUTF8ToWide(MmsValue_toString(value))));
    default:
      return {};
  }
}

base::Time ToTime(const MmsValue* value) {
  uint64_t milliseconds = 0;
  uint32_t microseconds = 0;
  switch (MmsValue_getType(value)) {
    case MMS_BINARY_TIME:
      milliseconds = MmsValue_getBinaryTimeAsUtcMs(value);
      break;
    case MMS_UTC_TIME:
      milliseconds = MmsValue_getUtcTimeInMsWithUs(value, &microseconds);
      break;
    default:
      return {};
  }
  // Tests milliseconds alone: a stamp of 0 ms and 5 us is null too.
  if (!value || milliseconds == 0) return {};
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // Clamped before the cast, which could otherwise turn a huge count negative.
  const int64_t ms =
      static_cast<int64_t>(milliseconds > kMax ? kMax : milliseconds);
  return base::Time::UnixEpoch() + base::TimeDelta::FromMilliseconds(ms) +
         base::TimeDelta::FromMicroseconds(microseconds);
}

scada::Status ToStatus(IedClientError error) {
  switch (error) {
    case IED_ERROR_OK:
      return scada::StatusCode::Good;
    case IED_ERROR_NOT_CONNECTED:
      return scada::StatusCode::Bad_Disconnected;
    case IED_ERROR_WRONG_CALL_ARGUMENTS:
      return scada::StatusCode::Bad_WrongCallArguments;
    case IED_ERROR_UNKNOWN:
      return scada::StatusCode::Bad_IecUnknownError;
    // Time-outs and missing objects end here, so their specific code is lost.
    default:
      return scada::StatusCode::Bad;
  }
}

}  // namespace iec61850
