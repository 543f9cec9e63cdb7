// The transport library's logging interface, shaped like the server's
// `Logger`, and the one process-wide `NullLogger` that message readers write
// to by default. The server gives the transport library no output: its few
// warnings go through the base library's log statements instead.
//
// `GetNullLogger` may be called from any thread; the instance is made once
// on first use and only read afterwards.

#ifndef NET_LOGGER_H_
#define NET_LOGGER_H_

#include <cstdarg>
#include <memory>

#include "common/logger.h"

namespace net {

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Write(LogSeverity severity, const char* message) = 0;
  virtual void WriteV(LogSeverity severity, const char* format,
                      va_list arguments)
      __attribute__((format(printf, 3, 0))) = 0;
  // Formats the arguments and forwards them to `WriteV`.
  virtual void WriteF(LogSeverity severity, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
};

// Discards everything it is given.
class NullLogger final : public Logger {
 public:
  void Write(LogSeverity severity, const char* message) override {}
  void WriteV(LogSeverity severity, const char* format,
              va_list arguments) override {}
  void WriteF(LogSeverity severity, const char* format, ...) override {}
};

// The shared `NullLogger`, created on first use and released at exit.
const std::shared_ptr<Logger>& GetNullLogger();

}  // namespace net

#endif  // NET_LOGGER_H_
