// Drives one device's connection log fold with failures, losses,
// restorations and stable connections for a few reasons, between clock
// steps. Each pair of bytes is one step: the first byte's low two bits
// choose the event (0 failed, 1 lost, 2 restored, 3 stable), its next three
// bits the reason (some of them the same but for the connection number),
// and the second byte moves the test clock by that many times 500 ms before
// the event. Whatever the steps, every failure and loss is told once: by
// its own line or in the count of a later one, so that a restoration and a
// stable connection at the end leave none untold; and a link that stays
// down for one reason gets at most one line a minute.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/time/tick_clock.h"
#include "server/device/connection_log_fold.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Reasons as a link writes them, and the same without the number.
  static const char* const kReasons[] = {
      "timeout", "[3]: timeout", "[12]: timeout", "refused", "[4]: refused", "",
      "[",       "[x]: timeout"};
  static const int kSameAs[] = {0, 0, 0, 3, 3, 5, 6, 7};

  base::TestTickClock clock;
  ConnectionLogFold fold(&clock);
  uint64_t events = 0;
  uint64_t told = 0;
  // The last line about a failure or loss: when, for which reason, and
  // whether the link was restored since.
  base::TimeTicks last_down_line;
  int last_down_reason = -1;
  bool restored_since = false;

  auto step = [&](ConnectionLogFold::Event event, int reason) {
    const auto line = fold.Fold(event, kReasons[reason]);
    const bool down = event == ConnectionLogFold::Event::kFailed ||
                      event == ConnectionLogFold::Event::kLost;
    if (down) ++events;
    if (event == ConnectionLogFold::Event::kRestored) restored_since = true;
    if (!line) return;
    if (line->count < 0) std::abort();
    told += static_cast<uint64_t>(line->count);
    if (!down) return;
    if (line->count < 1) std::abort();
    const base::TimeTicks now = clock.NowTicks();
    if (!last_down_line.is_null() && !restored_since &&
        kSameAs[reason] == last_down_reason &&
        now - last_down_line < LogRateLimiter::kPeriod)
      std::abort();
    last_down_line = now;
    last_down_reason = kSameAs[reason];
    restored_since = false;
  };

  for (size_t i = 0; i + 1 < size; i += 2) {
    clock.Advance(base::TimeDelta::FromMilliseconds(500 * data[i + 1]));
    step(static_cast<ConnectionLogFold::Event>(data[i] & 3),
         (data[i] >> 2) & 7);
    if (told > events) std::abort();
  }
  step(ConnectionLogFold::Event::kRestored, 0);
  step(ConnectionLogFold::Event::kStable, 0);
  if (told != events) std::abort();
  return 0;
}
