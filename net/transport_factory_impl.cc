/*
 * Turns a parsed transport string into an unopened transport object. The factory method picks a
 * builder by the string's type; each builder reads its own keys, checks the one it cannot do
 * without and passes the shared io_context on to the object. A missing essential comes back as
 * null with a warning, while a malformed serial option leaves as an exception, so a caller has two
 * kinds of failure to handle.
 */
#include "net/transport_factory_impl.h"

#include <stdexcept>
#include <string>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/sys_string_conversions.h"
#include "net/asio_tcp_transport.h"
#include "net/pipe_transport.h"
#include "net/serial_transport.h"
#include "net/transport_string.h"

namespace net {

namespace {

constexpr char16_t kPipeNamePrefix[] = u"\\\\.\\pipe\\";
constexpr int kMaxPort = 65535;

std::unique_ptr<Transport> CreateTcpTransport(
    boost::asio::io_context& io_context, const TransportString& ts,
    bool active) {
  // GetInt gives 0 for an absent, bare or malformed port, so this one range check covers those as
  // well as real numbers such as -1 or 65536. The host is not checked, because a listening string
  // like "TCP;Passive;Port=2000" has none.
  int port = ts.GetInt(TransportString::kPort);
  if (port <= 0 || port > kMaxPort) {
    LOG(WARNING) << "TCP port is not specified";
    return nullptr;
  }
  return std::make_unique<AsioTcpTransport>(
      io_context, ts.GetString(TransportString::kHost).as_string(),
      base::IntToString(port), active);
}

std::unique_ptr<Transport> CreateSerialTransport(
    boost::asio::io_context& io_context, const TransportString& ts) {
  using boost::asio::serial_port_base;
  std::string name = ts.GetString(TransportString::kName).as_string();
  if (name.empty()) {
    LOG(WARNING) << "Serial port name is not specified";
    return nullptr;
  }

  // An option is set only when its key is present; the others stay unset.
  SerialPortOptions options;
  if (ts.Has(TransportString::kBaudRate)) {
    // A negative number wraps to a huge rate, which the port refuses at
    // open time like any other rate it does not support.
    options.baud_rate = serial_port_base::baud_rate(
        static_cast<unsigned>(ts.GetInt(TransportString::kBaudRate)));
  }
  // A text that is no number reads as 0 here, which the asio constructor rejects just as it does
  // 9, so "ByteSize=x" throws too.
  if (ts.Has(TransportString::kByteSize)) {
    options.character_size = serial_port_base::character_size(
        static_cast<unsigned>(ts.GetInt(TransportString::kByteSize)));
  }
  if (ts.Has(TransportString::kParity)) {
    options.parity =
        serial_port_base::parity(static_cast<serial_port_base::parity::type>(
            ParseParity(ts.GetString(TransportString::kParity))));
  }
  if (ts.Has(TransportString::kStopBits)) {
    options.stop_bits = serial_port_base::stop_bits(
        static_cast<serial_port_base::stop_bits::type>(
            ParseStopBits(ts.GetString(TransportString::kStopBits))));
  }
  if (ts.Has(TransportString::kFlowControl)) {
    options.flow_control = serial_port_base::flow_control(
        static_cast<serial_port_base::flow_control::type>(
            ParseFlowControl(ts.GetString(TransportString::kFlowControl))));
  }
  return std::make_unique<SerialTransport>(io_context, std::move(name),
                                           std::move(options));
}

std::unique_ptr<Transport> CreatePipeTransport(
    boost::asio::io_context& io_context, const TransportString& ts,
    bool active) {
  base::string16 name =
      base::SysNativeMBToWide(ts.GetString(TransportString::kName));
  if (name.empty()) {
    LOG(WARNING) << "Pipe name is not specified";
    return nullptr;
  }
  auto transport = std::make_unique<PipeTransport>(io_context);
  // The second argument is the server role, the inverse of `active`: "PIPE;Name=link1;Passive"
  // creates the server end of \\.\pipe\link1.
  transport->Init(kPipeNamePrefix + name, !active);
  return transport;
}

}  // namespace

TransportFactoryImpl::TransportFactoryImpl(boost::asio::io_context& io_context)
    : io_context_(io_context) {}

std::unique_ptr<Transport> TransportFactoryImpl::CreateTransport(
    const TransportString& transport_string, Logger* logger) {
  // "Active" is not looked at: a string with both keys is passive, one with neither is active.
  bool active = !transport_string.Has(TransportString::kPassive);
  switch (transport_string.GetType()) {
    case TransportString::TCP:
    case TransportString::NONE:
      return CreateTcpTransport(io_context_, transport_string, active);
    case TransportString::SERIAL:
      return CreateSerialTransport(io_context_, transport_string);
    case TransportString::PIPE:
      return CreatePipeTransport(io_context_, transport_string, active);
    case TransportString::UDP:
      return nullptr;
  }
  return nullptr;
}

// The numbers are those of asio's parity enum (none, odd, even), because the caller casts them
// straight to it.
int ParseParity(base::StringPiece text) {
  if (base::EqualsCaseInsensitiveASCII(text, "No")) return 0;
  if (base::EqualsCaseInsensitiveASCII(text, "Even")) return 2;
  if (base::EqualsCaseInsensitiveASCII(text, "Odd")) return 1;
  throw std::invalid_argument("Wrong parity string");
}

// Texts are compared, not numbers, so "1.0" throws. The results follow asio's order one,
// onepointfive, two.
int ParseStopBits(base::StringPiece text) {
  if (text == "1") return 0;
  if (text == "1.5") return 1;
  if (text == "2") return 2;
  throw std::invalid_argument("Wrong stop bits string");
}

// Cast by the caller to asio's enum, where 1 is software and 2 hardware flow control.
int ParseFlowControl(base::StringPiece text) {
  if (text == "No") return 0;
  if (text == "XON/XOFF") return 1;
  if (text == "Hardware") return 2;
  throw std::invalid_argument("Wrong flow control string");
}

}  // namespace net
