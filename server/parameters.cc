#include "server/parameters.h"

#include <errno.h>

#include <limits>
#include <system_error>

#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/stringprintf.h"
#include "server/log_setup.h"
#include "server/server_paths.h"

namespace {

// What a key's value must be.
enum class Kind {
  kObject,
  kString,
  kBoolean,
  kPort,        // 1..65535
  kPortOrZero,  // 0..65535; 0 takes a free port
  kPositive,    // 1..2147483647
  kOpcUaTrace,  // a trace level name, or empty
};

struct KnownParameter {
  std::string_view key;  // an object's members are listed as "a.b"
  Kind kind;
  // What the server reads while the key is absent, as JSON ("8082",
  // "\"0.0.0.0\"", "false"). Empty for an object and for a folder, whose
  // default server_paths gives.
  std::string_view default_json;
  // What is in force while the key is absent, for a mistyped key that
  // resembles it (for an object, a mistyped section). "{a.b}" stands for
  // the default of "a.b", "{a.b?on:off}" for one of two words by a boolean
  // default. Empty for a folder: DescribeFolderDefault says it.
  std::string_view stays;
};

// Every key the server reads, with its default: the reads below take their
// defaults from here, and README's table of defaults is tested against it.
constexpr KnownParameter kKnownParameters[] = {
    {"configuration", Kind::kObject, "",
     "the driver stays GigaBASE (configuration.gb)"},
    {"configuration.dir", Kind::kString, "", ""},
    {"configuration.driver", Kind::kString, "\"\"",
     "the driver stays GigaBASE (configuration.gb)"},
    {"configuration-path", Kind::kString, "", ""},
    {"history", Kind::kObject, "", ""},
    {"history.dir", Kind::kString, "", ""},
    {"history-path", Kind::kString, "", ""},
    {"log", Kind::kObject, "",
     "a log file stays at most {log.max_file_size} MiB, the log files at "
     "most {log.max_total_size} MiB and {log.max_count} files in all"},
    {"log.dir", Kind::kString, "", ""},
    {"log.max_file_size", Kind::kPositive, "10",
     "a log file stays at most {log.max_file_size} MiB"},
    {"log.max_total_size", Kind::kPositive, "100",
     "the log files stay at most {log.max_total_size} MiB in all"},
    {"log.max_count", Kind::kPositive, "1000",
     "at most {log.max_count} log files stay"},
    {"log-path", Kind::kString, "", ""},
    {"filesystem", Kind::kObject, "",
     "the operator clients stay without a file system"},
    {"filesystem.dir", Kind::kString, "",
     "the operator clients stay without a file system"},
    {"filesystem-path", Kind::kString, "", ""},
    {"sessions", Kind::kObject, "",
     "the session listeners stay on {sessions.host}:{sessions.port} and "
     "{sessions.host}:{sessions.websocket_port}"},
    {"sessions.host", Kind::kString, "\"0.0.0.0\"",
     "the session listeners stay on {sessions.host}"},
    {"sessions.port", Kind::kPort, "2000",
     "the operator TCP port stays {sessions.port}"},
    {"sessions.websocket_port", Kind::kPortOrZero, "8082",
     "the WebSocket port stays {sessions.websocket_port}"},
    {"opcua", Kind::kObject, "", "OPC UA stays {opcua.enabled?on:off}"},
    {"opcua.enabled", Kind::kBoolean, "false",
     "OPC UA stays {opcua.enabled?on:off}"},
    {"opcua.url", Kind::kString, "\"\"", "the OPC UA URL stays empty"},
    {"opcua.trace", Kind::kOpcUaTrace, "\"\"", "OPC UA tracing stays off"},
    {"opcua.anonymous", Kind::kBoolean, "true",
     "anonymous OPC UA sessions stay {opcua.anonymous?accepted:refused}"},
};

constexpr std::string_view kOpcUaTraceLevels[] = {"",        "error", "warning",
                                                  "system",  "info",  "debug",
                                                  "content", "all",   "none"};

const KnownParameter* FindKnownParameter(std::string_view path) {
  for (const KnownParameter& known : kKnownParameters) {
    if (known.key == path) return &known;
  }
  return nullptr;
}

// A key the server reads: every read names one of the table.
const KnownParameter& GetKnownParameter(std::string_view key) {
  const KnownParameter* known = FindKnownParameter(key);
  CHECK(known && !known->default_json.empty()) << key;
  return *known;
}

// The default as the server reads it: a string's text, a number's or a
// boolean's JSON.
std::string_view DefaultText(const KnownParameter& known) {
  std::string_view text = known.default_json;
  if (text.size() >= 2 && text.front() == '"')
    return text.substr(1, text.size() - 2);
  return text;
}

// `stays` with each "{key}" or "{key?yes:no}" replaced by the key's default.
std::string ExpandStays(std::string_view stays) {
  std::string text;
  for (;;) {
    const size_t open = stays.find('{');
    if (open == std::string_view::npos) return text.append(stays);
    const size_t close = stays.find('}', open);
    CHECK(close != std::string_view::npos) << stays;
    text.append(stays.substr(0, open));
    std::string_view field = stays.substr(open + 1, close - open - 1);
    const size_t question = field.find('?');
    const KnownParameter& known = GetKnownParameter(field.substr(0, question));
    if (question == std::string_view::npos) {
      text.append(DefaultText(known));
    } else {
      const std::string_view words = field.substr(question + 1);
      const size_t colon = words.find(':');
      text.append(known.default_json == "true" ? words.substr(0, colon)
                                               : words.substr(colon + 1));
    }
    stays.remove_prefix(close + 1);
  }
}

// A whole number, also when written with a fraction of zero ("2100.0").
bool GetWholeNumber(const base::Value& value, int64_t* number) {
  if (value.is_int()) {
    *number = value.GetInt();
    return true;
  }
  if (!value.is_double()) return false;
  const double d = value.GetDouble();
  if (!(d >= -9.0e15 && d <= 9.0e15) ||
      d != static_cast<double>(static_cast<int64_t>(d)))
    return false;
  *number = static_cast<int64_t>(d);
  return true;
}

bool IsValid(const base::Value& value, Kind kind) {
  int64_t number = 0;
  switch (kind) {
    case Kind::kObject:
      return value.is_dict();
    case Kind::kString:
      return value.is_string();
    case Kind::kBoolean:
      return value.is_bool();
    case Kind::kPort:
      return GetWholeNumber(value, &number) && number >= 1 && number <= 65535;
    case Kind::kPortOrZero:
      return GetWholeNumber(value, &number) && number >= 0 && number <= 65535;
    case Kind::kPositive:
      return GetWholeNumber(value, &number) && number >= 1 &&
             number <= std::numeric_limits<int>::max();
    case Kind::kOpcUaTrace:
      if (!value.is_string()) return false;
      for (std::string_view level : kOpcUaTraceLevels) {
        if (value.GetString() == level) return true;
      }
      return false;
  }
  return false;
}

std::string DescribeExpected(Kind kind) {
  switch (kind) {
    case Kind::kObject:
      return "an object: {...}";
    case Kind::kString:
      return "a string in quotes";
    case Kind::kBoolean:
      return "true or false, without quotes";
    case Kind::kPort:
      return "a port number from 1 to 65535, without quotes";
    case Kind::kPortOrZero:
      return "a port number from 1 to 65535, or 0 for a free port, without "
             "quotes";
    case Kind::kPositive:
      return "a whole number from 1 to 2147483647, without quotes";
    case Kind::kOpcUaTrace: {
      std::string text = "one of";
      for (std::string_view level : kOpcUaTraceLevels) {
        text += level == kOpcUaTraceLevels[0] ? " \"" : ", \"";
        text += level;
        text += '"';
      }
      return text;
    }
  }
  return std::string();
}

// The value as written in JSON; an object or a list is only named.
std::string DescribeValue(const base::Value& value) {
  switch (value.type()) {
    case base::Value::Type::NONE:
      return "null";
    case base::Value::Type::BOOLEAN:
      return value.GetBool() ? "true" : "false";
    case base::Value::Type::INTEGER:
      return base::NumberToString(value.GetInt());
    case base::Value::Type::DOUBLE:
      return base::NumberToString(value.GetDouble());
    case base::Value::Type::STRING: {
      std::string text = "\"";
      for (const char c : value.GetString()) {
        if (c == '"' || c == '\\') {
          text += '\\';
          text += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          text += base::StringPrintf("\\u%04x", c);
        } else {
          text += c;
        }
      }
      return text + "\"";
    }
    case base::Value::Type::DICTIONARY:
      return "an object";
    case base::Value::Type::LIST:
      return "a list";
    case base::Value::Type::BINARY:
      break;
  }
  return "a binary value";
}

// Walks `object`, whose path is `prefix`: unknown keys go to `unknown`,
// known keys of a wrong value to `wrong`.
void CheckObject(const base::Value& object, const std::string& prefix,
                 std::vector<std::string>* unknown,
                 std::vector<WrongParameter>* wrong) {
  for (const auto& [key, value] : object.DictItems()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    // A key holding '.' is read by no one, even when it reads as a known
    // path.
    const KnownParameter* known =
        key.find('.') == std::string::npos ? FindKnownParameter(path) : nullptr;
    if (!known) {
      if (unknown) unknown->push_back(path);
      continue;
    }
    if (!value || !IsValid(*value, known->kind)) {
      if (wrong) {
        wrong->push_back(WrongParameter{path,
                                        value ? DescribeValue(*value) : "null",
                                        DescribeExpected(known->kind)});
      }
      continue;
    }
    if (value->is_dict()) CheckObject(*value, path, unknown, wrong);
  }
}

// What is in force for `known`, a key of a single value: its value when
// the file sets it ("log.max_count stays 3 as set"), also under the older
// spelling of a folder key, else what its default gives.
std::string DescribeInForce(const base::DictionaryValue& parameters,
                            const KnownParameter& known) {
  const std::string_view key = known.key;
  const base::Value* set = nullptr;
  if (parameters.Get(key, &set))
    return std::string(key) + " stays " + DescribeValue(*set) + " as set";
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return ExpandStays(known.stays);
  const std::string section(key.substr(0, dot));
  if (key.ends_with(".dir") && parameters.Get(section + "-path", &set))
    return section + "-path stays " + DescribeValue(*set) + " as set";
  if (!known.stays.empty()) return ExpandStays(known.stays);
  return DescribeFolderDefault(parameters, section);
}

// What is in force for the known section `section` while `written`, an
// object written under another name or at another level (or null), is not
// read: the section's defaults when the file does not set it, else what
// the section gives each key of `written` ("Log" beside "log").
std::string DescribeSectionInForce(const base::DictionaryValue& parameters,
                                   const KnownParameter& section,
                                   const base::Value* written) {
  const base::Value* set = nullptr;
  if (!parameters.Get(section.key, &set)) {
    // Its folder, if it has one, and the rest of it.
    std::string text =
        DescribeFolderDefault(parameters, std::string(section.key));
    if (!text.empty() && !section.stays.empty()) text += "; ";
    return text + ExpandStays(section.stays);
  }
  std::string text = "\"" + std::string(section.key) + "\" is read instead";
  if (!written || !written->is_dict()) return text;
  bool first = true;
  for (const auto& [name, value] : written->DictItems()) {
    const KnownParameter* known =
        FindKnownParameter(std::string(section.key) + "." + name);
    if (!known || known->kind == Kind::kObject) continue;
    const std::string in_force = DescribeInForce(parameters, *known);
    if (in_force.empty()) continue;
    text += (first ? ": " : "; ") + in_force;
    first = false;
  }
  return text;
}

}  // namespace

