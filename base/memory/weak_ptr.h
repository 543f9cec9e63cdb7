// Weak pointers: an object hands out WeakPtrs to itself (through a
// WeakPtrFactory member, normally its last member, or by deriving from
// SupportsWeakPtr); every one of them turns null for good once the owner
// invalidates them or is destroyed. Asynchronous completions hold them so
// that a completion arriving after its object is gone does nothing.
//
// Threads: a WeakPtr may be made, copied, moved and destroyed on any thread.
// Testing it and using the object it yields must happen on the thread that
// owns the object and invalidates its weak pointers (the io thread in this
// server); the test-then-use is not atomic against invalidation elsewhere.

#ifndef BASE_MEMORY_WEAK_PTR_H_
#define BASE_MEMORY_WEAK_PTR_H_

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"

namespace base {

template <typename T>
class SupportsWeakPtr;
template <typename T>
class WeakPtr;

namespace internal {

// A handle to the validity flag shared by the owner and its weak pointers.
class WeakReference {
 public:
  // The shared validity flag. Valid from its creation until the owner
  // invalidates it, once. The validity is read without locks or fences; it
  // is an atomic only so that the read is well defined.
  class Flag : public RefCountedThreadSafe<Flag> {
   public:
    Flag() = default;

    void Invalidate() { is_valid_.store(false, std::memory_order_relaxed); }
    bool IsValid() const { return is_valid_.load(std::memory_order_relaxed); }

   private:
    friend class RefCountedThreadSafe<Flag>;
    ~Flag() = default;

    std::atomic<bool> is_valid_{true};
  };

  WeakReference();
  explicit WeakReference(const ScopedRefPtr<Flag>& flag);
  ~WeakReference();

  WeakReference(const WeakReference& other);
  WeakReference& operator=(const WeakReference& other);
  WeakReference(WeakReference&& other) noexcept;
  WeakReference& operator=(WeakReference&& other) noexcept;

  // True when it holds a flag and that flag is still valid.
  bool IsValid() const;

  void Reset();

 private:
  ScopedRefPtr<const Flag> flag_;
};

// The owner's side: holds the current flag, initially none.
class WeakReferenceOwner {
 public:
  WeakReferenceOwner();
  WeakReferenceOwner(const WeakReferenceOwner&) = delete;
  WeakReferenceOwner& operator=(const WeakReferenceOwner&) = delete;
  // Invalidates every weak reference handed out.
  ~WeakReferenceOwner();

  // Returns a reference to the current flag. When no weak reference is alive
  // (no flag, or only the owner's own reference to it) a fresh flag replaces
  // the old one first.
  WeakReference GetRef() const;

  bool HasRefs() const { return flag_ && !flag_->HasOneRef(); }

  // Turns every weak reference made so far null for good; the next GetRef
  // makes a fresh flag.
  void Invalidate();

 private:
  mutable ScopedRefPtr<WeakReference::Flag> flag_;
};

// The untyped part of a WeakPtr: the flag reference and the raw pointer.
class WeakPtrBase {
 public:
  WeakPtrBase();
  ~WeakPtrBase();

  WeakPtrBase(const WeakPtrBase& other) = default;
  WeakPtrBase(WeakPtrBase&& other) noexcept = default;
  WeakPtrBase& operator=(const WeakPtrBase& other) = default;
  WeakPtrBase& operator=(WeakPtrBase&& other) noexcept = default;

  void reset() {
    ref_.Reset();
    ptr_ = nullptr;
  }

 protected:
  WeakPtrBase(const WeakReference& ref, void* ptr);

  WeakReference ref_;
  // Held untyped so that the typed forms need no code of their own; the
  // typed WeakPtr casts it back.
  void* ptr_;
};

// The untyped part of a WeakPtrFactory.
class WeakPtrFactoryBase {
 protected:
  explicit WeakPtrFactoryBase(void* ptr);
  // Clears the raw pointer, then the owner member invalidates.
  ~WeakPtrFactoryBase();

  WeakReferenceOwner weak_reference_owner_;
  void* ptr_;
};

// Base of SupportsWeakPtr; holds the owner of the object's flag.
class SupportsWeakPtrBase {
 public:
  // Converts a pointer to a class derived from SupportsWeakPtr<Base> into a
  // WeakPtr<Derived>.
  template <typename Derived>
  static WeakPtr<Derived> StaticAsWeakPtr(Derived* t) {
    static_assert(std::is_base_of_v<internal::SupportsWeakPtrBase, Derived>,
                  "AsWeakPtr argument must derive from SupportsWeakPtr");
    return AsWeakPtrImpl<Derived>(t);
  }

