// Three helpers of the server's platform layer: the crash-report writer that
// the process's fatal-signal handler calls, the text of a system error code,
// and the short display text of a `base::Time`. Free functions without state,
// callable on any thread; `WriteMiniDump` also from a signal handler.

#ifndef COMMON_WIN_UTIL_H_
#define COMMON_WIN_UTIL_H_

#include <signal.h>

#include <string>

#include "base/time/time.h"

// Writes a crash report of the running process to `path` (UTF-8, created
// anew, an existing file replaced): the signal, its code and fault address,
// the instruction pointer when `ucontext` is given, the process and the
// crashing thread, and the stack of the calling thread. Uses only
// async-signal-safe calls, so the fatal-signal handler may call it on the
// crashing thread. `info` and `ucontext` are what an SA_SIGINFO handler
// receives; either may be null. Returns false when the file cannot be created
// or fully written; a failed write leaves a partial file behind. Writes no
// log line.
bool WriteMiniDump(const char* path, int signal_number, const siginfo_t* info,
                   const void* ucontext);

// The system's text for an errno value, without trailing line breaks and
// full stops, or "Windows error %d" for a code the system has no text for.
std::string FormatWindowsError(int error_code);

// Flags of `FormatTime`; callers combine them (0x700 local, 0xF00 UTC).
inline constexpr int kFormatTimeDate = 0x100;          // "%02d.%02d.%04d"
inline constexpr int kFormatTimeTime = 0x200;          // "%02d:%02d:%02d"
inline constexpr int kFormatTimeMilliseconds = 0x400;  // ".%03d", with 0x200
inline constexpr int kFormatTimeUtc = 0x800;           // else local time

// The display text of `time`: "" for the null time, "min" and "max" for the
// smallest and largest time whatever the flags, otherwise the parts the
// flags select, e.g. "05.03.2020 14:07:09.042" for 0x700. A time that does
// not convert prints as zeros.
std::string FormatTime(base::Time time, int flags);

#endif  // COMMON_WIN_UTIL_H_
