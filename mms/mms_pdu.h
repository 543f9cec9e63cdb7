// MMS PDUs (ISO 9506-2) that the client sends and receives: the Initiate
// and Conclude exchange, GetNameList, Read, Write, GetVariableAccessAttributes,
// GetNamedVariableListAttributes and the InformationReport. Encoders return
// the PDU bytes; decoders check every length and cap what they allocate.
// Pure functions, any thread.

#ifndef MMS_MMS_PDU_H_
#define MMS_MMS_PDU_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mms/ber.h"
#include "mms/iso_stack.h"
#include "mms/mms_value.h"

namespace mms {

// What the client proposes in Initiate.
inline constexpr int32_t kProposedMaxPduSize = 65000;
inline constexpr int kProposedMaxOutstanding = 5;
inline constexpr int kProposedNestingLevel = 10;
// The most names one directory call collects over all its continuations.
inline constexpr size_t kMaxNames = 100000;

// GetNameList object classes.
enum ObjectClass { kNamedVariable = 0, kNamedVariableList = 2, kDomain = 9 };

std::vector<uint8_t> EncodeInitiateRequest();
std::vector<uint8_t> EncodeConcludeRequest();
// `domain` empty: the VMD's names (domains).
std::vector<uint8_t> EncodeGetNameListRequest(uint32_t invoke_id,
                                              ObjectClass object_class,
                                              const std::string& domain,
                                              const std::string& continue_after);
std::vector<uint8_t> EncodeReadRequest(uint32_t invoke_id,
                                       const std::string& domain,
                                       const std::string& item);
// Several items of one domain in one request.
std::vector<uint8_t> EncodeReadRequest(uint32_t invoke_id,
                                       const std::string& domain,
                                       const std::vector<std::string>& items);
// False when a value cannot be encoded (a data-access error value).
bool EncodeWriteRequest(uint32_t invoke_id, const std::string& domain,
                        const std::vector<std::string>& items,
                        const std::vector<const MmsValue*>& values,
                        std::vector<uint8_t>* out);
std::vector<uint8_t> EncodeGetVariableAccessAttributesRequest(
    uint32_t invoke_id, const std::string& domain, const std::string& item);
std::vector<uint8_t> EncodeGetNamedVariableListAttributesRequest(
    uint32_t invoke_id, const std::string& domain, const std::string& item);

enum class PduKind {
  kConfirmedRequest,
  kConfirmedResponse,
  kConfirmedError,
  kUnconfirmed,
  kReject,
  kInitiateResponse,
  kInitiateError,
  kConcludeRequest,
  kConcludeResponse,
  kConcludeError,
  kOther,
};

struct Pdu {
  PduKind kind = PduKind::kOther;
  bool has_invoke_id = false;
  uint32_t invoke_id = 0;
  // Confirmed response: the service's triple; unconfirmed: the service's
  // triple; other kinds: the PDU's own triple.
  ber::Tlv body;
};

// Splits an MMS PDU into kind, invoke id and body. False when malformed.
bool ParsePdu(iso::Bytes bytes, Pdu* out);

// Service tags of confirmed requests and responses.
inline constexpr uint8_t kGetNameListTag = 0xA1;
inline constexpr uint8_t kReadTag = 0xA4;
inline constexpr uint8_t kWriteTag = 0xA5;
inline constexpr uint8_t kGetVariableAccessAttributesTag = 0xA6;
inline constexpr uint8_t kGetNamedVariableListAttributesTag = 0xAC;

// `more_follows` defaults to true when the answer leaves it out. Names are
// appended while the total stays within `max_names`.
bool DecodeGetNameListResponse(const ber::Tlv& body,
                               std::vector<std::string>* names,
                               bool* more_follows,
                               size_t max_names = kMaxNames);
// One value per access result; a failure is a DATA_ACCESS_ERROR value.
bool DecodeReadResponse(const ber::Tlv& body,
                        std::vector<std::unique_ptr<MmsValue>>* results);
// One entry per item: -1 success, else the data-access error.
bool DecodeWriteResponse(const ber::Tlv& body, std::vector<int>* results);

struct ObjectName {
  // Empty for VMD- or association-specific names.
  std::string domain;
  std::string item;
};
bool DecodeGetNamedVariableListAttributesResponse(
    const ber::Tlv& body, std::vector<ObjectName>* members);

// The type of a variable as GetVariableAccessAttributes describes it.
struct MmsTypeSpec {
  // -1 for a reference to a named type (type_name holds it).
  int type = -1;
  std::string name;       // component name within a structure
  std::string type_name;  // named type, when type is -1
  // Bit string bits, integer bits, string length, array elements;
  // for floats the format width.
  int64_t size = 0;
  std::vector<MmsTypeSpec> children;  // structure components, array element
};
bool DecodeGetVariableAccessAttributesResponse(const ber::Tlv& body,
                                               MmsTypeSpec* type);
bool DecodeTypeSpec(const ber::Tlv& tlv, MmsTypeSpec* out, int depth = 0);

struct InformationReport {
  // True when the report names a variable list (a report's data set);
  // `name` then holds it, `domain` its domain or empty.
  bool is_list_name = false;
  std::string domain;
  std::string name;
  // A list of variables: every name, in order (`domain` and `name` repeat
  // the first one).
  std::vector<ObjectName> variables;
  // An array with one element per access result.
  std::unique_ptr<MmsValue> values;
};
// Decodes an unconfirmed PDU's body. False for another unconfirmed service.
bool DecodeInformationReport(const ber::Tlv& body, InformationReport* out);

}  // namespace mms

#endif  // MMS_MMS_PDU_H_
