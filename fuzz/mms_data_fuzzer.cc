// Decodes arbitrary bytes as MMS Data and as a TypeSpecification. A decoded
// value is printed, encoded again, and must decode to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mms/ber.h"
#include "mms/mms_pdu.h"
#include "mms/mms_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mms::ber::Reader reader(data, size);
  mms::ber::Tlv tlv;
  if (!reader.Next(&tlv)) return 0;
  mms::MmsTypeSpec type;
  mms::DecodeTypeSpec(tlv, &type);
  auto value = mms::DecodeAccessResult(tlv);
  if (!value) return 0;
  static char first[4096], second[4096];
  MmsValue_printToBuffer(value.get(), first, sizeof(first));
  mms::ber::Writer writer;
  if (!mms::EncodeData(*value, &writer)) return 0;
  mms::ber::Reader again(writer.bytes().data(), writer.bytes().size());
  mms::ber::Tlv tlv2;
  if (!again.Next(&tlv2)) std::abort();
  auto copy = mms::DecodeData(tlv2);
  if (!copy) std::abort();
  MmsValue_printToBuffer(copy.get(), second, sizeof(second));
  if (std::strcmp(first, second) != 0) std::abort();
  return 0;
}
