/*
 * Converts read positions to text bytes and back. Both pairs of functions use empty bytes for
 * "none", so a point that was made here parses back to the value it came from.
 */
#include "server/storage/history/continuation_point.h"

#include <string>

#include "base/strings/string_number_conversions.h"

namespace history {

bool ParseContinuationPoint(const std::vector<char>& continuation_point,
                            uint64_t& id) {
  if (continuation_point.empty()) {
    id = 0;
    return true;
  }
  // Parsed apart, so a failed parse leaves the caller's `id` untouched.
  uint64_t parsed = 0;
  if (!base::StringToUint64(base::StringPiece(continuation_point.data(),
                                              continuation_point.size()),
                            &parsed)) {
    return false;
  }
  id = parsed;
  return true;
}

std::vector<char> MakeContinuationPoint(uint64_t id) {
  if (id == 0) return {};
  const std::string digits = std::to_string(id);
  return std::vector<char>(digits.begin(), digits.end());
}

bool ParseEventContinuationPoint(const std::vector<char>& continuation_point,
                                 std::optional<EventPosition>& position) {
  // Unlike the id parser, a failed parse here leaves the result empty, not unchanged.
  position.reset();
  if (continuation_point.empty()) return true;
  const base::StringPiece text(continuation_point.data(),
                               continuation_point.size());
  // Splits at the first colon: "130:42" gives time 130 and row 42, while "1:2:3" fails because
  // "2:3" is not a number.
  const size_t colon = text.find(':');
  if (colon == base::StringPiece::npos) return false;
  EventPosition parsed;
  if (!base::StringToInt64(text.substr(0, colon), &parsed.time) ||
      !base::StringToInt64(text.substr(colon + 1), &parsed.row)) {
    return false;
  }
  position = parsed;
  return true;
}

std::vector<char> MakeEventContinuationPoint(
    const std::optional<EventPosition>& position) {
  if (!position) return {};
  const std::string text =
      std::to_string(position->time) + ":" + std::to_string(position->row);
  return std::vector<char>(text.begin(), text.end());
}

}  // namespace history
