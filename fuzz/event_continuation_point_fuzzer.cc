// Feeds arbitrary bytes to the parser of history event continuation points,
// which clients send back to read on. A point that parses is "<time>:<row>"
// of signed decimal numbers: one colon, no other bytes than digits and
// signs, and the point made of the position it gives parses to it again;
// any other point is refused and leaves no position behind.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "server/storage/history/continuation_point.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> point(data, data + size);
  std::optional<history::EventPosition> position = history::EventPosition{1, 2};
  if (!history::ParseEventContinuationPoint(point, position)) {
    if (position) std::abort();
    return 0;
  }
  if (point.empty()) {
    if (position) std::abort();
    return 0;
  }
  if (!position) std::abort();
  if (std::count(point.begin(), point.end(), ':') != 1) std::abort();
  for (char c : point) {
    if (c != ':' && c != '+' && c != '-' && (c < '0' || c > '9')) std::abort();
  }
  const std::vector<char> made = history::MakeEventContinuationPoint(position);
  std::optional<history::EventPosition> again;
  if (!history::ParseEventContinuationPoint(made, again) || again != position)
    std::abort();
  return 0;
}