 private:
  template <typename Derived, typename Base>
  static WeakPtr<Derived> AsWeakPtrImpl(SupportsWeakPtr<Base>* t) {
    WeakPtr<Base> ptr = t->AsWeakPtr();
    return WeakPtr<Derived>(ptr.ref_, static_cast<Derived*>(ptr.get_raw()));
  }
};

}  // namespace internal

template <typename T>
class WeakPtrFactory;

// A pointer that yields null once its owner has invalidated it.
template <typename T>
class WeakPtr : public internal::WeakPtrBase {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}  // NOLINT(runtime/explicit)

  // Allows conversion from WeakPtr<Derived> to WeakPtr<Base>.
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr(const WeakPtr<U>& other)  // NOLINT(runtime/explicit)
      : WeakPtrBase(other) {
    // Adjust the pointer through a real conversion in case of multiple
    // inheritance.
    ptr_ = static_cast<T*>(static_cast<U*>(other.ptr_));
  }
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr(WeakPtr<U>&& other) noexcept  // NOLINT(runtime/explicit)
      : WeakPtrBase(std::move(other)) {
    ptr_ = static_cast<T*>(static_cast<U*>(ptr_));
  }

  // The object, or null once the weak pointer is invalid.
  T* get() const { return ref_.IsValid() ? get_raw() : nullptr; }

  T& operator*() const { return *get(); }
  T* operator->() const { return get(); }

  explicit operator bool() const { return get() != nullptr; }

 private:
  friend class internal::SupportsWeakPtrBase;
  template <typename U>
  friend class WeakPtr;
  friend class SupportsWeakPtr<T>;
  friend class WeakPtrFactory<T>;

  WeakPtr(const internal::WeakReference& ref, T* ptr) : WeakPtrBase(ref, ptr) {}

  T* get_raw() const { return static_cast<T*>(ptr_); }
};

template <class T>
bool operator==(const WeakPtr<T>& weak_ptr, std::nullptr_t) {
  return !weak_ptr;
}

// Hands out weak pointers to the object that holds it as a member. Declare
// it last, so that it is destroyed first and its pointers are null while the
// other members are torn down. Used on the owner's thread.
template <class T>
class WeakPtrFactory : public internal::WeakPtrFactoryBase {
 public:
  explicit WeakPtrFactory(T* ptr) : WeakPtrFactoryBase(ptr) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
  ~WeakPtrFactory() = default;

  WeakPtr<T> GetWeakPtr() const {
    return WeakPtr<T>(weak_reference_owner_.GetRef(), static_cast<T*>(ptr_));
  }

  // Turns every weak pointer made so far null; later ones are valid again.
  void InvalidateWeakPtrs() { weak_reference_owner_.Invalidate(); }

  bool HasWeakPtrs() const { return weak_reference_owner_.HasRefs(); }
};

// A base class that lets an object hand out weak pointers to itself. Its
// destruction invalidates them, like a factory's.
template <class T>
class SupportsWeakPtr : public internal::SupportsWeakPtrBase {
 public:
  SupportsWeakPtr() = default;
  SupportsWeakPtr(const SupportsWeakPtr&) = delete;
  SupportsWeakPtr& operator=(const SupportsWeakPtr&) = delete;

  WeakPtr<T> AsWeakPtr() {
    return WeakPtr<T>(weak_reference_owner_.GetRef(), static_cast<T*>(this));
  }

 protected:
  ~SupportsWeakPtr() = default;

  void InvalidateWeakPtrs() { weak_reference_owner_.Invalidate(); }
  bool HasWeakPtrs() const { return weak_reference_owner_.HasRefs(); }

 private:
  internal::WeakReferenceOwner weak_reference_owner_;
};

// A WeakPtr of the derived type for an object whose base derives from
// SupportsWeakPtr<Base>.
template <typename Derived>
WeakPtr<Derived> AsWeakPtr(Derived* t) {
  return internal::SupportsWeakPtrBase::StaticAsWeakPtr<Derived>(t);
}

}  // namespace base

#endif  // BASE_MEMORY_WEAK_PTR_H_
