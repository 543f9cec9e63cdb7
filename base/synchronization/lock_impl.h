// The platform lock behind base::Lock: a std::mutex, used only exclusively.
// Not used directly; see base/synchronization/lock.h.

#ifndef BASE_SYNCHRONIZATION_LOCK_IMPL_H_
#define BASE_SYNCHRONIZATION_LOCK_IMPL_H_

#include <mutex>

namespace base::internal {

class LockImpl {
 public:
  LockImpl() = default;
  LockImpl(const LockImpl&) = delete;
  LockImpl& operator=(const LockImpl&) = delete;
  ~LockImpl() = default;

  void Lock() { mutex_.lock(); }
  bool Try() { return mutex_.try_lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace base::internal

#endif  // BASE_SYNCHRONIZATION_LOCK_IMPL_H_
