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

// Quality flags of a value (their bits belong to the data items); 0 is none.
using Qualifier = uint32_t;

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
