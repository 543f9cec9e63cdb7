// Parses arbitrary bytes as one TSDU of session units, then hands the user
// data to the presentation decoders the client would use for that unit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mms/iso_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mms::iso::Bytes tsdu(data, size);
  mms::iso::Spdu spdu;
  if (!mms::iso::ParseSpdu(tsdu, &spdu)) return 0;
  // The user data must lie inside the input.
  if (!spdu.user_data.empty() &&
      (spdu.user_data.data() < data ||
       spdu.user_data.data() + spdu.user_data.size() > data + size)) {
    std::abort();
  }
  int context = 0;
  mms::iso::Bytes content;
  if (spdu.type == mms::iso::kSpduData) {
    mms::iso::ParseUserData(spdu.user_data, &context, &content);
  } else {
    mms::iso::ParseConnectAccept(spdu.user_data, &content);
  }
  return 0;
}
