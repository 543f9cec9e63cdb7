// Shared by the IEC 60870-5 fuzz targets: input limits, the check that only
// the engines' own exceptions escape, and the driver that plays a sequence
// of frames and ticks into an engine.

#ifndef FUZZ_IEC_FUZZ_UTIL_H_
#define FUZZ_IEC_FUZZ_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "base/time/tick_clock.h"
#include "server/device/iec60870/iec.h"
#include "server/device/iec60870/iec_test_util.h"

namespace iec_fuzz {

constexpr size_t kMaxInput = 64 * 1024;

// The engines fail with std::runtime_error, or with a plain std::exception
// for a malformed 101 request or time tag; anything else is a bug.
inline void CheckException(const std::exception& e) {
  if (typeid(e) != typeid(std::runtime_error) &&
      typeid(e) != typeid(std::exception)) {
    std::abort();
  }
}

// Plays `data` into `engine`: each record is one op octet and, for a frame,
// a length octet and the frame. Op bit 7 set: advance the clock by
// (op & 0x7F) * 100 ms and tick. Op 0x40: queue an interrogation. Any other
// op: a frame. Stops at the first failure, as the connection would.
inline void Play(iec60870::Iec& engine, base::TestTickClock& clock,
                 const uint8_t* data, size_t size) {
  size_t pos = 0;
  try {
    while (pos < size) {
      const uint8_t op = data[pos++];
      if (op & 0x80) {
        clock.Advance(base::TimeDelta::FromMilliseconds((op & 0x7F) * 100));
        engine.OnTimer();
      } else if (op == 0x40) {
        engine.SendInterrogation(1, 0, iec60870::kCotActivation);
      } else {
        if (pos >= size) return;
        size_t length = data[pos++];
        if (length > size - pos) length = size - pos;
        engine.OnMessageReceived(data + pos, length);
        pos += length;
      }
    }
  } catch (const std::exception& e) {
    CheckException(e);
  }
}

}  // namespace iec_fuzz

#endif  // FUZZ_IEC_FUZZ_UTIL_H_
