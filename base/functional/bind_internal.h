// Implementation of BindOnce and BindRepeating: signature deduction, the
// typed bound state and its invokers. Include bind.h instead.

#ifndef BASE_FUNCTIONAL_BIND_INTERNAL_H_
#define BASE_FUNCTIONAL_BIND_INTERNAL_H_

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/functional/callback_internal.h"
#include "base/memory/weak_ptr.h"

namespace base {
namespace internal {

// Marks a raw pointer receiver whose lifetime the caller guarantees.
template <typename T>
class UnretainedWrapper {
 public:
  // Stores the bare pointer without taking ownership or checking for null.
  explicit UnretainedWrapper(T* o) : ptr_(o) {}
  T* get() const { return ptr_; }

 private:
  T* ptr_;
};

// Carries a parameter pack as a single type for the templates below. It has no members and serves
// only in type computations.
template <typename... Ts>
struct TypeList {};

// Drops the first N types of a list.
template <size_t N, typename List>
struct DropTypeListItemImpl;
// Peels one type per step: dropping 2 from <int, char, bool> goes to 1 with <char, bool>, then to
// 0 with <bool>. Binding more arguments than there are parameters runs out of types and hits the
// undefined primary template, which stops compilation.
template <size_t N, typename T, typename... List>
struct DropTypeListItemImpl<N, TypeList<T, List...>>
    : DropTypeListItemImpl<N - 1, TypeList<List...>> {};
template <typename T, typename... List>
struct DropTypeListItemImpl<0, TypeList<T, List...>> {
  using Type = TypeList<T, List...>;
};
// Needed when every parameter is bound: the specialization above wants at least one remaining
// type.
template <>
struct DropTypeListItemImpl<0, TypeList<>> {
  using Type = TypeList<>;
};

// Turns a return type and a list back into a function type, so void with <int, bool> becomes
// void(int, bool).
template <typename R, typename List>
struct MakeFunctionTypeImpl;
template <typename R, typename... Args>
struct MakeFunctionTypeImpl<R, TypeList<Args...>> {
  using Type = R(Args...);
};

// The signature of a functor, with the receiver as the first parameter of a
// method.
template <typename Functor, typename = void>
struct FunctorTraits;

template <typename R, typename... Args>
struct FunctorTraits<R (*)(Args...)> {
  using ReturnType = R;
  using Params = TypeList<Args...>;
  static constexpr bool is_method = false;
};
// Since C++17 noexcept is part of the function type, so it needs a match of its own.
template <typename R, typename... Args>
struct FunctorTraits<R (*)(Args...) noexcept> : FunctorTraits<R (*)(Args...)> {
};
template <typename R, typename... Args>
struct FunctorTraits<R(Args...)> : FunctorTraits<R (*)(Args...)> {};

// Listing C* first makes the receiver count as one bound argument, whatever kind of pointer is
// really bound. For a method taking (int, bool), Params is <C*, int, bool>, and binding only the
// receiver leaves <int, bool>.
#define BASE_BIND_METHOD_TRAITS(QUALIFIERS)                   \
  template <typename R, typename C, typename... Args>         \
  struct FunctorTraits<R (C::*)(Args...) QUALIFIERS> {        \
    using ReturnType = R;                                     \
    using Params = TypeList<C*, Args...>;                     \
    static constexpr bool is_method = true;                   \
  };                                                          \
  template <typename R, typename C, typename... Args>         \
  struct FunctorTraits<R (C::*)(Args...) QUALIFIERS noexcept> \
      : FunctorTraits<R (C::*)(Args...) QUALIFIERS> {};

// The two expansions cover plain and const methods, each with and without noexcept. Methods with a
// & or && qualifier have no match.
BASE_BIND_METHOD_TRAITS()
BASE_BIND_METHOD_TRAITS(const)
#undef BASE_BIND_METHOD_TRAITS

// Callable objects (lambdas, functors) with one non-template operator().
template <typename F>
struct FunctorTraits<F, std::void_t<decltype(&F::operator())>> {
 private:
  // Takes the call operator's type apart. The class C is left out of Params because the object is
  // the functor itself, not a bound argument. A generic lambda or an overloaded operator() has no
  // single address, so it never gets this far.
  template <typename M>
  struct CallOperator;
  template <typename R, typename C, typename... Args>
  struct CallOperator<R (C::*)(Args...)> {
    using ReturnType = R;
    using Params = TypeList<Args...>;
  };
  // An ordinary lambda lands here, as its call operator is const; a mutable one matches the form
  // above.
  template <typename R, typename C, typename... Args>
  struct CallOperator<R (C::*)(Args...) const>
      : CallOperator<R (C::*)(Args...)> {};
  template <typename R, typename C, typename... Args>
  struct CallOperator<R (C::*)(Args...) noexcept>
      : CallOperator<R (C::*)(Args...)> {};
  template <typename R, typename C, typename... Args>
  struct CallOperator<R (C::*)(Args...) const noexcept>
      : CallOperator<R (C::*)(Args...)> {};
  using Op = CallOperator<decltype(&F::operator())>;