std::vector<std::string> FindUnknownParameters(
    const base::DictionaryValue& parameters) {
  std::vector<std::string> unknown;
  CheckObject(parameters, std::string(), &unknown, nullptr);
  return unknown;
}

std::vector<WrongParameter> FindWrongParameters(
    const base::DictionaryValue& parameters) {
  std::vector<WrongParameter> wrong;
  CheckObject(parameters, std::string(), nullptr, &wrong);
  return wrong;
}

std::string DescribeUnknownParameter(const base::DictionaryValue& parameters,
                                     const std::string& key) {
  const size_t dot = key.rfind('.');
  // The known key of the same section (or the section, for a top-level key)
  // that the key resembles most.
  const std::string_view section = dot == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(key).substr(0, dot);
  const std::string_view member = dot == std::string::npos
                                      ? std::string_view(key)
                                      : std::string_view(key).substr(dot + 1);
  const KnownParameter* nearest = nullptr;
  size_t nearest_distance = 0;
  for (const KnownParameter& known : kKnownParameters) {
    std::string_view known_member = known.key;
    if (section.empty()) {
      if (known.kind != Kind::kObject) continue;
    } else {
      if (known_member.size() <= section.size() + 1 ||
          known_member.substr(0, section.size()) != section ||
          known_member[section.size()] != '.')
        continue;
      known_member.remove_prefix(section.size() + 1);
    }
    const size_t distance = EditDistance(member, known_member);
    if (distance > (known_member.size() > 3 ? 2u : 1u)) continue;
    if (!nearest || distance < nearest_distance) {
      nearest = &known;
      nearest_distance = distance;
    }
  }
  if (!nearest && section.empty()) {
    // A section's key written at the top level ("websocket_port" beside
    // "sessions"): where it belongs, and what is in force meanwhile.
    std::vector<const KnownParameter*> homes;
    for (const KnownParameter& known : kKnownParameters) {
      const std::string_view known_key = known.key;
      const size_t known_dot = known_key.find('.');
      if (known_dot != std::string_view::npos &&
          known_key.substr(known_dot + 1) == member)
        homes.push_back(&known);
    }
    if (homes.size() == 1) {
      const std::string_view home = homes[0]->key;
      std::string text = "the key belongs in \"" +
                         std::string(home.substr(0, home.find('.'))) + "\"";
      const std::string in_force = DescribeInForce(parameters, *homes[0]);
      if (!in_force.empty()) text += "; " + in_force;
      return text;
    }
    if (!homes.empty()) {
      // A member of several sections ("dir"): which ones.
      std::string text = "the key belongs in a section:";
      for (const KnownParameter* known : homes) {
        const std::string_view home = known->key;
        text += std::string(known == homes[0] ? " \"" : ", \"") +
                std::string(home.substr(0, home.find('.'))) + "\"";
      }
      return text;
    }
  }
  if (!nearest && !section.empty()) {
    // A whole section written inside another one ("sessions" inside
    // "configuration"): it is read only at the top level.
    const KnownParameter* misplaced = nullptr;
    for (const KnownParameter& known : kKnownParameters) {
      if (known.kind != Kind::kObject) continue;
      const size_t distance = EditDistance(member, known.key);
      if (distance <= (known.key.size() > 3 ? 2u : 1u) &&
          (!misplaced || distance < EditDistance(member, misplaced->key)))
        misplaced = &known;
    }
    if (!misplaced) return std::string();
    const base::Value* written = nullptr;
    parameters.Get(key, &written);
    return "the section \"" + std::string(misplaced->key) +
           "\" belongs at the top level; " +
           DescribeSectionInForce(parameters, *misplaced, written);
  }
  if (!nearest) return std::string();
  if (!section.empty()) return DescribeInForce(parameters, *nearest);
  return DescribeSectionInForce(parameters, *nearest,
                                parameters.FindKey(key));
}

