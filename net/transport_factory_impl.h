// The server's transport factory: TCP (connecting or listening), serial
// ports and pipes, all on one io_context. It only builds objects; nothing is
// opened here. Holds nothing but the io_context reference; used on the io
// thread.

#ifndef NET_TRANSPORT_FACTORY_IMPL_H_
#define NET_TRANSPORT_FACTORY_IMPL_H_

#include <boost/asio/io_context.hpp>
#include <memory>

#include "base/strings/string_piece.h"
#include "net/transport_factory.h"

namespace net {

class TransportFactoryImpl : public TransportFactory {
 public:
  explicit TransportFactoryImpl(boost::asio::io_context& io_context);

  // TransportFactory:
  // A missing port (or one outside 1..65535), serial port name or pipe name
  // gives null after a warning; UDP gives null silently. Serial option texts
  // outside their tables throw `std::invalid_argument`, a "ByteSize" outside
  // 5..8 throws `std::out_of_range`.
  std::unique_ptr<Transport> CreateTransport(
      const TransportString& transport_string, Logger* logger) override;

 private:
  boost::asio::io_context& io_context_;
};

// "No" 0, "Odd" 1, "Even" 2, ignoring ASCII case; otherwise throws
// `std::invalid_argument` "Wrong parity string".
int ParseParity(base::StringPiece text);
// "1" 0, "1.5" 1, "2" 2; otherwise throws `std::invalid_argument`
// "Wrong stop bits string".
int ParseStopBits(base::StringPiece text);
// "No" 0, "XON/XOFF" 1, "Hardware" 2, case-sensitive; otherwise throws
// `std::invalid_argument` "Wrong flow control string".
int ParseFlowControl(base::StringPiece text);

}  // namespace net

#endif  // NET_TRANSPORT_FACTORY_IMPL_H_
