/*
 * Works out where the server's directories lie and answers the path service with them. The
 * parameters file's overrides sit in one process-wide record, and `GetCandidate` turns a key into
 * a path from that record or from a default. The provider and `CreateServerDirectory` both build
 * on it, the first for lookups, the second to get an error text. Override text may hold variables
 * that are looked up through the path service, which for DIR_PARAM comes back into
 * `ServerPathProvider`. The provider must therefore be registered, and the parameters path stored,
 * before overrides are expanded.
 */
#include "server/server_paths.h"

#include <errno.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>
#include <system_error>

#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "base/json/values.h"
#include "base/strings/string_util.h"

namespace {

// An empty path means "not set"; `GetCandidate` then falls back to the default, if the key has
// one.
struct Overrides {
  std::mutex mutex;
  base::FilePath configuration;
  base::FilePath filesystem;
  base::FilePath history;
  base::FilePath logs;
  base::FilePath parameters_path;
};

// Allocated once and never deleted, so lookups during static destruction still find a live mutex.
Overrides& GetOverrides() {
  static Overrides* overrides = new Overrides;
  return *overrides;
}

// Returns a copy made under the lock, so the caller holds no reference into the shared record.
base::FilePath GetOverride(base::FilePath Overrides::*field) {
  Overrides& overrides = GetOverrides();
  std::lock_guard<std::mutex> lock(overrides.mutex);
  return overrides.*field;
}

struct PathVariable {
  const char* name;
  int key;
};

// The names allowed inside "${...}". DIR_PARAM is the one entry answered by this provider; the
// others are the base library's keys.
constexpr PathVariable kPathVariables[] = {
    {"DIR_APP_DATA", base::DIR_APP_DATA},
    {"DIR_COMMON_APP_DATA", base::DIR_COMMON_APP_DATA},
    {"DIR_LOCAL_APP_DATA", base::DIR_LOCAL_APP_DATA},
    {"DIR_EXE", base::DIR_EXE},
    {"DIR_CURRENT", base::DIR_CURRENT},
    {"DIR_TEMP", base::DIR_TEMP},
    {"DIR_PARAM", DIR_PARAM},
};

bool EnsureDirectory(const base::FilePath& path) {
  return base::PathExists(path) || base::CreateDirectory(path);
}

}  // namespace

void RegisterServerPaths() {
  base::PathService::RegisterProvider(&ServerPathProvider, PATH_SERVER_START,
                                      PATH_SERVER_END);
}

namespace {

// The directory of `key` as configured, whether or not it exists; false
// for keys that are not directories of their own or cannot be placed.
bool GetCandidate(int key, base::FilePath* result) {
  switch (key) {
    case DIR_SERVER_DATA: {
      base::FilePath common;
      if (!base::PathService::Get(base::DIR_COMMON_APP_DATA, &common))
        return false;
      *result = common.Append("Kelvarnoste").Append("SCADA Server");
      return true;
    }
    // These three share one pattern: the override if set, otherwise a place at or below the
    // executable's folder. `DescribeFolderDefault` spells out the same defaults, so change both
    // together.
    case DIR_CONFIGURATION:
    case DIR_HISTORY:
    case DIR_LOGS: {
      base::FilePath Overrides::*field =
          key == DIR_CONFIGURATION ? &Overrides::configuration
          : key == DIR_HISTORY     ? &Overrides::history
                                   : &Overrides::logs;
      *result = GetOverride(field);
      if (!result->empty()) return true;
      base::FilePath exe_dir;
      if (!base::PathService::Get(base::DIR_EXE, &exe_dir)) return false;
      *result = key == DIR_CONFIGURATION ? exe_dir
                : key == DIR_HISTORY     ? exe_dir.Append("historical-db")
                                         : exe_dir.Append("logs");
      return true;
    }
    // Has no default: without an override the key stays unanswered.
    case DIR_FILESYSTEM:
      *result = GetOverride(&Overrides::filesystem);
      return !result->empty();
    default:
      return false;
  }
}

}  // namespace

