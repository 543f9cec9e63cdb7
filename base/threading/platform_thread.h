// Static services for the calling thread: naming it, sleeping and yielding.
// Every function acts on the thread that calls it.

#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <pthread.h>
#include <sys/types.h>

#include <string>

#include "base/time/time.h"

namespace base {

using PlatformThreadHandle = pthread_t;
using PlatformThreadId = pid_t;

class PlatformThread {
 public:
  PlatformThread() = delete;

  // The longest name the system keeps, in bytes, without the terminator.
  static constexpr size_t kMaxNameLength = 15;

  // Names the calling thread for debuggers, `ps` and /proc. `name` is UTF-8;
  // the system keeps at most 15 bytes, so a longer name is cut at the last
  // character boundary that fits.
  // Every thread the program starts calls this first, so it also runs the
  // thread start hook (see below) on the calling thread.
  static void SetName(const std::string& name);

  // A function that each thread runs as it names itself, for per-thread set
  // up of process-wide facilities (the crash handler's signal stack). It
  // may run more than once on a thread and must tolerate that. Null: none.
  using ThreadStartHook = void (*)();
  static void SetThreadStartHook(ThreadStartHook hook);

  // The part of `name` that SetName hands to the system.
  static std::string TruncateName(const std::string& name);

  // Sleeps at least `duration`; never returns early.
  static void Sleep(TimeDelta duration);

  // Offers the rest of the time slice to other threads.
  static void Yield();

  // The calling thread's handle.
  static PlatformThreadHandle CurrentHandle();

  // The calling thread's system-wide id.
  static PlatformThreadId CurrentId();
};

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
