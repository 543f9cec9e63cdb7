// A process-wide instance made on first use, from whichever thread gets
// there first; others wait for it. Declared at namespace scope with static
// storage and constant initialisation, so it is usable at any time:
//
//   base::LazyInstance<Foo>::Leaky g_foo = LAZY_INSTANCE_INITIALIZER;
//   g_foo.Get().Bar();
//
// The default traits destroy the instance from the at-exit manager (and a
// later Get makes a new one); Leaky never destroys it. Every instance this
// server makes is leaky.

#ifndef BASE_THREADING_LAZY_INSTANCE_H_
#define BASE_THREADING_LAZY_INSTANCE_H_

#include <atomic>
#include <cstdint>
#include <new>

#include "base/threading/lazy_instance_helpers.h"

#define LAZY_INSTANCE_INITIALIZER \
  {}

namespace base {

namespace internal {

template <typename Type>
struct DestructorAtExitLazyInstanceTraits {
  static constexpr bool kRegisterOnExit = true;

  static Type* New(void* instance) { return new (instance) Type(); }
  static void Delete(Type* instance) { instance->~Type(); }
};

template <typename Type>
struct LeakyLazyInstanceTraits {
  static constexpr bool kRegisterOnExit = false;

  static Type* New(void* instance) { return new (instance) Type(); }
  static void Delete(Type* instance) {}
};

}  // namespace internal

template <typename Type,
          typename Traits = internal::DestructorAtExitLazyInstanceTraits<Type>>
class LazyInstance {
 public:
  // Kept an aggregate so that LAZY_INSTANCE_INITIALIZER initialises it at
  // compile time, before any constructor of static objects runs.
  using Leaky = LazyInstance<Type, internal::LeakyLazyInstanceTraits<Type>>;

  Type& Get() { return *Pointer(); }

  Type* Pointer() {
    for (;;) {
      uintptr_t value = private_instance_.load(std::memory_order_acquire);
      if (value > internal::kLazyInstanceStateCreating)
        return reinterpret_cast<Type*>(value);
      if (internal::NeedsLazyInstance(&private_instance_)) {
        Type* instance;
        try {
          instance = Traits::New(private_buf_);
        } catch (...) {
          internal::AbortLazyInstance(&private_instance_);
          throw;
        }
        internal::CompleteLazyInstance(
            &private_instance_, reinterpret_cast<uintptr_t>(instance),
            Traits::kRegisterOnExit ? &OnExit : nullptr, this);
        return instance;
      }
    }
  }

  bool IsCreated() const {
    return private_instance_.load(std::memory_order_acquire) >
           internal::kLazyInstanceStateCreating;
  }

  // Public only to keep the class an aggregate; not part of the interface.
  std::atomic<uintptr_t> private_instance_;
  alignas(Type) char private_buf_[sizeof(Type)];

 private:
  static void OnExit(void* lazy_instance) {
    auto* me = static_cast<LazyInstance*>(lazy_instance);
    Traits::Delete(reinterpret_cast<Type*>(
        me->private_instance_.load(std::memory_order_acquire)));
    me->private_instance_.store(0, std::memory_order_release);
  }
};

}  // namespace base

#endif  // BASE_THREADING_LAZY_INSTANCE_H_
