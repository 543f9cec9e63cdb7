// An owning pointer to a reference-counted object (any type with AddRef and
// Release, normally a base::RefCountedThreadSafe). Copying adds a reference,
// destruction and reset release one, moving transfers it. A ScopedRefPtr
// itself is not synchronised: one instance belongs to one thread at a time,
// while different instances to the same object may live on any threads.

#ifndef BASE_MEMORY_SCOPED_REFPTR_H_
#define BASE_MEMORY_SCOPED_REFPTR_H_

#include <cstddef>
#include <type_traits>
#include <utility>

namespace base {

template <typename T>
class ScopedRefPtr;

namespace subtle {
struct AdoptRefTag {};
}  // namespace subtle

// Wraps an object whose count already holds the caller's reference (such as
// a state made with a count of one) without adding another.
template <typename T>
ScopedRefPtr<T> AdoptRef(T* obj) {
  return ScopedRefPtr<T>(obj, subtle::AdoptRefTag());
}

template <typename T>
class ScopedRefPtr {
 public:
  using element_type = T;

  constexpr ScopedRefPtr() = default;
  constexpr ScopedRefPtr(std::nullptr_t) {}  // NOLINT(runtime/explicit)

  // Takes a new reference to `p`.
  ScopedRefPtr(T* p) : ptr_(p) {  // NOLINT(runtime/explicit)
    if (ptr_) ptr_->AddRef();
  }

  ScopedRefPtr(const ScopedRefPtr& r) : ScopedRefPtr(r.ptr_) {}

  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ScopedRefPtr(const ScopedRefPtr<U>& r)  // NOLINT(runtime/explicit)
      : ScopedRefPtr(r.get()) {}

  ScopedRefPtr(ScopedRefPtr&& r) noexcept
      : ptr_(std::exchange(r.ptr_, nullptr)) {}

  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ScopedRefPtr(ScopedRefPtr<U>&& r) noexcept  // NOLINT(runtime/explicit)
      : ptr_(r.release()) {}

  ~ScopedRefPtr() {
    if (ptr_) ptr_->Release();
  }

  ScopedRefPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  ScopedRefPtr& operator=(T* p) { return *this = ScopedRefPtr(p); }
  ScopedRefPtr& operator=(ScopedRefPtr r) noexcept {
    swap(r);
    return *this;
  }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Releases the held reference, if any, and leaves the pointer null.
  void reset() { ScopedRefPtr().swap(*this); }

  // Gives up ownership without releasing: the caller now holds the
  // reference.
  [[nodiscard]] T* release() { return std::exchange(ptr_, nullptr); }

  // Exchanges two pointers; no count changes.
  void swap(ScopedRefPtr& r) noexcept { std::swap(ptr_, r.ptr_); }

  template <typename U>
  bool operator==(const ScopedRefPtr<U>& rhs) const {
    return ptr_ == rhs.get();
  }
  bool operator==(std::nullptr_t) const { return ptr_ == nullptr; }

 private:
  template <typename U>
  friend ScopedRefPtr<U> AdoptRef(U* obj);

  ScopedRefPtr(T* p, subtle::AdoptRefTag) : ptr_(p) {}

  T* ptr_ = nullptr;
};

template <typename T>
void swap(ScopedRefPtr<T>& lhs, ScopedRefPtr<T>& rhs) noexcept {
  lhs.swap(rhs);
}

// Makes a reference-counted object and takes the first reference.
template <typename T, typename... Args>
ScopedRefPtr<T> MakeRefCounted(Args&&... args) {
  return ScopedRefPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace base

#endif  // BASE_MEMORY_SCOPED_REFPTR_H_
