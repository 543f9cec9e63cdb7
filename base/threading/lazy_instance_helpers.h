// The creation protocol behind LazyInstance: a pointer-sized state word that
// is 0 before creation, 1 while one thread creates the instance, and then
// the instance's address. Any thread may race for it; exactly one creates.

#ifndef BASE_THREADING_LAZY_INSTANCE_HELPERS_H_
#define BASE_THREADING_LAZY_INSTANCE_HELPERS_H_

#include <atomic>
#include <cstdint>

namespace base::internal {

constexpr uintptr_t kLazyInstanceStateCreating = 1;

// Tries to change `state` from 0 to 1. Returns true when this caller won
// and must create the instance. Otherwise, if another thread is creating
// it, waits (yielding for the first millisecond, then sleeping a
// millisecond at a time) until it is no longer being created, and returns
// false.
bool NeedsLazyInstance(std::atomic<uintptr_t>* state);

// Publishes `new_instance` in `state` and, when both the instance and a
// `destructor` are given, registers `destructor(destructor_arg)` with the
// at-exit manager.
void CompleteLazyInstance(std::atomic<uintptr_t>* state, uintptr_t new_instance,
                          void (*destructor)(void*), void* destructor_arg);

// Gives up a creation that failed (the constructor threw): the word goes
// back to 0 so that a later get tries again instead of waiting forever.
void AbortLazyInstance(std::atomic<uintptr_t>* state);

}  // namespace base::internal

#endif  // BASE_THREADING_LAZY_INSTANCE_HELPERS_H_
