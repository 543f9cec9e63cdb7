// The one shape of every connection of the server: operator sessions over
// TCP or WebSocket, field-device links over TCP, serial ports and pipes.
// A transport is opened with a delegate (not owned), reports what happens to
// it through that delegate, and is read from and written to. A passive
// transport hands each accepted connection to its delegate as a new,
// unopened transport.
//
// Transports and their delegates live on the io thread; none takes a lock.
// A delegate may close or destroy its transport inside any of its callbacks.

#ifndef NET_TRANSPORT_H_
#define NET_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/base/message_limits.h"
#include "net/base/net_errors.h"

namespace net {

class Transport {
 public:
  class Delegate {
   public:
    virtual void OnTransportOpened() {}
    // `error` is OK or a negative `net::Error`.
    virtual void OnTransportClosed(Error error) {}
    // Bytes are waiting: fetch them with `Read`.
    virtual void OnTransportDataReceived() {}
    // One whole message of a message-oriented transport.
    virtual void OnTransportMessageReceived(const char* data, size_t size) {}
    // A message-oriented transport holds more of a message not yet whole
    // (`GetReadBufferSize`), so that an owner of many connections can bound
    // what they hold together.
    virtual void OnTransportInputHeld() {}
    // The transport queued output of its own (a WebSocket pong), which
    // `GetWriteQueueSize` counts, for the same owner to bound.
    virtual void OnTransportOutputHeld() {}
    // Output left the transport's queue for the system (`GetWriteQueueSize`
    // fell), so that an owner waiting for it to drain is woken rather than
    // looking again and again. Transports without a queue of their own
    // never call it.
    virtual void OnTransportOutputSent() {}
    // Takes ownership of a new, not yet opened transport. The default
    // refuses it: the transport is destroyed and ERR_ACCESS_DENIED returned.
    virtual Error OnTransportAccepted(std::unique_ptr<Transport> transport);

   protected:
    // Users never delete through this interface.
    ~Delegate() = default;
  };

  // A transport destroyed while open releases its resources without calling
  // the delegate.
  virtual ~Transport() = default;

  // Starts the transport. OK means started: success or failure may follow
  // through the delegate, possibly before Open returns. A negative result
  // means nothing was started.
  virtual Error Open(Delegate& delegate) = 0;

  // Stops the transport and forgets the delegate; no delegate call follows.
  virtual void Close() = 0;

  // Copies up to `size` received bytes; the count (0 when nothing waits) or a
  // negative `net::Error`.
  virtual int Read(char* buffer, size_t size) = 0;

  // Queues or sends the bytes (one whole message on a message-oriented
  // transport); the count accepted or a negative `net::Error`.
  virtual int Write(const char* data, size_t size) = 0;

  // A name for logs.
  virtual std::string GetName() const = 0;

  virtual bool IsMessageOriented() const = 0;
  virtual bool IsConnected() const = 0;
  // The transport is the connecting side.
  virtual bool IsActive() const = 0;

  // The largest incoming message taken from now on. A message-oriented
  // transport checks it against the length a peer announces, before any of
  // the payload is buffered, and closes with ERR_MSG_TOO_BIG past it; the
  // others ignore it.
  virtual void SetMaxMessageSize(size_t size) {}

  // The most bytes held for sending from now on (written but not yet taken
  // by the peer or the system). A write that would pass it queues nothing
  // and fails, and the connection closes; transports without a queue of
  // their own ignore it.
  virtual void SetMaxWriteQueueSize(size_t bytes) {}
  // The bytes held for sending now; 0 for transports without a queue of
  // their own. Lets an owner of many connections bound their sum.
  virtual size_t GetWriteQueueSize() const { return 0; }
  // Bytes of output the peer (or the system on its behalf) has taken since
  // the transport opened, counted as they leave; 0 for transports without a
  // queue of their own. A large message stays in GetWriteQueueSize whole
  // until its last byte is sent, while this moves as a slow peer reads it:
  // it tells a peer that reads slowly from one that reads nothing.
  virtual uint64_t GetSentByteCount() const { return 0; }
  // Bytes held of incoming messages not yet whole; 0 for transports that
  // hold none.
  virtual size_t GetReadBufferSize() const { return 0; }
  // The peer has logged in (true) or out (false). Limits that hold only for
  // peers not yet known, such as one remote address's share of a listener's
  // connections, stop applying to a peer that logged in.
  virtual void SetAuthenticated(bool authenticated) {}

  // The numeric address of the remote end of an accepted connection
  // ("127.0.0.2"); empty when there is none.
  virtual std::string GetRemoteAddress() const { return std::string(); }
};

}  // namespace net

#endif  // NET_TRANSPORT_H_
