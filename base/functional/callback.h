// Bound callbacks: a function or method with some arguments bound in
// advance (see bind.h), run later with the rest.
//
// - OnceCallback<R(Args...)> is move-only and run at most once, as an
//   rvalue: std::move(cb).Run(args...). Running consumes it.
// - RepeatingCallback<R(Args...)> may be copied (copies share the bound
//   state) and run any number of times; it converts to a OnceCallback.
//
// A callback is a value owned by whoever holds it. It may be moved to and
// destroyed on any thread; the bound state goes with its last reference.

#ifndef BASE_FUNCTIONAL_CALLBACK_H_
#define BASE_FUNCTIONAL_CALLBACK_H_

#include <cstddef>
#include <utility>

#include "base/functional/callback_forward.h"
#include "base/functional/callback_internal.h"

namespace base {

template <typename R, typename... Args>
class OnceCallback<R(Args...)> : public internal::CallbackBase {
 public:
  using ResultType = R;
  using RunType = R(Args...);
  using PolymorphicInvoke = R (*)(internal::BindStateBase*, Args&&...);

  constexpr OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}  // NOLINT(runtime/explicit)

  explicit OnceCallback(internal::BindStateBase* bind_state)
      : internal::CallbackBase(bind_state) {}

  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;

  // A repeating callback may stand where a once callback is expected.
  OnceCallback(RepeatingCallback<RunType> other)  // NOLINT(runtime/explicit)
      : internal::CallbackBase(std::move(other)) {}
  OnceCallback& operator=(RepeatingCallback<RunType> other) {
    static_cast<internal::CallbackBase&>(*this) = std::move(other);
    return *this;
  }

  // Runs the callback and leaves it null. Running a null callback is a
  // fatal error.
  R Run(Args... args) && {
    CheckNotNull();
    // Move the state out first: the callback is consumed even if the bound
    // function destroys the object that held it.
    OnceCallback cb = std::move(*this);
    PolymorphicInvoke f =
        reinterpret_cast<PolymorphicInvoke>(cb.polymorphic_invoke());
    return f(cb.bind_state_.get(), std::forward<Args>(args)...);
  }
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> : public internal::CallbackBaseCopyable {
 public:
  using ResultType = R;
  using RunType = R(Args...);
  using PolymorphicInvoke = R (*)(internal::BindStateBase*, Args&&...);

  constexpr RepeatingCallback() = default;
  RepeatingCallback(std::nullptr_t) {}  // NOLINT(runtime/explicit)

  explicit RepeatingCallback(internal::BindStateBase* bind_state)
      : internal::CallbackBaseCopyable(bind_state) {}

  RepeatingCallback(const RepeatingCallback&) = default;
  RepeatingCallback& operator=(const RepeatingCallback&) = default;
  RepeatingCallback(RepeatingCallback&&) noexcept = default;
  RepeatingCallback& operator=(RepeatingCallback&&) noexcept = default;

  // Runs the callback; it stays usable. Running a null callback is a fatal
  // error.
  R Run(Args... args) const& {
    CheckNotNull();
    // Hold a reference for the call: the bound function may reset or
    // destroy this callback.
    ScopedRefPtr<internal::BindStateBase> state = bind_state_;
    PolymorphicInvoke f =
        reinterpret_cast<PolymorphicInvoke>(polymorphic_invoke());
    return f(state.get(), std::forward<Args>(args)...);
  }

  // Runs the callback and leaves it null.
  R Run(Args... args) && {
    CheckNotNull();
    RepeatingCallback cb = std::move(*this);
    PolymorphicInvoke f =
        reinterpret_cast<PolymorphicInvoke>(cb.polymorphic_invoke());
    return f(cb.bind_state_.get(), std::forward<Args>(args)...);
  }

  // True when both share one bound state (or both are null).
  bool operator==(const RepeatingCallback& other) const {
    return bind_state_ == other.bind_state_;
  }
};

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_H_
