// The server's own directories, answered through the path service under
// keys 10001..10007, and the directory overrides of the parameters file with
// their "${DIR_...}" variables. `main` registers the provider before it
// loads the parameters file and applies the overrides right after, before
// any component asks for one of these keys: the path service caches the
// first answer for the life of the process.
//
// The override values are process-wide; they are written once on the main
// thread and read-only afterwards.

#ifndef SERVER_SERVER_PATHS_H_
#define SERVER_SERVER_PATHS_H_

#include <string>
#include <string_view>

#include "base/files/file_path.h"
#include "server/node_managers/server_path_keys.h"

namespace base {
class DictionaryValue;
}

// Puts `ServerPathProvider` at the head of the path service's chain.
void RegisterServerPaths();

// The table of keys above. Directories other than DIR_PARAM, DIR_DATA and
// DIR_HISTORY are created with their parents when missing; a key whose
// directory can be neither found nor made is not answered. DIR_HISTORY is
// answered as configured: each historical database reports its own folder.
bool ServerPathProvider(int key, base::FilePath* result);

// The directory of `key` (DIR_CONFIGURATION, DIR_LOGS, ...) in `path` even
// when it cannot be made, created with its parents; false with the system's
// text in `error` ("Not a directory", "Permission denied") when that fails,
// so that a failed start can name both.
bool CreateServerDirectory(int key, base::FilePath* path, std::string* error);
// The same for any directory.
bool CreateDirectoryReportingError(const base::FilePath& path,
                                   std::string* error);

// Remembers the parameters file (for "${DIR_PARAM}") and reads the four
// directory overrides.
void ApplyPathOverrides(const base::FilePath& parameters_path,
                        const base::DictionaryValue& parameters);

// The string at `key`, or, when that is absent or not a string, the one at
// `older_key`; "\" becomes "/" and the variables are expanded. Empty: no
// override.
base::FilePath ReadPathOverride(const base::DictionaryValue& parameters,
                                std::string_view key,
                                std::string_view older_key);

// Replaces each "${NAME}" by the directory it names; an unknown name by
// nothing. Inserted text is not expanded again. A "${" without a closing
// brace discards the whole value (empty result).
base::FilePath ExpandPathVariables(std::string_view text);

// The directory of a variable name ("DIR_EXE", any letter case); empty when
// the name is unknown or its directory cannot be found.
std::string ResolvePathVariable(std::string_view name);

// Letters to change, insert, delete or swap to turn `a` into `b`, ignoring
// ASCII case.
size_t EditDistance(std::string_view a, std::string_view b);

// For a top-level key of the parameters file that no section has and that
// is a typo of a folder section ("hisotry", "Log"): what the folder stays
// since the file sets none ("the history folder stays <exe>/historical-db").
// Empty when the key resembles no folder section or the folder is set.
std::string DescribeFolderDefault(const base::DictionaryValue& parameters,
                                  const std::string& key);

#endif  // SERVER_SERVER_PATHS_H_
