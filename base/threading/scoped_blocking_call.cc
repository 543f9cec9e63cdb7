/*
 * Tracks, per thread, an observer and the innermost live scope, from which previous_scope_ leads
 * outwards. Scopes must end in reverse order on their own thread, because each destructor puts
 * back the scope its constructor found.
 */
#include "base/threading/scoped_blocking_call.h"

#include "base/threading/lazy_instance.h"
#include "base/threading/thread_local.h"

namespace base::internal {

namespace {

LazyInstance<ThreadLocalPointer<BlockingObserver>>::Leaky g_blocking_observer =
    LAZY_INSTANCE_INITIALIZER;

LazyInstance<ThreadLocalPointer<BlockingCallScope>>::Leaky
    g_last_blocking_scope = LAZY_INSTANCE_INITIALIZER;

}  // namespace

void SetBlockingObserverForCurrentThread(BlockingObserver* observer) {
  g_blocking_observer.Get().Set(observer);
}

// Will-block is inherited, so for WILL_BLOCK, MAY_BLOCK, WILL_BLOCK nested in that order the
// innermost reports no upgrade.
BlockingCallScope::BlockingCallScope(BlockingType blocking_type)
    : blocking_observer_(g_blocking_observer.Get().Get()),
      previous_scope_(g_last_blocking_scope.Get().Get()),
      is_will_block_(blocking_type == BlockingType::WILL_BLOCK ||
                     (previous_scope_ && previous_scope_->is_will_block_)) {
  g_last_blocking_scope.Get().Set(this);
  if (!blocking_observer_) return;
  if (!previous_scope_) {
    blocking_observer_->BlockingStarted(blocking_type);
  } else if (blocking_type == BlockingType::WILL_BLOCK &&
             !previous_scope_->is_will_block_) {
    blocking_observer_->BlockingTypeUpgraded();
  }
}

BlockingCallScope::~BlockingCallScope() {
  g_last_blocking_scope.Get().Set(previous_scope_);
  // Uses the observer captured at construction, so the one told of the start also hears the end.
  if (blocking_observer_ && !previous_scope_)
    blocking_observer_->BlockingEnded();
}

}  // namespace base::internal