bool ServerPathProvider(int key, base::FilePath* result) {
  switch (key) {
    case DIR_PARAM:
      *result = GetOverride(&Overrides::parameters_path).DirName();
      return true;
    case DIR_DATA: {
      base::FilePath exe_dir;
      if (!base::PathService::Get(base::DIR_EXE, &exe_dir)) return false;
      *result = base::MakeAbsoluteFilePath(exe_dir.Append("../data"));
      return true;
    }
    case DIR_HISTORY:
      // Answered even when it cannot be made: each historical database
      // makes its own folder below it and reports a failure with its path.
      return GetCandidate(key, result);
    default:
      break;
  }
  // A local path keeps `*result` untouched when the directory is unknown or cannot be made.
  base::FilePath candidate;
  if (!GetCandidate(key, &candidate) || !EnsureDirectory(candidate))
    return false;
  *result = candidate;
  return true;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // `d[i][j]` is the cost of turning the first i letters of `a` into the first j letters of `b`.
  // Row and column 0 are pure deletions and insertions.
  std::vector<std::vector<size_t>> d(a.size() + 1,
                                     std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbouring letters in swapped order cost 1 rather than two substitutions. For
      // "hisotry" and "history", at i = j = 5 the pairs "ot" and "to" cross, so the cost is
      // d[3][3] + 1 = 1.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Uses `GetCandidate` rather than the path service, so `path` is filled in even if creation then
// fails, and no answer is cached.
bool CreateServerDirectory(int key, base::FilePath* path, std::string* error) {
  if (!GetCandidate(key, path)) {
    *error = "No such directory is configured";
    return false;
  }
  return CreateDirectoryReportingError(*path, error);
}

bool CreateDirectoryReportingError(const base::FilePath& path,
                                   std::string* error) {
  // Cleared so that a value left by an earlier call is not reported as the cause. It is saved
  // right after the failure, before the checks below can change it; if it is still 0, the generic
  // EIO text is used.
  errno = 0;
  if (base::CreateDirectory(path)) return true;
  int code = errno;
  // `CreateDirectory` does not set errno when a file stands in the way.
  if (base::PathExists(path) && !base::DirectoryExists(path)) code = ENOTDIR;
  *error = std::system_category().message(code ? code : EIO);
  return false;
}

void ApplyPathOverrides(const base::FilePath& parameters_path,
                        const base::DictionaryValue& parameters) {
  // First: the overrides below may name "${DIR_PARAM}".
  {
    // The lock must end with this block: expanding "${DIR_PARAM}" below can reach `GetOverride`,
    // which takes the same non-recursive mutex and would deadlock.
    Overrides& overrides = GetOverrides();
    std::lock_guard<std::mutex> lock(overrides.mutex);
    overrides.parameters_path = parameters_path;
  }
  base::FilePath configuration =
      ReadPathOverride(parameters, "configuration.dir", "configuration-path");
  base::FilePath history =
      ReadPathOverride(parameters, "history.dir", "history-path");
  base::FilePath logs = ReadPathOverride(parameters, "log.dir", "log-path");
  base::FilePath filesystem =
      ReadPathOverride(parameters, "filesystem.dir", "filesystem-path");

  // All four are replaced, so an override missing from `parameters` clears the one set by an
  // earlier call.
  Overrides& overrides = GetOverrides();
  std::lock_guard<std::mutex> lock(overrides.mutex);
  overrides.configuration = std::move(configuration);
  overrides.history = std::move(history);
  overrides.logs = std::move(logs);
  overrides.filesystem = std::move(filesystem);
}

base::FilePath ReadPathOverride(const base::DictionaryValue& parameters,
                                std::string_view key,
                                std::string_view older_key) {
  std::string text;
  if (!parameters.GetString(key, &text) &&
      !parameters.GetString(older_key, &text)) {
    return base::FilePath();
  }
  // Parameters files written for the Windows build use "\".
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return ExpandPathVariables(text);
}

base::FilePath ExpandPathVariables(std::string_view input) {
  std::string text(input);
  size_t position = 0;
  for (;;) {
    size_t start = text.find("${", position);
    if (start == std::string::npos) return base::FilePath(text);
    size_t end = text.find('}', start + 2);
    if (end == std::string::npos) return base::FilePath();
    std::string value = ResolvePathVariable(
        std::string_view(text).substr(start + 2, end - start - 2));
    text.replace(start, end - start + 1, value);
    // Continues behind the inserted text, which also guarantees progress if a directory name
    // itself contains "${". For "a${}b", start is 1 and end is 3, the name is empty, and the
    // search resumes at 1 in "ab".
    position = start + value.size();
  }
}

std::string ResolvePathVariable(std::string_view name) {
  for (const PathVariable& variable : kPathVariables) {
    // The whole name must match; a longer name that merely starts with a known one is unknown.
    if (!base::EqualsCaseInsensitiveASCII(name, variable.name)) continue;
    base::FilePath path;
    if (!base::PathService::Get(variable.key, &path)) return std::string();
    return path.value();
  }
  return std::string();
}

std::string DescribeFolderDefault(const base::DictionaryValue& parameters,
                                 const std::string& key) {
  // A dotted key names a setting inside a section, not a section.
  if (key.find('.') != std::string::npos) return std::string();
  struct Section {
    const char* name;
    const char* older_key;
    const char* folder;  // below the executable's folder
    const char* what;
  };
  static constexpr Section kSections[] = {
      {"configuration", "configuration-path", "", "configuration folder"},
      {"history", "history-path", "/historical-db", "history folder"},
      {"log", "log-path", "/logs", "log folder"},
  };
  for (const Section& section : kSections) {
    const std::string_view name = section.name;
    // Two edits are allowed for the long names but one for "log", as two would let in unrelated
    // short words: "bag" is two substitutions away.
    if (EditDistance(key, name) > (name.size() > 3 ? 2u : 1u)) continue;
    // An override that expands to nothing counts as unset here, just as in `GetCandidate`, so the
    // text matches the folder really used.
    if (!ReadPathOverride(parameters, std::string(name) + ".dir",
                          section.older_key)
             .empty()) {
      return std::string();
    }
    return std::string("the ") + section.what + " stays " +
           ResolvePathVariable("DIR_EXE") + section.folder;
  }
  return std::string();
}
