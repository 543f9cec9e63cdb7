// A non-recursive mutual-exclusion lock for the foundation libraries (the
// at-exit callbacks, the handle verifier, TLS metadata, the thread-name table
// and similar process-wide state). Any thread may use it; it must not be
// acquired again by a thread that already holds it. Code outside the
// foundation libraries serialises on the io thread or on strands instead.

#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include "base/synchronization/lock_impl.h"

namespace base {

class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() = default;

  // Blocks until the lock is held by the calling thread.
  void Acquire() { lock_.Lock(); }
  void Release() { lock_.Unlock(); }

  // Takes the lock if it is free and returns true; returns false at once if
  // another thread holds it.
  bool Try() { return lock_.Try(); }

 private:
  internal::LockImpl lock_;
};

// Holds `lock` for the lifetime of the guard.
class AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() { lock_.Release(); }

 private:
  Lock& lock_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
