// The untyped core of bound callbacks: the shared, reference-counted bound
// state and the handle that callbacks keep to it. Used only by callback.h
// and bind.h. References may be taken and released on any thread; the state
// is destroyed on the thread that drops its last reference.

#ifndef BASE_FUNCTIONAL_CALLBACK_INTERNAL_H_
#define BASE_FUNCTIONAL_CALLBACK_INTERNAL_H_

#include <atomic>
#include <cstdint>

#include "base/memory/scoped_refptr.h"

namespace base::internal {

// The state of one bound callback: its count, then three functions that the
// typed BindState fills in: the invoker, the destructor of the whole state
// and the cancellation query. The bound functor and arguments follow in the
// derived BindState.
class BindStateBase {
 public:
  // The invoker's real type depends on the callback's signature; it is
  // stored untyped and cast back by the callback that runs it.
  using InvokeFuncStorage = void (*)();

  BindStateBase(const BindStateBase&) = delete;
  BindStateBase& operator=(const BindStateBase&) = delete;

  void AddRef() const { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      destructor_(this);
  }

  // True when running the callback has become pointless, e.g. its weak
  // receiver is gone.
  bool IsCancelled() const { return query_cancellation_(this); }

  InvokeFuncStorage polymorphic_invoke() const { return polymorphic_invoke_; }

 protected:
  BindStateBase(InvokeFuncStorage polymorphic_invoke,
                void (*destructor)(const BindStateBase*),
                bool (*query_cancellation)(const BindStateBase*));
  ~BindStateBase() = default;

 private:
  // A new state holds one reference, which the first callback adopts.
  mutable std::atomic<int32_t> ref_count_{1};
  InvokeFuncStorage polymorphic_invoke_;
  void (*destructor_)(const BindStateBase*);
  bool (*query_cancellation_)(const BindStateBase*);
};

// One reference to a bound state, or none for a null callback. Move-only;
// CallbackBaseCopyable adds sharing copies.
class CallbackBase {
 public:
  CallbackBase(CallbackBase&& c) noexcept;
  CallbackBase& operator=(CallbackBase&& c) noexcept;

  bool is_null() const { return !bind_state_; }
  explicit operator bool() const { return !is_null(); }

  // True when the callback is null or its bound receiver is gone.
  bool IsCancelled() const;

  // Releases the bound state; the callback becomes null.
  void Reset();

 protected:
  constexpr CallbackBase() = default;
  // Adopts the state's initial reference.
  explicit CallbackBase(BindStateBase* bind_state);
  CallbackBase(const CallbackBase& c);
  CallbackBase& operator=(const CallbackBase& c);
  ~CallbackBase();

  BindStateBase::InvokeFuncStorage polymorphic_invoke() const {
    return bind_state_->polymorphic_invoke();
  }

  // Dies with a clear message when a null callback is run.
  void CheckNotNull() const;

  ScopedRefPtr<BindStateBase> bind_state_;
};

// Copies share the bound state and add a reference.
class CallbackBaseCopyable : public CallbackBase {
 public:
  CallbackBaseCopyable(const CallbackBaseCopyable& c) = default;
  CallbackBaseCopyable(CallbackBaseCopyable&& c) noexcept = default;
  CallbackBaseCopyable& operator=(const CallbackBaseCopyable& c) = default;
  CallbackBaseCopyable& operator=(CallbackBaseCopyable&& c) noexcept = default;

 protected:
  constexpr CallbackBaseCopyable() = default;
  explicit CallbackBaseCopyable(BindStateBase* bind_state)
      : CallbackBase(bind_state) {}
  ~CallbackBaseCopyable() = default;
};

}  // namespace base::internal

#endif  // BASE_FUNCTIONAL_CALLBACK_INTERNAL_H_
