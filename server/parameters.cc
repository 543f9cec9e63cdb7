#include "server/parameters.h"

#include <errno.h>

#include <limits>
#include <system_error>

#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "base/json/json_reader.h"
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
  // What is in force while the key is absent, for a mistyped key that
  // resembles it. Empty for a folder: DescribeFolderDefault says it.
  std::string_view stays;
};

// Every key the server reads.
constexpr KnownParameter kKnownParameters[] = {
    {"configuration", Kind::kObject, ""},
    {"configuration.dir", Kind::kString, ""},
    {"configuration.driver", Kind::kString,
     "the driver stays GigaBASE (configuration.gb)"},
    {"configuration-path", Kind::kString, ""},
    {"history", Kind::kObject, ""},
    {"history.dir", Kind::kString, ""},
    {"history-path", Kind::kString, ""},
    {"log", Kind::kObject, ""},
    {"log.dir", Kind::kString, ""},
    {"log.max_file_size", Kind::kPositive, "a log file stays at most 10 MiB"},
    {"log.max_total_size", Kind::kPositive,
     "the log files stay at most 100 MiB in all"},
    {"log.max_count", Kind::kPositive, "at most 1000 log files stay"},
    {"log-path", Kind::kString, ""},
    {"filesystem", Kind::kObject, ""},
    {"filesystem.dir", Kind::kString,
     "the operator clients stay without a file system"},
    {"filesystem-path", Kind::kString, ""},
    {"sessions", Kind::kObject, ""},
    {"sessions.host", Kind::kString, "the session listeners stay on 0.0.0.0"},
    {"sessions.port", Kind::kPort, "the operator TCP port stays 2000"},
    {"sessions.websocket_port", Kind::kPortOrZero,
     "the WebSocket port stays 8082"},
    {"opcua", Kind::kObject, ""},
    {"opcua.enabled", Kind::kBoolean, "OPC UA stays off"},
    {"opcua.url", Kind::kString, "the OPC UA URL stays empty"},
    {"opcua.trace", Kind::kOpcUaTrace, "OPC UA tracing stays off"},
    {"opcua.anonymous", Kind::kBoolean,
     "anonymous OPC UA sessions stay accepted"},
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

bool GetWholeNumberParameter(const base::DictionaryValue& parameters,
                             std::string_view key, int64_t* number) {
  const base::Value* value = nullptr;
  return parameters.Get(key, &value) && GetWholeNumber(*value, number);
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
  if (dot == std::string::npos) return DescribeFolderDefault(parameters, key);
  // The member of the same section that the key resembles most.
  const std::string_view section = std::string_view(key).substr(0, dot);
  const std::string_view member = std::string_view(key).substr(dot + 1);
  const KnownParameter* nearest = nullptr;
  size_t nearest_distance = 0;
  for (const KnownParameter& known : kKnownParameters) {
    const std::string_view known_key = known.key;
    if (known_key.size() <= section.size() + 1 ||
        known_key.substr(0, section.size()) != section ||
        known_key[section.size()] != '.')
      continue;
    const std::string_view known_member = known_key.substr(section.size() + 1);
    const size_t distance = EditDistance(member, known_member);
    if (distance > (known_member.size() > 3 ? 2u : 1u)) continue;
    if (!nearest || distance < nearest_distance) {
      nearest = &known;
      nearest_distance = distance;
    }
  }
  if (!nearest) return std::string();
  const base::Value* set = nullptr;
  if (parameters.Get(nearest->key, &set)) return std::string();
  if (nearest->stays.empty())
    return DescribeFolderDefault(parameters, std::string(section));
  // The older spelling of a folder key sets it as well.
  if (parameters.Get(std::string(section) + "-path", &set) &&
      nearest->key.ends_with(".dir"))
    return std::string();
  return std::string(nearest->stays);
}

std::unique_ptr<base::DictionaryValue> LoadParameters(
    const base::FilePath& path, std::string* error) {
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
      text, base::JSON_ALLOW_TRAILING_COMMAS, &code, &message, &line, &column);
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
                               std::string_view key,
                               std::string_view default_value) {
  std::string value;
  if (!parameters.GetString(key, &value)) return std::string(default_value);
  return value;
}

int GetIntegerParameter(const base::DictionaryValue& parameters,
                        std::string_view key, int default_value) {
  int64_t value = 0;
  if (!GetWholeNumberParameter(parameters, key, &value) ||
      value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max())
    return default_value;
  return static_cast<int>(value);
}

bool GetBooleanParameter(const base::DictionaryValue& parameters,
                         std::string_view key, bool default_value) {
  bool value = default_value;
  parameters.GetBoolean(key, &value);
  return value;
}

namespace {

uint64_t ReadLimit(const base::DictionaryValue& parameters,
                   std::string_view key, uint64_t default_value) {
  const int value = GetIntegerParameter(parameters, key, 0);
  return value < 1 ? default_value : static_cast<uint64_t>(value);
}

}  // namespace

void ReadLogLimits(const base::DictionaryValue& parameters,
                   LogSettings* settings) {
  settings->max_file_size = ReadLimit(parameters, "log.max_file_size", 10)
                            << 20;
  settings->max_total_size = ReadLimit(parameters, "log.max_total_size", 100)
                             << 20;
  settings->max_file_count = ReadLimit(parameters, "log.max_count", 1000);
}
