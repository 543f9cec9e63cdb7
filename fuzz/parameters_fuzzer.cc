// Feeds arbitrary text to the checks of the parameters file, as start-up
// reads it (JSON with trailing commas). Whatever the text, nothing crashes,
// every key found wrong is a key that is set, and the checks agree with the
// typed reads: a key of a single value that is set and not found wrong is
// read back with its value and type (a string as written, a boolean as it
// is, a whole number within its range, the log limits in MiB); one missing
// or found wrong reads as its listed default (a string refused for its
// text, such as an unknown trace level, may read as written). The keys
// reported as given twice, on which start-up ends when one is a section,
// are those a walk of the text finds given twice in one object; the checks
// run again on the text with one of its members given twice (chosen by the
// input's length), which must report it.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/values.h"
#include "fuzz/json_fuzz_util.h"
#include "server/log_setup.h"
#include "server/parameters.h"

namespace {

void ParametersFuzzCheck(bool condition) {
  if (!condition) std::abort();
}

// The ranges of the whole-number keys.
constexpr struct {
  std::string_view key;
  int64_t min;
  int64_t max;
} kParametersFuzzRanges[] = {
    {"log.max_file_size", 1, INT_MAX},     {"log.max_total_size", 1, INT_MAX},
    {"log.max_count", 1, INT_MAX},         {"sessions.port", 1, 65535},
    {"sessions.websocket_port", 0, 65535},
};

// What a typed read of `key` gives: the value set when the check passes
// it, else the default, of the default's type.
void ParametersFuzzCheckKey(const base::DictionaryValue& parameters,
                            const ParameterDefault& key, bool wrong) {
  int code = 0, line = 0, column = 0;
  std::string message;
  const std::unique_ptr<base::Value> by_default =
      base::JSONReader::ReadAndReturnError(key.default_json, 0, &code, &message,
                                           &line, &column);
  ParametersFuzzCheck(by_default != nullptr);
  const base::Value* set = nullptr;
  const base::Value& expected =
      parameters.Get(key.key, &set) && !wrong ? *set : *by_default;
  if (by_default->is_string()) {
    ParametersFuzzCheck(expected.is_string());
    const std::string read = GetStringParameter(parameters, key.key);
    // A string the check refuses by its text (an unknown trace level) may
    // read as written: start-up ends on it before anything reads it.
    ParametersFuzzCheck(
        read == expected.GetString() ||
        (wrong && set && set->is_string() && read == set->GetString()));
  } else if (by_default->is_bool()) {
    ParametersFuzzCheck(expected.is_bool());
    ParametersFuzzCheck(GetBooleanParameter(parameters, key.key) ==
                        expected.GetBool());
  } else {
    ParametersFuzzCheck(by_default->is_int());
    ParametersFuzzCheck(expected.is_int() || expected.is_double());
    const int read = GetIntegerParameter(parameters, key.key);
    ParametersFuzzCheck(expected.is_int() ? read == expected.GetInt()
                                          : read == expected.GetDouble());
    for (const auto& range : kParametersFuzzRanges) {
      if (range.key == key.key)
        ParametersFuzzCheck(read >= range.min && read <= range.max);
    }
  }
}

// The checks of one text; the keys it gives twice in `duplicates`. False
// when the text is not a parameters file.
bool ParametersFuzzCheckText(std::string_view text,
                             std::vector<base::JSONDuplicateKey>* duplicates) {
  int code = 0, line = 0, column = 0;
  std::string message;
  std::unique_ptr<base::Value> value = base::JSONReader::ReadAndReturnError(
      text, base::JSON_ALLOW_TRAILING_COMMAS, &code, &message, &line, &column,
      duplicates);
  if (!value) return false;
  json_fuzz::CheckDuplicates(text, base::JSON_ALLOW_TRAILING_COMMAS,
                             *duplicates);
  auto parameters = base::DictionaryValue::From(std::move(value));
  if (!parameters) return false;

  std::set<std::string> wrong;
  for (const WrongParameter& found : FindWrongParameters(*parameters)) {
    const base::Value* set = nullptr;
    ParametersFuzzCheck(parameters->Get(found.key, &set));
    ParametersFuzzCheck(!found.value.empty() && !found.expected.empty());
    wrong.insert(found.key);
  }
  for (const ParameterDefault& key : ListParameterDefaults())
    ParametersFuzzCheckKey(*parameters, key, wrong.count(key.key) != 0);

  // The log limits are what the typed reads give, in MiB.
  LogSettings settings;
  ReadLogLimits(*parameters, &settings);
  ParametersFuzzCheck(
      settings.max_file_size ==
      uint64_t(GetIntegerParameter(*parameters, "log.max_file_size")) << 20);
  ParametersFuzzCheck(
      settings.max_total_size ==
      uint64_t(GetIntegerParameter(*parameters, "log.max_total_size")) << 20);
  ParametersFuzzCheck(
      settings.max_file_count ==
      uint64_t(GetIntegerParameter(*parameters, "log.max_count")));

  for (const std::string& key : FindUnknownParameters(*parameters))
    (void)DescribeUnknownParameter(*parameters, key);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<base::JSONDuplicateKey> duplicates;
  if (!ParametersFuzzCheckText(text, &duplicates)) return 0;
  std::string path;
  const std::string repeated = json_fuzz::RepeatMember(
      text, base::JSON_ALLOW_TRAILING_COMMAS, size, &path);
  if (repeated.empty()) return 0;
  std::vector<base::JSONDuplicateKey> again;
  ParametersFuzzCheck(ParametersFuzzCheckText(repeated, &again));
  bool found = false;
  for (const base::JSONDuplicateKey& key : again)
    found = found || key.path == path;
  ParametersFuzzCheck(found);
  return 0;
}
