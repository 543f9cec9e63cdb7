// Feeds arbitrary bytes to the parser of history event continuation points,
// which clients send back to read on. A point that parses is "<time>:<row>"
// of signed decimal numbers: one colon, no other bytes than digits and
// signs, and the point made of the position it gives parses to it again;
// any other point is refused and leaves no position behind. And the other
// way, a position read from the bytes (or none) makes a point of exactly that
// form which parses back to the same position: a parser that refused every
// point would fail here.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "server/storage/history/continuation_point.h"

namespace {

// The point the server makes for a position of the bytes' first 16 (none
// for fewer), round-tripped.
void FuzzMadePoint(const uint8_t* data, size_t size) {
  std::optional<history::EventPosition> position;
  if (size >= 16) {
    position.emplace();
    std::memcpy(&position->time, data, 8);
    std::memcpy(&position->row, data + 8, 8);
  }
  const std::vector<char> made = history::MakeEventContinuationPoint(position);
  const std::string expected = position ? std::to_string(position->time) + ":" +
                                              std::to_string(position->row)
                                        : std::string();
  if (std::string(made.begin(), made.end()) != expected) std::abort();
  std::optional<history::EventPosition> parsed =
      history::EventPosition{position ? ~position->time : 1, 2};
  if (!history::ParseEventContinuationPoint(made, parsed)) std::abort();
  if (parsed != position) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMadePoint(data, size);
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
