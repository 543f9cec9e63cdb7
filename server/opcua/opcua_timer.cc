#include "server/opcua/opcua_timer.h"

#include <new>

#include "server/opcua/opcua_conversions.h"
#include "server/opcua/stack/opcua_stack.h"

namespace opcua {

namespace {

// What the stack timer calls; freed by the kill callback, which the stack
// runs once after the last tick.
struct TimerShim {
  std::function<void()> callable;
};

OpcUa_StatusCode OnTimerTick(void* data, OpcUa_Timer, OpcUa_UInt32) {
  auto* shim = static_cast<TimerShim*>(data);
  try {
    shim->callable();
  } catch (...) {
    // A tick has no one to answer; the next tick tries again.
  }
  return OpcUa_Good;
}

OpcUa_StatusCode OnTimerKill(void* data, OpcUa_Timer, OpcUa_UInt32) {
  delete static_cast<TimerShim*>(data);
  return OpcUa_Good;
}

}  // namespace

void Timer::StartTimer(uint32_t period_ms,
                       const std::function<void()>& callable,
                       OpcUa_Timer* timer) {
  StopTimer(timer);
  auto* shim = new (std::nothrow) TimerShim{callable};
  if (!shim) throw StatusCodeException(OpcUa_BadOutOfMemory);
  OpcUa_StatusCode status =
      OpcUa_Timer_Create(timer, period_ms, &OnTimerTick, &OnTimerKill, shim);
  if (OpcUa_IsBad(status)) {
    delete shim;
    *timer = 0;
    throw StatusCodeException(status);
  }
}

void Timer::StopTimer(OpcUa_Timer* timer) {
  if (*timer) OpcUa_Timer_Delete(timer);
  *timer = 0;
}

}  // namespace opcua
