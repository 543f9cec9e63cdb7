// `BoostLogAdapter`: the server's `Logger` interface written onto one
// Boost.Log channel, for the components (address space, devices,
// transports) that log through `Logger`. Owned by shared pointer by whoever
// hands it to those components; any thread (the underlying logger locks).
//
// Header only, like log.h, so that node managers and device code can make
// one without linking the process library.

#ifndef SERVER_LOGGING_BOOST_LOG_ADAPTER_H_
#define SERVER_LOGGING_BOOST_LOG_ADAPTER_H_

#include <cstdarg>
#include <string>
#include <utility>

#include "base/strings/stringprintf.h"
#include "common/logger.h"
#include "server/logging/log.h"

class BoostLogAdapter : public Logger {
 public:
  explicit BoostLogAdapter(const char* channel)
      : logger_(MakeBoostLogger(channel ? channel : "")) {}

  // `Logger` severities map 1 -> Warning, 2 -> Error, 3 -> Critical; 0 and
  // anything else -> Info.
  static int MapSeverity(LogSeverity severity) {
    switch (severity) {
      case kLogSeverityWarning:
        return kLogWarning;
      case kLogSeverityError:
        return kLogError;
      case kLogSeverityCritical:
        return kLogCritical;
      default:
        return kLogInfo;
    }
  }

  // Logger:
  void Write(LogSeverity severity, const char* message) override {
    auto record = logger_.open_record(boost::log::keywords::severity =
                                          MapSeverity(severity));
    if (!record) return;
    Push(std::move(record), message ? message : "");
  }

  void WriteV(LogSeverity severity, const char* format, va_list args) override
      __attribute__((format(printf, 3, 0))) {
    auto record = logger_.open_record(boost::log::keywords::severity =
                                          MapSeverity(severity));
    // The text is formatted only once the core wants the record.
    if (!record) return;
    Push(std::move(record), base::StringPrintV(format, args));
  }

  void WriteF(LogSeverity severity, const char* format, ...) override
      __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    WriteV(severity, format, args);
    va_end(args);
  }

 private:
  void Push(boost::log::record&& record, const std::string& text) {
    boost::log::record_ostream stream(record);
    stream << text;
    stream.flush();
    logger_.push_record(std::move(record));
  }

  BoostLogger logger_;
};

#endif  // SERVER_LOGGING_BOOST_LOG_ADAPTER_H_
