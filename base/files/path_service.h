// Turns a small integer key into a well-known directory or file path, through
// a chain of provider functions (newest first). Successful answers are cached
// for the life of the process (key 1, the current directory, excepted).
// Process-wide and thread-safe; providers run without the lock held, so a
// provider may ask for another key.

#ifndef BASE_FILES_PATH_SERVICE_H_
#define BASE_FILES_PATH_SERVICE_H_

#include "base/files/file_path.h"

namespace base {

// Base keys. The server's own keys (10000 and up) come from its provider.
enum BasePathKey {
  DIR_CURRENT = 1,            // The current directory.
  DIR_EXE = 2,                // The directory of the executable.
  DIR_TEMP = 5,               // $TMPDIR or /tmp.
  FILE_EXE = 7,               // The executable file (/proc/self/exe).
  DIR_APP_DATA = 109,         // $XDG_CONFIG_HOME or ~/.config.
  DIR_LOCAL_APP_DATA = 110,   // $XDG_DATA_HOME or ~/.local/share.
  DIR_COMMON_APP_DATA = 111,  // /var/lib.
};

// Returns true and sets `result` when it knows `key`.
using PathProviderFunc = bool (*)(int key, FilePath* result);

// The built-in providers, at the tail of the chain.
bool PathProviderPosix(int key, FilePath* result);
bool GenericPathProvider(int key, FilePath* result);

class PathService {
 public:
  PathService() = delete;

  // True with the path in `result`; false with `result` untouched. Succeeds
  // only when a provider returned true with a non-empty path. A path with a
  // parent reference is made absolute first.
  static bool Get(int key, FilePath* result);

  // Puts `provider` at the head of the chain: it is asked before every
  // provider registered earlier. The key range is informational.
  static void RegisterProvider(PathProviderFunc provider, int key_start,
                               int key_end);
};

}  // namespace base

#endif  // BASE_FILES_PATH_SERVICE_H_
