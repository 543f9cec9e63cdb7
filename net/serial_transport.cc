/*
 * Opens a serial device by its configured name and runs it as an asynchronous byte stream. Each
 * open builds a fresh core that owns the port: it opens the device, claims it exclusively and
 * applies the settings that are present, then either announces the connection or closes the port
 * and reports failure. Both outcomes reach the delegate inside the open call, so that path keeps
 * its own references to the core.
 */
#include "net/serial_transport.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <boost/asio/serial_port.hpp>
#include <cerrno>
#include <utility>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "net/asio_io_core.h"

namespace net {

using boost::asio::serial_port;
using boost::asio::serial_port_base;

class SerialTransport::SerialPortCore : public IoCore<serial_port> {
 public:
  SerialPortCore(boost::asio::io_context& io_context, std::string port_name,
                 SerialPortOptions options)
      : IoCore(io_context),
        port_name_(std::move(port_name)),
        options_(std::move(options)) {}

  // Core:
  // Reports the outcome to `delegate` before returning. The delegate may
  // close or destroy the transport meanwhile: this call keeps the core.
  void Open(Transport::Delegate& delegate) override {
    std::shared_ptr<SerialPortCore> keep = self<SerialPortCore>();
    if (!OpenPort()) {
      // The port is released before the callback, so the delegate may open it again at once.
      // delegate_ is set only on success, hence the call through the parameter.
      closed_ = true;
      CloseIo();
      delegate.OnTransportClosed(ERR_FAILED);
      return;
    }
    delegate_ = &delegate;
    OnConnected();
  }

 private:
  // On false after a successful open() the descriptor is still open; Open releases it through
  // CloseIo.
  bool OpenPort() {
    boost::system::error_code error;
    io_object_.open(GetDevicePath(port_name_), error);
    if (error) return false;
    // Another process writing into a field bus would corrupt its frames.
    if (::ioctl(io_object_.native_handle(), TIOCEXCL) != 0) return false;
    return ApplyOptions();
  }

  bool ApplyOptions() {
    if (options_.baud_rate && options_.baud_rate->value() == 0) {
      // Rate 0 means "hang up" to the terminal driver.
      LOG(WARNING) << "Serial port " << port_name_ << ": baud rate 0";
      return false;
    }
    // POSIX termios can express only one or two stop bits (CSTOPB).
    if (options_.stop_bits && options_.stop_bits->value() ==
                                  serial_port_base::stop_bits::onepointfive) {
      LOG(WARNING) << "Serial port " << port_name_
                   << ": 1.5 stop bits are not supported";
      return false;
    }
    // The chain stops at the first refused setting, so later ones are not tried and one warning is
    // logged.
    return Apply(options_.baud_rate, "baud rate") &&
           Apply(options_.flow_control, "flow control") &&
           Apply(options_.parity, "parity") &&
           Apply(options_.stop_bits, "stop bits") &&
           Apply(options_.character_size, "character size");
  }

  template <class Option>
  bool Apply(const std::optional<Option>& option, const char* what) {
    if (!option) return true;
    boost::system::error_code error;
    io_object_.set_option(*option, error);
    if (error) {
      LOG(WARNING) << "Serial port " << port_name_ << ": cannot set " << what
                   << " (" << error.message() << ")";
      return false;
    }
    return true;
  }

  // IoCore:
  void CloseIo() override {
    open_ = false;
    // False when the device never opened: there is no descriptor to flush. Otherwise the flush
    // must precede close, which gives the handle up.
    if (!io_object_.is_open()) return;
    boost::system::error_code ignored;
    io_object_.cancel(ignored);
    // Bytes still queued in the driver belong to a conversation that ended.
    ::tcflush(io_object_.native_handle(), TCIOFLUSH);
    io_object_.close(ignored);
  }

  // The core's own copies, because it can outlive the transport when the delegate destroys that
  // during Open.
  const std::string port_name_;
  const SerialPortOptions options_;
};

SerialTransport::SerialTransport(boost::asio::io_context& io_context,
                                 std::string port_name,
                                 SerialPortOptions options)
    : AsioTransport(io_context),
      port_name_(std::move(port_name)),
      options_(std::move(options)) {}

SerialTransport::~SerialTransport() = default;

Error SerialTransport::Open(Delegate& delegate) {
  // The old core must go first: while it holds the port under TIOCEXCL, opening the same device
  // again would normally be refused.
  DropCore();
  AdoptCore(
      std::make_shared<SerialPortCore>(io_context_, port_name_, options_));
  // The delegate hears the outcome inside and may destroy this transport:
  // nothing of `this` is touched afterwards.
  std::shared_ptr<Core> core = core_;
  core->Open(delegate);
  return OK;
}

std::string SerialTransport::GetName() const { return port_name_; }

// static
std::string SerialTransport::GetDevicePath(const std::string& port_name) {
  if (!port_name.empty() && port_name[0] == '/') return port_name;
  base::StringPiece digits = base::StringPiece(port_name).substr(3);
  // "COM10" gives 10 and so "/dev/ttyS9". The digit check keeps a sign, as in "COM+1", out of the
  // conversion, and number > 0 keeps the subtraction from wrapping: "COM0" falls through to
  // "/dev/COM0".
  unsigned number = 0;
  if (base::StartsWith(port_name, "COM", base::CompareCase::SENSITIVE) &&
      !digits.empty() && base::IsAsciiDigit(digits[0]) &&
      base::StringToUint(digits, &number) && number > 0) {
    return "/dev/ttyS" + base::UintToString(number - 1);
  }
  return "/dev/" + port_name;
}

}  // namespace net
