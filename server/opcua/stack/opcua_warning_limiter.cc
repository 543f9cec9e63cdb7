#include "server/opcua/stack/opcua_warning_limiter.h"

#include <set>
#include <utility>

namespace opcua_stack_detail {
namespace {

// The instances that exist, for FlushAll. Locked before an instance's own
// mutex, never after it.
std::mutex& RegistryMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::set<WarningLimiter*>& Registry() {
  static std::set<WarningLimiter*>* const registry =
      new std::set<WarningLimiter*>;
  return *registry;
}

}  // namespace

WarningLimiter::WarningLimiter(std::string text, const base::TickClock* clock)
    : text_(std::move(text)), limiter_(clock) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().insert(this);
}

WarningLimiter::~WarningLimiter() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(this);
}

uint64_t WarningLimiter::Count() {
  return Write([this] { return limiter_.Count(); });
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
  Write(count);
  return count;
}

// static
void WarningLimiter::FlushAll() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  for (WarningLimiter* limiter : Registry()) limiter->Flush();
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
