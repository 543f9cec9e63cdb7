#include "server/parameters.h"

#include <errno.h>

#include <system_error>

#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "base/json/json_reader.h"
#include "base/strings/stringprintf.h"
#include "server/log_setup.h"

namespace {

uint64_t ReadLimit(const base::DictionaryValue& parameters,
                   std::string_view key, uint64_t default_value) {
  int value = 0;
  if (!parameters.GetInteger(key, &value) || value < 1) return default_value;
  return static_cast<uint64_t>(value);
}

// Every key the server reads; an object's members are listed as "a.b".
constexpr std::string_view kKnownParameters[] = {
    "configuration",
    "configuration.dir",
    "configuration.driver",
    "configuration-path",
    "history",
    "history.dir",
    "history-path",
    "log",
    "log.dir",
    "log.max_file_size",
    "log.max_total_size",
    "log.max_count",
    "log-path",
    "filesystem",
    "filesystem.dir",
    "filesystem-path",
    "sessions",
    "sessions.host",
    "sessions.port",
    "sessions.websocket_port",
    "opcua",
    "opcua.enabled",
    "opcua.url",
    "opcua.trace",
    "opcua.anonymous",
};

bool IsKnownParameter(std::string_view path) {
  for (std::string_view known : kKnownParameters) {
    if (known == path) return true;
  }
  return false;
}

void CollectUnknownParameters(const base::Value& object,
                              const std::string& prefix,
                              std::vector<std::string>* unknown) {
  for (const auto& [key, value] : object.DictItems()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    if (!IsKnownParameter(path)) {
      unknown->push_back(path);
      continue;
    }
    if (value && value->is_dict())
      CollectUnknownParameters(*value, path, unknown);
  }
}

}  // namespace

std::vector<std::string> FindUnknownParameters(
    const base::DictionaryValue& parameters) {
  std::vector<std::string> unknown;
  CollectUnknownParameters(parameters, std::string(), &unknown);
  return unknown;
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
  int value = default_value;
  parameters.GetInteger(key, &value);
  return value;
}

bool GetBooleanParameter(const base::DictionaryValue& parameters,
                         std::string_view key, bool default_value) {
  bool value = default_value;
  parameters.GetBoolean(key, &value);
  return value;
}

void ReadLogLimits(const base::DictionaryValue& parameters,
                   LogSettings* settings) {
  settings->max_file_size = ReadLimit(parameters, "log.max_file_size", 10)
                            << 20;
  settings->max_total_size = ReadLimit(parameters, "log.max_total_size", 100)
                             << 20;
  settings->max_file_count = ReadLimit(parameters, "log.max_count", 1000);
}
