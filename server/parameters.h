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
#include "base/json/json_reader.h"
#include "base/json/values.h"

struct LogSettings;

// A parameters file larger than this is refused: it is a handful of keys,
// and a path such as /dev/zero must not exhaust memory.
inline constexpr uint32_t kMaxParametersFileSize = 16u << 20;

// The parsed object, or null with `error` set: the system's text for a file
// that cannot be opened or read ("No such file or directory"), the JSON
// reader's message followed by " (error: %d, line: %d, column: %d)", or "The
// parameters file must represent a JSON dictionary.". Trailing commas are
// accepted. A key given twice in one object keeps its last value; when
// `duplicate_keys` is not null it receives each, by its path
// ("sessions.port"), marked when one of its values is an object (a section
// given twice, which start-up refuses: the first may be the one meant, and
// dropping it silently could open the server to the network).
std::unique_ptr<base::DictionaryValue> LoadParameters(
    const base::FilePath& path, std::string* error,
    std::vector<base::JSONDuplicateKey>* duplicate_keys = nullptr);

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
// history folder stays <exe>/historical-db" for "hisotry", "the session
// listeners stay on 0.0.0.0:2000 and 0.0.0.0:8082" for "sesions". Empty when
// it resembles no known key, or that key is set.
std::string DescribeUnknownParameter(const base::DictionaryValue& parameters,
                                     const std::string& key);

// A key of a single value, what it must be (as the start-up Error says it)
// and its default as JSON ("8082", "\"0.0.0.0\"", "false"); folders are
// left out, their defaults being the folders of server_paths.
struct ParameterDefault {
  std::string key;
  std::string expected;
  std::string default_json;
};
// In the order of the server's table of keys.
std::vector<ParameterDefault> ListParameterDefaults();

// "<common application data>/Kelvarnoste/SCADA Server/server.json".
base::FilePath GetDefaultParametersPath();

// Typed reads of a key of ListParameterDefaults (any other key is a
// programming error), its default for a missing key or one of another type
// or out of range (refused at start-up by FindWrongParameters).
std::string GetStringParameter(const base::DictionaryValue& parameters,
                               std::string_view key);
int GetIntegerParameter(const base::DictionaryValue& parameters,
                        std::string_view key);
bool GetBooleanParameter(const base::DictionaryValue& parameters,
                         std::string_view key);

// "log.max_file_size" and "log.max_total_size" in MiB and "log.max_count"
// into `settings`, the byte counts in 64 bits.
void ReadLogLimits(const base::DictionaryValue& parameters,
                   LogSettings* settings);

#endif  // SERVER_PARAMETERS_H_
