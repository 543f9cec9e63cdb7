// The crash report: a fatal-signal handler that writes
// "server_YYYYMMDD_HHMMSS.dmp" (local time) into the logs directory through
// `WriteMiniDump`, adds the crashing thread's name, and ends the process by
// the same signal.

#ifndef SERVER_CRASH_REPORT_H_
#define SERVER_CRASH_REPORT_H_

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files/file_path.h"

// Fills `buffer` with the report's file name for `unix_seconds` shifted by
// `utc_offset_seconds` (local time), e.g. "server_20200306_070509.dmp".
// Async-signal-safe. Returns the length written (without the terminator),
// or 0 when `size` is too small or the time is out of range.
size_t FormatCrashReportName(int64_t unix_seconds, int64_t utc_offset_seconds,
                             char* buffer, size_t size);

// The process's unhandled-crash filter, an SA_SIGINFO handler for SIGSEGV,
// SIGABRT, SIGBUS, SIGFPE, SIGILL and SIGTRAP. The first crashing thread
// writes the report; any other thread that crashes meanwhile waits for the
// process to end.
void CrashFilter(int signal_number, siginfo_t* info, void* ucontext);

// Installs `CrashFilter` for the process while it lives. `logs_dir` is
// fixed here; an empty one means the current directory. Gives the calling
// thread, and every thread that names itself later, an alternate signal
// stack, so that a stack overflow is reported too. Caches the local time's
// UTC offset (the handler cannot ask the time-zone database) and refreshes it
// each minute on a thread of its own. One instance at a time.
class CrashReporter {
 public:
  explicit CrashReporter(const base::FilePath& logs_dir);
  ~CrashReporter();

  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

 private:
  void RefreshLoop();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread refresher_;
  struct sigaction previous_[6] = {};
};

#endif  // SERVER_CRASH_REPORT_H_
