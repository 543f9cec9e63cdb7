// Builds transports from parsed transport strings. One factory is created
// by the server before anything else and destroyed after everything else;
// the session manager and the links ask it for their transports. Used on
// the io thread.

#ifndef NET_TRANSPORT_FACTORY_H_
#define NET_TRANSPORT_FACTORY_H_

#include <memory>

namespace net {

class Logger;
class Transport;
class TransportString;

class TransportFactory {
 public:
  virtual ~TransportFactory() = default;

  // A new, unopened transport, or null when the string describes no usable
  // transport. `logger` may be null.
  virtual std::unique_ptr<Transport> CreateTransport(
      const TransportString& transport_string, Logger* logger) = 0;
};

}  // namespace net

#endif  // NET_TRANSPORT_FACTORY_H_
