#include "server/device/connection_log_fold.h"

std::optional<ConnectionLogFold::Line> ConnectionLogFold::Fold(Event event) {
  if (event == Event::kRestored) {
    // Connected since the start, or again after a line: nothing to say.
    if (!down_) return std::nullopt;
    down_ = false;
    // The next failure is a change of state again: written at once.
    return Line{static_cast<int>(limiter_.Reset())};
  }
  // The first failure after the link was up finds the limiter reset, so it
  // is written at once; later ones fold until their minute is over.
  down_ = true;
  const uint64_t count = limiter_.Count();
  if (count == 0) return std::nullopt;
  return Line{static_cast<int>(count)};
}
