#include "net/logger.h"

namespace net {

void Logger::WriteF(LogSeverity severity, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteV(severity, format, arguments);
  va_end(arguments);
}

const std::shared_ptr<Logger>& GetNullLogger() {
  // Made once, thread-safely, on first use; released at exit.
  static const std::shared_ptr<Logger> null_logger =
      std::make_shared<NullLogger>();
  return null_logger;
}

}  // namespace net
