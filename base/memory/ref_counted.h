// Thread-safe intrusive reference counting for objects shared across
// threads: weak-pointer flags, bound callback states and task runners. The
// count may be taken, copied and released on any thread; the thread that
// drops the last reference destroys the object through the class's traits.

#ifndef BASE_MEMORY_REF_COUNTED_H_
#define BASE_MEMORY_REF_COUNTED_H_

#include <atomic>
#include <cstdint>

namespace base {

template <typename T, typename Traits>
class RefCountedThreadSafe;

// Destroys the object with delete once its last reference is released.
template <typename T>
struct DefaultRefCountedThreadSafeTraits {
  static void Destruct(const T* x) {
    RefCountedThreadSafe<T, DefaultRefCountedThreadSafeTraits>::DeleteInternal(
        x);
  }
};

namespace subtle {

class RefCountedThreadSafeBase {
 public:
  RefCountedThreadSafeBase(const RefCountedThreadSafeBase&) = delete;
  RefCountedThreadSafeBase& operator=(const RefCountedThreadSafeBase&) = delete;

  // True when the caller holds the only reference. Reads the count without
  // changing it.
  bool HasOneRef() const {
    return ref_count_.load(std::memory_order_acquire) == 1;
  }

 protected:
  RefCountedThreadSafeBase() = default;
  ~RefCountedThreadSafeBase() = default;

  void AddRef() const { ref_count_.fetch_add(1, std::memory_order_relaxed); }

  // Returns true when this call took the count to zero; the caller then
  // destroys the object.
  bool Release() const {
    return ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

 private:
  mutable std::atomic<int32_t> ref_count_{0};
};

}  // namespace subtle

// Base of reference-counted objects. The count starts at zero: the first
// ScopedRefPtr to a new object takes the first reference.
//
//   class Foo : public base::RefCountedThreadSafe<Foo> { ... };
//
// A class with a private destructor befriends base::RefCountedThreadSafe<Foo>
// (or its traits).
template <typename T, typename Traits = DefaultRefCountedThreadSafeTraits<T>>
class RefCountedThreadSafe : public subtle::RefCountedThreadSafeBase {
 public:
  RefCountedThreadSafe() = default;

  void AddRef() const { subtle::RefCountedThreadSafeBase::AddRef(); }

  void Release() const {
    if (subtle::RefCountedThreadSafeBase::Release())
      Traits::Destruct(static_cast<const T*>(this));
  }

 protected:
  ~RefCountedThreadSafe() = default;

 private:
  friend struct DefaultRefCountedThreadSafeTraits<T>;
  static void DeleteInternal(const T* x) { delete x; }
};

}  // namespace base

#endif  // BASE_MEMORY_REF_COUNTED_H_
