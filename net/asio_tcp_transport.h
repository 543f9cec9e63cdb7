// TCP over Boost.Asio: a connecting transport (resolves its host and tries
// the addresses in order), a listening transport (hands every accepted
// connection to its delegate as a new transport) and the transport of an
// accepted connection (already connected; reads start when its new owner
// opens it). Created by the transport factory and by a listener.
//
// io thread only.

#ifndef NET_ASIO_TCP_TRANSPORT_H_
#define NET_ASIO_TCP_TRANSPORT_H_

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "net/asio_transport.h"

namespace net {

class AsioTcpTransport : public AsioTransport {
 public:
  // A listener whose accept fails for lack of descriptors, buffers or
  // memory waits this long before accepting again.
  static constexpr int kAcceptRetryDelayMs = 100;

  // A connecting (`active`) or listening transport. `host` may be empty:
  // a listener then binds the loopback addresses. `service` is the port as
  // decimal text.
  AsioTcpTransport(boost::asio::io_context& io_context, std::string host,
                   std::string service, bool active);

  // The transport of an accepted connection: connected, not active.
  AsioTcpTransport(boost::asio::io_context& io_context,
                   boost::asio::ip::tcp::socket socket);

  ~AsioTcpTransport() override;

  // Transport:
  // Builds a new core, unless this is an accepted connection opened for the
  // first time. An accepted connection cannot be opened again after its
  // core closed: ERR_SOCKET_NOT_CONNECTED.
  Error Open(Delegate& delegate) override;
  std::string GetName() const override;
  bool IsActive() const override;
  std::string GetRemoteAddress() const override { return remote_address_; }

  // The bound address of a listener or the local end of a connection; a
  // default endpoint when there is none. Tells which port 0 picked.
  boost::asio::ip::tcp::endpoint GetLocalEndpoint() const;

  const std::string& host() const { return host_; }
  const std::string& service() const { return service_; }

 private:
  class ActiveCore;
  class PassiveCore;

  const std::string host_;
  const std::string service_;
  const bool active_;
  // Made for an accepted connection: its socket is its only connection.
  const bool accepted_ = false;
  // The peer's address of an accepted connection, taken at accept.
  std::string remote_address_;
};

}  // namespace net

#endif  // NET_ASIO_TCP_TRANSPORT_H_
