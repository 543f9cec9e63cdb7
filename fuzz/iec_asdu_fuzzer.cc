// Decodes one ASDU under size settings and a role taken from the first
// octet; the second octet is the cause the handlers answer with. Only the
// codec's own exceptions may escape, and every buffer must return.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/iec_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > iec_fuzz::kMaxInput) return 0;
  iec60870::test::RecordingDelegate delegate;
  delegate.command_answer = data[1];
  delegate.interrogation_answer = data[1];
  {
    iec60870::test::CodecEngine engine(&delegate);
    engine.SetInfoAddressSize(1 + data[0] % 3);
    engine.SetCotSize(1 + ((data[0] >> 2) & 1));
    engine.SetDeviceAddressSize(1 + ((data[0] >> 3) & 1));
    engine.SetRole((data[0] >> 4) & 1);
    try {
      engine.OnMessageReceived(data + 2, size - 2);
    } catch (const std::exception& e) {
      iec_fuzz::CheckException(e);
    }
    for (const auto& record : delegate.data) {
      if (record.object.time.kind != 0 && record.object.time.kind != 3 &&
          record.object.time.kind != 7) {
        std::abort();
      }
      try {
        iec60870::ToTime(record.object.time, true, base::Time::UnixEpoch());
        iec60870::FormatValue(record.object);
      } catch (const std::exception& e) {
        iec_fuzz::CheckException(e);
      }
    }
  }
  if (delegate.outstanding != 0) std::abort();
  return 0;
}
