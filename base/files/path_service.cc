#include "base/files/path_service.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#include "base/files/file_util.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

struct Provider {
  PathProviderFunc func;
  // Older entries. An entry never changes once linked, so the chain can be
  // walked without the lock.
  const Provider* next;
};

const Provider kGenericProvider = {GenericPathProvider, nullptr};
const Provider kPosixProvider = {PathProviderPosix, &kGenericProvider};

struct PathData {
  Lock lock;
  std::unordered_map<int, FilePath> cache;
  const Provider* providers = &kPosixProvider;
};

PathData& GetPathData() {
  // Never destroyed: lookups may come from objects destroyed at exit.
  static PathData* data = new PathData;
  return *data;
}

FilePath HomeDirectory() {
  const char* home = getenv("HOME");
  if (home && *home) return FilePath(home);
  std::vector<char> buffer(4096);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) ==
          0 &&
      result && result->pw_dir) {
    return FilePath(result->pw_dir);
  }
  return FilePath();
}

// An XDG base directory: the variable when it holds an absolute path
// (relative values are invalid and ignored), else `fallback` under home.
bool XdgDirectory(const char* variable, const char* fallback,
                  FilePath* result) {
  const char* value = getenv(variable);
  if (value && value[0] == '/') {
    *result = FilePath(value).StripTrailingSeparators();
    return true;
  }
  const FilePath home = HomeDirectory();
  if (home.empty()) return false;
  *result = home.Append(fallback);
  return true;
}

bool ExecutablePath(FilePath* result) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length =
        readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < buffer.size()) {
      *result = FilePath(std::string_view(buffer.data(), length));
      return true;
    }
    if (buffer.size() >= (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

bool PathProviderPosix(int key, FilePath* result) {
  switch (key) {
    case FILE_EXE:
      return ExecutablePath(result);
    case DIR_APP_DATA:
      return XdgDirectory("XDG_CONFIG_HOME", ".config", result);
    case DIR_LOCAL_APP_DATA:
      return XdgDirectory("XDG_DATA_HOME", ".local/share", result);
    case DIR_COMMON_APP_DATA:
      *result = FilePath("/var/lib");
      return true;
    default:
      return false;
  }
}

bool GenericPathProvider(int key, FilePath* result) {
  switch (key) {
    case DIR_EXE: {
      FilePath exe;
      if (!PathService::Get(FILE_EXE, &exe)) return false;
      *result = exe.DirName();
      return true;
    }
    case DIR_TEMP:
      return GetTempDir(result);
    default:
      return false;
  }
}

// static
bool PathService::Get(int key, FilePath* result) {
  PathData& data = GetPathData();
  if (key == DIR_CURRENT) return GetCurrentDirectory(result);

  const Provider* provider;
  {
    AutoLock lock(data.lock);
    const auto it = data.cache.find(key);
    if (it != data.cache.end()) {
      *result = it->second;
      return true;
    }
    provider = data.providers;
  }

  // The first provider that says it answered decides. Each one gets a fresh
  // path, so that one that writes and then declines leaves nothing behind,
  // and an answer without a path is a failure, not a success.
  FilePath path;
  for (; provider; provider = provider->next) {
    FilePath candidate;
    if (provider->func(key, &candidate)) {
      path = std::move(candidate);
      break;
    }
  }
  if (path.empty()) return false;

  if (path.ReferencesParent()) {
    path = MakeAbsoluteFilePath(path);
    if (path.empty()) return false;
  }

  *result = path;
  AutoLock lock(data.lock);
  data.cache[key] = std::move(path);
  return true;
}

// static
void PathService::RegisterProvider(PathProviderFunc provider, int key_start,
                                   int key_end) {
  PathData& data = GetPathData();
  AutoLock lock(data.lock);
  // Linked for the life of the process; there is no way to remove one.
  data.providers = new Provider{provider, data.providers};
}

}  // namespace base
