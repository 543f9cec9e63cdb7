// A Warning in the server's log for a condition that a hostile or careless
// peer can repeat at will (a cap that refuses, an eviction): at most one line
// a minute, with the number of times it happened since the previous line
// ("Count"), so that the log says so without being flooded (the timing is
// `LogRateLimiter`'s).
//
// Every instance is a source of the process's one periodic flush
// (`DueWarnings`): a count left by a burst that stopped is written once its
// minute is over, not only with the next occurrence. Owned by whoever
// raises the warning; any thread.

#ifndef SERVER_OPCUA_STACK_OPCUA_WARNING_LIMITER_H_
#define SERVER_OPCUA_STACK_OPCUA_WARNING_LIMITER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/time/tick_clock.h"
#include "server/logging/due_warnings.h"
#include "server/logging/log.h"
#include "server/logging/log_rate_limiter.h"

namespace opcua_stack_detail {

class WarningLimiter final : private DueWarnings::Source {
 public:
  // Lines go to the channel "OpcUa" with `text`.
  explicit WarningLimiter(std::string text, const base::TickClock* clock =
                                                base::DefaultTickClock());
  ~WarningLimiter();

  WarningLimiter(const WarningLimiter&) = delete;
  WarningLimiter& operator=(const WarningLimiter&) = delete;

  // Counts `times` more; writes the line when none was written in the last
  // minute. Returns the count the line carried, 0 when none was written.
  uint64_t Count(uint64_t times = 1);

  // Writes the count still waiting once the minute since the last line is
  // over. Returns the count written, 0 when none was.
  uint64_t Flush();

  // Counted, not yet written.
  uint64_t pending() const;

 private:
  // DueWarnings::Source:
  void FlushDue() override { Flush(); }

  // Takes a count under the lock and writes its line, if any, outside it.
  uint64_t Write(const std::function<uint64_t()>& take);
  void Write(uint64_t count);

  const std::string text_;
  BoostLogger logger_ = MakeBoostLogger("OpcUa");
  mutable std::mutex mutex_;
  LogRateLimiter limiter_;
};

}  // namespace opcua_stack_detail

#endif  // SERVER_OPCUA_STACK_OPCUA_WARNING_LIMITER_H_
