// Binds a function, method or callable object to leading arguments and
// makes a callback of it (see callback.h).
//
//   base::OnceClosure done = base::BindOnce(&Foo::OnDone, weak_ptr, 42);
//   base::RepeatingCallback<void(const base::FilePath&, bool)> cb =
//       base::BindRepeating(&Watcher::OnChange, base::Unretained(this));
//
// A method's first bound argument is its receiver: a raw pointer, a
// base::Unretained pointer, a base::ScopedRefPtr (which keeps the object
// alive) or a base::WeakPtr. Bound to a WeakPtr, the callback does nothing
// once the receiver is gone, and IsCancelled answers true; such methods must
// return void. Bound arguments are stored as decayed copies; a once
// callback moves them into the call, a repeating one passes them as const
// values.

#ifndef BASE_FUNCTIONAL_BIND_H_
#define BASE_FUNCTIONAL_BIND_H_

#include <utility>

#include "base/functional/bind_internal.h"
#include "base/functional/callback.h"

namespace base {

template <typename Functor, typename... Args>
auto BindOnce(Functor&& functor, Args&&... args) {
  return internal::BindImpl<OnceCallback, true>(std::forward<Functor>(functor),
                                                std::forward<Args>(args)...);
}

template <typename Functor, typename... Args>
auto BindRepeating(Functor&& functor, Args&&... args) {
  return internal::BindImpl<RepeatingCallback, false>(
      std::forward<Functor>(functor), std::forward<Args>(args)...);
}

// A receiver whose lifetime the caller guarantees to outlast the callback.
template <typename T>
internal::UnretainedWrapper<T> Unretained(T* o) {
  return internal::UnretainedWrapper<T>(o);
}

}  // namespace base

#endif  // BASE_FUNCTIONAL_BIND_H_
