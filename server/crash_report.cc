#include "server/crash_report.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/threading/platform_thread.h"
#include "common/win_util.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS,
                                 SIGFPE,  SIGILL,  SIGTRAP};

// The report's path: the logs directory with its separator, fixed at
// installation, followed by the file name that the handler fills in.
constexpr size_t kCrashPathCapacity = 4096 + 64;
char g_crash_path[kCrashPathCapacity];
size_t g_crash_path_prefix = 0;

std::atomic<int64_t> g_crash_utc_offset{0};
// The system id of the thread that writes the report; 0 while none does.
std::atomic<pid_t> g_crash_writer{0};

int64_t LocalUtcOffset() {
  const time_t now = time(nullptr);
  struct tm local = {};
  if (!localtime_r(&now, &local)) return 0;
  return local.tm_gmtoff;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void CrashCivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 -
       day_of_era / 146096) /
      365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  *day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

char* CrashPutDigits(char* out, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

void CrashAppendThreadName(const char* path) {
  char name[17] = {};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  char line[64] = "Thread name: ";
  size_t length = strlen(line);
  const size_t name_length = strnlen(name, sizeof(name) - 1);
  memcpy(line + length, name, name_length);
  length += name_length;
  line[length++] = '\n';
  ssize_t written = write(fd, line, length);
  (void)written;
  close(fd);
}

// Each thread's alternate signal stack, so that the handler also runs after
// a stack overflow. Released when the thread ends.
struct CrashSignalStack {
  ~CrashSignalStack() {
    if (!memory) return;
    stack_t disable = {};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    munmap(memory, size);
  }
  void* memory = nullptr;
  size_t size = 0;
};

thread_local CrashSignalStack t_crash_signal_stack;

void SetUpCrashSignalStack() {
  CrashSignalStack& stack = t_crash_signal_stack;
  if (stack.memory) return;
  stack_t current = {};
  // A stack set up by someone else (a sanitizer runtime) stays.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
    return;
  // Room for the report writer and the unwinder, well above the minimum.
  const long minimum = sysconf(_SC_SIGSTKSZ);
  const size_t size = std::max<size_t>(
      64 * 1024, minimum > 0 ? static_cast<size_t>(minimum) * 4 : 0);
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t alternate = {};
  alternate.ss_sp = memory;
  alternate.ss_size = size;
  if (sigaltstack(&alternate, nullptr) != 0) {
    munmap(memory, size);
    return;
  }
  stack.memory = memory;
  stack.size = size;
}

}  // namespace

size_t FormatCrashReportName(int64_t unix_seconds, int64_t utc_offset_seconds,
                             char* buffer, size_t size) {
  static constexpr char kPrefix[] = "server_";
  static constexpr char kSuffix[] = ".dmp";
  // "server_" + 8 + "_" + 6 + ".dmp" and the terminator.
  constexpr size_t kLength = sizeof(kPrefix) - 1 + 8 + 1 + 6 + sizeof(kSuffix) - 1;
  if (size < kLength + 1) return 0;
  // Keeps the arithmetic far from overflow; years stay four digits.
  constexpr int64_t kLimit = int64_t{1} << 40;
  if (unix_seconds < -kLimit || unix_seconds > kLimit ||
      utc_offset_seconds < -86400 || utc_offset_seconds > 86400)
    return 0;
  const int64_t local = unix_seconds + utc_offset_seconds;
  int64_t days = local / 86400;
  int64_t second_of_day = local % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  int64_t year;
  int month, day;
  CrashCivilFromDays(days, &year, &month, &day);
  if (year < 1 || year > 9999) return 0;

  char* out = buffer;
  memcpy(out, kPrefix, sizeof(kPrefix) - 1);
  out += sizeof(kPrefix) - 1;
  out = CrashPutDigits(out, year, 4);
  out = CrashPutDigits(out, month, 2);
  out = CrashPutDigits(out, day, 2);
  *out++ = '_';
  out = CrashPutDigits(out, second_of_day / 3600, 2);
  out = CrashPutDigits(out, second_of_day / 60 % 60, 2);
  out = CrashPutDigits(out, second_of_day % 60, 2);
  memcpy(out, kSuffix, sizeof(kSuffix));
  return kLength;
}

void CrashFilter(int signal_number, siginfo_t* info, void* ucontext) {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t writer = 0;
  if (!g_crash_writer.compare_exchange_strong(writer, self)) {
    // Another thread writes the report and then ends the process.
    if (writer != self) {
      for (;;) pause();
    }
    // A second crash inside the writer: end without a report.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    return;
  }

  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  const size_t prefix = g_crash_path_prefix;
  if (FormatCrashReportName(now.tv_sec, g_crash_utc_offset.load(),
                            g_crash_path + prefix,
                            kCrashPathCapacity - prefix) != 0) {
    // Nothing could report a failed write.
    WriteMiniDump(g_crash_path, signal_number, info, ucontext);
    CrashAppendThreadName(g_crash_path);
  }

  // The signal is blocked while its handler runs: the raised one arrives
  // with the default action as the handler returns, so the process ends by
  // it (and a fault would recur there anyway).
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

CrashReporter::CrashReporter(const base::FilePath& logs_dir) {
  const std::string& directory = logs_dir.value();
  g_crash_path_prefix = 0;
  // A directory too long for the buffer leaves the current directory.
  if (!directory.empty() && directory.size() + 2 < kCrashPathCapacity - 64) {
    memcpy(g_crash_path, directory.data(), directory.size());
    g_crash_path_prefix = directory.size();
    if (directory.back() != '/') g_crash_path[g_crash_path_prefix++] = '/';
  }
  g_crash_path[g_crash_path_prefix] = '\0';
  g_crash_utc_offset.store(LocalUtcOffset());
  g_crash_writer.store(0);

  SetUpCrashSignalStack();
  base::PlatformThread::SetThreadStartHook(&SetUpCrashSignalStack);

  struct sigaction action = {};
  action.sa_sigaction = &CrashFilter;
  // No SA_RESETHAND: a second thread crashing with the same signal must
  // reach the handler and wait instead of ending the process before the
  // report is written. The handler restores the default action itself.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kCrashSignals); ++i)
    sigaction(kCrashSignals[i], &action, &previous_[i]);

  refresher_ = std::thread(&CrashReporter::RefreshLoop, this);
}

CrashReporter::~CrashReporter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  refresher_.join();
  for (size_t i = 0; i < std::size(kCrashSignals); ++i)
    sigaction(kCrashSignals[i], &previous_[i], nullptr);
  base::PlatformThread::SetThreadStartHook(nullptr);
}

void CrashReporter::RefreshLoop() {
  base::PlatformThread::SetName("CrashReport");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::minutes(1),
                         [this] { return stopping_; })) {
    g_crash_utc_offset.store(LocalUtcOffset());
  }
}
