#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/threading/platform_thread.h"

namespace base {

namespace {
std::atomic<PlatformThread::ThreadStartHook> g_thread_start_hook{nullptr};
}  // namespace

// static
std::string PlatformThread::TruncateName(const std::string& name) {
  if (name.size() <= kMaxNameLength) return name;
  // Back off over UTF-8 continuation bytes (10xxxxxx) so that no character
  // is split: the byte at the cut must start a character.
  size_t cut = kMaxNameLength;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
    --cut;
  return name.substr(0, cut);
}

// static
void PlatformThread::SetName(const std::string& name) {
  // Failure leaves the old name, which only tools read; nothing to report.
  pthread_setname_np(pthread_self(), TruncateName(name).c_str());
  if (ThreadStartHook hook = g_thread_start_hook.load()) hook();
}

// static
void PlatformThread::SetThreadStartHook(ThreadStartHook hook) {
  g_thread_start_hook.store(hook);
}

// static
void PlatformThread::Sleep(TimeDelta duration) {
  // The first test uses the same reading as the end time, so that any
  // positive duration sleeps at least once.
  TimeTicks now = TimeTicks::Now();
  const TimeTicks end = now + duration;
  for (; now < end; now = TimeTicks::Now()) {
    // Whole milliseconds, rounded up, so that a short sleep still sleeps a
    // millisecond, as callers that poll in 1 ms steps expect.
    int64_t ms = (end - now).InMillisecondsRoundedUp();
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000 * 1000);
    // An interrupted sleep is resumed by the loop from the clock.
    nanosleep(&ts, nullptr);
  }
}

// static
void PlatformThread::Yield() { sched_yield(); }

// static
PlatformThreadHandle PlatformThread::CurrentHandle() { return pthread_self(); }

// static
PlatformThreadId PlatformThread::CurrentId() {
  return static_cast<PlatformThreadId>(syscall(SYS_gettid));
}

}  // namespace base
