// A `Logger` that may be written from any thread and hands every line to
// another `Logger` on the io thread. The IEC 61850 session thread and the
// client library's receive thread log through it, so that the device's
// logger, which is not thread-safe, is only ever used on the io thread.
//
// Each write formats its text on the calling thread; the finished line goes
// to the target inline when the caller already runs the io_context, and is
// posted to it otherwise. Lines from one thread keep their order. The
// io_context must outlive the writes; the target is held until the last
// posted line has been written.

#ifndef SERVER_DEVICE_IEC61850_SYNC_LOGGER_H_
#define SERVER_DEVICE_IEC61850_SYNC_LOGGER_H_

#include <cstdarg>
#include <memory>

#include "common/logger.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace iec61850 {

class SyncLogger final : public Logger {
 public:
  SyncLogger(std::shared_ptr<Logger> logger,
             boost::asio::io_context& io_context);

  // Logger:
  void Write(LogSeverity severity, const char* message) override;
  void WriteV(LogSeverity severity, const char* format, va_list args) override
      __attribute__((format(printf, 3, 0)));
  void WriteF(LogSeverity severity, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));

 private:
  const std::shared_ptr<Logger> logger_;
  boost::asio::io_context& io_context_;
};

}  // namespace iec61850

#endif  // SERVER_DEVICE_IEC61850_SYNC_LOGGER_H_