 public:
  using ReturnType = typename Op::ReturnType;
  using Params = typename Op::Params;
  // False although operator() is a member, so that the first bound argument is not taken for a
  // receiver.
  static constexpr bool is_method = false;
};

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<WeakPtr<T>> : std::true_type {};

template <typename T>
struct IsUnretained : std::false_type {};
template <typename T>
struct IsUnretained<UnretainedWrapper<T>> : std::true_type {};

// Hands a bound argument to the call: the pointer of an Unretained wrapper,
// anything else as it is.
template <typename T>
decltype(auto) Unwrap(T&& o) {
  // The type is decayed first because a repeating call passes a const reference, which
  // IsUnretained would not match.
  if constexpr (IsUnretained<std::decay_t<T>>::value)
    return o.get();
  else
    return std::forward<T>(o);
}

// A method bound to a WeakPtr receiver is skipped, and reports itself
// cancelled, once the receiver is gone.
template <bool is_method, typename... BoundArgs>
struct IsWeakMethod : std::false_type {};
// Looks at the first bound argument only, and only for methods. A WeakPtr bound to a free function
// or a lambda is an ordinary argument: the call goes ahead even when it is no longer valid.
template <typename T, typename... Rest>
struct IsWeakMethod<true, T, Rest...> : IsWeakPtr<T> {};

// Holds the functor and the bound arguments behind the untyped base. The base is given plain
// function pointers that cast back to this exact type, the only place where the stored types are
// known.
template <typename Functor, typename... BoundArgs>
struct BindState final : BindStateBase {
  using Traits = FunctorTraits<Functor>;
  static constexpr bool kIsWeakCall =
      IsWeakMethod<Traits::is_method, BoundArgs...>::value;

  template <typename F, typename... Args>
  BindState(InvokeFuncStorage invoke, F&& functor, Args&&... bound_args)
      : BindStateBase(invoke, &Destroy, &QueryCancellation),
        functor_(std::forward<F>(functor)),
        bound_args_(std::forward<Args>(bound_args)...) {}

  static void Destroy(const BindStateBase* self) {
    // Deletes through the full type so that the destructors of the functor and the bound arguments
    // run.
    delete static_cast<const BindState*>(self);
  }

  static bool QueryCancellation(const BindStateBase* base) {
    if constexpr (kIsWeakCall) {
      return !std::get<0>(static_cast<const BindState*>(base)->bound_args_);
    } else {
      // Without a weak receiver there is nothing that could cancel the call.
      return false;
    }
  }

  Functor functor_;
  // In binding order, so for a method index 0 is the receiver.
  std::tuple<BoundArgs...> bound_args_;
};

// Calls the bound functor. A once callback hands its bound arguments over
// by move; a repeating one passes them as const lvalues so that every run
// sees the same values.
template <typename StorageType, typename R, typename... UnboundArgs>
struct Invoker {
  // UnboundArgs belongs to the class and is not deduced here, so && collapses: an int parameter
  // arrives as int&&, a const T& stays const T&. Run has the same parameter types.
  static R RunOnce(BindStateBase* base, UnboundArgs&&... unbound_args) {
    auto* storage = static_cast<StorageType*>(base);
    // The index sequence numbers the tuple: two bound arguments give I = 0, 1.
    return RunImpl<true>(
        storage,
        std::make_index_sequence<
            std::tuple_size_v<decltype(storage->bound_args_)>>(),
        std::forward<UnboundArgs>(unbound_args)...);
  }

  static R Run(BindStateBase* base, UnboundArgs&&... unbound_args) {
    auto* storage = static_cast<StorageType*>(base);
    return RunImpl<false>(
        storage,
        std::make_index_sequence<
            std::tuple_size_v<decltype(storage->bound_args_)>>(),
        std::forward<UnboundArgs>(unbound_args)...);
  }

