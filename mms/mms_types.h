// Codes that the IEC 61850 client devices compare by number: client errors,
// MMS value types, functional constraints and MMS data-access errors, with
// the one table that turns a data-access error into a client error. Plain
// constants and pure functions, usable from any thread.

#ifndef MMS_MMS_TYPES_H_
#define MMS_MMS_TYPES_H_

// Result of a client call. Only the codes below are produced.
enum IedClientError {
  IED_ERROR_OK = 0,
  // The connection is closed, was never made, or was lost.
  IED_ERROR_NOT_CONNECTED = 1,
  // A call argument cannot be used (a port outside 1-65535, a bad reference).
  IED_ERROR_WRONG_CALL_ARGUMENTS = 10,
  // No answer within the time-out.
  IED_ERROR_TIMEOUT = 20,
  // 21-33: the data-access error of an answer (see
  // IedClientErrorFromDataAccessError).
  IED_ERROR_ACCESS_DENIED = 21,
  IED_ERROR_OBJECT_DOES_NOT_EXIST = 22,
  IED_ERROR_OBJECT_EXISTS = 23,
  IED_ERROR_OBJECT_ACCESS_UNSUPPORTED = 24,
  IED_ERROR_TYPE_INCONSISTENT = 25,
  IED_ERROR_TEMPORARILY_UNAVAILABLE = 26,
  IED_ERROR_OBJECT_UNDEFINED = 27,
  IED_ERROR_INVALID_ADDRESS = 28,
  IED_ERROR_HARDWARE_FAULT = 29,
  IED_ERROR_TYPE_UNSUPPORTED = 30,
  IED_ERROR_OBJECT_ATTRIBUTE_INCONSISTENT = 31,
  IED_ERROR_OBJECT_VALUE_INVALID = 32,
  IED_ERROR_OBJECT_INVALIDATED = 33,
  // Refusal, reject, confirmed error, protocol error, anything else.
  IED_ERROR_UNKNOWN = 99,
};

// MMS Data types. The numbers are compared by the devices; -1 stands for
// no value.
enum MmsType : int {
  MMS_ARRAY = 0,
  MMS_STRUCTURE = 1,
  MMS_BOOLEAN = 2,
  MMS_BIT_STRING = 3,
  MMS_INTEGER = 4,
  MMS_UNSIGNED = 5,
  MMS_FLOAT = 6,
  MMS_OCTET_STRING = 7,
  MMS_VISIBLE_STRING = 8,
  MMS_GENERALIZED_TIME = 9,
  MMS_BINARY_TIME = 10,
  MMS_BCD = 11,
  MMS_OBJ_ID = 12,
  MMS_STRING = 13,
  MMS_UTC_TIME = 14,
  MMS_DATA_ACCESS_ERROR = 15,
};

// Functional constraints of IEC 61850-7-2 and -8-1.
enum FunctionalConstraint {
  IEC61850_FC_NONE = -1,
  IEC61850_FC_ST = 0,
  IEC61850_FC_MX = 1,
  IEC61850_FC_SP = 2,
  IEC61850_FC_SV = 3,
  IEC61850_FC_CF = 4,
  IEC61850_FC_DC = 5,
  IEC61850_FC_SG = 6,
  IEC61850_FC_SE = 7,
  IEC61850_FC_SR = 8,
  IEC61850_FC_OR = 9,
  IEC61850_FC_BL = 10,
  IEC61850_FC_EX = 11,
  IEC61850_FC_CO = 12,
  IEC61850_FC_US = 13,
  IEC61850_FC_MS = 14,
  IEC61850_FC_RP = 15,
  IEC61850_FC_BR = 16,
  IEC61850_FC_LG = 17,
  IEC61850_FC_GO = 18,
  IEC61850_FC_GS = 19,
  IEC61850_FC_SC = 20,
};

// DataAccessError of ISO 9506; -1 stands for "no error".
enum MmsDataAccessError {
  DATA_ACCESS_ERROR_SUCCESS = -1,
  DATA_ACCESS_ERROR_OBJECT_INVALIDATED = 0,
  DATA_ACCESS_ERROR_HARDWARE_FAULT = 1,
  DATA_ACCESS_ERROR_TEMPORARILY_UNAVAILABLE = 2,
  DATA_ACCESS_ERROR_OBJECT_ACCESS_DENIED = 3,
  DATA_ACCESS_ERROR_OBJECT_UNDEFINED = 4,
  DATA_ACCESS_ERROR_INVALID_ADDRESS = 5,
  DATA_ACCESS_ERROR_TYPE_UNSUPPORTED = 6,
  DATA_ACCESS_ERROR_TYPE_INCONSISTENT = 7,
  DATA_ACCESS_ERROR_OBJECT_ATTRIBUTE_INCONSISTENT = 8,
  DATA_ACCESS_ERROR_OBJECT_ACCESS_UNSUPPORTED = 9,
  DATA_ACCESS_ERROR_OBJECT_NONE_EXISTENT = 10,
  DATA_ACCESS_ERROR_OBJECT_VALUE_INVALID = 11,
  // Not an ISO 9506 code: the request got no answer.
  DATA_ACCESS_ERROR_NO_RESPONSE = -2,
};

// The two-letter text of a constraint: exactly two letters, case-sensitive;
// -1 for anything else (null included).
int FunctionalConstraint_fromString(const char* text);
// The text of a constraint code; null for an unknown code.
const char* FunctionalConstraint_toString(int fc);

// 0 for success (-1), 20 for no response (-2), 21-33 for the ISO 9506
// codes, 99 for anything else.
IedClientError IedClientErrorFromDataAccessError(int access_error);

#endif  // MMS_MMS_TYPES_H_
