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

}  // namespace history
