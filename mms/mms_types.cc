/*
 * Converts codes to and from their other forms: two functions turn a functional constraint into
 * its two-letter text and back through one shared table, and a third maps data-access errors to
 * client errors. Nothing here changes state.
 */
#include "mms/mms_types.h"

#include <cstring>

namespace {

// Indexed by the constraint's code.
constexpr const char* kFcTexts[] = {"ST", "MX", "SP", "SV", "CF", "DC", "SG",
                                    "SE", "SR", "OR", "BL", "EX", "CO", "US",
                                    "MS", "RP", "BR", "LG", "GO", "GS", "SC"};
// Derived from the table, so both lookups follow its length; a text's index has to equal its
// enumerator's value.
constexpr int kFcCount = sizeof(kFcTexts) / sizeof(kFcTexts[0]);

}  // namespace

int FunctionalConstraint_fromString(const char* text) {
  // The tests run left to right and stop at the first terminator, so a shorter text is not read
  // past its end.
  if (!text || !text[0] || !text[1] || text[2]) return IEC61850_FC_NONE;
  for (int i = 0; i < kFcCount; ++i) {
    if (text[0] == kFcTexts[i][0] && text[1] == kFcTexts[i][1]) return i;
  }
  return IEC61850_FC_NONE;
}

const char* FunctionalConstraint_toString(int fc) {
  if (fc < 0 || fc >= kFcCount) return nullptr;
  return kFcTexts[fc];
}

IedClientError IedClientErrorFromDataAccessError(int access_error) {
  // Mapped case by case because the two numberings do not run in parallel: 3 becomes 21, but 10
  // becomes 22.
  switch (access_error) {
    case DATA_ACCESS_ERROR_SUCCESS: return IED_ERROR_OK;
    case DATA_ACCESS_ERROR_NO_RESPONSE: return IED_ERROR_TIMEOUT;
    case DATA_ACCESS_ERROR_OBJECT_INVALIDATED:
      return IED_ERROR_OBJECT_INVALIDATED;
    case DATA_ACCESS_ERROR_HARDWARE_FAULT: return IED_ERROR_HARDWARE_FAULT;
    case DATA_ACCESS_ERROR_TEMPORARILY_UNAVAILABLE:
      return IED_ERROR_TEMPORARILY_UNAVAILABLE;
    case DATA_ACCESS_ERROR_OBJECT_ACCESS_DENIED:
      return IED_ERROR_ACCESS_DENIED;
    case DATA_ACCESS_ERROR_OBJECT_UNDEFINED: return IED_ERROR_OBJECT_UNDEFINED;
    case DATA_ACCESS_ERROR_INVALID_ADDRESS: return IED_ERROR_INVALID_ADDRESS;
    case DATA_ACCESS_ERROR_TYPE_UNSUPPORTED: return IED_ERROR_TYPE_UNSUPPORTED;
    case DATA_ACCESS_ERROR_TYPE_INCONSISTENT:
      return IED_ERROR_TYPE_INCONSISTENT;
    case DATA_ACCESS_ERROR_OBJECT_ATTRIBUTE_INCONSISTENT:
      return IED_ERROR_OBJECT_ATTRIBUTE_INCONSISTENT;
    case DATA_ACCESS_ERROR_OBJECT_ACCESS_UNSUPPORTED:
      return IED_ERROR_OBJECT_ACCESS_UNSUPPORTED;
    case DATA_ACCESS_ERROR_OBJECT_NONE_EXISTENT:
      return IED_ERROR_OBJECT_DOES_NOT_EXIST;
    case DATA_ACCESS_ERROR_OBJECT_VALUE_INVALID:
      return IED_ERROR_OBJECT_VALUE_INVALID;
    default: return IED_ERROR_UNKNOWN;
  }
}
