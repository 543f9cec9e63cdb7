// Test helper: pins the local time zone (TZ) for the life of the object and
// restores the previous setting afterwards. Tests that check local-time
// texts or local-day boundaries use it; main thread only, since TZ is
// process-wide.

#ifndef BASE_TIME_SCOPED_TIME_ZONE_H_
#define BASE_TIME_SCOPED_TIME_ZONE_H_

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace base {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace base

#endif  // BASE_TIME_SCOPED_TIME_ZONE_H_
