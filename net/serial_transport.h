// A serial port as a byte stream over Boost.Asio. The configured name maps
// to a device: a name starting with "/" is used as is, "COMn" is
// "/dev/ttyS{n-1}", any other name is "/dev/" + name. The port is opened
// exclusively; open and its failure are reported to the delegate before
// Open returns. Created by the transport factory.
//
// io thread only.

#ifndef NET_SERIAL_TRANSPORT_H_
#define NET_SERIAL_TRANSPORT_H_

#include <string>

#include "net/asio_transport.h"
#include "net/serial_port_options.h"

namespace net {

class SerialTransport : public AsioTransport {
 public:
  SerialTransport(boost::asio::io_context& io_context, std::string port_name,
                  SerialPortOptions options);
  ~SerialTransport() override;

  // Transport:
  // Closes any previous core and opens the port afresh. OnTransportOpened
  // or OnTransportClosed(ERR_FAILED) reaches the delegate before Open
  // returns OK.
  Error Open(Delegate& delegate) override;
  // The configured port name.
  std::string GetName() const override;
  bool IsActive() const override { return true; }

  const std::string& port_name() const { return port_name_; }
  const SerialPortOptions& options() const { return options_; }

  // The device file of a configured port name.
  static std::string GetDevicePath(const std::string& port_name);

 private:
  class SerialPortCore;

  const std::string port_name_;
  const SerialPortOptions options_;
};

}  // namespace net

#endif  // NET_SERIAL_TRANSPORT_H_
