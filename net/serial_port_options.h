// The serial settings a serial transport applies when its port opens. Each
// member is either absent (the port keeps its setting) or holds a value.
// A plain value type.

#ifndef NET_SERIAL_PORT_OPTIONS_H_
#define NET_SERIAL_PORT_OPTIONS_H_

#include <boost/asio/serial_port_base.hpp>
#include <optional>

namespace net {

struct SerialPortOptions {
  std::optional<boost::asio::serial_port_base::baud_rate> baud_rate;
  std::optional<boost::asio::serial_port_base::flow_control> flow_control;
  std::optional<boost::asio::serial_port_base::parity> parity;
  std::optional<boost::asio::serial_port_base::stop_bits> stop_bits;
  std::optional<boost::asio::serial_port_base::character_size> character_size;
};

}  // namespace net

#endif  // NET_SERIAL_PORT_OPTIONS_H_
