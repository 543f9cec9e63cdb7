/*
 * Counts occurrences of a condition and logs a line with the count when the limiter says one is
 * due. Count and Flush differ only in how they take the number.
 */
#include "server/opcua/stack/opcua_warning_limiter.h"

#include <utility>

namespace opcua_stack_detail {

WarningLimiter::WarningLimiter(std::string text, const base::TickClock* clock)
    : text_(std::move(text)), limiter_(clock) {
  // Registration comes last, when every member is built, because the periodic flush can call
  // FlushDue from here on.
  DueWarnings::Add(this);
}

WarningLimiter::~WarningLimiter() { DueWarnings::Remove(this); }

uint64_t WarningLimiter::Count(uint64_t times) {
  return Write([this, times] { return limiter_.Count(times); });
}

uint64_t WarningLimiter::Flush() {
  return Write([this] { return limiter_.TakeDue(); });
}

uint64_t WarningLimiter::Write(const std::function<uint64_t()>& take) {
  uint64_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = take();
  }
  // Logged after the lock is released, so threads that count don't wait for the log.
  Write(count);
  return count;
}

uint64_t WarningLimiter::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limiter_.pending();
}

void WarningLimiter::Write(uint64_t count) {
  if (count == 0) return;
  BOOST_LOG_SEV(logger_, kLogWarning)
      << boost::log::add_value("Count", count) << text_;
}

}  // namespace opcua_stack_detail
