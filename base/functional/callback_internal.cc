/*
 * Implements the untyped callback core: a BindStateBase stores the three functions it is given,
 * and a CallbackBase shares, moves or drops one reference to it.
 */
#include "base/functional/callback_internal.h"

#include "base/logging.h"

namespace base::internal {

BindStateBase::BindStateBase(InvokeFuncStorage polymorphic_invoke,
                             void (*destructor)(const BindStateBase*),
                             bool (*query_cancellation)(const BindStateBase*))
    : polymorphic_invoke_(polymorphic_invoke),
      destructor_(destructor),
      query_cancellation_(query_cancellation) {}

// The state is born with a count of one, so taking another reference here would leak it.
CallbackBase::CallbackBase(BindStateBase* bind_state)
    : bind_state_(AdoptRef(bind_state)) {}

CallbackBase::CallbackBase(CallbackBase&& c) noexcept = default;
CallbackBase& CallbackBase::operator=(CallbackBase&& c) noexcept = default;
CallbackBase::CallbackBase(const CallbackBase& c) = default;
CallbackBase& CallbackBase::operator=(const CallbackBase& c) = default;
CallbackBase::~CallbackBase() = default;

bool CallbackBase::IsCancelled() const {
  // Null is tested first because the query needs a state.
  return !bind_state_ || bind_state_->IsCancelled();
}

void CallbackBase::Reset() { bind_state_.reset(); }

void CallbackBase::CheckNotNull() const {
  CHECK(bind_state_) << "running a null callback";
}

}  // namespace base::internal
