// Feeds arbitrary bytes to the parser of history continuation points, which
// clients send back. A point that parses must name the id whose point is
// the same digits, less a leading "+" and leading zeros.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/storage/history/continuation_point.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> point(data, data + size);
  uint64_t id = 12345;
  if (!history::ParseContinuationPoint(point, id)) return 0;
  if (point.empty()) {
    if (id != 0) std::abort();
    return 0;
  }
  size_t digits = point[0] == '+' ? 1 : 0;
  while (digits < point.size() && point[digits] == '0') ++digits;
  const std::vector<char> made = history::MakeContinuationPoint(id);
  if (!std::equal(point.begin() + digits, point.end(), made.begin(),
                  made.end())) {
    std::abort();
  }
  return 0;
}
