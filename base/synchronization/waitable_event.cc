#include "base/synchronization/waitable_event.h"

namespace base {

WaitableEvent::WaitableEvent(ResetPolicy reset_policy,
                             InitialState initial_state)
    : manual_reset_(reset_policy == ResetPolicy::MANUAL),
      signaled_(initial_state == InitialState::SIGNALED) {}

WaitableEvent::~WaitableEvent() = default;

void WaitableEvent::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (signaled_) return;
  signaled_ = true;
  // A manual event releases everyone; an automatic one only one waiter, who
  // clears it again.
  if (manual_reset_)
    signaled_cv_.notify_all();
  else
    signaled_cv_.notify_one();
}

void WaitableEvent::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  signaled_cv_.wait(lock, [this] { return signaled_; });
  if (!manual_reset_) signaled_ = false;
}

}  // namespace base
