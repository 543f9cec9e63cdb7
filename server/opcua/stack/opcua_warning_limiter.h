// A Warning in the server's log for a condition that a hostile or careless
// peer can repeat at will (a cap that refuses, an eviction): at most one line
// a minute, with the number of times it happened since the previous line
// ("Count"), so that the log says so without being flooded.

#ifndef SERVER_OPCUA_STACK_OPCUA_WARNING_LIMITER_H_
#define SERVER_OPCUA_STACK_OPCUA_WARNING_LIMITER_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "base/time/tick_clock.h"
#include "server/logging/log.h"

namespace opcua_stack_detail {

class WarningLimiter {
 public:
  // Lines go to the channel "OpcUa" with `text`.
  explicit WarningLimiter(std::string text,
                          const base::TickClock* clock =
                              base::DefaultTickClock());

  // Counts one time; writes the line when none was written in the last
  // minute. Returns the count the line carried, 0 when none was written.
  // Any thread.
  uint64_t Count();

 private:
  const std::string text_;
  const base::TickClock* const clock_;
  BoostLogger logger_ = MakeBoostLogger("OpcUa");
  std::mutex mutex_;
  base::TimeTicks last_line_;
  bool written_ = false;
  uint64_t unreported_ = 0;
};

}  // namespace opcua_stack_detail

#endif  // SERVER_OPCUA_STACK_OPCUA_WARNING_LIMITER_H_
