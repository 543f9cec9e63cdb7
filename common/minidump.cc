// The crash-report writer. Everything here may run inside a fatal-signal
// handler: no allocation, no stdio, no locks; only open, write, close,
// getpid, gettid, clock_gettime, backtrace and backtrace_symbols_fd (the
// last two once warmed up, see below).

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "common/win_util.h"

namespace {

// The first backtrace() loads the unwinder, which allocates; do it while the
// process is sound, so that the call in a signal handler does not.
const bool g_backtrace_warmed_up = [] {
  void* frame[1];
  return backtrace(frame, 1) >= 0;
}();

constexpr int kMaxFrames = 64;

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    default:
      return nullptr;
  }
}

// Appends text to the report with plain write(), keeping track of failures.
class ReportWriter {
 public:
  explicit ReportWriter(int fd) : fd_(fd) {}

  bool ok() const { return ok_; }

  void Text(const char* text) { Bytes(text, strlen(text)); }

  void Decimal(int64_t value) {
    char buffer[24];
    char* end = buffer + sizeof(buffer);
    char* p = end;
    // Works on the negative side, which also holds the smallest int64.
    const bool negative = value < 0;
    if (!negative) value = -value;
    do {
      *--p = static_cast<char>('0' - value % 10);
      value /= 10;
    } while (value != 0);
    if (negative) *--p = '-';
    Bytes(p, end - p);
  }

  void Hex(uintptr_t value) {
    char buffer[2 + 2 * sizeof(uintptr_t)];
    char* end = buffer + sizeof(buffer);
    char* p = end;
    do {
      *--p = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    Bytes(p, end - p);
  }

 private:
  void Bytes(const char* data, size_t size) {
    while (ok_ && size > 0) {
      ssize_t written = write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        ok_ = false;
        return;
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
  }

  const int fd_;
  bool ok_ = true;
};

uintptr_t InstructionPointer(const void* ucontext) {
  const auto* context = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(context->uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

}  // namespace

bool WriteMiniDump(const char* path, int signal_number, const siginfo_t* info,
                   const void* ucontext) {
  const int saved_errno = errno;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    errno = saved_errno;
    return false;
  }

  ReportWriter report(fd);
  report.Text("Crash report\nSignal: ");
  report.Decimal(signal_number);
  if (const char* name = SignalName(signal_number)) {
    report.Text(" (");
    report.Text(name);
    report.Text(")");
  }
  if (info) {
    report.Text("\nSignal code: ");
    report.Decimal(info->si_code);
    report.Text("\nFault address: ");
    report.Hex(reinterpret_cast<uintptr_t>(info->si_addr));
  }
  if (ucontext) {
    report.Text("\nInstruction pointer: ");
    report.Hex(InstructionPointer(ucontext));
  }
  report.Text("\nProcess: ");
  report.Decimal(getpid());
  report.Text("\nThread: ");
  report.Decimal(syscall(SYS_gettid));
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  report.Text("\nTime: ");
  report.Decimal(now.tv_sec);
  report.Text(" s since 1970-01-01 UTC\nStack:\n");

  bool ok = report.ok();
  if (ok) {
    void* frames[kMaxFrames];
    const int count = g_backtrace_warmed_up ? backtrace(frames, kMaxFrames) : 0;
    // Writes one line per frame straight to the file, without allocating.
    backtrace_symbols_fd(frames, count, fd);
  }
  // close() failing with EINTR has still released the descriptor.
  if (close(fd) != 0 && errno != EINTR) ok = false;
  errno = saved_errno;
  return ok;
}