std::unique_ptr<base::DictionaryValue> LoadParameters(
    const base::FilePath& path, std::string* error,
    std::vector<base::JSONDuplicateKey>* duplicate_keys) {
  std::string text;
  errno = 0;
  if (!base::ReadFileToStringWithMaxSize(path, &text, kMaxParametersFileSize)) {
    const int read_error = errno;
    if (text.size() >= kMaxParametersFileSize) {
      *error =
          base::StringPrintf("The parameters file is larger than %u bytes.",
                             kMaxParametersFileSize);
      return nullptr;
    }
    // The JSON reader would only say that an empty text is no JSON, which
    // hides a mistyped path or a file the service user may not read.
    if (read_error != 0) {
      *error = std::system_category().message(read_error);
      return nullptr;
    }
    text.clear();
  }

  int code = 0;
  int line = 0;
  int column = 0;
  std::string message;
  std::unique_ptr<base::Value> value = base::JSONReader::ReadAndReturnError(
      text, base::JSON_ALLOW_TRAILING_COMMAS, &code, &message, &line, &column,
      duplicate_keys);
  if (!value) {
    *error = message + base::StringPrintf(" (error: %d, line: %d, column: %d)",
                                          code, line, column);
    return nullptr;
  }
  auto dictionary = base::DictionaryValue::From(std::move(value));
  if (!dictionary) {
    *error = "The parameters file must represent a JSON dictionary.";
    return nullptr;
  }
  return dictionary;
}

