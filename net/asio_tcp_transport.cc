/*
 * Carries TCP over the io loop with two kinds of core: one moves the bytes of a connection through
 * the shared stream core, the other only listens and wraps accepted sockets in new transports. The
 * transport makes a fresh core when opened, unless it was built around an accepted socket, whose
 * core exists from the start. A connection resolves, connects and then moves data; a listener
 * resolves, binds and then accepts in a loop. Completion handlers hold a strong reference to their
 * core and test its closed flag first, since a result may already be queued when the core closes.
 */
#include "net/asio_tcp_transport.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/logging.h"
#include "net/asio_io_core.h"

namespace net {

using boost::asio::ip::tcp;

namespace {

// Accept failures that say the process or the system ran short of
// descriptors, buffers or memory: they pass, so the listener waits a little
// and accepts again instead of dying.
bool IsResourceShortage(const boost::system::error_code& error) {
  // Error numbers have meaning only within their category, so a resolver error with the same
  // number must not match here. Success has value 0 and ends in the default branch.
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Network errors of one pending connection that Linux reports from accept:
// they concern that connection only, so the listener accepts the next one.
bool IsConnectionError(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A TCP connection: connects to the first resolved address that answers, or
// wraps an accepted socket.
class AsioTcpTransport::ActiveCore : public IoCore<tcp::socket> {
 public:
  ActiveCore(boost::asio::io_context& io_context, std::string host,
             std::string service)
      : IoCore(io_context),
        host_(std::move(host)),
        service_(std::move(service)),
        resolver_(io_context) {}

  // The socket is already connected, so the core is open at once, but it reads nothing until Open
  // supplies a delegate.
  ActiveCore(boost::asio::io_context& io_context, tcp::socket socket)
      : IoCore(io_context), resolver_(io_context) {
    io_object_ = std::move(socket);
    open_ = true;
  }

  tcp::endpoint GetLocalEndpoint() const {
    // The overload with an error code does not throw; a socket that is not open yields an empty
    // endpoint.
    boost::system::error_code error;
    tcp::endpoint endpoint = io_object_.local_endpoint(error);
    return error ? tcp::endpoint() : endpoint;
  }

  // Core:
  void Open(Transport::Delegate& delegate) override {
    delegate_ = &delegate;
    // OnTransportOpened is not called on this path; only OnConnected reports it, after an outgoing
    // connect.
    if (open_) {
      // An accepted connection: data flows from now on.
      StartWriting();
      StartReading();
      return;
    }
    resolver_.async_resolve(
        host_, service_, tcp::resolver::address_configured,
        [core = self<ActiveCore>()](const boost::system::error_code& error,
                                    tcp::resolver::results_type results) {
          core->OnResolved(error, std::move(results));
        });
  }

 private:
  void OnResolved(const boost::system::error_code& error,
                  tcp::resolver::results_type results) {
    // Cancelling the resolver cannot recall a handler that is already queued with a success, hence
    // the test of the closed flag as well.
    if (closed_ || error == boost::asio::error::operation_aborted) return;
    if (error) {
      Fail(SystemErrorToError(error));
      return;
    }
    // Tries the resolved endpoints in order until one connects; the handler sees an error only
    // when none did.
    boost::asio::async_connect(
        io_object_, results,
        [core = self<ActiveCore>()](const boost::system::error_code& error,
                                    const tcp::endpoint&) {
          core->OnConnectComplete(error);
        });
  }

  void OnConnectComplete(const boost::system::error_code& error) {
    if (closed_ || error == boost::asio::error::operation_aborted) return;
    if (error) {
      Fail(SystemErrorToError(error));
      return;
    }
    // Bytes written while connecting were only queued; this call starts sending them, after the
    // delegate has heard of the opening.
    OnConnected();
  }

  // Core: what the peer acknowledged. Bytes handed to the system wait in
  // its buffers, megabytes on a fast link, until the peer takes them.
  uint64_t SentByteCount() const override {
    // Takes the bytes still in the socket's send queue off those handed to the system: with 10000
    // handed over and 3000 queued, the result is 7000. When the queue cannot be read, as after a
    // close, the full count is returned, so the value may jump up then.
    const uint64_t handed = IoCore::SentByteCount();
    int queued = 0;
    if (!io_object_.is_open() ||
        ::ioctl(const_cast<tcp::socket&>(io_object_).native_handle(), TIOCOUTQ,
                &queued) != 0 ||
        queued < 0) {
      return handed;
    }
    // The system may already hold bytes whose write has not reported its progress yet. With 0
    // counted and 500 queued, the minimum gives 0 where a plain subtraction would wrap around.
    return handed - std::min<uint64_t>(handed, static_cast<uint64_t>(queued));
  }

 private:
  // IoCore:
  void CloseIo() override {
    // Reached from Close and from both failure paths, possibly before the socket was ever opened,
    // so errors from cancel and close are expected and dropped.
    open_ = false;
    resolver_.cancel();
    boost::system::error_code ignored;
    io_object_.cancel(ignored);
    io_object_.close(ignored);
  }

  const std::string host_;
  const std::string service_;
  tcp::resolver resolver_;
};

// A listener: binds the first resolved address that allows it and hands
// every accepted connection to the delegate.
class AsioTcpTransport::PassiveCore : public Core {
 public:
  PassiveCore(boost::asio::io_context& io_context, std::string host,
              std::string service)
      : io_context_(io_context),
        host_(std::move(host)),
        service_(std::move(service)),
        resolver_(io_context),
        acceptor_(io_context),
        retry_timer_(io_context) {}

  tcp::endpoint GetLocalEndpoint() const {
    boost::system::error_code error;
    tcp::endpoint endpoint = acceptor_.local_endpoint(error);
    return error ? tcp::endpoint() : endpoint;
  }

  // Core:
  bool IsOpen() const override { return listening_; }
  bool IsClosed() const override { return closed_; }

  void Open(Transport::Delegate& delegate) override {
    delegate_ = &delegate;
    // Not a passive query: an empty host binds the loopback addresses.
    resolver_.async_resolve(
        host_, service_, tcp::resolver::address_configured,
        [core = self()](const boost::system::error_code& error,
                        tcp::resolver::results_type results) {
          core->OnResolved(error, std::move(results));
        });
  }

  void Close() override {
    // The delegate is forgotten before anything is cancelled and gets no OnTransportClosed for a
    // close it asked for.
    listening_ = false;
    closed_ = true;
    delegate_ = nullptr;
    resolver_.cancel();
    boost::system::error_code error;
    retry_timer_.cancel(error);
    if (error)
      LOG(WARNING) << "Accept retry cancel failed: " << error.message();
    CloseAcceptor();
  }

  // A listener carries no data itself; bytes pass only through the transports it hands out.
  int Read(char* buffer, size_t size) override { return ERR_ACCESS_DENIED; }
  size_t BytesToRead() const override { return 0; }
  size_t WriteQueueSize() const override { return 0; }
  int Write(const char* data, size_t size) override {
    return ERR_ACCESS_DENIED;
  }

 private:
  std::shared_ptr<PassiveCore> self() {
    return std::static_pointer_cast<PassiveCore>(shared_from_this());
  }

  void OnResolved(const boost::system::error_code& error,
                  const tcp::resolver::results_type& results) {
    if (closed_ || error == boost::asio::error::operation_aborted) return;
    if (error) {
      OnError(SystemErrorToError(error));
      return;
    }
    // Reported when the resolver found nothing at all.
    boost::system::error_code last_error = boost::asio::error::fault;
    for (const auto& entry : results) {
      if (TryListen(entry.endpoint(), last_error)) break;
      CloseAcceptor();
    }
    if (last_error) {
      OnError(SystemErrorToError(last_error));
      return;
    }
    // Set before the callback so that the delegate finds the listener open; if it closes the
    // listener there, StartAccept does nothing.
    listening_ = true;
    if (delegate_) delegate_->OnTransportOpened();
    StartAccept();
  }

  bool TryListen(const tcp::endpoint& endpoint,
                 boost::system::error_code& error) {
    acceptor_.open(endpoint.protocol(), error);
    if (error) return false;
    boost::system::error_code ignored;
    // Failing to set an option does not stop the listener; only open, bind and listen decide the
    // result.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ignored);
    // Keeps an IPv6 listener from also taking IPv4 connections on its port.
    if (endpoint.protocol() == tcp::v6())
      acceptor_.set_option(boost::asio::ip::v6_only(true), ignored);
    acceptor_.bind(endpoint, error);
    if (error) return false;
    acceptor_.listen(tcp::acceptor::max_listen_connections, error);
    return !error;
  }

  void StartAccept() {
    if (closed_) return;
    // One accept is pending at a time; OnAccepted starts the next, at once or through the timer,
    // unless the listener has closed or failed.
    acceptor_.async_accept(
        [core = self()](const boost::system::error_code& error,
                        tcp::socket socket) {
          core->OnAccepted(error, std::move(socket));
        });
  }

  void OnAccepted(const boost::system::error_code& error, tcp::socket socket) {
    if (closed_ || error == boost::asio::error::operation_aborted) return;
    if (IsConnectionError(error)) {
      StartAccept();
      return;
    }
    // The waiting connection can stay in the backlog when descriptors run out, so accepting again
    // at once could fail in a tight loop. The listener still counts as open during the delay.
    if (IsResourceShortage(error)) {
      LOG(WARNING) << "Accept failed (" << error.message()
                   << "), accepting again in " << kAcceptRetryDelayMs << " ms";
      retry_timer_.expires_after(
          std::chrono::milliseconds(kAcceptRetryDelayMs));
      retry_timer_.async_wait(
          [core = self()](const boost::system::error_code& error) {
            // A cancelled timer reports an error and ends here; if it had already expired, the
            // closed flag checked in StartAccept stops it.
            if (!error) core->StartAccept();
          });
      return;
    }
    if (error) {
      OnError(SystemErrorToError(error));
      return;
    }
    auto transport =
        std::make_unique<AsioTcpTransport>(io_context_, std::move(socket));
    // The delegate owns the transport now; one it did not keep is gone.
    if (delegate_) delegate_->OnTransportAccepted(std::move(transport));
    // The delegate may have closed the listener inside the callback; StartAccept checks for that.
    StartAccept();
  }

  // Ends the listener for good. State is settled and the delegate detached before the call, which
  // comes last, so the delegate finds a closed core and is told once.
  void OnError(Error error) {
    listening_ = false;
    closed_ = true;
    CloseAcceptor();
    if (Transport::Delegate* delegate = std::exchange(delegate_, nullptr))
      delegate->OnTransportClosed(error);
  }

  void CloseAcceptor() {
    // Closing also aborts a pending accept, whose handler then returns without starting another.
    if (!acceptor_.is_open()) return;
    boost::system::error_code error;
    acceptor_.close(error);
    if (error) LOG(WARNING) << "Listener close failed: " << error.message();
  }

  boost::asio::io_context& io_context_;
  const std::string host_;
  const std::string service_;
  Transport::Delegate* delegate_ = nullptr;
  tcp::resolver resolver_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  bool listening_ = false;
  bool closed_ = false;
};

AsioTcpTransport::AsioTcpTransport(boost::asio::io_context& io_context,
                                   std::string host, std::string service,
                                   bool active)
    : AsioTransport(io_context),
      host_(std::move(host)),
      service_(std::move(service)),
      active_(active) {}

AsioTcpTransport::AsioTcpTransport(boost::asio::io_context& io_context,
                                   tcp::socket socket)
    : AsioTransport(io_context), active_(false), accepted_(true) {
  boost::system::error_code error;
  // The peer's address must be read before the socket is moved into the core below.
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (!error) remote_address_ = remote.address().to_string();
  AdoptCore(std::make_shared<ActiveCore>(io_context, std::move(socket)));
}

AsioTcpTransport::~AsioTcpTransport() = default;

// OK means only that opening has started; resolve, connect and bind failures arrive later through
// the delegate.
Error AsioTcpTransport::Open(Delegate& delegate) {
  if (accepted_) {
    // The accepted socket is the only connection this transport can have.
    if (!core_ || core_->IsClosed()) return ERR_SOCKET_NOT_CONNECTED;
    core_->Open(delegate);
    return OK;
  }
  // A closed core never becomes usable again, so every Open of such a transport starts with a new
  // one.
  DropCore();
  if (active_)
    AdoptCore(std::make_shared<ActiveCore>(io_context_, host_, service_));
  else
    AdoptCore(std::make_shared<PassiveCore>(io_context_, host_, service_));
  core_->Open(delegate);
  return OK;
}

std::string AsioTcpTransport::GetName() const { return "TCP"; }

bool AsioTcpTransport::IsActive() const { return active_; }

tcp::endpoint AsioTcpTransport::GetLocalEndpoint() const {
  if (!core_) return tcp::endpoint();
  // The casts are unchecked and must match the core types chosen in Open and in the constructor:
  // an accepted transport is not active, yet holds an ActiveCore.
  if (active_ || accepted_)
    return static_cast<const ActiveCore&>(*core_).GetLocalEndpoint();
  return static_cast<const PassiveCore&>(*core_).GetLocalEndpoint();
}

}  // namespace net
