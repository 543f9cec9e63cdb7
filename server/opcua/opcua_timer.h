// `opcua::Timer`: a repeating stack timer that runs a callable on the stack
// thread until the last reference to its core goes. Dropping the timer from
// inside its own tick is safe: the callable is freed by the stack once that
// tick has returned.

#ifndef SERVER_OPCUA_OPCUA_TIMER_H_
#define SERVER_OPCUA_OPCUA_TIMER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "server/opcua/stack/opcua_platform.h"

namespace opcua {

class Timer {
 public:
  Timer() = default;

  // A started timer running `callable` every `period_ms`. Throws
  // StatusCodeException when the stack timer cannot be made.
  static Timer Make(uint32_t period_ms, std::function<void()> callable);

  explicit operator bool() const { return core_ != nullptr; }
  void reset() { core_.reset(); }

 private:
  // Holds the stack timer; the callable lives in stack-owned callback data
  // that the stack's kill callback frees after the last tick.
  class Core;

  explicit Timer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::shared_ptr<Core> core_;
};

}  // namespace opcua

#endif  // SERVER_OPCUA_OPCUA_TIMER_H_
