/*
 * Hands log lines to a wrapped logger on the thread that runs the io_context. WriteF and WriteV
 * format on the caller's thread and end in Write, which copies the text because the line may be
 * written after the call has returned.
 */
#include "server/device/iec61850/sync_logger.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <utility>

#include "base/strings/stringprintf.h"

namespace iec61850 {

SyncLogger::SyncLogger(std::shared_ptr<Logger> logger,
                       boost::asio::io_context& io_context)
    : logger_(std::move(logger)), io_context_(io_context) {}

void SyncLogger::Write(LogSeverity severity, const char* message) {
  // dispatch() runs inline on the io thread and posts from anywhere else.
  boost::asio::dispatch(
      io_context_, [logger = logger_, severity, text = std::string(message ? message : "")] {
        // Without a logger the line is dropped.
        if (logger) logger->Write(severity, text.c_str());
      });
}

void SyncLogger::WriteV(LogSeverity severity, const char* format,
                        va_list args) {
  Write(severity, base::StringPrintV(format, args).c_str());
}

void SyncLogger::WriteF(LogSeverity severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(severity, format, args);
  va_end(args);
}

}  // namespace iec61850
