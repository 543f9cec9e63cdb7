// Drives one rate limiter of repeated Warnings with arbitrary occurrences,
// periodic takes, resets and clock steps. Each pair of bytes is one step:
// the first byte's low two bits choose it (0 counts the second byte's value
// of occurrences, 1 takes what is due, 2 resets, 3 moves the test clock by
// the second byte times 500 ms). Whatever the steps, no occurrence is lost
// or counted twice, two lines are never less than a minute apart unless a
// reset came between them, and a count that waits is handed out, whole, by
// the first occurrence or take once its minute has passed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/time/tick_clock.h"
#include "server/logging/log_rate_limiter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::TestTickClock clock;
  LogRateLimiter limiter(&clock);
  uint64_t counted = 0;
  uint64_t written = 0;
  // When the last line went out; null before the first and after a reset.
  base::TimeTicks last_line;

  auto check_line = [&](uint64_t count) {
    if (count == 0) return;
    const base::TimeTicks now = clock.NowTicks();
    if (!last_line.is_null() && now - last_line < LogRateLimiter::kPeriod)
      std::abort();
    if (limiter.pending() != 0) std::abort();
    last_line = now;
    written += count;
  };

  // A line is due, carrying everything waiting, once something waits and a
  // minute has passed since the last line (or there was none).
  auto check_take = [&](uint64_t waiting, uint64_t count) {
    const bool due = waiting != 0 &&
                     (last_line.is_null() ||
                      clock.NowTicks() - last_line >= LogRateLimiter::kPeriod);
    if (count != (due ? waiting : 0)) std::abort();
    check_line(count);
  };

  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t argument = data[i + 1];
    switch (data[i] & 3) {
      case 0: {
        counted += argument;
        const uint64_t waiting = limiter.pending() + argument;
        check_take(waiting, limiter.Count(argument));
        break;
      }
      case 1: {
        const uint64_t waiting = limiter.pending();
        check_take(waiting, limiter.TakeDue());
        break;
      }
      case 2:
        written += limiter.Reset();
        last_line = base::TimeTicks();
        if (limiter.pending() != 0) std::abort();
        break;
      case 3:
        clock.Advance(base::TimeDelta::FromMilliseconds(500 * argument));
        break;
    }
    if (written + limiter.pending() != counted) std::abort();
  }
  return 0;
}
