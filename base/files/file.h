// What the file system reports about one path. Plain data; see
// base/files/file_util.h for the functions that fill it.

#ifndef BASE_FILES_FILE_H_
#define BASE_FILES_FILE_H_

#include <cstdint>

#include "base/time/time.h"

namespace base {

class File {
 public:
  struct Info {
    int64_t size = 0;
    bool is_directory = false;
    // Never set: links are followed.
    bool is_symbolic_link = false;
    Time last_modified;
    Time last_accessed;
    // Null when the file system keeps no birth time.
    Time creation_time;
  };
};

}  // namespace base

#endif  // BASE_FILES_FILE_H_
