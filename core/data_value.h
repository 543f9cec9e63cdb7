// `scada::DataValue`: a value with its quality, its two times and its status:
// what a read returns, a monitored item delivers and the history stores.
// Plain value, any thread.

#ifndef CORE_DATA_VALUE_H_
#define CORE_DATA_VALUE_H_

#include <cstdint>
#include <utility>

#include "base/time/time.h"
#include "core/status.h"
#include "core/variant.h"

namespace scada {

// How trustworthy a process value is and where it came from: a bit set
// that field devices, data items, the remote protocol and OPC UA all read
// and write the same way (the bits below); 0 is a plain good value.
using Qualifier = uint32_t;

// The bits of a `Qualifier`. 0x4 and 0x10 are not used.
namespace qualifier {

// Not valid: an invalid quality from a device, or a formula input not good.
inline constexpr Qualifier BAD = 0x1;
// Entered by an operator.
inline constexpr Qualifier MANUAL = 0x2;
// From a backup source.
inline constexpr Qualifier BACKUP = 0x8;
// The source is not connected, or the item has no usable channel.
inline constexpr Qualifier OFFLINE = 0x20;
// The source is gone: its variable shut down, or it cannot be monitored.
inline constexpr Qualifier FAILED = 0x40;
// Not renewed within the item's stale period.
inline constexpr Qualifier STALE = 0x80;
// Produced by a simulation signal.
inline constexpr Qualifier SIMULATED = 0x100;
// The item has no source at all.
inline constexpr Qualifier MISCONFIGURED = 0x200;
// Sent spontaneously by its source, or entered manually.
inline constexpr Qualifier SPORADIC = 0x400;

// BAD, OFFLINE, FAILED, STALE and MISCONFIGURED: a value with any of them
// is not good.
inline constexpr Qualifier NOT_GOOD_MASK = 0x2E1;

// The limit band of an analog value, in bits 12-14; 0 for every other
// value. Values 5 to 7 do not occur.
inline constexpr Qualifier LIMIT_MASK = 0x7000;
inline constexpr int LIMIT_SHIFT = 12;

// The limit states, named as the remote protocol's enumeration names them.
enum Limit : int {
  NORMAL = 0,  // within all limits, or no limit applies
  LO = 1,      // below LimitLo
  HI = 2,      // above LimitHi
  LOLO = 3,    // below LimitLoLo (alarm)
  HIHI = 4,    // above LimitHiHi (alarm)
};

inline constexpr bool IsGood(Qualifier qualifier) {
  return (qualifier & NOT_GOOD_MASK) == 0;
}

// (qualifier >> 12) & 7.
inline constexpr int GetLimit(Qualifier qualifier) {
  return static_cast<int>((qualifier & LIMIT_MASK) >> LIMIT_SHIFT);
}

// `qualifier` with its limit bits replaced by `limit` (taken modulo 8).
inline constexpr Qualifier WithLimit(Qualifier qualifier, int limit) {
  return (qualifier & ~LIMIT_MASK) |
         ((static_cast<Qualifier>(limit) << LIMIT_SHIFT) & LIMIT_MASK);
}

}  // namespace qualifier

// The bits of `scada::Event::change_mask`: what an item event reports. The
// event history stores them.
namespace change_mask {

// A discrete item's state changed, it received a spontaneous value, or the
// new value is manual.
inline constexpr uint32_t STATE = 0x1;
// The BAD bit changed.
inline constexpr uint32_t BAD = 0x2;
// The limit state changed (always together with STATE).
inline constexpr uint32_t LIMIT = 0x4;
// The MANUAL bit changed.
inline constexpr uint32_t MANUAL = 0x20;
// With MANUAL, the event texts report the lock state; no item sets it.
inline constexpr uint32_t LOCK = 0x40;
// A control step (write) of the item.
inline constexpr uint32_t CONTROL = 0x80;
// The BACKUP bit changed.
inline constexpr uint32_t BACKUP = 0x100;

}  // namespace change_mask

struct DataValue {
  // EMPTY, qualifier 0, null times, Good.
  DataValue() = default;

  // The data value of a failed read: EMPTY, qualifier 0, null source time,
  // the server time read from the clock now, and `status_code`.
  explicit DataValue(StatusCode status_code);

  // A good value with the given qualifier and times, taken as they are (null
  // times stay null; the clock is not read).
  DataValue(Variant value, Qualifier qualifier, base::Time source_time,
            base::Time server_time)
      : value(std::move(value)),
        qualifier(qualifier),
        source_time(source_time),
        server_time(server_time) {}

  // The status as a service result carries it (the code in the high 16
  // bits): Bad_WrongNodeId here is 0x8005, its status 0x80050000.
  Status status() const { return Status(status_code); }

  // All five fields equal (the value by Variant equality).
  bool operator==(const DataValue& other) const {
    return value == other.value && qualifier == other.qualifier &&
           source_time == other.source_time &&
           server_time == other.server_time && status_code == other.status_code;
  }

  Variant value;
  Qualifier qualifier = 0;
  base::Time source_time;
  base::Time server_time;
  // The bare 16-bit code, not a Status. A failed Status is stored here as
  // its code (`status.code()`).
  StatusCode status_code = StatusCode::Good;
};

}  // namespace scada

#endif  // CORE_DATA_VALUE_H_