base::FilePath GetDefaultParametersPath() {
  base::FilePath common;
  base::PathService::Get(base::DIR_COMMON_APP_DATA, &common);
  return common.Append("Kelvarnoste")
      .Append("SCADA Server")
      .Append("server.json");
}

std::string GetStringParameter(const base::DictionaryValue& parameters,
                               std::string_view key) {
  const KnownParameter& known = GetKnownParameter(key);
  std::string value;
  if (!parameters.GetString(key, &value))
    return std::string(DefaultText(known));
  return value;
}

int GetIntegerParameter(const base::DictionaryValue& parameters,
                        std::string_view key) {
  const KnownParameter& known = GetKnownParameter(key);
  // A value out of the key's range is refused at start-up; here it reads
  // as the default, like one of another type.
  const base::Value* value = nullptr;
  int64_t number = 0;
  if (parameters.Get(key, &value) && IsValid(*value, known.kind) &&
      GetWholeNumber(*value, &number))
    return static_cast<int>(number);
  int default_value = 0;
  CHECK(base::StringToInt(known.default_json, &default_value)) << key;
  return default_value;
}

bool GetBooleanParameter(const base::DictionaryValue& parameters,
                         std::string_view key) {
  bool value = GetKnownParameter(key).default_json == "true";
  parameters.GetBoolean(key, &value);
  return value;
}

std::vector<ParameterDefault> ListParameterDefaults() {
  std::vector<ParameterDefault> defaults;
  for (const KnownParameter& known : kKnownParameters) {
    if (known.default_json.empty()) continue;
    defaults.push_back(ParameterDefault{std::string(known.key),
                                        DescribeExpected(known.kind),
                                        std::string(known.default_json)});
  }
  return defaults;
}

void ReadLogLimits(const base::DictionaryValue& parameters,
                   LogSettings* settings) {
  // At least 1 each (the kind's range); the byte counts are 64-bit.
  settings->max_file_size = static_cast<uint64_t>(GetIntegerParameter(
                                parameters, "log.max_file_size"))
                            << 20;
  settings->max_total_size = static_cast<uint64_t>(GetIntegerParameter(
                                 parameters, "log.max_total_size"))
                             << 20;
  settings->max_file_count =
      static_cast<uint64_t>(GetIntegerParameter(parameters, "log.max_count"));
}
