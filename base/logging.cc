#include "base/logging.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <vector>

#include "base/debug/debugger.h"
#include "base/debug/stack_trace.h"

namespace base {

namespace {

const char* const kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
static_assert(std::size(kSeverityNames) == LOGGING_NUM_SEVERITIES);

const char kLogFileName[] = "debug.log";

// The log file, process-wide. The descriptor is published once opened and
// never closed; the name and the opening are guarded, so two first messages
// of different threads open the file once.
std::atomic<int> g_log_fd{-1};
std::mutex& OpenLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}
// Guarded by OpenLock(). Empty until the first message picks the default.
std::string& LogFilePath() {
  static std::string* const path = new std::string();
  return *path;
}

// A readlink or getcwd result of unknown length: the buffer grows until the
// text fits.
std::string ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string CurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

// "debug.log" in the executable's directory; empty when that is unknown.
std::string DefaultLogFilePath() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  path.resize(slash + 1);
  return path + kLogFileName;
}

int OpenForAppend(const std::string& path) {
  if (path.empty()) return -1;
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Returns the log file's descriptor, opening it on first use: beside the
// executable, else in the current directory. -1 when neither opens; the next
// message tries again from the current-directory name.
int OpenLogFile() {
  int fd = g_log_fd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;

  std::lock_guard<std::mutex> lock(OpenLock());
  fd = g_log_fd.load(std::memory_order_relaxed);
  if (fd >= 0) return fd;

  std::string& path = LogFilePath();
  if (path.empty()) path = DefaultLogFilePath();
  fd = OpenForAppend(path);
  if (fd < 0) {
    std::string directory = CurrentDirectory();
    if (directory.empty()) return -1;
    if (directory.back() != '/') directory += '/';
    path = directory + kLogFileName;
    fd = OpenForAppend(path);
    if (fd < 0) return -1;
  }
  g_log_fd.store(fd, std::memory_order_release);
  return fd;
}

void WriteAll(int fd, const std::string& text) {
  // One write per message keeps concurrent messages whole; a short or failed
  // write is not retried (nothing could report it).
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
}

// Keeps `buffer` alive in memory until here, so a crash report or core file
// that is written later still holds the message.
[[gnu::noinline]] void Alias(const void* buffer) {
  asm volatile("" : : "r"(buffer) : "memory");
}

// BreakDebugger returned without a debugger: SIGTRAP is ignored, blocked or
// caught by a handler that returned. A failed check must not go back to its
// caller, so the signal gets its default action, and if even that does not
// end the process, it exits.
[[noreturn]] void EndProcessAfterFailedCheck() {
  signal(SIGTRAP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTRAP);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTRAP);
  _exit(128 + SIGTRAP);
}

}  // namespace

const char* LogSeverityName(LogSeverity severity) {
  if (severity >= 0 && severity < LOGGING_NUM_SEVERITIES)
    return kSeverityNames[severity];
  return "UNKNOWN";
}

bool ShouldCreateLogMessage(LogSeverity severity) {
  // The minimum severity is 0 and the file is always a destination.
  return severity >= LOGGING_INFO;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity), file_(file), line_(line), saved_errno_(errno) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, const char* condition)
    : severity_(LOGGING_FATAL), file_(file), line_(line), saved_errno_(errno) {
  Init(file, line);
  stream_ << "Check failed: " << condition << ". ";
}

LogMessage::LogMessage(const char* file, int line, std::string* text)
    : severity_(LOGGING_FATAL), file_(file), line_(line), saved_errno_(errno) {
  Init(file, line);
  stream_ << "Check failed: " << *text;
  delete text;
}

void LogMessage::Init(const char* file, int line) {
  const char* base_name = file ? file : "";
  for (const char* p = base_name; *p; ++p) {
    if (*p == '/' || *p == '\\') base_name = p + 1;
  }

  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local = {};
  localtime_r(&now.tv_sec, &local);

  // The fill stays '0' for the rest of the message.
  stream_.fill('0');
  stream_ << '[' << std::setw(2) << local.tm_mon + 1 << std::setw(2)
          << local.tm_mday << '/' << std::setw(2) << local.tm_hour
          << std::setw(2) << local.tm_min << std::setw(2) << local.tm_sec << '.'
          << std::setw(3) << now.tv_nsec / 1000000 << ':'
          << LogSeverityName(severity_) << ':' << base_name << '(' << line
          << ")] ";
}

LogMessage::~LogMessage() {
  if (severity_ == LOGGING_FATAL && !debug::BeingDebugged()) {
    stream_ << "\n";
    debug::StackTrace().OutputToStream(&stream_);
  }
  stream_ << "\n";
  std::string text = stream_.str();

  if (severity_ >= LOGGING_ERROR) WriteAll(STDERR_FILENO, text);

  int fd = OpenLogFile();
  if (fd >= 0) WriteAll(fd, text);

  if (severity_ == LOGGING_FATAL) {
    char copy[1024];
    size_t size = std::min(text.size(), sizeof(copy) - 1);
    std::memcpy(copy, text.data(), size);
    copy[size] = '\0';
    Alias(copy);

    debug::BreakDebugger();
    // Under a debugger, continuing returns here and the caller goes on.
    if (!debug::BeingDebugged()) EndProcessAfterFailedCheck();
  }

  errno = saved_errno_;
}

void ResetLogFileForTesting(const std::string& primary_path) {
  std::lock_guard<std::mutex> lock(OpenLock());
  int fd = g_log_fd.exchange(-1);
  if (fd >= 0) close(fd);
  LogFilePath() = primary_path;
}

std::string GetLogFilePathForTesting() {
  std::lock_guard<std::mutex> lock(OpenLock());
  return LogFilePath();
}

}  // namespace base
