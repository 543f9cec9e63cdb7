// Plays frames and ticks (see iec_fuzz_util.h) into an IEC 60870-5-101
// engine in the role given by bit 0 of the first octet. Only the engine's
// own exceptions may escape, and every buffer must return to the pool.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/iec_fuzz_util.h"
#include "server/device/iec60870/iec101.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > iec_fuzz::kMaxInput) return 0;
  iec60870::test::RecordingDelegate delegate;
  base::TestTickClock clock;
  {
    iec60870::Iec101 engine(&delegate, &clock);
    engine.SetRole(data[0] & 1);
    iec_fuzz::Play(engine, clock, data + 1, size - 1);
  }
  if (delegate.outstanding != 0) std::abort();
  return 0;
}
