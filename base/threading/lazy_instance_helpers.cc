#include "base/threading/lazy_instance_helpers.h"

#include "base/threading/at_exit.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base::internal {

bool NeedsLazyInstance(std::atomic<uintptr_t>* state) {
  uintptr_t expected = 0;
  if (state->compare_exchange_strong(expected, kLazyInstanceStateCreating,
                                     std::memory_order_acquire)) {
    return true;
  }
  if (expected != kLazyInstanceStateCreating) return false;

  // Another thread is creating it. Yield while the creation is likely to be
  // short, then sleep so that a slow constructor does not eat a core.
  const TimeTicks start = TimeTicks::Now();
  while (state->load(std::memory_order_acquire) == kLazyInstanceStateCreating) {
    if (TimeTicks::Now() - start >= TimeDelta::FromMilliseconds(1))
      PlatformThread::Sleep(TimeDelta::FromMilliseconds(1));
    else
      PlatformThread::Yield();
  }
  return false;
}

void CompleteLazyInstance(std::atomic<uintptr_t>* state, uintptr_t new_instance,
                          void (*destructor)(void*), void* destructor_arg) {
  state->store(new_instance, std::memory_order_release);
  if (new_instance && destructor)
    AtExitManager::RegisterCallback(destructor, destructor_arg);
}

void AbortLazyInstance(std::atomic<uintptr_t>* state) {
  state->store(0, std::memory_order_release);
}

}  // namespace base::internal
