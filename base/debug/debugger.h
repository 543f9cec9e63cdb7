// Debugger support for the fatal path of the diagnostic log: whether a
// debugger (a ptrace tracer) is attached, and a breakpoint trap. Free
// functions, callable from any thread.

#ifndef BASE_DEBUG_DEBUGGER_H_
#define BASE_DEBUG_DEBUGGER_H_

namespace base::debug {

// True when a tracer is attached to the process (TracerPid in
// /proc/self/status is not 0).
bool BeingDebugged();

// Raises SIGTRAP. Under a debugger the process stops here and continuing
// returns to the caller. Without one the signal's default action ends the
// process, or a crash handler installed by the executable takes over. This
// library installs no handler of its own.
void BreakDebugger();

}  // namespace base::debug

#endif  // BASE_DEBUG_DEBUGGER_H_
