// Test helper: answers the history directory key (DIR_HISTORY) with a
// folder of this test process's own, made at the first call and removed at
// exit. The path service keeps its first answer for the whole process, so
// every test of the process shares the folder; ctest runs each test in a
// process of its own.

#ifndef SERVER_NODE_MANAGERS_TEST_HISTORY_DIRECTORY_H_
#define SERVER_NODE_MANAGERS_TEST_HISTORY_DIRECTORY_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files/path_service.h"
#include "server/node_managers/server_path_keys.h"

inline const std::string& TestHistoryDirectory() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string* const directory = new std::string([] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "history-test-XXXXXX")
            .string();
    std::string made = mkdtemp(pattern.data()) ? pattern : std::string();
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(TestHistoryDirectory(), error);
    });
    base::PathService::RegisterProvider(
        [](int key, base::FilePath* result) {
          if (key != DIR_HISTORY) return false;
          *result = base::FilePath(TestHistoryDirectory());
          return true;
        },
        DIR_HISTORY, DIR_HISTORY + 1);
    return made;
  }());
  return *directory;
}

#endif  // SERVER_NODE_MANAGERS_TEST_HISTORY_DIRECTORY_H_
