// The base library's own diagnostic log and its fatal checks. It is separate
// from the server's log: nothing written here reaches "server.log".
//
// A log statement, LOG(WARNING) << "text", builds one base::LogMessage on the
// caller's thread and writes the finished line when the statement ends:
//   [MMDD/HHMMSS.mmm:SEVERITY:file(line)] text
// (local time) to "debug.log" in the executable's directory, or in the current
// directory when that cannot be opened. ERROR and FATAL lines also go to
// standard error. The file is opened once, by the first message, and stays
// open; each message is one append-mode write, so the messages of different
// threads never interleave.
//
// A failed CHECK writes a FATAL line that begins with "Check failed: " and
// carries a symbolised stack trace, then raises SIGTRAP, which ends the
// process (or hands it to a crash handler that the executable installed).
// DCHECKs are checks in debug builds only (compiled out with NDEBUG).
//
// Any thread may log; there are no settings to change.

#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <cstddef>
#include <sstream>
#include <string>
#include <type_traits>

namespace base {

// Named LOGGING_* because <syslog.h> defines LOG_INFO and LOG_WARNING as
// macros.
using LogSeverity = int;
inline constexpr LogSeverity LOGGING_INFO = 0;
inline constexpr LogSeverity LOGGING_WARNING = 1;
inline constexpr LogSeverity LOGGING_ERROR = 2;
inline constexpr LogSeverity LOGGING_FATAL = 3;
inline constexpr LogSeverity LOGGING_NUM_SEVERITIES = 4;

#if defined(NDEBUG) && !defined(DCHECK_ALWAYS_ON)
inline constexpr bool kDCheckIsOn = false;
#else
inline constexpr bool kDCheckIsOn = true;
#endif

// "INFO", "WARNING", "ERROR", "FATAL"; "UNKNOWN" for any other number.
const char* LogSeverityName(LogSeverity severity);

// Whether a statement of `severity` is written. With the fixed settings every
// severity is.
bool ShouldCreateLogMessage(LogSeverity severity);

// One message being built. Lives for one statement on the caller's thread; its
// destructor writes it (and, for FATAL, ends the process).
class LogMessage {
 public:
  // A log statement.
  LogMessage(const char* file, int line, LogSeverity severity);
  // A failed check: FATAL, "Check failed: ", `condition` and ". ".
  LogMessage(const char* file, int line, const char* condition);
  // A failed comparison check: FATAL, "Check failed: " and `*text`, which the
  // message takes over (made by MakeCheckOpString).
  LogMessage(const char* file, int line, std::string* text);

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  ~LogMessage();

  std::ostream& stream() { return stream_; }
  LogSeverity severity() const { return severity_; }

 private:
  void Init(const char* file, int line);

  LogSeverity severity_;
  std::ostringstream stream_;
  const char* file_;
  int line_;
  int saved_errno_;
};

// Lets a streamed statement be the second operand of "?:", whose other
// operand is void. `&` binds more weakly than `<<` and more strongly than `?:`.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

// Writes a value the way a failed comparison check shows it.
template <typename T>
void MakeCheckOpValueString(std::ostream* os, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    (*os) << "nullptr";
  } else if constexpr (std::is_enum_v<T>) {
    (*os) << static_cast<std::underlying_type_t<T>>(value);
  } else {
    (*os) << value;
  }
}

// "expression (value1 vs. value2)" on the heap, for a failed comparison.
template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2,
                               const char* expression) {
  std::ostringstream ss;
  ss << expression << " (";
  MakeCheckOpValueString(&ss, v1);
  ss << " vs. ";
  MakeCheckOpValueString(&ss, v2);
  ss << ")";
  return new std::string(ss.str());
}

// The result of a comparison check: null when it holds, otherwise the text of
// the failure, which the LogMessage then owns.
class CheckOpResult {
 public:
  explicit CheckOpResult(std::string* message = nullptr) : message_(message) {}
  explicit operator bool() const { return message_ == nullptr; }
  std::string* message() { return message_; }

 private:
  std::string* message_;
};

#define BASE_DEFINE_CHECK_OP_IMPL(name, op)                          \
  template <typename T1, typename T2>                                \
  inline CheckOpResult Check##name##Impl(const T1& v1, const T2& v2, \
                                         const char* expression) {   \
    if (v1 op v2) [[likely]]                                         \
      return CheckOpResult();                                        \
    return CheckOpResult(MakeCheckOpString(v1, v2, expression));     \
  }
