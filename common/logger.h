// The server's own logging interface. Devices, links, connections and
// components write their diagnostic lines through a `Logger` they hold by
// shared pointer; the process supplies the concrete sinks. `NestedLogger`
// puts a name in front of each line and hands it to a parent, so chains give
// lines such as "Link 1: [3]: retry 5".
//
// A `NestedLogger` has no lock of its own and is used on one thread (the io
// thread); sinks reached from several threads serialise themselves.

#ifndef COMMON_LOGGER_H_
#define COMMON_LOGGER_H_

#include <cstdarg>
#include <memory>
#include <string>

// Severity of a `Logger` write. A plain int: the interface neither checks
// nor clamps it, the sink decides what other values mean.
using LogSeverity = int;

inline constexpr LogSeverity kLogSeverityNormal = 0;
inline constexpr LogSeverity kLogSeverityWarning = 1;
inline constexpr LogSeverity kLogSeverityError = 2;
inline constexpr LogSeverity kLogSeverityCritical = 3;
// A normal line that records who did what (a login, a log-off, a change of
// configuration): the server's log writes each one with its own time and
// never folds it.
inline constexpr LogSeverity kLogSeverityAudit = 4;

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one finished line.
  virtual void Write(LogSeverity severity, const char* message) = 0;

  // The formatting writes. The defaults format the text once and pass it to
  // `Write`; implementations may override them but must format exactly once.
  virtual void WriteV(LogSeverity severity, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
  virtual void WriteF(LogSeverity severity, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
};

// A `Logger` that prefixes every line with "name: " and forwards it to the
// parent's `Write`. Without a parent it drops everything. The fields are open
// to the owner: device states assign the parent directly and name the logger
// afterwards.
class NestedLogger : public Logger {
 public:
  NestedLogger() = default;
  NestedLogger(std::shared_ptr<Logger> parent, std::string name);

  // A non-empty name makes the prefix name + ": "; an empty one removes it.
  void SetName(std::string name);

  // Logger:
  void Write(LogSeverity severity, const char* message) override;
  void WriteV(LogSeverity severity, const char* format, va_list args) override
      __attribute__((format(printf, 3, 0)));
  void WriteF(LogSeverity severity, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));

  std::shared_ptr<Logger> parent;
  // Empty or a name followed by ": ".
  std::string prefix;
};

#endif  // COMMON_LOGGER_H_
