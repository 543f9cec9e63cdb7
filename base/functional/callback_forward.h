// Forward declarations of the callback types, for headers that only name
// them.

#ifndef BASE_FUNCTIONAL_CALLBACK_FORWARD_H_
#define BASE_FUNCTIONAL_CALLBACK_FORWARD_H_

namespace base {

template <typename Signature>
class OnceCallback;

template <typename Signature>
class RepeatingCallback;

// Callbacks without arguments or result.
using OnceClosure = OnceCallback<void()>;
using RepeatingClosure = RepeatingCallback<void()>;

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_FORWARD_H_
