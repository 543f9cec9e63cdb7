// Marks a span of the calling thread during which it may block or will
// block (a wait on an event, for instance), and tells the thread's blocking
// observer, if one is set, when blocking starts, is upgraded and ends. The
// scopes of one thread nest; they live on the stack of that thread. No
// thread of this server has an observer, so a scope only keeps this
// thread-local bookkeeping.

#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_H_

namespace base {

enum class BlockingType {
  // The call may block (e.g. reading a file that is likely cached).
  MAY_BLOCK = 0,
  // The call will block (e.g. waiting on an event).
  WILL_BLOCK = 1,
};

namespace internal {

// Told about the blocking spans of the thread it is set for.
class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;

  // The outermost scope began, of the given kind.
  virtual void BlockingStarted(BlockingType blocking_type) = 0;
  // A will-block scope began inside a may-block one.
  virtual void BlockingTypeUpgraded() = 0;
  // The outermost scope ended.
  virtual void BlockingEnded() = 0;
};

// Sets (or, with null, clears) the calling thread's observer. Not owned; it
// must outlive its registration.
void SetBlockingObserverForCurrentThread(BlockingObserver* observer);

class BlockingCallScope {
 public:
  explicit BlockingCallScope(BlockingType blocking_type);
  BlockingCallScope(const BlockingCallScope&) = delete;
  BlockingCallScope& operator=(const BlockingCallScope&) = delete;
  ~BlockingCallScope();

  bool is_will_block() const { return is_will_block_; }

 private:
  BlockingObserver* const blocking_observer_;
  BlockingCallScope* const previous_scope_;
  const bool is_will_block_;
};

}  // namespace internal

// The public name of a blocking span.
class ScopedBlockingCall : public internal::BlockingCallScope {
 public:
  explicit ScopedBlockingCall(BlockingType blocking_type)
      : internal::BlockingCallScope(blocking_type) {}
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_H_