 private:
  template <bool is_once, size_t... I>
  static R RunImpl(StorageType* storage, std::index_sequence<I...>,
                   UnboundArgs&&... unbound_args) {
    if constexpr (StorageType::kIsWeakCall) {
      // When the receiver is gone there is no value to return, so only void can work.
      static_assert(std::is_void_v<R>,
                    "a method bound to a WeakPtr must return void");
      const auto& weak_receiver = std::get<0>(storage->bound_args_);
      // Tested before any bound argument is moved or the method is called.
      if (!weak_receiver) return;
      InvokeWithReceiver<is_once>(storage, weak_receiver.get(),
                                  std::index_sequence<I...>(),
                                  std::forward<UnboundArgs>(unbound_args)...);
    } else if constexpr (is_once) {
      // Bound arguments come first, then the caller's. Moving allows move-only values such as
      // unique_ptr but leaves the state emptied, so it must not run a second time.
      return std::invoke(
          std::move(storage->functor_),
          Unwrap(std::move(std::get<I>(storage->bound_args_)))...,
          std::forward<UnboundArgs>(unbound_args)...);
    } else {
      // The const view means that a target taking a bound value by non-const reference, or a
      // move-only one by value, does not compile. The functor itself is not const, so a mutable
      // lambda keeps its changes from run to run.
      return std::invoke(
          storage->functor_,
          Unwrap(std::as_const(std::get<I>(storage->bound_args_)))...,
          std::forward<UnboundArgs>(unbound_args)...);
    }
  }

  // Calls the method on `receiver`, skipping the weak receiver (index 0) of
  // the bound arguments.
  template <bool is_once, typename Receiver, size_t First, size_t... I>
  static void InvokeWithReceiver(StorageType* storage, Receiver* receiver,
                                 std::index_sequence<First, I...>,
                                 UnboundArgs&&... unbound_args) {
    if constexpr (is_once) {
      std::invoke(storage->functor_, receiver,
                  Unwrap(std::move(std::get<I>(storage->bound_args_)))...,
                  std::forward<UnboundArgs>(unbound_args)...);
    } else {
      std::invoke(storage->functor_, receiver,
                  Unwrap(std::as_const(std::get<I>(storage->bound_args_)))...,
                  std::forward<UnboundArgs>(unbound_args)...);
    }
  }
};

// Unpacks the list of remaining parameters into the pack that Invoker expects.
template <typename StorageType, typename R, typename List>
struct MakeInvoker;
template <typename StorageType, typename R, typename... UnboundArgs>
struct MakeInvoker<StorageType, R, TypeList<UnboundArgs...>> {
  using Type = Invoker<StorageType, R, UnboundArgs...>;
};

// Works out the callback's signature by removing the bound parameters. A void method taking (int,
// bool), bound to a receiver and 42, has Params <C*, int, bool>; dropping two leaves <bool>, so
// the result is a callback of type void(bool).
template <template <typename> class CallbackT, bool is_once, typename Functor,
          typename... Args>
auto BindImpl(Functor&& functor, Args&&... args) {
  using FunctorType = std::decay_t<Functor>;
  using Traits = FunctorTraits<FunctorType>;
  using State = BindState<FunctorType, std::decay_t<Args>...>;
  using R = typename Traits::ReturnType;
  using Unbound = typename DropTypeListItemImpl<sizeof...(Args),
                                                typename Traits::Params>::Type;
  using RunType = typename MakeFunctionTypeImpl<R, Unbound>::Type;
  using InvokerType = typename MakeInvoker<State, R, Unbound>::Type;

  // Otherwise nothing would be dropped and C* would remain as a parameter of the callback.
  static_assert(!Traits::is_method || sizeof...(Args) > 0,
                "a method needs a bound receiver");

  // Run functions of every signature are stored as this one type. Calling through it is valid only
  // after a cast back to the exact original type, so a change to the parameters of RunOnce or Run
  // must be matched where the pointer is called.
  BindStateBase::InvokeFuncStorage invoke;
  if constexpr (is_once) {
    invoke = reinterpret_cast<BindStateBase::InvokeFuncStorage>(
        &InvokerType::RunOnce);
  } else {
    invoke =
        reinterpret_cast<BindStateBase::InvokeFuncStorage>(&InvokerType::Run);
  }
  // No other pointer to the new state is kept here; the callback is its only holder.
  return CallbackT<RunType>(new State(invoke, std::forward<Functor>(functor),
                                      std::forward<Args>(args)...));
}

}  // namespace internal
}  // namespace base

#endif  // BASE_FUNCTIONAL_BIND_INTERNAL_H_