BASE_DEFINE_CHECK_OP_IMPL(EQ, ==)
BASE_DEFINE_CHECK_OP_IMPL(NE, !=)
BASE_DEFINE_CHECK_OP_IMPL(LE, <=)
BASE_DEFINE_CHECK_OP_IMPL(LT, <)
BASE_DEFINE_CHECK_OP_IMPL(GE, >=)
BASE_DEFINE_CHECK_OP_IMPL(GT, >)
#undef BASE_DEFINE_CHECK_OP_IMPL

// Only for tests: forgets the open log file and makes `primary_path` the file
// the next message tries first (the current directory stays the fallback).
// An empty path restores the default, "debug.log" beside the executable.
void ResetLogFileForTesting(const std::string& primary_path);

// The path of the log file as it stands: where the next message goes, or
// where the open file was opened. Empty before the first message.
std::string GetLogFilePathForTesting();

}  // namespace base

// Streams only when `condition` holds; otherwise the operands are not
// evaluated.
#define BASE_LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::base::LogMessageVoidify() & (stream)

#define LOG_IS_ON(severity) \
  (::base::ShouldCreateLogMessage(::base::LOGGING_##severity))

#define LOG_STREAM(severity) \
  ::base::LogMessage(__FILE__, __LINE__, ::base::LOGGING_##severity).stream()

#define LOG(severity) \
  BASE_LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity))
#define LOG_IF(severity, condition) \
  BASE_LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity) && (condition))

#define DLOG(severity)                   \
  BASE_LAZY_STREAM(LOG_STREAM(severity), \
                   (::base::kDCheckIsOn) && LOG_IS_ON(severity))
#define DLOG_IF(severity, condition)                                \
  BASE_LAZY_STREAM(LOG_STREAM(severity), (::base::kDCheckIsOn) &&   \
                                             LOG_IS_ON(severity) && \
                                             (condition))

#define CHECK(condition)                                           \
  BASE_LAZY_STREAM(                                                \
      ::base::LogMessage(__FILE__, __LINE__, #condition).stream(), \
      !(condition))

// The switch keeps a following "else" from binding to the hidden "if".
#define BASE_CHECK_OP(name, op, val1, val2)                                  \
  switch (0)                                                                 \
  case 0:                                                                    \
  default:                                                                   \
    if (::base::CheckOpResult base_check_op_result =                         \
            ::base::Check##name##Impl((val1), (val2),                        \
                                      #val1 " " #op " " #val2))              \
      ;                                                                      \
    else                                                                     \
      ::base::LogMessage(__FILE__, __LINE__, base_check_op_result.message()) \
          .stream()

#define CHECK_EQ(val1, val2) BASE_CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) BASE_CHECK_OP(NE, !=, val1, val2)
#define CHECK_LE(val1, val2) BASE_CHECK_OP(LE, <=, val1, val2)
#define CHECK_LT(val1, val2) BASE_CHECK_OP(LT, <, val1, val2)
#define CHECK_GE(val1, val2) BASE_CHECK_OP(GE, >=, val1, val2)
#define CHECK_GT(val1, val2) BASE_CHECK_OP(GT, >, val1, val2)

#if defined(NDEBUG) && !defined(DCHECK_ALWAYS_ON)
#define DCHECK_IS_ON() 0
// Compiled but never run, so the operands stay type-checked and used.
#define DCHECK(condition) \
  BASE_LAZY_STREAM(LOG_STREAM(FATAL), false && !(condition))
#define BASE_DCHECK_OP(name, op, val1, val2) \
  BASE_LAZY_STREAM(LOG_STREAM(FATAL), false && !((val1)op(val2)))
#else
#define DCHECK_IS_ON() 1
#define DCHECK(condition) CHECK(condition)
#define BASE_DCHECK_OP(name, op, val1, val2) BASE_CHECK_OP(name, op, val1, val2)
#endif

#define DCHECK_EQ(val1, val2) BASE_DCHECK_OP(EQ, ==, val1, val2)
#define DCHECK_NE(val1, val2) BASE_DCHECK_OP(NE, !=, val1, val2)
#define DCHECK_LE(val1, val2) BASE_DCHECK_OP(LE, <=, val1, val2)
#define DCHECK_LT(val1, val2) BASE_DCHECK_OP(LT, <, val1, val2)
#define DCHECK_GE(val1, val2) BASE_DCHECK_OP(GE, >=, val1, val2)
#define DCHECK_GT(val1, val2) BASE_DCHECK_OP(GT, >, val1, val2)

// Marks code that must not be reached: a check in debug builds.
#define NOTREACHED() DCHECK(false)

#endif  // BASE_LOGGING_H_
