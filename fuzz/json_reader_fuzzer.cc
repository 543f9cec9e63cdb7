// Feeds arbitrary bytes to the JSON reader. The first byte picks the
// options (bits 0 and 1) and whether a member of the parsed text is given
// again right after itself (bit 2; bits 3 to 7 choose which); the rest is
// the text. A parsed tree must keep its invariants (sorted unique keys,
// bounded depth), a failure must report a sound code, line and column, and
// the keys reported as given twice are those a walk of the text finds given
// twice in one object: a member given again is among them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/values.h"
#include "fuzz/json_fuzz_util.h"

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

// Whether two trees hold the same values.
bool Same(const base::Value& a, const base::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_bool()) return a.GetBool() == b.GetBool();
  if (a.is_int()) return a.GetInt() == b.GetInt();
  if (a.is_double()) return a.GetDouble() == b.GetDouble();
  if (a.is_string()) return a.GetString() == b.GetString();
  if (a.is_list()) {
    if (a.GetList().size() != b.GetList().size()) return false;
    for (size_t i = 0; i < a.GetList().size(); ++i)
      if (!Same(a.GetList()[i], b.GetList()[i])) return false;
    return true;
  }
  if (a.is_dict()) {
    const auto& x = a.DictItems();
    const auto& y = b.DictItems();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first || !Same(*x[i].second, *y[i].second))
        return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int options = data[0] & 3;
  const std::string_view text(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  int code = -1, line = -1, column = -1;
  std::string message;
  std::vector<base::JSONDuplicateKey> duplicates;
  const auto root = base::JSONReader::ReadAndReturnError(
      text, options, &code, &message, &line, &column, &duplicates);
  if (root) {
    Walk(*root, 0);
    json_fuzz::CheckDuplicates(text, options, duplicates);
    std::string path;
    const std::string repeated =
        (data[0] & 4)
            ? json_fuzz::RepeatMember(text, options, data[0] >> 3, &path)
            : std::string();
    if (!repeated.empty()) {
      std::vector<base::JSONDuplicateKey> again;
      const auto reread = base::JSONReader::ReadAndReturnError(
          repeated, options, nullptr, nullptr, nullptr, nullptr, &again);
      Check(reread != nullptr);
      json_fuzz::CheckDuplicates(repeated, options, again);
      bool found = false;
      for (const base::JSONDuplicateKey& key : again)
        found = found || key.path == path;
      Check(found);
      // The last of a key's values is kept, and here it is the first's copy.
      Check(Same(*reread, *root));
    }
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
