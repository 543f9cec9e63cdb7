// Base of the byte-stream transports that run on the server's io_context:
// TCP connections and listeners (`AsioTcpTransport`) and serial ports
// (`SerialTransport`). The transport owns a shared core holding the I/O
// object, a 1 MiB receive ring and the write buffers. Every asynchronous
// operation keeps the core alive, so the user may close or destroy the
// transport, even inside a delegate callback, while operations are pending;
// a closed core never calls the delegate again.
//
// io thread only; no locks.

#ifndef NET_ASIO_TRANSPORT_H_
#define NET_ASIO_TRANSPORT_H_

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/transport.h"

namespace net {

class AsioTransport : public Transport {
 public:
  // Received bytes held per connection until the user reads them. When the
  // ring is full, reading from the peer pauses.
  static constexpr size_t kReceiveRingCapacity = 1024 * 1024;
  // Bytes a connection holds for writing (pending plus in flight). Far above
  // the largest message, so only a peer that stopped reading reaches it: the
  // write that would pass it fails with ERR_INSUFFICIENT_RESOURCES and the
  // connection closes.
  static constexpr size_t kMaxWriteQueueSize = 64 * 1024 * 1024;
  // Bytes moved by one system read or write.
  static constexpr size_t kMaxIoChunk = 65536;

  class Core;
  // The stream core of TCP connections and serial ports.
  template <class IoObject>
  class IoCore;

  AsioTransport(const AsioTransport&) = delete;
  AsioTransport& operator=(const AsioTransport&) = delete;
  // Closes the core without telling the delegate.
  ~AsioTransport() override;

  // Transport:
  void Close() override;
  // ERR_FAILED without a core (before Open, after Close).
  int Read(char* buffer, size_t size) override;
  // ERR_FAILED without a core. After a failure the bytes are dropped and the
  // full count returned; past `kMaxWriteQueueSize` ERR_INSUFFICIENT_RESOURCES.
  int Write(const char* data, size_t size) override;
  bool IsMessageOriented() const override { return false; }
  bool IsConnected() const override;

  // Received bytes held for the next Read; 0 without a core. Tests wait on
  // it instead of on the clock.
  size_t BytesToRead() const;

  // The write limit of the current connection and of those opened later
  // (at most `kMaxWriteQueueSize`).
  void SetMaxWriteQueueSize(size_t bytes) override;
  size_t GetWriteQueueSize() const override;
  uint64_t GetSentByteCount() const override;

 protected:
  explicit AsioTransport(boost::asio::io_context& io_context);

  // Closes and drops the current core, if any.
  void DropCore();
  // Makes `core` the current one.
  void AdoptCore(std::shared_ptr<Core> core);

  boost::asio::io_context& io_context_;
  std::shared_ptr<Core> core_;
  size_t max_write_queue_size_ = kMaxWriteQueueSize;
};

// One open period of a transport: created by Open, closed by Close or by the
// first failure (reported once), never reopened.
class AsioTransport::Core : public std::enable_shared_from_this<Core> {
 public:
  virtual ~Core() = default;

  virtual bool IsOpen() const = 0;
  // Closed by Close or by a failure; such a core is never used again.
  virtual bool IsClosed() const = 0;
  virtual void Open(Transport::Delegate& delegate) = 0;
  // Stops all I/O; the delegate hears nothing.
  virtual void Close() = 0;
  virtual int Read(char* buffer, size_t size) = 0;
  virtual int Write(const char* data, size_t size) = 0;
  virtual size_t BytesToRead() const = 0;
  // Bytes written and not yet taken by the system.
  virtual size_t WriteQueueSize() const = 0;
  // Bytes the system has taken of what was written, as they leave.
  virtual uint64_t SentByteCount() const { return 0; }

  void set_max_write_queue_size(size_t bytes) { max_write_queue_size_ = bytes; }

 protected:
  // Bytes held for writing past which a write fails.
  size_t max_write_queue_size_ = kMaxWriteQueueSize;
};

}  // namespace net

#endif  // NET_ASIO_TRANSPORT_H_
