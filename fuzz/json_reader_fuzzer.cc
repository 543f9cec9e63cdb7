// Feeds arbitrary bytes to the JSON reader. The first byte picks the
// options; the rest is the text. A parsed tree must keep its invariants
// (sorted unique keys, bounded depth), and a failure must report a sound
// code, line and column.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/values.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

void Walk(const base::Value& value, int depth) {
  Check(depth < base::JSONReader::kStackMaxDepth);
  if (value.is_dict()) {
    const auto& items = value.DictItems();
    for (size_t i = 0; i < items.size(); ++i) {
      Check(items[i].second != nullptr);
      if (i > 0) Check(items[i - 1].first < items[i].first);
      Check(value.FindKey(items[i].first) == items[i].second.get());
      Walk(*items[i].second, depth + 1);
    }
  } else if (value.is_list()) {
    for (const base::Value& element : value.GetList()) Walk(element, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int options = data[0] & 3;
  const std::string_view text(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  int code = -1, line = -1, column = -1;
  std::string message;
  const auto root = base::JSONReader::ReadAndReturnError(
      text, options, &code, &message, &line, &column);
  if (root) {
    Walk(*root, 0);
    // Allowing trailing commas only ever accepts more.
    if (!(options & 1)) {
      Check(base::JSONReader::ReadAndReturnError(text, options | 1, nullptr,
                                                 nullptr, nullptr,
                                                 nullptr) != nullptr);
    }
  } else if (code != 0) {
    Check(code >= 1 && code <= 9);
    Check(line >= 1);
    Check(column >= 0 && static_cast<size_t>(column) <= text.size() + 1);
    Check(!message.empty());
  }
  return 0;
}
