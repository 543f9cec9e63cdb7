// The parameters file: a JSON object whose keys are read as paths ("a.b" is
// member "b" of the object at member "a"). A missing member takes the key's
// default; one of another JSON type or out of range ends start-up
// (FindWrongParameters), so that none silently keeps a default. Loaded once
// by `main` and then owned by the `ServerProcess`; read-only afterwards (io
// thread).

#ifndef SERVER_PARAMETERS_H_
#define SERVER_PARAMETERS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/json/values.h"

struct LogSettings;

// A parameters file larger than this is refused: it is a handful of keys,
// and a path such as /dev/zero must not exhaust memory.
inline constexpr uint32_t kMaxParametersFileSize = 16u << 20;

// The parsed object, or null with `error` set: the system's text for a file
// that cannot be opened or read ("No such file or directory"), the JSON
// reader's message followed by " (error: %d, line: %d, column: %d)", or "The
// parameters file must represent a JSON dictionary.". Trailing commas are
// accepted.
std::unique_ptr<base::DictionaryValue> LoadParameters(
    const base::FilePath& path, std::string* error);

// The keys of `parameters` that the server does not read, as paths
// ("sesions", "opcua.enabeld"), in key order: a mistyped key would
// otherwise leave its default in force without a word.
std::vector<std::string> FindUnknownParameters(
    const base::DictionaryValue& parameters);

// A known key whose value the server cannot use: its path, its value as
// written in JSON ("\"2100\"", "70000", "an object") and what it must be.
struct WrongParameter {
  std::string key;
  std::string value;
  std::string expected;
};

// The known keys of `parameters` with a value of the wrong type or out of
// range, in key order. A whole number may be written with a zero fraction
// ("2100.0"); a wrong object's members are not looked into.
std::vector<WrongParameter> FindWrongParameters(
    const base::DictionaryValue& parameters);

// For an unknown key (FindUnknownParameters), what stays in force since the
// key it resembles is not set: "OPC UA stays off" for "opcua.enabeld", "the
// history folder stays <exe>/historical-db" for "hisotry". Empty when it
// resembles no known key, or that key is set.
std::string DescribeUnknownParameter(const base::DictionaryValue& parameters,
                                     const std::string& key);

// "<common application data>/Kelvarnoste/SCADA Server/server.json".
base::FilePath GetDefaultParametersPath();

// Typed reads with a default, for a missing key or one of another type.
std::string GetStringParameter(const base::DictionaryValue& parameters,
                               std::string_view key,
                               std::string_view default_value = {});
int GetIntegerParameter(const base::DictionaryValue& parameters,
                        std::string_view key, int default_value);
bool GetBooleanParameter(const base::DictionaryValue& parameters,
                         std::string_view key, bool default_value);

// "log.max_file_size" and "log.max_total_size" in MiB (defaults 10 and 100)
// and "log.max_count" (default 1000) into `settings`. The byte counts are
// 64-bit; a value below 1 takes the default (FindWrongParameters refuses
// it at start-up).
void ReadLogLimits(const base::DictionaryValue& parameters,
                   LogSettings* settings);

#endif  // SERVER_PARAMETERS_H_
