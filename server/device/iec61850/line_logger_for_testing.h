// Test-only: a logger that keeps every line as "severity text", for tests
// that compare the lines of the controls and the report control blocks.

#ifndef SERVER_DEVICE_IEC61850_LINE_LOGGER_FOR_TESTING_H_
#define SERVER_DEVICE_IEC61850_LINE_LOGGER_FOR_TESTING_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"

namespace iec61850::test_util {

class LineLogger final : public Logger {
 public:
  void Write(LogSeverity severity, const char* message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::to_string(severity) + " " + message);
    cv_.notify_all();
  }
  // The lines so far, which are forgotten.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace iec61850::test_util

#endif  // SERVER_DEVICE_IEC61850_LINE_LOGGER_FOR_TESTING_H_
