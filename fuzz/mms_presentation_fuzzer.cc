// Runs the presentation and ACSE decoders over arbitrary bytes: CPA/CPR,
// fully-encoded user data, and the AARE with the MMS answer inside.

#include <cstddef>
#include <cstdint>

#include "mms/iso_stack.h"
#include "mms/mms_pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mms::iso::Bytes bytes(data, size);
  mms::iso::Bytes acse, mms_bytes, content;
  if (mms::iso::ParseConnectAccept(bytes, &acse) ==
          mms::iso::PresentationResult::kAccepted &&
      mms::iso::ParseAare(acse, &mms_bytes) ==
          mms::iso::AcseResult::kAccepted) {
    mms::Pdu pdu;
    mms::ParsePdu(mms_bytes, &pdu);
  }
  mms::iso::ParseAare(bytes, &mms_bytes);
  mms::iso::AcseApduTag(bytes);
  int context = 0;
  mms::iso::ParseUserData(bytes, &context, &content);
  return 0;
}
