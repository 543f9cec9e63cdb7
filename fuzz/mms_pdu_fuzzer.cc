// Decodes arbitrary bytes as an MMS PDU and its service the way the client
// does: confirmed responses by their service, unconfirmed PDUs as reports.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mms/mms_pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mms::Pdu pdu;
  if (!mms::ParsePdu(mms::iso::Bytes(data, size), &pdu)) return 0;
  if (pdu.kind == mms::PduKind::kUnconfirmed) {
    mms::InformationReport report;
    mms::DecodeInformationReport(pdu.body, &report);
    return 0;
  }
  if (pdu.kind != mms::PduKind::kConfirmedResponse) return 0;
  std::vector<std::string> names;
  bool more = false;
  mms::DecodeGetNameListResponse(pdu.body, &names, &more, 1000);
  std::vector<std::unique_ptr<MmsValue>> results;
  mms::DecodeReadResponse(pdu.body, &results);
  std::vector<int> written;
  mms::DecodeWriteResponse(pdu.body, &written);
  std::vector<mms::ObjectName> members;
  mms::DecodeGetNamedVariableListAttributesResponse(pdu.body, &members);
  mms::MmsTypeSpec type;
  mms::DecodeGetVariableAccessAttributesResponse(pdu.body, &type);
  return 0;
}
