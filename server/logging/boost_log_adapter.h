// `BoostLogAdapter`: the server's `Logger` interface written onto one
// Boost.Log channel, for the components (address space, devices,
// transports) that log through `Logger`. Owned by shared pointer by whoever
// hands it to those components; any thread (the underlying logger locks).
//
// A session's adapter folds by kind (fold_by_kind.h): every Debug and Info
// line its client causes is folded by its format (or, unformatted, by its
// text), whatever the values; audit lines and Warnings are not.
//
// Header only, like log.h, so that node managers and device code can make
// one without linking the process library.

#ifndef SERVER_LOGGING_BOOST_LOG_ADAPTER_H_
#define SERVER_LOGGING_BOOST_LOG_ADAPTER_H_

#include <boost/log/attributes/attribute_value_impl.hpp>
#include <cstdarg>
#include <string>
#include <utility>

#include "base/strings/stringprintf.h"
#include "common/logger.h"
#include "server/logging/fold_by_kind.h"
#include "server/logging/log.h"

class BoostLogAdapter : public Logger {
 public:
  enum class Fold { kByText, kByKind };

  explicit BoostLogAdapter(const char* channel, Fold fold = Fold::kByText)
      : logger_(MakeBoostLogger(channel ? channel : "")), fold_(fold) {}

  // `Logger` severities map 1 -> Warning, 2 -> Error, 3 -> Critical; 0,
  // kLogSeverityAudit (marked AuditRecord) and anything else -> Info.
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
    Mark(record, severity, kFoldByMessage);
    Push(std::move(record), message ? message : "");
  }

  void WriteV(LogSeverity severity, const char* format, va_list args) override
      __attribute__((format(printf, 3, 0))) {
    auto record = logger_.open_record(boost::log::keywords::severity =
                                          MapSeverity(severity));
    // The text is formatted only once the core wants the record.
    if (!record) return;
    Mark(record, severity, format);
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
  void Mark(boost::log::record& record, LogSeverity severity,
            const char* kind) const {
    auto& values = record.attribute_values();
    if (severity == kLogSeverityAudit) {
      values.insert(
          kAuditAttribute,
          boost::log::attributes::make_attribute_value(std::string("1")));
    } else if (fold_ == Fold::kByKind && MapSeverity(severity) < kLogWarning) {
      values.insert(kFoldByAttribute,
                    boost::log::attributes::make_attribute_value(
                        std::string(kind ? kind : "")));
    }
  }

  void Push(boost::log::record&& record, const std::string& text) {
    boost::log::record_ostream stream(record);
    stream << text;
    stream.flush();
    logger_.push_record(std::move(record));
  }

  BoostLogger logger_;
  const Fold fold_;
};

#endif  // SERVER_LOGGING_BOOST_LOG_ADAPTER_H_
