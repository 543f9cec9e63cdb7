// An event that one thread signals and others wait for: start-up and shutdown
// use it to wait for another thread's answer. Signal and Wait may be called
// from any thread; the owner destroys it once no thread waits on it any more.

#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_

#include <condition_variable>
#include <mutex>

namespace base {

class WaitableEvent {
 public:
  enum class ResetPolicy {
    // Once signalled, the event stays signalled and releases every wait.
    MANUAL = 0,
    // Each released wait clears the event again, so one Signal releases
    // exactly one Wait.
    AUTOMATIC = 1,
  };
  enum class InitialState {
    SIGNALED = 0,
    NOT_SIGNALED = 1,
  };

  explicit WaitableEvent(
      ResetPolicy reset_policy = ResetPolicy::MANUAL,
      InitialState initial_state = InitialState::NOT_SIGNALED);
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  ~WaitableEvent();

  void Signal();

  // Blocks, with no time limit, until the event is signalled.
  void Wait();

 private:
  const bool manual_reset_;
  std::mutex mutex_;
  std::condition_variable signaled_cv_;
  bool signaled_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
