// Decodes arbitrary bytes as one MMS Data (or access result) and converts it
// as a read or a report would under every functional constraint: any type
// or shape converts without a crash.

#include <cstddef>
#include <cstdint>

#include "mms/ber.h"
#include "mms/mms_value.h"
#include "server/device/iec61850/value_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mms::ber::Reader reader(data, size);
  mms::ber::Tlv tlv;
  if (!reader.Next(&tlv)) return 0;
  auto value = mms::DecodeAccessResult(tlv);
  if (!value) return 0;
  const base::Time now = base::Time::UnixEpoch();
  for (int fc = IEC61850_FC_NONE; fc <= IEC61850_FC_SC; ++fc) {
    iec61850::ToDataValue(value.get(), now, now,
                          static_cast<FunctionalConstraint>(fc));
  }
  iec61850::ToVariant(value.get());
  iec61850::ToTime(value.get());
  for (int i = 0; i < MmsValue_getArraySize(value.get()) && i < 8; ++i) {
    const MmsValue* element = MmsValue_getElement(value.get(), i);
    iec61850::ToVariant(element);
    iec61850::ToTime(element);
  }
  return 0;
}
